#!/usr/bin/env bash
# The manual pages: lint-clean for mandoc and for man/groff, and complete: every option,
# exit status and section that an administrator looks for is there.
set -uo pipefail
. "$(dirname "$0")/lib.sh"
man_dir=$1

for page in nicmaint.8 evtrelay.8 korvane.config.5; do
  f=$man_dir/$page
  [ -f "$f" ] || { fail "$page missing"; continue; }
  out=$(mandoc -Tlint -W style "$f" 2>&1) || true
  [ -z "$out" ] || fail "mandoc -Tlint $page: $out"
  out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$f" 2>&1 >/dev/null) || fail "man cannot render $page"
  [ -z "$out" ] || fail "man --warnings $page: $out"
done

# Rendered text, so the checks below see what a reader sees.
render() { LC_ALL=C.UTF-8 MANWIDTH=200 MAN_KEEP_FORMATTING= man -l "$man_dir/$1" 2>/dev/null | col -b; }
has_section() { grep -q "^$2\$" <<<"$1" || fail "$3: no $2 section"; }

n=$(render nicmaint.8)
for s in NAME SYNOPSIS DESCRIPTION OPTIONS "PRE-FLIGHT CHECKS" "DRIVER SWAP" "EXIT STATUS" SIGNALS ENVIRONMENT FILES DIAGNOSTICS RECOVERY EXAMPLES; do
  has_section "$n" "$s" nicmaint.8
done
options=$(sed -n '/^OPTIONS$/,/^PRE-FLIGHT CHECKS$/p' <<<"$n")
for o in b d g h l n o p t; do
  grep -Eq "^ {7}-$o( |\$)" <<<"$options" || fail "nicmaint.8: option -$o not described"
done
status=$(sed -n '/^EXIT STATUS$/,/^ENVIRONMENT$/p' <<<"$n")
for c in 0 1 2 4 5; do
  grep -Eq "^ {7}$c +" <<<"$status" || fail "nicmaint.8: exit status $c not described"
done
for t in asftest intrtest memtest miitest pkttest regtest cputest nictest; do
  grep -q "$t" <<<"$options" || fail "nicmaint.8: test $t not named under OPTIONS"
done
for v in SSH_CLIENT SSH_CONNECTION SSH_TTY; do
  grep -q "$v" <<<"$n" || fail "nicmaint.8: $v not described"
done

e=$(render evtrelay.8)
for s in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" FILES DIAGNOSTICS EXAMPLES; do
  has_section "$e" "$s" evtrelay.8
done
grep -Eq '^ {7}-d( |$)' <<<"$e" || fail "evtrelay.8: -d not described"
grep -q 'HMC_Attached:' <<<"$e" || fail "evtrelay.8: the console prefix is not described"

k=$(render korvane.config.5)
for s in NAME SYNOPSIS DESCRIPTION "LEXICAL RULES" ENTRIES DEFAULTS DIAGNOSTICS EXAMPLES; do
  has_section "$k" "$s" korvane.config.5
done
for name in MinProcessors MinEntitledCapacity ScanlogDumpPath PlatformDumpPath AutoRestartPolicy SENotification; do
  grep -Eq "^ {7}$name" <<<"$(sed -n '/^ENTRIES$/,/^DEFAULTS$/p' <<<"$k")" \
    || fail "korvane.config.5: entry $name not described"
done

# The NAME line is what whatis and apropos show.
for page in nicmaint.8 evtrelay.8 korvane.config.5; do
  name=${page%.*}
  whatis=$(sed -n '/^\.SH NAME$/{n;p;}' "$man_dir/$page")
  [[ $whatis == "$name \\- "* ]] || fail "$page: NAME line '$whatis' is not 'name \\- summary'"
done
finish
