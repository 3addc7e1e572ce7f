#!/usr/bin/env bash
# `cmake --install` into a staging directory: exactly the expected files, in the places
# Debian and GNUInstallDirs put them, nothing in /etc, manual pages compressed and intact.
#   install_tree.sh BUILD_DIR STAGE_DIR PACKAGE_NAME PACKAGING_SOURCE_DIR [EXTRA_FILE...]
# EXTRA_FILEs are further expected paths (relative to the prefix /usr), such as the
# firmware library stand-in when this build installs it.
set -uo pipefail
. "$(dirname "$0")/lib.sh"
build=$1 stage=$2 pkg=$3 src=$4
shift 4
docs=$src/../docs/man

rm -rf "$stage"
mkdir -p "$stage"
if ! DESTDIR=$stage cmake --install "$build" --prefix /usr >"$stage.log" 2>&1; then
  cat "$stage.log" >&2
  fail "cmake --install failed"
  finish
fi

expected=(
  usr/sbin/nicmaint
  usr/sbin/evtrelay
  usr/share/man/man8/nicmaint.8.gz
  usr/share/man/man8/evtrelay.8.gz
  usr/share/man/man5/korvane.config.5.gz
  "usr/share/doc/$pkg/copyright"
  "usr/share/doc/$pkg/changelog.Debian.gz"
  "usr/share/doc/$pkg/examples/korvane.config"
  usr/share/bash-completion/completions/nicmaint
  "usr/share/lintian/overrides/$pkg"
)
for extra in "$@"; do expected+=("usr/$extra"); done
# The Ansible playbook, as it lies in the source tree.
playbook_files=$(cd "$src/ansible" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
while IFS= read -r f; do expected+=("usr/share/doc/$pkg/ansible/$f"); done <<<"$playbook_files"

want=$(printf '%s\n' "${expected[@]}" | LC_ALL=C sort)
got=$(cd "$stage" && find . \( -type f -o -type l \) | sed 's|^\./||' | LC_ALL=C sort)
if [ "$want" != "$got" ]; then
  fail "installed files differ from the expected list:"
  diff <(echo "$want") <(echo "$got") | sed 's/^/    /' >&2
fi

[ ! -e "$stage/etc" ] || fail "something was installed under /etc"

for prog in nicmaint evtrelay; do
  f=$stage/usr/sbin/$prog
  [ -x "$f" ] || fail "$prog is not executable"
  file -b "$f" | grep -q '^ELF' || fail "$prog is not an ELF program"
done

for page in man8/nicmaint.8 man8/evtrelay.8 man5/korvane.config.5; do
  gz=$stage/usr/share/man/$page.gz
  [ -f "$gz" ] || continue
  cmp -s <(gzip -dc "$gz") "$docs/${page#*/}" || fail "$page.gz is not the page in docs/man"
  # -n: no name or time stamp in the header, so builds are reproducible.
  [ "$(od -An -tu1 -j4 -N4 "$gz" | tr -s ' ')" = " 0 0 0 0" ] || fail "$page.gz carries a time stamp"
done

cmp -s "$stage/usr/share/doc/$pkg/examples/korvane.config" "$src/examples/korvane.config" \
  || fail "example configuration differs from packaging/examples/korvane.config"
while IFS= read -r f; do
  cmp -s "$stage/usr/share/doc/$pkg/ansible/$f" "$src/ansible/$f" || fail "installed ansible/$f differs"
done <<<"$playbook_files"
cmp -s "$stage/usr/share/bash-completion/completions/nicmaint" "$src/completion/nicmaint" \
  || fail "installed completion differs from packaging/completion/nicmaint"

changelog=$(gzip -dc "$stage/usr/share/doc/$pkg/changelog.Debian.gz" 2>/dev/null)
[[ $changelog == "$pkg ("*") unstable; urgency=medium"* ]] || fail "changelog head: ${changelog%%$'\n'*}"

# Nothing world-writable, no file mode beyond 0755.
bad=$(cd "$stage" && find . -perm /022 ! -type l)
[ -z "$bad" ] || fail "group/world-writable: $bad"
finish
