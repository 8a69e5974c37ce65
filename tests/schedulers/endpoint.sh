#!/usr/bin/env bash
# One Icinga 2 endpoint of a zone as a monitoring host of its own: run by the high-availability
# test as the first process of a mount namespace of its own (unshare --mount), it gives that
# namespace its own /etc/icinga2, /var/lib/icinga2, /var/log/icinga2 and /var/cache (copies of
# the shared view's, on a tmpfs at WORK, an empty directory), its own /run and /etc/hosts, the
# endpoint's name, its API listener's address and its certificate, then prints "ready" and
# waits. The test runs the endpoint's daemons in the namespace with nsenter; killing this
# process ends the namespace once they have ended too.
# Usage: endpoint.sh NAME ADDRESS CERTIFICATES HOSTS WORK
# CERTIFICATES holds ca.crt, NAME.crt and NAME.key; HOSTS is the endpoint's /etc/hosts.
set -euo pipefail

name=$1
address=$2
certificates=$3
hosts=$4
work=$5

mount --make-rprivate /
mount -t tmpfs -o mode=0700 tmpfs "$work"
for pair in etc:/etc/icinga2 lib:/var/lib/icinga2 log:/var/log/icinga2 cache:/var/cache; do
  copy=$work/${pair%%:*}
  cp -a "${pair#*:}" "$copy"
  mount --bind "$copy" "${pair#*:}"
done
mount -t tmpfs -o mode=0755 tmpfs /run
mount --bind "$hosts" /etc/hosts

printf 'const NodeName = "%s"\n' "$name" >>/etc/icinga2/constants.conf
# Both endpoints run on one machine here, each on an address of its own; on hosts of their own
# the listener's default (every address) does.
cat >/etc/icinga2/features-available/api.conf <<EOF
object ApiListener "api" {
  bind_host = "$address"
}
EOF
install -d -o nagios -g nagios -m 0700 /var/lib/icinga2/certs
for file in ca.crt "$name.crt" "$name.key"; do
  install -o nagios -g nagios -m 0600 "$certificates/$file" /var/lib/icinga2/certs/
done
/usr/lib/icinga2/prepare-dirs /usr/lib/icinga2/icinga2

echo ready
exec sleep infinity
