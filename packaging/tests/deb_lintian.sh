#!/usr/bin/env bash
# lintian on the package, info and pedantic tags included: nothing may be reported beyond
# what packaging/debian/lintian-overrides suppresses and explains.
#   deb_lintian.sh DEB
set -uo pipefail
. "$(dirname "$0")/lib.sh"
deb=$1
out=$(lintian --info --pedantic --fail-on none "$deb" 2>&1)
rc=$?
[ $rc -eq 0 ] || fail "lintian ended with status $rc: $out"
tags=$(grep -E '^[EWIPX]: ' <<<"$out")
[ -z "$tags" ] || fail "lintian tags:"$'\n'"$tags"
# The overrides must have been read, or the check above proves nothing about them.
overridden=$(lintian --info --pedantic --fail-on none --show-overrides "$deb" 2>&1 | grep -c '^O: ')
[ "$overridden" -gt 0 ] || fail "lintian applied no override; is the overrides file installed?"
finish
