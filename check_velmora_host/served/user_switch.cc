#include "check_velmora_host/served/user_switch.h"

#include <grp.h>
#include <unistd.h>

#include <cerrno>

namespace velmora {

namespace {

UserSwitchFault failed(UserSwitchFault::Kind step, int error = 0) {
  return UserSwitchFault{step, error};
}

}  // namespace

StatusOf<UserSwitchFault> becomeUser(const std::string& name, uid_t user, gid_t group) {
  // Groups first, then the group, then the user: each later step takes the right to the earlier.
  if (::initgroups(name.c_str(), group) != 0) {
    return failed(UserSwitchFault::Kind::kGroups, errno);
  }
  if (::setresgid(group, group, group) != 0) {
    return failed(UserSwitchFault::Kind::kGroup, errno);
  }
  if (::setresuid(user, user, user) != 0) {
    return failed(UserSwitchFault::Kind::kUser, errno);
  }
  uid_t real = 0;
  uid_t effective = 0;
  uid_t saved = 0;
  gid_t realGroup = 0;
  gid_t effectiveGroup = 0;
  gid_t savedGroup = 0;
  if (::getresuid(&real, &effective, &saved) != 0 ||
      ::getresgid(&realGroup, &effectiveGroup, &savedGroup) != 0 || real != user ||
      effective != user || saved != user || realGroup != group || effectiveGroup != group ||
      savedGroup != group) {
    return failed(UserSwitchFault::Kind::kIdsKept);
  }
  // A user other than root must not be able to become root again.
  if (user != 0 && (::setuid(0) == 0 || ::seteuid(0) == 0)) {
    return failed(UserSwitchFault::Kind::kRootAgain);
  }
  return okStatus();
}

}  // namespace velmora
