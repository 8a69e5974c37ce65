#!/usr/bin/env bash
# Installs the check into a scratch root and builds its Debian package, then checks what a
# monitoring host would get: paths and modes, the plugin and the check it runs, the resident
# helper, its systemd units (and how exposed systemd rates the service) and its init script,
# the tmpfiles entry, the manual pages, the hardening of the binaries, the package's contents,
# control fields, triggers, maintainer scripts and what lintian finds; and the version of a
# site build.
#
# Usage: check_package.sh BUILD_DIR UPDATE_SERVICE_HOST AGENT_REGISTRY_HOST CHECK_USER
#        CACHE_DIRECTORY HELPER_SOCKET
set -euo pipefail

build=$(cd "$1" && pwd)
update_host=$2
registry_host=$3
check_user=$4
cache_directory=${5%/}
helper_socket=$6
cache_parent=$(dirname "$cache_directory")
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# What runs as root runs, for an ordinary user, in a user namespace (see user_namespace.sh).
source "$here/../user_namespace.sh"
source "$here/../build_settings.sh"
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
standalone=usr/libexec/check_velmora_host/check_velmora_host
helper=usr/sbin/check_velmora_hostd
binaries=("$plugin" "$standalone" "$helper")
manual=usr/share/man/man1/check_velmora_host.1.gz
helper_manual=usr/share/man/man8/check_velmora_hostd.8.gz
init_script=etc/init.d/check_velmora_hostd
logrotate_conf=etc/logrotate.d/check_velmora_hostd
tmpfiles=usr/lib/tmpfiles.d/check_velmora_host.conf
units=lib/systemd/system
socket_unit=$units/check_velmora_hostd.socket
service_unit=$units/check_velmora_hostd.service
doc=usr/share/doc/check-velmora-host

# Every entry the install and the package hold, with its mode; directories end with "/".
want_tree="drwxr-xr-x etc/
drwxr-xr-x etc/init.d/
-rwxr-xr-x $init_script
drwxr-xr-x etc/logrotate.d/
-rw-r--r-- $logrotate_conf
drwxr-xr-x lib/
drwxr-xr-x lib/systemd/
drwxr-xr-x $units/
-rw-r--r-- $service_unit
-rw-r--r-- $socket_unit
drwxr-xr-x usr/
drwxr-xr-x usr/lib/
drwxr-xr-x usr/lib/nagios/
drwxr-xr-x usr/lib/nagios/plugins/
-rwxr-xr-x $plugin
drwxr-xr-x usr/lib/tmpfiles.d/
-rw-r--r-- $tmpfiles
drwxr-xr-x usr/libexec/
drwxr-xr-x usr/libexec/check_velmora_host/
-rwxr-xr-x $standalone
drwxr-xr-x usr/sbin/
-rwxr-xr-x $helper
drwxr-xr-x usr/share/
drwxr-xr-x usr/share/doc/
drwxr-xr-x $doc/
-rw-r--r-- $doc/changelog.Debian.gz
-rw-r--r-- $doc/copyright
drwxr-xr-x $doc/examples/
-rw-r--r-- $doc/examples/icinga2-host.conf
-rw-r--r-- $doc/examples/icinga2-zones.conf
-rw-r--r-- $doc/examples/icinga2.conf
-rw-r--r-- $doc/examples/nagios4-host.cfg
-rw-r--r-- $doc/examples/nagios4.cfg
drwxr-xr-x usr/share/lintian/
drwxr-xr-x usr/share/lintian/overrides/
-rw-r--r-- usr/share/lintian/overrides/check-velmora-host
drwxr-xr-x usr/share/man/
drwxr-xr-x usr/share/man/man1/
-rw-r--r-- $manual
drwxr-xr-x usr/share/man/man8/
-rw-r--r-- $helper_manual"

# Runs a command in a private mount namespace where /usr/libexec is that of the tree ROOT and
# /run holds no helper's socket: there the plugin of ROOT finds no helper and runs the check
# where ROOT has it. Usage: in_tree ROOT COMMAND...
in_tree() {
  local tree=$1
  shift
  unshare ${user_namespace[@]+"${user_namespace[@]}"} --mount --propagation private -- \
    sh -c 'mount -t tmpfs tmpfs /run && mount --bind "$0/usr/libexec" /usr/libexec && exec "$@"' \
    "$tree" "$@"
}

