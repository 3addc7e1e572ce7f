#!/usr/bin/env bash
# Installs and removes the package in a throw-away root with dpkg --root, never on this
# machine: the files land and leave, dpkg records the package and forgets it again.
#   deb_install.sh DEB PACKAGE ROOT_DIR
set -uo pipefail
. "$(dirname "$0")/lib.sh"
deb=$1 pkg=$2 root=$3

rm -rf "$root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/log" "$root/tmp"
: >"$root/var/lib/dpkg/status"
: >"$root/var/lib/dpkg/available"
mkdir -p "$root/etc/korvane"
echo "# the administrator's own" >"$root/etc/korvane/korvane.config"

# The throw-away root knows the packages the Depends field names, copied from this
# machine's records (read only), so dpkg checks the dependencies for real.
arch=$(dpkg-deb -f "$deb" Architecture)
deps=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *//; s/[ (].*//' | grep .)
for dep in $deps; do
  if ! dpkg-query -s "$dep:$arch" >>"$root/var/lib/dpkg/status" 2>/dev/null; then
    fail "dependency $dep is not installed on this machine either"
    continue
  fi
  echo >>"$root/var/lib/dpkg/status"
  : >"$root/var/lib/dpkg/info/$dep.list"
  : >"$root/var/lib/dpkg/info/$dep:$arch.list"
done

dpkg_root() { dpkg --root="$root" --log="$root/var/log/dpkg.log" "$@"; }

if ! dpkg_root -i "$deb" >"$root.install.log" 2>&1; then
  cat "$root.install.log" >&2
  fail "dpkg -i into the throw-away root failed"
  finish
fi
grep -qi 'warning' "$root.install.log" && fail "dpkg -i warned: $(grep -i warning "$root.install.log")"

status=$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' "$pkg" 2>&1)
[ "$status" = "install ok installed" ] || fail "status after install: $status"

listed=$(dpkg-query --admindir="$root/var/lib/dpkg" -L "$pkg" 2>&1)
for f in /usr/sbin/nicmaint /usr/sbin/evtrelay /usr/share/man/man8/nicmaint.8.gz \
  /usr/share/man/man5/korvane.config.5.gz /usr/share/bash-completion/completions/nicmaint \
  "/usr/share/doc/$pkg/examples/korvane.config"; do
  [ -e "$root$f" ] || fail "$f not installed"
  grep -qx "$f" <<<"$listed" || fail "$f not recorded by dpkg"
done
[ -x "$root/usr/sbin/nicmaint" ] || fail "nicmaint not executable after install"
[ "$(cat "$root/etc/korvane/korvane.config")" = "# the administrator's own" ] \
  || fail "the administrator's configuration was changed"

# Nothing must have gone to this machine's own dpkg database.
if dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q installed; then
  fail "$pkg is installed on this machine itself"
fi

if ! dpkg_root -r "$pkg" >"$root.remove.log" 2>&1; then
  cat "$root.remove.log" >&2
  fail "dpkg -r failed"
fi
status=$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' "$pkg" 2>/dev/null)
[ "$status" = "deinstall ok config-files" ] || [ "$status" = "unknown ok not-installed" ] || [ -z "$status" ] \
  || fail "status after removal: $status"
left=$(cd "$root" && find usr \( -type f -o -type l \) 2>/dev/null)
[ -z "$left" ] || fail "files left after removal: $left"
[ -f "$root/etc/korvane/korvane.config" ] || fail "removal deleted the administrator's configuration"

if ! dpkg_root -P "$pkg" >"$root.purge.log" 2>&1; then
  cat "$root.purge.log" >&2
  fail "dpkg -P failed"
fi
status=$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' "$pkg" 2>/dev/null)
[ -z "$status" ] || [ "$status" = "unknown ok not-installed" ] || fail "status after purge: $status"
finish
