#!/usr/bin/env bash
# Installs the check into a scratch root and builds its Debian package, then checks what a
# monitoring host would get: paths and modes, the tmpfiles entry, the manual page, the
# package's contents, control fields and maintainer scripts.
#
# Usage: check_package.sh BUILD_DIR UPDATE_SERVICE_HOST AGENT_REGISTRY_HOST CHECK_USER
#        CACHE_DIRECTORY
set -euo pipefail

build=$(cd "$1" && pwd)
update_host=$2
registry_host=$3
check_user=$4
cache_directory=${5%/}
cache_parent=$(dirname "$cache_directory")
here=$(cd "$(dirname "$0")" && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
# Compares two texts and shows both where they differ.
expect_same() {
  local what=$1 got=$2 want=$3
  if [[ "$got" != "$want" ]]; then
    fail "$what"
    diff <(printf '%s\n' "$want") <(printf '%s\n' "$got") | sed 's/^/    /' >&2 || true
  fi
}
expect_contains() {
  local what=$1 text=$2 needle=$3
  grep -qF -- "$needle" <<<"$text" || fail "$what: no '$needle'"
}

plugin=usr/lib/nagios/plugins/check_velmora_host
manual=usr/share/man/man1/check_velmora_host.1.gz
tmpfiles=usr/lib/tmpfiles.d/check_velmora_host.conf

# Every entry the install and the package hold, with its mode; directories end with "/".
want_tree="drwxr-xr-x usr/
drwxr-xr-x usr/lib/
drwxr-xr-x usr/lib/nagios/
drwxr-xr-x usr/lib/nagios/plugins/
-rwxr-xr-x $plugin
drwxr-xr-x usr/lib/tmpfiles.d/
-rw-r--r-- $tmpfiles
drwxr-xr-x usr/share/
drwxr-xr-x usr/share/man/
drwxr-xr-x usr/share/man/man1/
-rw-r--r-- $manual"

# A binary that runs and is the check: the empty certname and the help request.
check_binary() {
  local what=$1 binary=$2 out status
  status=0
  out=$("$binary" 2>/dev/null) || status=$?
  expect_same "$what without arguments" "$out, exit $status" "UNKNOWN: No certname given, exit 0"
  status=0
  out=$("$binary" -help 2>&1 >/dev/null) || status=$?
  expect_same "$what -help" "$(head -n 1 <<<"$out"), exit $status" "Usage of $binary:, exit 2"
  grep -qaF "$update_host" "$binary" || fail "$what does not name the update service $update_host"
  grep -qaF "$registry_host" "$binary" || fail "$what does not name the agent registry $registry_host"
}

echo "== cmake --install into a scratch root"
root=$work/root
DESTDIR=$root cmake --install "$build" --prefix /usr >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "cmake --install"; }
tree=$(cd "$root" && find usr -printf '%M %p\n' | sed 's|^\(d[^ ]* .*\)$|\1/|' | sort -k2)
expect_same "installed files and modes" "$tree" "$(sort -k2 <<<"$want_tree")"
check_binary "installed plugin" "$root/$plugin"

echo "== tmpfiles entry"
entries=$(grep -v '^[[:space:]]*\(#\|$\)' "$root/$tmpfiles" | tr -s ' \t' ' ')
expect_same "tmpfiles entries" "$entries" "d $cache_parent 0755 root root -
d $cache_directory 0744 $check_user $check_user m:10m
x $cache_directory/daemon.json
x $cache_directory/daemon.json.index
x $cache_directory/daemon.json.lock"
if command -v systemd-tmpfiles >/dev/null; then
  # With --root, systemd-tmpfiles resolves users from the root's own /etc/passwd.
  sysroot=$work/sysroot
  mkdir -p "$sysroot/etc"
  echo "$check_user:x:64990:64990::/nonexistent:/usr/sbin/nologin" >"$sysroot/etc/passwd"
  echo "$check_user:x:64990:" >"$sysroot/etc/group"
  systemd-tmpfiles --root="$sysroot" --create "$root/$tmpfiles" || fail "systemd-tmpfiles --create"
  made=$(stat -c '%a %u:%g %n' "$sysroot$cache_parent" "$sysroot$cache_directory" 2>&1 |
    sed "s|$sysroot||")
  expect_same "directories made by systemd-tmpfiles" "$made" "755 0:0 $cache_parent
744 64990:64990 $cache_directory"
  # Cleaning takes the temporary files of killed stores once 10 minutes old, and nothing else.
  for name in daemon.json daemon.json.index daemon.json.lock .daemon.json.1.0123456789abcdef.tmp \
    .daemon.json.index.2.0123456789abcdef.tmp; do
    touch -d '-1 hour' "$sysroot$cache_directory/$name"
  done
  touch "$sysroot$cache_directory/.daemon.json.3.0123456789abcdef.tmp"
  systemd-tmpfiles --root="$sysroot" --clean "$root/$tmpfiles" || fail "systemd-tmpfiles --clean"
  left=$(ls -A "$sysroot$cache_directory" | sort | tr '\n' ' ')
  expect_same "files left by systemd-tmpfiles --clean" "$left" \
    ".daemon.json.3.0123456789abcdef.tmp daemon.json daemon.json.index daemon.json.lock "