# The check's answers to the empty certname and to the help request, from BINARY run by the
# rest of the arguments (none: by itself).
check_answers() {
  local what=$1 binary=$2 out status
  shift 2
  status=0
  out=$("$@" "$binary" 2>/dev/null) || status=$?
  expect_same "$what without arguments" "$out, exit $status" "UNKNOWN: No certname given, exit 0"
  status=0
  out=$("$@" "$binary" -help 2>&1 >/dev/null) || status=$?
  expect_same "$what -help" "$(head -n 1 <<<"$out"), exit $status" "Usage of $binary:, exit 2"
}
names_services() {
  local what=$1 binary=$2
  grep -qaF "$update_host" "$binary" || fail "$what does not name the update service $update_host"
  grep -qaF "$registry_host" "$binary" || fail "$what does not name the agent registry $registry_host"
}
needed_libraries() {
  readelf -dW "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' | sort | tr '\n' ' '
}

# The plugin, the check and the helper of a tree (the install's or the package's).
check_binaries() {
  local what=$1 tree=$2 out status
  check_answers "$what check" "$tree/$standalone"
  names_services "$what check" "$tree/$standalone"

  # The plugin starts without the C++ runtime or any library of the check's, nor the dynamic
  # loader: a static PIE of the C library alone. Where no helper serves, it runs the check
  # where the package puts it, and gives the check's answers.
  # (Not a sanitizer build's: the sanitizers' runtimes are shared libraries.)
  if ! grep -qx 'SANITIZE:BOOL=ON' "$build/CMakeCache.txt"; then
    expect_same "libraries $what plugin needs" "$(needed_libraries "$tree/$plugin")" ""
    file -b "$tree/$plugin" | grep -q 'static-pie linked' || fail "$what plugin is no static PIE"
  fi
  grep -qaF "$helper_socket" "$tree/$plugin" || fail "$what plugin does not look for $helper_socket"
  check_answers "$what plugin without a helper" "$tree/$plugin" in_tree "$tree"

  names_services "$what helper" "$tree/$helper"
  status=0
  out=$("$tree/$helper" --help 2>/dev/null) || status=$?
  expect_same "$what helper --help" "$(head -n 1 <<<"$out"), exit $status" \
    "Usage: $tree/$helper [--listen PATH] [--idle-exit SECONDS] [--max-checks COUNT] [--memory-budget MIB], exit 0"
  # Started as root (or as root of a user namespace), it makes its socket only where root
  # alone may write: it says so and makes none in a directory others may write to.
  install -d -m 0777 "$work/open"
  status=0
  out=$(unshare ${user_namespace[@]+"${user_namespace[@]}"} -- \
    "$tree/$helper" --listen "$work/open/helper.socket" 2>&1 >/dev/null) || status=$?
  expect_same "$what helper run as root" "$out, exit $status" \
    "$tree/$helper: the socket's directory $work/open must be a directory of root's that only root may write to: install -d -m 0755 -o root -g root $work/open, exit 1"
  [[ ! -e "$work/open/helper.socket" ]] || fail "$what helper made its socket where others may write"
}

echo "== cmake --install into a scratch root"
root=$work/root
DESTDIR=$root cmake --install "$build" --prefix /usr >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "cmake --install"; }
tree=$(cd "$root" && find usr lib etc -printf '%M %p\n' | sed 's|^\(d[^ ]* .*\)$|\1/|' | sort -k2)
expect_same "installed files and modes" "$tree" "$(sort -k2 <<<"$want_tree")"
check_binaries installed "$root"

