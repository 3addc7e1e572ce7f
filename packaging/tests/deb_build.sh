#!/usr/bin/env bash
# Builds the Debian package of this build tree into a directory of its own, so that the
# tests that inspect, install and lint it share one package and never touch the
# package an administrator built with `make package`.
#   deb_build.sh BUILD_DIR OUT_DIR EXPECTED_DEB
set -uo pipefail
. "$(dirname "$0")/lib.sh"
build=$1 out=$2 deb=$3

rm -rf "$out"
mkdir -p "$out"
# The programs must be up to date before CPack installs them; this is quick when they are.
if ! cmake --build "$build" >"$out/build.log" 2>&1; then
  tail -n 40 "$out/build.log" >&2
  fail "the build tree does not build"
  finish
fi
if ! (cd "$out" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out") >"$out/cpack.log" 2>&1; then
  cat "$out/cpack.log" >&2
  fail "cpack failed"
  finish
fi
[ -f "$deb" ] || fail "cpack made no $deb; made: $(ls "$out"/*.deb 2>/dev/null)"
[ "$(ls "$out"/*.deb 2>/dev/null | wc -l)" = 1 ] || fail "cpack made more than one package"
grep -qi 'warning' "$out/cpack.log" && fail "cpack warned: $(grep -i warning "$out/cpack.log")"
finish
