#!/usr/bin/env bash
# The Debian package's control data and contents, read with dpkg-deb.
#   deb_contents.sh DEB PACKAGE VERSION ARCHITECTURE MAINTAINER
set -uo pipefail
. "$(dirname "$0")/lib.sh"
deb=$1 pkg=$2 version=$3 arch=$4 maintainer=$5

field() { dpkg-deb -f "$deb" "$1"; }
check_field() {
  local got
  got=$(field "$1")
  [ "$got" = "$2" ] || fail "$1: expected '$2', got '$got'"
}

check_field Package "$pkg"
check_field Version "$version"
check_field Architecture "$arch"
check_field Maintainer "$maintainer"
check_field Section admin
check_field Priority optional
[ "$arch" = "$(dpkg --print-architecture)" ] || fail "architecture $arch is not this machine's"

desc=$(field Description)
[[ $desc == "maintenance tools for Velantis Ethernet adapters"$'\n'* ]] || fail "Description: $desc"
grep -q nicmaint <<<"$desc" && grep -q evtrelay <<<"$desc" || fail "Description names neither program"

# The programs are C++: the C library and the C++ runtime must be dependencies, with versions.
deps=$(field Depends)
for lib in libc6 libstdc++6 libgcc-s1; do
  grep -Eq "(^|, )${lib//+/\\+} \(>= [0-9]" <<<"$deps" || fail "Depends lacks a versioned $lib: $deps"
done

# Every file the install puts down, owned by root, and nothing else.
listing=$(dpkg-deb -c "$deb")
files=$(awk '$1 !~ /^d/ {print $6}' <<<"$listing" | sed 's|^\./||' | LC_ALL=C sort)
for f in usr/sbin/nicmaint usr/sbin/evtrelay \
  usr/share/man/man8/nicmaint.8.gz usr/share/man/man8/evtrelay.8.gz usr/share/man/man5/korvane.config.5.gz \
  "usr/share/doc/$pkg/copyright" "usr/share/doc/$pkg/changelog.Debian.gz" \
  "usr/share/doc/$pkg/examples/korvane.config" usr/share/bash-completion/completions/nicmaint \
  "usr/share/lintian/overrides/$pkg" "usr/share/doc/$pkg/ansible/README.md" \
  "usr/share/doc/$pkg/ansible/nicmaint.yml" "usr/share/doc/$pkg/ansible/roles/nicmaint/tasks/update.yml"; do
  grep -qx "$f" <<<"$files" || fail "package lacks $f"
done
grep -q '^etc/' <<<"$files" && fail "package installs into /etc: $(grep '^etc/' <<<"$files")"
owners=$(awk '{print $2}' <<<"$listing" | sort -u)
[ "$owners" = "root/root" ] || fail "files not owned by root/root: $owners"
grep -E '^-' <<<"$listing" | awk '$6 ~ /usr\/sbin\// && $1 != "-rwxr-xr-x" {print}' | grep -q . \
  && fail "programs not mode 0755"

# The programs are stripped, as Debian wants.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
dpkg-deb -x "$deb" "$tmp"
for prog in nicmaint evtrelay; do
  file -b "$tmp/usr/sbin/$prog" | grep -q ', stripped' || fail "$prog is not stripped"
done
cmp -s <(gzip -dc "$tmp/usr/share/man/man8/nicmaint.8.gz") "$(dirname "$0")/../../docs/man/nicmaint.8" \
  || fail "packaged nicmaint.8 differs from docs/man/nicmaint.8"

# One version everywhere: the programs' --version and the manual pages' headers tell the
# package's version without its Debian revision.
upstream=${version%-*}
libdir=$(dirname "$(find "$tmp/usr/lib" -name 'librtas.so*' -print -quit 2>/dev/null)")
for prog in nicmaint evtrelay; do
  said=$(LD_LIBRARY_PATH=$libdir "$tmp/usr/sbin/$prog" --version 2>&1)
  [[ $said == "$prog ("*") $upstream" ]] || fail "$prog --version says '$said', the package is $version"
done
for page in man8/nicmaint.8 man8/evtrelay.8 man5/korvane.config.5; do
  th=$(gzip -dc "$tmp/usr/share/man/$page.gz" | grep -m1 '^\.TH ')
  [[ $th == *" $upstream\""* ]] || fail "$page: header '$th' does not carry version $upstream"
done
finish