echo "== tmpfiles entry"
entries=$(grep -v '^[[:space:]]*\(#\|$\)' "$root/$tmpfiles" | tr -s ' \t' ' ')
expect_same "tmpfiles entries" "$entries" "d $cache_parent 0755 root root -
d $cache_directory 0744 $check_user $check_user m:10m
x $cache_directory/daemon.json
x $cache_directory/daemon.json.index
x $cache_directory/daemon.json.lock
d $(dirname "$helper_socket") 0755 root root -"
if command -v systemd-tmpfiles >/dev/null; then
  # With --root, systemd-tmpfiles resolves users from the root's own /etc/passwd.
  sysroot=$work/sysroot
  mkdir -p "$sysroot/etc"
  echo "$check_user:x:64990:64990::/nonexistent:/usr/sbin/nologin" >"$sysroot/etc/passwd"
  echo "$check_user:x:64990:" >"$sysroot/etc/group"
  # Giving the directory away needs root, or the user namespace of an ordinary user. The
  # socket's directory is there already, as an earlier set-up by hand left it to the user: it
  # goes back to root.
  made=$(unshare ${user_namespace[@]+"${user_namespace[@]}"} -- sh -c '
    install -d -m 0775 -o 64990 -g 64990 "$1$5"
    systemd-tmpfiles --root="$1" --create "$2" || echo "systemd-tmpfiles --create failed"
    stat -c "%a %u:%g %n" "$1$3" "$1$4" "$1$5" 2>&1' \
    sh "$sysroot" "$root/$tmpfiles" "$cache_parent" "$cache_directory" \
    "$(dirname "$helper_socket")" | sed "s|$sysroot||")
  expect_same "directories made by systemd-tmpfiles" "$made" "755 0:0 $cache_parent
744 64990:64990 $cache_directory
755 0:0 $(dirname "$helper_socket")"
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

echo "== systemd units"
# Their settings, comments aside; the descriptions need only be there.
settings() {
  grep -v '^[[:space:]]*\(#\|$\)' "$1" | grep -v '^Description=.' || true
}
grep -q '^Description=.' "$root/$socket_unit" || fail "the socket unit has no Description="
grep -q '^Description=.' "$root/$service_unit" || fail "the service unit has no Description="
expect_same "settings of the socket unit" "$(settings "$root/$socket_unit")" "[Unit]
Documentation=man:check_velmora_hostd(8)
[Socket]
ListenStream=$helper_socket
SocketUser=root
SocketGroup=$check_user
SocketMode=0660
DirectoryMode=0755
RemoveOnStop=yes
[Install]
WantedBy=sockets.target"
expect_same "settings of the service unit" "$(settings "$root/$service_unit")" "[Unit]
Documentation=man:check_velmora_hostd(8)
Requires=check_velmora_hostd.socket
[Service]
Type=notify
NotifyAccess=main
ExecStart=/$helper
User=$check_user
Group=$check_user
Restart=on-failure
UMask=0077
MemoryMax=1536M
TasksMax=256
LimitNOFILE=4096
NoNewPrivileges=yes
CapabilityBoundingSet=
PrivateUsers=yes
ProtectSystem=strict
ReadWritePaths=-$cache_directory
ProtectHome=yes
PrivateTmp=yes
PrivateDevices=yes
PrivateMounts=yes
PrivateIPC=yes
RemoveIPC=yes
ProtectProc=invisible
ProcSubset=pid
ProtectKernelTunables=yes
ProtectKernelModules=yes
ProtectKernelLogs=yes
ProtectControlGroups=yes
ProtectClock=yes
ProtectHostname=yes
RestrictSUIDSGID=yes
RestrictNamespaces=yes
RestrictRealtime=yes
LockPersonality=yes
MemoryDenyWriteExecute=yes
RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK
SystemCallFilter=@system-service
SystemCallFilter=~@privileged @resources
SystemCallErrorNumber=EPERM
SystemCallArchitectures=native"
if command -v systemd-analyze >/dev/null; then
  # How exposed systemd rates the service, from the unit file alone (0 is the least, 10 the
  # most): the sandbox leaves it the network and its socket, and little else.
  out=$(systemd-analyze security --offline=yes "$root/$service_unit" 2>&1) || true
  exposure=$(sed -n 's/^→ Overall exposure level for [^:]*: \([0-9.]*\) .*$/\1/p' <<<"$out")
  echo "systemd-analyze security: exposure ${exposure:-unknown}"
  if [[ -z $exposure ]]; then
    fail "systemd-analyze security --offline=yes rated nothing: $out"
  elif ! awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }'; then
    fail "systemd-analyze security rates the service $exposure, above 2.0:"
    grep '✗' <<<"$out" >&2 || true
  fi

  # The system calls that the helper's own code makes (as far as it imports them from the C
  # library by their names) and that the service's filter denies, with why each may be. The
  # filter's groups as this systemd defines them; a denied call fails with EPERM.
  calls_of() {
    local item
    local -a members
    for item in "$@"; do
      if [[ $item == @* ]]; then
        mapfile -t members < <(systemd-analyze syscall-filter "$item" |
          awk 'NR > 1 && $1 !~ /^#/ {print $1}')
        calls_of "${members[@]}"
      else
        echo "$item"
      fi
    done
  }
  allowed=$(comm -23 <(calls_of @system-service | sort -u) \
    <(calls_of @privileged @resources | sort -u))
  imported=$(readelf --dyn-syms -W "$root/$helper" |
    awk '$7 == "UND" {sub(/@.*/, "", $8); print $8}' | sort -u)
  denied=$(comm -12 <(calls_of @known | sort -u) <(echo "$imported") | comm -23 - <(echo "$allowed"))
  declare -A may_be_denied=(
    # The store gives a new cache file the old one's owner and group, which only a privileged
    # process may change, and ignores a refusal.
    [fchown]=1
    # Only a run as root gives the files it makes to the check user; the helper serves none.
    [fchownat]=1
    # Only started as root (with --listen) does the helper become the check user, and check
    # that it cannot become root again; the service starts it as that user.
    [setresuid]=1
    [setuid]=1
    # Not a call but the C library's way to make any other; named after a MIPS system call.
    [syscall]=1
  )
  for call in $denied; do
    [[ -n ${may_be_denied[$call]:-} ]] ||
      fail "the helper calls $call, which the service's SystemCallFilter= denies"
  done
