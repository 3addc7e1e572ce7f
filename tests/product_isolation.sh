#!/usr/bin/env bash
# What ships includes and links nothing of what never ships: the programs, the libraries
# they link (product-closure.txt, written when configuring) and every header beside their
# sources are held against the test and simulation folders (nicmaint/testing,
# evtrelay/testing, tests/, sim/, fuzz/, bench/) and the test frameworks.
#   product_isolation.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$(cd "$1" && pwd)
closure=$2/product-closure.txt
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# A path, absolute or from the top of the tree, in a folder that never ships.
never_ships() {
  local path=$1
  if [[ $path == /* ]]; then
    [[ $path == "$src"/* ]] || return 1
    path=${path#"$src"/}
  fi
  [[ $path =~ (^|/)(testing|tests)(/|$) || $path =~ ^(sim|fuzz|bench)(/|$) ]]
}
# A link item or include path that belongs to a test framework.
framework() {
  [[ $1 =~ (^|[/:])(gtest|gmock|GTest|benchmark)([_:./-]|$) ]]
}

[ -s "$closure" ] || { echo "FAIL: $closure is missing or empty" >&2; exit 1; }
targets=0
sources=()
while IFS=$'\t' read -r kind target what extra; do
  case $kind in
    target)
      targets=$((targets + 1))
      framework "$target" && fail "$target is linked by what ships"
      never_ships "$what" && fail "$target, defined in ${what#"$src"/}, is linked by what ships"
      ;;
    source)
      never_ships "$what" && fail "$target compiles ${what#"$src"/}"
      [[ $what == *_test.cc ]] && fail "$target compiles the test ${what#"$src"/}"
      [[ $what == "$src"/* ]] && sources+=("$what")
      ;;
    include)
      never_ships "$what" && fail "$target includes from ${what#"$src"/}"
      framework "$what" && fail "$target includes from $what"
      ;;
    link)
      framework "$what" && fail "$target links $what"
      ;;
  esac
done < "$closure"
[ "$targets" -ge 3 ] || fail "the closure holds only $targets targets; nicmaint and evtrelay are missing"
[ "${#sources[@]}" -ge 10 ] || fail "only ${#sources[@]} product sources found in $closure"

# The sources, and every header in their folders but the tests', name no header of a
# folder that never ships, nor a test framework's.
mapfile -t folders < <(printf '%s\n' "${sources[@]}" | xargs -n1 dirname | sort -u)
mapfile -t headers < <(find "${folders[@]}" -maxdepth 1 -name '*.h' ! -name '*_test*' | sort)
while IFS=$'\t' read -r file name line; do
  if never_ships "$name" || framework "$name"; then
    fail "${file#"$src"/} includes $name: $line"
  fi
done < <(grep -nE '^[[:space:]]*#[[:space:]]*include' "${sources[@]}" "${headers[@]}" /dev/null |
  sed -E 's/^([^:]*):([0-9]+):([[:space:]]*#[[:space:]]*include[[:space:]]*[<"]([^">]*)[">].*)$/\1\t\4\t\3/')

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "${#sources[@]} sources and ${#headers[@]} headers of what ships include and link nothing of the test folders"
