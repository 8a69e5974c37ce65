#include "check_velmora_host/cache/file_owner.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace velmora {

std::optional<FileOwner> userNamed(const std::string& name) {
  const struct passwd* user = ::getpwnam(name.c_str());
  if (user == nullptr) {
    return std::nullopt;
  }
  const struct group* group = ::getgrnam(name.c_str());
  return FileOwner{user->pw_uid, group != nullptr ? group->gr_gid : user->pw_gid};
}

void giveTo(const std::optional<FileOwner>& owner, int fd) {
  // By the descriptor itself, which may be one that only names a directory (O_PATH).
  if (owner && ::fchownat(fd, "", owner->user, owner->group, AT_EMPTY_PATH) != 0) {
    // A file system that refuses it (read-only, no owners) leaves the file as it was made.
  }
}

}  // namespace velmora