else
  fail "systemd-analyze is not installed (scripts/setup.sh installs systemd)"
fi
if command -v systemd-analyze >/dev/null && [[ -d /usr/lib/systemd/system ]]; then
  # systemd-analyze verify needs no systemd running: it loads the units as systemd would, with
  # those they depend on (the system's, copied beside them), and checks that the program and
  # the manual pages they name are there. Warnings (an unknown key) leave its status at 0; what
  # it says of the system's own units is not the package's concern.
  verify_root=$work/verify-root
  mkdir -p "$verify_root/usr/lib/systemd"
  cp -a "$root/." "$verify_root/"
  cp -a /usr/lib/systemd/system "$verify_root/usr/lib/systemd/"
  status=0
  out=$(MANPATH=$verify_root/usr/share/man systemd-analyze verify --recursive-errors=no \
    --root="$verify_root" "$(basename "$socket_unit")" "$(basename "$service_unit")" 2>&1) ||
    status=$?
  out=$(grep -F check_velmora_hostd <<<"$out" || true)
  expect_same "systemd-analyze verify" "$out, exit $status" ", exit 0"
else
  echo "systemd-analyze or the system's units are not installed: the units are not verified"
fi

echo "== manual pages"
for page_file in "$manual" "$helper_manual"; do
  warnings=$(MANWIDTH=80 man --warnings -l "$root/$page_file" 2>&1 >/dev/null)
  expect_same "warnings of man -l $page_file" "$warnings" ""
  warnings=$(zcat "$root/$page_file" | groff -man -Tutf8 -ww -z 2>&1)
  expect_same "warnings of groff -ww $page_file" "$warnings" ""
  source_text=$(zcat "$root/$page_file")
  leftover=$(grep -o '@[A-Z_]*@' <<<"$source_text" || true)
  expect_same "placeholders left in $page_file" "$leftover" ""
done
# Each exit status once, UNKNOWN lines under the one this build gives them.
exit_statuses=$(zcat "$root/$manual" | sed -n '/^\.SH EXIT STATUS/,/^\.SH /p' |
  grep -A1 '^\.TP' | grep '^\.B ' | cut -d' ' -f2 | paste -sd' ')
