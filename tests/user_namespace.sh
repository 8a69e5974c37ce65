# Sourced by the tests that need root's powers over a private view of the system (mounts, a
# network of their own, files of other users): as root they need nothing more; as an ordinary
# user, a user namespace makes them root there and maps the user's subordinate ids
# (/etc/subuid, /etc/subgid: useradd gives every new user a range) as the other users, through
# newuidmap (package uidmap).

# Sets the array user_namespace to the unshare options for that; returns 1 with the reason on
# standard error where an ordinary user has no subordinate ids or no newuidmap.
user_namespace_options() {
  user_namespace=()
  if [[ $(id -u) == 0 ]]; then
    return 0
  fi
  local name uid uids gids
  name=$(id -un)
  uid=$(id -u)
  # Each file maps a user, by name or number, to the first id and the count of its range.
  uids=$(awk -F: -v n="$name" -v u="$uid" '$1 == n || $1 == u {print $2 "," $3; exit}' \
    /etc/subuid 2>/dev/null || true)
  gids=$(awk -F: -v n="$name" -v u="$uid" '$1 == n || $1 == u {print $2 "," $3; exit}' \
    /etc/subgid 2>/dev/null || true)
  if [[ -z "$uids" || -z "$gids" ]] || ! command -v newuidmap >/dev/null ||
    ! command -v newgidmap >/dev/null; then
    echo "Running as $name, not root: this needs subordinate user and group ids for $name in" \
      "/etc/subuid and /etc/subgid, and newuidmap (package uidmap). As root, once:" \
      "apt-get install uidmap; usermod --add-subuids FIRST-LAST --add-subgids FIRST-LAST $name" \
      "with 65536 ids that no other line of /etc/subuid or /etc/subgid holds" >&2
    return 1
  fi
  # Root inside is the user; ids 1 and up are the subordinate ones, so "nobody" (65534) exists.
  user_namespace=(--map-root-user "--map-users=${uids%,*},1,${uids#*,}"
    "--map-groups=${gids%,*},1,${gids#*,}")
}
