#!/usr/bin/env bash
# The bash completion of nicmaint, called the way bash calls it: COMP_WORDS and COMP_CWORD
# set, the function run, COMPREPLY compared with what must be offered.
set -uo pipefail
. "$(dirname "$0")/lib.sh"
completion=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# complete(cword, words...): COMPREPLY of the completion, one per line, sorted. Each call
# runs in a fresh bash so that nothing leaks from one case into the next.
complete_words() {
  local cword=$1
  shift
  (cd "$work/tree" && bash -c '
    source "$1" || exit 99
    shift
    COMP_CWORD=$1
    shift
    COMP_WORDS=("$@")
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    _nicmaint nicmaint "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}" || exit 98
    printf "%s\n" "${COMPREPLY[@]}"
  ' bash "$completion" "$cword" "$@") | LC_ALL=C sort
}

# expect(label, expected lines, cword, words...)
expect() {
  local label=$1 want=$2
  shift 2
  local got
  got=$(complete_words "$@")
  [ "$got" = "$want" ] || fail "$label: expected [$(tr '\n' ' ' <<<"$want")] got [$(tr '\n' ' ' <<<"$got")]"
}

mkdir -p "$work/tree/fw dir" "$work/tree/mods"
touch "$work/tree/old.bin" "$work/tree/new image.bin" "$work/tree/mods/vel7100.ko"

sorted() { printf '%s\n' "$@" | LC_ALL=C sort; }

# The function is registered for nicmaint.
reg=$(bash -c 'source "$1"; complete -p nicmaint' bash "$completion")
[ "$reg" = "complete -F _nicmaint nicmaint" ] || fail "registration: $reg"

all_tests=$(sorted asftest intrtest memtest miitest pkttest regtest cputest nictest)
expect "-t offers every test" "$all_tests" 2 nicmaint -t ""
expect "-t filters by prefix" "$(sorted memtest miitest)" 2 nicmaint -t m
expect "-t after other options" "$(sorted pkttest)" 4 nicmaint -l 3 -t p
expect "-t with an unknown prefix" "" 2 nicmaint -t x
expect "-b offers the batch modes" "$(sorted 0 1 2)" 2 nicmaint -b ""
expect "-b filters" "2" 2 nicmaint -b 2
expect "-l offers nothing" "" 2 nicmaint -l ""

all_options=$(sorted -b -d -g -h -l -n -o -p -t)
expect "options after the command" "$(sorted -b -d -g -h -l -n -o -p -t --help --version)" 1 nicmaint -
expect "options after other options" "$all_options" 3 nicmaint -t memtest -
expect "one option by its prefix" "-o" 1 nicmaint -o
expect "the long words by their prefix" "$(sorted --help --version)" 1 nicmaint --
expect "--version by its prefix" "--version" 1 nicmaint --v
expect "the long words only as the first word" "" 2 nicmaint eth0 --h

expect "-o completes files" "$(sorted "fw dir" "mods" "new image.bin" "old.bin")" 2 nicmaint -o ""
expect "-n keeps blanks in names" "new image.bin" 2 nicmaint -n new
expect "-d completes in directories" "mods/vel7100.ko" 2 nicmaint -d mods/
expect "-g completes files" "old.bin" 2 nicmaint -g ol
expect "-p completes directories only" "$(sorted "fw dir" mods)" 2 nicmaint -p ""

# Interface names for the operand: from a sysfs-like directory, else /proc/net/dev.
mkdir -p "$work/net/eth0" "$work/net/eth1" "$work/net/lo" "$work/net/eth10"
cat >"$work/netdev" <<'DEV'
Inter-|   Receive                                                |  Transmit
 face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed
    lo:    1234      10    0    0    0     0          0         0     1234      10    0    0    0     0       0          0
  eth7:       0       0    0    0    0     0          0         0        0       0    0    0    0     0       0          0
 eth12: 99 1 0 0 0 0 0 0 99 1 0 0 0 0 0 0
DEV
export _nicmaint_sys_net=$work/net _nicmaint_proc_net_dev=$work/none
expect "operand from sysfs" "$(sorted eth0 eth1 eth10 lo)" 1 nicmaint ""
expect "operand filtered by prefix" "$(sorted eth1 eth10)" 5 nicmaint -t memtest -b 1 eth1
expect "operand after --" "$(sorted eth0 eth1 eth10 lo)" 2 nicmaint -- ""
expect "a dash after -- is an operand" "" 2 nicmaint -- -
export _nicmaint_sys_net=$work/nosys _nicmaint_proc_net_dev=$work/netdev
expect "operand from /proc/net/dev" "$(sorted eth12 eth7 lo)" 1 nicmaint ""
expect "/proc/net/dev filtered" "$(sorted eth12)" 1 nicmaint eth1
unset _nicmaint_sys_net _nicmaint_proc_net_dev

# And the real system's interfaces when nothing is redirected.
if [ -d /sys/class/net ]; then
  real=$(ls -1 /sys/class/net | LC_ALL=C sort)
  expect "operand from the real /sys/class/net" "$real" 1 nicmaint ""
fi
finish