if [[ $(buildSetting "$build" UNKNOWN_EXIT_STATUS) == 0 ]]; then
  expect_same "exit statuses of the manual page" "$exit_statuses" "0 2"
else
  expect_same "exit statuses of the manual page" "$exit_statuses" "0 2 3"
fi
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
  "$check_user:$check_user" \
  "/$standalone" \
  "check_velmora_hostd(8)"; do
  expect_contains "manual page" "$page" "$needle"
done
# Each paragraph of the helper's page on one line: no phrase is broken or hyphenated.
page=$(MANWIDTH=1000 man -l "$root/$helper_manual" 2>/dev/null)
for needle in \
  "check_velmora_hostd [--listen path] [--idle-exit seconds] [--max-checks count]" \
  "the Unix socket $helper_socket," \
  "The socket is $helper_socket in both set-ups below: owned by root, in the group of" \
  "$check_user, with mode 0660, in a directory that belongs to root with mode 0755." \
  "The helper serves only as $check_user" \
  "Started by root with --listen, it makes its socket and then becomes $check_user for good" \
  "serves only those whose user, as the kernel reports it for the connection, is root or" \
  "ends after 600 seconds without one" \
  "It may use 1536 MiB of memory, of which the helper budgets three quarters for its runs" \
  "/$standalone" \
  "/$helper" \
  "/$socket_unit" \
  "/$service_unit" \
  "/$init_script" \
  "/var/log/check_velmora_hostd.log" \
  "$cache_directory/" \
  "# systemctl status check_velmora_hostd.socket check_velmora_hostd.service" \
  "# systemctl disable --now check_velmora_hostd.socket check_velmora_hostd.service" \
  "Where systemd runs, the init script below is not used" \
  "starts the helper as root with --listen $helper_socket in the background" \
  "# update-rc.d check_velmora_hostd disable" \
  "# install -d -m 0755 -o root -g root $(dirname "$helper_socket")" \
  "# check_velmora_hostd --listen $helper_socket" \
  "/$helper (deleted)"; do
  expect_contains "manual page of the helper" "$page" "$needle"
done
# Every option of the helper's usage text is on its page.
for option in $("$root/$helper" --help | grep -oE -- '--[a-z-]+' | sort -u); do
  expect_contains "options on the helper's page" "$(sed -n '/^OPTIONS/,/^[A-Z]/p' <<<"$page")" \
    "$option"
done

echo "== hardening of the binaries"
# What Debian's hardening flags leave in a binary: a position-independent executable, read-only
# relocations bound at start, calls to the stack protector and to fortified libc functions.
if grep -qx 'SANITIZE:BOOL=ON' "$build/CMakeCache.txt" ||
  grep -qx 'HARDENING:BOOL=OFF' "$build/CMakeCache.txt"; then
  echo "a build with SANITIZE=ON or HARDENING=OFF: its hardening is not checked"
