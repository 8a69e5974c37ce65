#!/usr/bin/env bash
# Run by run.sh as the first process of a private mount and PID namespace: lays an overlay over
# /etc, /usr and /var whose changes go to a tmpfs on SCRATCH (an empty directory) and end with
# the namespace, then runs COMMAND there. Usage: overlay.sh SCRATCH COMMAND...
set -euo pipefail

scratch=$1
shift
mount --make-rprivate /
mount -t tmpfs tmpfs "$scratch"
for directory in etc usr var; do
  mkdir "$scratch/$directory" "$scratch/$directory.work"
  mount -t overlay overlay \
    -o "lowerdir=/$directory,upperdir=$scratch/$directory,workdir=$scratch/$directory.work" \
    "/$directory"
done
# Run directories of the daemons (the helper's socket among them), root's 0755 as on a host,
# without /run/systemd/system:
# maintainer scripts see no systemd running, and policy-rc.d lets them start no service.
mount -t tmpfs -o mode=0755 tmpfs /run
printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
chmod 755 /usr/sbin/policy-rc.d
exec "$@"
