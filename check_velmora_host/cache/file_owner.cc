#include "check_velmora_host/cache/file_owner.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace velmora {

std::optional<FileOwner> ownerForCreatedFiles(const std::string& checkUser,
                                              const std::string& cacheDirectory) {
  if (::geteuid() != 0) {
    return std::nullopt;
  }
  // The reentrant look-ups: runs on other threads may look up users at the same time.
  std::vector<char> buffer(16384);
  struct passwd userEntry {};
  struct passwd* user = nullptr;
  if (::getpwnam_r(checkUser.c_str(), &userEntry, buffer.data(), buffer.size(), &user) == 0 &&
      user != nullptr) {
    const uid_t uid = user->pw_uid;
    const gid_t ownGroup = user->pw_gid;
    struct group groupEntry {};
    struct group* group = nullptr;
    if (::getgrnam_r(checkUser.c_str(), &groupEntry, buffer.data(), buffer.size(), &group) != 0) {
      group = nullptr;
    }
    return FileOwner{uid, group != nullptr ? group->gr_gid : ownGroup};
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
  if (owner && ::fchown(fd, owner->user, owner->group) != 0) {
    // A file system that refuses it (read-only, no owners) leaves the file as it was made.
  }
}

}  // namespace velmora
