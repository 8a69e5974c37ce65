#include "check_velmora_host/cache/file_owner.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "check_velmora_host/base/posix_io.h"

namespace velmora {

std::optional<FileOwner> userNamed(const std::string& name) {
  // The reentrant look-ups: runs on other threads may look up users at the same time.
  std::vector<char> buffer(16384);
  struct passwd userEntry {};
  struct passwd* user = nullptr;
  if (::getpwnam_r(name.c_str(), &userEntry, buffer.data(), buffer.size(), &user) != 0 ||
      user == nullptr) {
    return std::nullopt;
  }
  const uid_t uid = user->pw_uid;
  const gid_t ownGroup = user->pw_gid;
  struct group groupEntry {};
  struct group* group = nullptr;
  if (::getgrnam_r(name.c_str(), &groupEntry, buffer.data(), buffer.size(), &group) != 0) {
    group = nullptr;
  }
  return FileOwner{uid, group != nullptr ? group->gr_gid : ownGroup};
}

void giveTo(const std::optional<FileOwner>& owner, int fd) {
  // By the descriptor itself, which may be one that only names a directory (O_PATH).
  // A file system that refuses it (read-only, no owners) leaves the file as it was made: the
  // failure is ignored.
  if (owner) {
    ignoreFailure(::fchownat(fd, "", owner->user, owner->group, AT_EMPTY_PATH));
  }
}

}  // namespace velmora
