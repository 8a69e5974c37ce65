#include "check_velmora_host/cache/file_owner.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora {

std::optional<FileOwner> ownerForCreatedFiles(const std::string& checkUser,
                                              const std::string& cacheDirectory) {
  if (::geteuid() != 0) {
    return std::nullopt;
  }
  if (const struct passwd* user = ::getpwnam(checkUser.c_str())) {
    const struct group* group = ::getgrnam(checkUser.c_str());
    return FileOwner{user->pw_uid, group != nullptr ? group->gr_gid : user->pw_gid};
  }
  std::string path = cacheDirectory;
  while (!path.empty()) {
    while (path.size() > 1 && path.back() == '/') {
      path.pop_back();
    }
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
      return FileOwner{info.st_uid, info.st_gid};
    }
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || path == "/") {
      break;
    }
    path.resize(slash == 0 ? 1 : slash);
  }
  return std::nullopt;
}

void giveTo(const std::optional<FileOwner>& owner, int fd) {
  // By the descriptor itself, which may be one that only names a directory (O_PATH).
  if (owner && ::fchownat(fd, "", owner->user, owner->group, AT_EMPTY_PATH) != 0) {
    // A file system that refuses it (read-only, no owners) leaves the file as it was made.
  }
}

}  // namespace velmora