else
  for binary in "${binaries[@]}"; do
    elf_header=$(readelf -hW "$root/$binary")
    dynamic=$(readelf -dW "$root/$binary")
    segments=$(readelf -lW "$root/$binary")
    imports=$(readelf --dyn-syms -W "$root/$binary")
    if [[ $binary == "$plugin" ]]; then
      # A static PIE imports nothing, and the install strips its symbols: the build's own
      # binary shows which of the C library's functions it calls.
      imports=$(readelf --syms -W "$build/plugin/check_velmora_host")
    fi
    grep -q 'Type: *DYN' <<<"$elf_header" || fail "$binary: not a position-independent executable"
    grep -q 'FLAGS_1.*PIE' <<<"$dynamic" || fail "$binary: no PIE flag"
    grep -q 'GNU_RELRO' <<<"$segments" || fail "$binary: no read-only relocations (-z relro)"
    grep -q 'FLAGS.*BIND_NOW' <<<"$dynamic" || fail "$binary: symbols not bound at start (-z now)"
    grep -q ' __stack_chk_fail' <<<"$imports" || fail "$binary: no stack protector"
    grep -qE ' __[a-z]+_chk' <<<"$imports" || fail "$binary: no fortified libc calls"
  done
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
# The scheduler configurations the package carries are the ones the documentation shows, to
# the letter: an admin copies them from either.
for shown in nagios4.cfg:README.md nagios4-host.cfg:README.md icinga2.conf:README.md \
  icinga2-host.conf:README.md icinga2-zones.conf:docs/scaling.md; do
  example=${shown%%:*} document=${shown#*:}
  cmp -s "$root/$doc/examples/$example" "$source_dir/packaging/examples/$example" ||
    fail "installed $example differs from packaging/examples/$example"
  [[ "$(cat "$source_dir/$document")" == *"$(cat "$source_dir/packaging/examples/$example")"* ]] ||
    fail "$document does not show packaging/examples/$example as it stands"
done

# The check's manual page shows the packaged Nagios 4 and Icinga 2 configurations whole, as man
# lays them out: every line, indented alike.
rendered=$(MANWIDTH=200 man --no-justification --no-hyphenation -l "$root/$manual" 2>/dev/null |
  col -bx | sed 's/ *$//')
for example in nagios4.cfg icinga2.conf; do
  shown=$(sed 's/^/       /; s/ *$//' "$source_dir/packaging/examples/$example")
  [[ $rendered == *"$shown"* ]] ||
    fail "the manual page does not show packaging/examples/$example as it stands"
done
# Every command that a manual page shows as root's is one that the README or docs/ shows, to
# the letter, for the user the package was built for.
admin_pages=$(cat "$source_dir/README.md" "$source_dir"/docs/*.md)
for page in "$manual" "$helper_manual"; do
  while IFS= read -r command; do
    [[ $admin_pages == *"$command"* ]] ||
      fail "$(basename "$page" .gz) shows a command that the README and docs/ do not: $command"
  done < <(zcat "$root/$page" | sed -n '/^\.EX$/,/^\.EE$/p' | sed -n 's/^# //p' |
    sed 's/\\f[BIRP]//g; s/\\-/-/g; s/\\e/\\/g; s/\\&//g')
done
# The README's tables of build settings name every setting of the build.
readme_settings=$(grep '^| `' "$source_dir/README.md" | cut -d'|' -f2)
while IFS= read -r setting; do
  [[ $readme_settings == *"\`$setting\`"* ]] ||
    fail "the README's tables of build settings lack $setting"
done < <(cd "$source_dir" && git ls-files -- '*CMakeLists.txt' | xargs cat |
  sed -nE 's/^ *(option\(([A-Z_]+) |set\(([A-Z_]+) .*CACHE ).*/\2\3/p' | grep -v '^CMAKE_' | sort -u)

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
# The README shows the field as a build on Debian 12 has it; the versions may move with
# Debian's updates, the packages may not.
readme_depends=$(grep -A1 -x '```' "$source_dir/README.md" | grep '^tzdata, ' |
  tr ',' '\n' | awk '{print $1}' | sort)
expect_same "packages of Depends, as the README shows them" "$depends" "$readme_depends"
# libsystemd0 for the helper's socket activation.
for package in libc6 libcurl4 zlib1g libstdc++6 libsystemd0 tzdata ca-certificates; do
  grep -qx -- "$package" <<<"$depends" || fail "Depends lacks $package: $(field Depends)"
done
# invoke-rc.d --skip-systemd-native, which prerm may call before the package's own
# dependencies are configured.
expect_same "Pre-Depends" "$(field Pre-Depends)" "init-system-helpers (>= 1.54~)"

contents=$(dpkg-deb -c "$deb" | awk '{print $1, $2, $6}' | sed 's| \./| |' | sort -k3)
expect_same "package contents" "$contents" \
  "$(sed 's| | root/root |' <<<"$want_tree" | sort -k3)"
control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -tvf - | awk '{print $1, $2, $6}' | sort -k3)
expect_same "control archive" "$control" "-rw-r--r-- root/root ./conffiles
-rw-r--r-- root/root ./control
-rw-r--r-- root/root ./md5sums
-rwxr-xr-x root/root ./postinst
-rwxr-xr-x root/root ./postrm
-rwxr-xr-x root/root ./preinst
-rwxr-xr-x root/root ./prerm
-rw-r--r-- root/root ./triggers"
# Every file below /etc is configuration that dpkg keeps an admin's changes to.
expect_same "conffiles" "$(dpkg-deb -I "$deb" conffiles)" \
  "$(grep -o ' etc/.*[^/]$' <<<"$want_tree" | sed 's| |/|')"

unpacked=$work/unpacked
dpkg-deb -x "$deb" "$unpacked"
for file in "$manual" "$helper_manual" "$tmpfiles" "$socket_unit" "$service_unit" \
  "$init_script" "$logrotate_conf"; do
  cmp -s "$unpacked/$file" "$root/$file" || fail "the package's $file differs from the install's"
done
for binary in "${binaries[@]}"; do
  file -b "$unpacked/$binary" | grep -q ', stripped' || fail "the packaged $binary is not stripped"
done
check_binaries packaged "$unpacked"

echo "== maintainer scripts"
scripts=$work/scripts
dpkg-deb -e "$deb" "$scripts"
for script in preinst postinst prerm postrm; do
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
# Run for real in private mount and PID namespaces: /run, /var/cache, /var/log, /etc/passwd,
# /etc/group, systemd's and the init scripts' directories and the processes there are the
# test's own, so the host sees none of it.
unshare ${user_namespace[@]+"${user_namespace[@]}"} --mount --propagation private --pid --fork \
  --mount-proc -- "$here/maintainer_scripts.sh" "$scripts" "$unpacked/$tmpfiles" "$check_user" \
  "$work/ns" "$cache_directory" "$retry_trigger" "$unpacked/$units" "$unpacked/$init_script" \
  "/$helper" "$helper_socket" || fail "maintainer scripts"

echo "== init script"
# Run for real as init does, in private mount and PID namespaces, with a stand-in for the
# helper that keeps its rules for --listen; and with the helper itself where it starts as
# root, as the init script starts it.
sh -n "$unpacked/$init_script" || fail "the init script does not parse"
stand_in=$work/stand-in
cc -Wall -Wextra -Werror -o "$stand_in" "-DCHECK_USER=\"$check_user\"" "$here/helper_stand_in.c" ||
  fail "the helper's stand-in does not build"
programs=("$stand_in")
if "$unpacked/$helper" --help 2>/dev/null | grep -q -- --status; then
  programs+=("$unpacked/$helper")
else
  echo "the helper does not start as root yet: the init script runs the stand-in only"
fi
for program in "${programs[@]}"; do
  echo "-- with $program"
  rm -rf "$work/init"
  unshare ${user_namespace[@]+"${user_namespace[@]}"} --mount --propagation private --pid \
    --fork --mount-proc -- "$here/init_script.sh" "$unpacked/$init_script" \
    "$unpacked/$logrotate_conf" "$program" "$check_user" "/$helper" "$helper_socket" \
    "$work/init" || fail "the init script with $program"
done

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
# Only configured, by the README's own cmake line with a site's hosts in its placeholders: the
# version, the changelog and a suffix that is refused.
site=$work/site
readme_cmake=$(awk '/^cmake -S \. -B build /{p=1} p{print} p && !/\\$/{exit}' "$source_dir/README.md" |
  sed 's/\\$//' | tr '\n' ' ')
read -ra words <<<"$readme_cmake"
site_cmake=()
for word in "${words[@]}"; do
  case $word in
    .) word=$source_dir ;;
    build) word=$site ;;
    *'<update-host>'*) word=${word/<update-host>/updates.acme.example} ;;
    *'<registry-host>'*) word=${word/<registry-host>/agents.acme.example} ;;
  esac
  site_cmake+=("$word")
done
expect_contains "the README's cmake line" "${site_cmake[*]}" "-DUPDATE_SERVICE_HOST=updates.acme.example"
expect_contains "the README's cmake line" "${site_cmake[*]}" "-DAGENT_REGISTRY_HOST=agents.acme.example"
"${site_cmake[@]}" >"$work/site.log" 2>&1 ||
  { cat "$work/site.log" >&2; fail "the README's cmake line: ${site_cmake[*]}"; }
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