else
  echo "systemd-tmpfiles not installed: its run is not tested"
fi

echo "== manual page"
warnings=$(MANWIDTH=80 man --warnings -l "$root/$manual" 2>&1 >/dev/null)
expect_same "warnings of man -l" "$warnings" ""
warnings=$(zcat "$root/$manual" | groff -man -Tutf8 -ww -z 2>&1)
expect_same "warnings of groff -ww" "$warnings" ""
source_text=$(zcat "$root/$manual")
leftover=$(grep -o '@[A-Z_]*@' <<<"$source_text" || true)
expect_same "placeholders left in the manual page" "$leftover" ""
page=$(MANWIDTH=80 man -l "$root/$manual" 2>/dev/null)
for needle in \
  "check_velmora_host -hostname certname" \
  "https://$update_host/velmora/certname/ping" \
  "https://$registry_host/clients/" \
  "CRITICAL: certname is DOWN/UNREACHABLE on both platform, Agent status: disconnected, VORK last update: age Minutes" \
  "OK: certname is not reachable to VORK service, Agent status: connected, VORK last update: age Minutes" \
  "OK: certname is not reachable to Velmora Daemon, Agent status: disconnected, VORK last update: age Minutes" \
  "OK: certname is OK/REACHABLE reachable on both platform, Agent status: connected, VORK last update: age Minutes" \
  "UNKNOWN: certname is not reachable, Agent status: status, VORK last update: age Minutes" \
  "UNKNOWN: No certname given" \
  "CRITICAL: unable to create cache directory" \
  "UNKNOWN: check_velmora_host is unable to fetch json from velmora-daemon, Status: status text" \
  "flag provided but not defined: -name" \
  "flag needs an argument: -hostname" \
  "bad flag syntax: argument" \
  "EXIT STATUS" \
  "$cache_directory/daemon.json" \
  "could not use cached file: stat path: reason" \
  "using cached file: modified is newer than cut-off" \
  "writing cache file: &{name:path}, n bytes" \
  "unable to write cache file: reason" \
  "https_proxy" \
  "$check_user:$check_user"; do
  expect_contains "manual page" "$page" "$needle"
done

echo "== Debian package"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack -G DEB"; }
shopt -s nullglob
debs=("$work"/deb/*.deb)
shopt -u nullglob
if ((${#debs[@]} != 1)); then
  fail "cpack made ${#debs[@]} packages, not one"
  exit 1
fi
deb=${debs[0]}
arch=$(dpkg --print-architecture)
field() { dpkg-deb -f "$deb" "$1"; }
version=$(field Version)
expect_same "package file name" "$(basename "$deb")" "check-velmora-host_${version}_$arch.deb"
expect_same "Package" "$(field Package)" "check-velmora-host"
expect_same "Architecture" "$(field Architecture)" "$arch"
[[ -n "$(field Maintainer)" ]] || fail "no Maintainer"
expect_contains "Description" "$(field Description)" "$update_host"
depends=$(field Depends | tr ',' '\n' | awk '{print $1}' | sort)
for package in libc6 libcurl4 zlib1g libstdc++6 tzdata ca-certificates; do
  grep -qx -- "$package" <<<"$depends" || fail "Depends lacks $package: $(field Depends)"
done

contents=$(dpkg-deb -c "$deb" | awk '{print $1, $2, $6}' | sed 's| \./| |' | sort -k3)
expect_same "package contents" "$contents" \
  "$(sed 's| | root/root |' <<<"$want_tree" | sort -k3)"
control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -tvf - | awk '{print $1, $2, $6}' | sort -k3)
expect_same "control archive" "$control" "-rw-r--r-- root/root ./control
-rw-r--r-- root/root ./md5sums
-rwxr-xr-x root/root ./postinst
-rwxr-xr-x root/root ./postrm"

unpacked=$work/unpacked
dpkg-deb -x "$deb" "$unpacked"
cmp -s "$unpacked/$manual" "$root/$manual" || fail "the package's manual page differs from the install's"
cmp -s "$unpacked/$tmpfiles" "$root/$tmpfiles" || fail "the package's tmpfiles entry differs from the install's"
file -b "$unpacked/$plugin" | grep -q ', stripped' || fail "the packaged plugin is not stripped"
check_binary "packaged plugin" "$unpacked/$plugin"

echo "== maintainer scripts"
scripts=$work/scripts
dpkg-deb -e "$deb" "$scripts"
for script in postinst postrm; do
  sh -n "$scripts/$script" || fail "$script does not parse"
done
if [[ $(id -u) == 0 ]] && command -v unshare >/dev/null; then
  # Run for real in a private mount namespace: /var/cache, /etc/passwd and /etc/group there
  # are the test's own, so the host sees none of it.
  unshare --mount --propagation private -- \
    "$here/maintainer_scripts.sh" "$scripts" "$unpacked/$tmpfiles" "$check_user" "$work/ns" \
      "$cache_directory" ||
    fail "maintainer scripts"
else
  echo "not root or no unshare: the maintainer scripts are not run"
fi

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all packaging checks passed"
