#!/usr/bin/env bash
# Installs the check into a scratch root and builds its Debian package, then checks what a
# monitoring host would get: paths and modes, the tmpfiles entry, the manual page, the
# hardening of the binary, the package's contents, control fields, triggers, maintainer
# scripts and what lintian finds; and the version of a site build.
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
source_dir=$(cd "$here/../.." && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# What runs as root runs, for an ordinary user, in a user namespace (see user_namespace.sh).
source "$here/../user_namespace.sh"
user_namespace_options || exit 1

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
doc=usr/share/doc/check-velmora-host

# Every entry the install and the package hold, with its mode; directories end with "/".
want_tree="drwxr-xr-x usr/
drwxr-xr-x usr/lib/
drwxr-xr-x usr/lib/nagios/
drwxr-xr-x usr/lib/nagios/plugins/
-rwxr-xr-x $plugin
drwxr-xr-x usr/lib/tmpfiles.d/
-rw-r--r-- $tmpfiles
drwxr-xr-x usr/share/
drwxr-xr-x usr/share/doc/
drwxr-xr-x $doc/
-rw-r--r-- $doc/changelog.Debian.gz
-rw-r--r-- $doc/copyright
drwxr-xr-x $doc/examples/
-rw-r--r-- $doc/examples/icinga2.conf
-rw-r--r-- $doc/examples/nagios4.cfg
drwxr-xr-x usr/share/lintian/
drwxr-xr-x usr/share/lintian/overrides/
-rw-r--r-- usr/share/lintian/overrides/check-velmora-host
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
  # Giving the directory away needs root, or the user namespace of an ordinary user.
  made=$(unshare ${user_namespace[@]+"${user_namespace[@]}"} -- sh -c '
    systemd-tmpfiles --root="$1" --create "$2" || echo "systemd-tmpfiles --create failed"
    stat -c "%a %u:%g %n" "$1$3" "$1$4" 2>&1' \
    sh "$sysroot" "$root/$tmpfiles" "$cache_parent" "$cache_directory" | sed "s|$sysroot||")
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
  "runuser -u $check_user -- /usr/lib/nagios/plugins/check_velmora_host" \
  "/usr/share/doc/check-velmora-host/examples/icinga2.conf" \
  'exec \"$$0\" \"$$@\" 2>/dev/null' \
  "$check_user:$check_user"; do
  expect_contains "manual page" "$page" "$needle"
done

echo "== hardening of the binary"
# What Debian's hardening flags leave in a binary: a position-independent executable, read-only
# relocations bound at start, calls to the stack protector and to fortified libc functions.
if grep -qx 'SANITIZE:BOOL=ON' "$build/CMakeCache.txt" ||
  grep -qx 'HARDENING:BOOL=OFF' "$build/CMakeCache.txt"; then
  echo "a build with SANITIZE=ON or HARDENING=OFF: its hardening is not checked"
else
  elf_header=$(readelf -hW "$root/$plugin")
  dynamic=$(readelf -dW "$root/$plugin")
  segments=$(readelf -lW "$root/$plugin")
  imports=$(readelf --dyn-syms -W "$root/$plugin")
  grep -q 'Type: *DYN' <<<"$elf_header" || fail "not a position-independent executable"
  grep -q 'FLAGS_1.*PIE' <<<"$dynamic" || fail "no PIE flag"
  grep -q 'GNU_RELRO' <<<"$segments" || fail "no read-only relocations (-z relro)"
  grep -q 'FLAGS.*BIND_NOW' <<<"$dynamic" || fail "symbols not bound at start (-z now)"
  grep -q ' __stack_chk_fail' <<<"$imports" || fail "no stack protector"
  grep -qE ' __[a-z]+_chk' <<<"$imports" || fail "no fortified libc calls (_FORTIFY_SOURCE)"
fi

echo "== documentation"
copyright=$(cat "$root/$doc/copyright")
expect_contains "copyright" "$copyright" \
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
expect_contains "copyright" "$copyright" "License: Apache-2.0"
expect_contains "copyright" "$copyright" "/usr/share/common-licenses/Apache-2.0"
# Debian's copy of the licence, blank lines aside.
diff -q <(sed '/^$/d' "$source_dir/LICENSE") <(sed '/^$/d' /usr/share/common-licenses/Apache-2.0) \
  >/dev/null || fail "LICENSE is not the Apache License 2.0"
# The scheduler configurations the package carries are the README's, to the letter.
readme=$(cat "$source_dir/README.md")
for example in nagios4.cfg icinga2.conf; do
  cmp -s "$root/$doc/examples/$example" "$source_dir/packaging/examples/$example" ||
    fail "installed $example differs from packaging/examples/$example"
  [[ "$readme" == *"$(cat "$source_dir/packaging/examples/$example")"* ]] ||
    fail "README.md does not show packaging/examples/$example as it stands"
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
-rwxr-xr-x root/root ./postrm
-rw-r--r-- root/root ./triggers"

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
# The schedulers' packages that add the user wake postinst up once they are configured, and
# never wait for it (-noawait): whichever is installed first, the other completes.
triggers=$(sed 's/#.*//; /^[[:space:]]*$/d' "$scripts/triggers" | tr -s ' \t' ' ')
retry_trigger=$(awk '$2 !~ "^/" {print $2}' <<<"$triggers")
expect_same "triggers" "$triggers" "interest-noawait /etc/nagios4
interest-noawait /etc/icinga2
interest-noawait /etc/nagios
interest-noawait /etc/naemon
interest-noawait $retry_trigger"
grep -qF "$retry_trigger" "$scripts/postinst" || fail "postinst does not name $retry_trigger"
# Run for real in a private mount namespace: /var/cache, /etc/passwd and /etc/group there
# are the test's own, so the host sees none of it.
unshare ${user_namespace[@]+"${user_namespace[@]}"} --mount --propagation private -- \
  "$here/maintainer_scripts.sh" "$scripts" "$unpacked/$tmpfiles" "$check_user" "$work/ns" \
  "$cache_directory" "$retry_trigger" || fail "maintainer scripts"

echo "== lintian"
if command -v lintian >/dev/null; then
  # Errors and warnings only; the package's overrides say why the rest is as it is.
  findings=$(lintian --fail-on none "$deb" 2>&1 |
    grep -E '^[EW]: ' || true)
  expect_same "lintian errors and warnings" "$findings" ""
else
  fail "lintian is not installed (scripts/setup.sh installs it)"
fi

echo "== a site build's version"
# Only configured: the version, the changelog and a suffix that is refused.
site=$work/site
cmake -S "$source_dir" -B "$site" -DBUILD_TESTING=OFF -DPACKAGE_VERSION_SUFFIX=+acme1 \
  -DUPDATE_SERVICE_HOST=updates.acme.example -DAGENT_REGISTRY_HOST=agents.acme.example \
  >"$work/site.log" 2>&1 || { cat "$work/site.log" >&2; fail "configure with a version suffix"; }
site_release=$(sed -n 's/^set(CPACK_DEBIAN_PACKAGE_RELEASE "\(.*\)")$/\1/p' "$site/CPackConfig.cmake")
expect_same "package version of a site build" "$(field Version | sed 's/-.*//')-$site_release" \
  "$(field Version)+acme1"
expect_same "first changelog entry of a site build" "$(head -n 4 "$site/packaging/changelog.Debian")" \
  "check-velmora-host ($(field Version)+acme1) unstable; urgency=medium

  * Site build: update service updates.acme.example, agent registry
    agents.acme.example, checks run by $check_user."
expect_same "first changelog entry of the stock build" \
  "$(zcat "$unpacked/$doc/changelog.Debian.gz" | head -n 1)" \
  "check-velmora-host ($(field Version)) unstable; urgency=medium"
for suffix in acme1 +acme-1 "+a b" +acme+; do
  if cmake -S "$source_dir" -B "$work/bad-suffix" -DBUILD_TESTING=OFF \
    "-DPACKAGE_VERSION_SUFFIX=$suffix" >/dev/null 2>&1; then
    fail "the version suffix '$suffix' was accepted"
  fi
  rm -rf "$work/bad-suffix"
done

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all packaging checks passed"
