#include "check_velmora_host/served/user_switch.h"

#include <grp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace velmora {

namespace {

UserSwitchFault failed(UserSwitchFault::Kind step, int error = 0) {
  return UserSwitchFault{step, error};
}

}  // namespace

StatusOf<UserSwitchFault> becomeUser(const std::string& name, uid_t user, gid_t group) {
  // The bounding set while the process may still change it: what it holds could be gained
  // again by running a program with file capabilities.
  for (int capability = 0; ::prctl(PR_CAPBSET_READ, capability, 0, 0, 0) >= 0; ++capability) {
    if (::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) {
      return failed(UserSwitchFault::Kind::kBoundingSet, errno);
    }
  }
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

StatusOf<UserSwitchFault> closeInheritedDescriptors(int kept) {
  constexpr unsigned kFirst = 3;
  const auto keptNumber = static_cast<unsigned>(kept);
  const auto closeRange = [](unsigned first, unsigned last) {
    return first > last || ::syscall(SYS_close_range, first, last, 0) == 0;
  };
  if (kept < static_cast<int>(kFirst)
          ? !closeRange(kFirst, ~0U)
          : !closeRange(kFirst, keptNumber - 1) || !closeRange(keptNumber + 1, ~0U)) {
    return failed(UserSwitchFault::Kind::kDescriptors, errno);
  }
  return okStatus();
}

StatusOf<UserSwitchFault> gainNothingMore() {
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) {
    return failed(UserSwitchFault::Kind::kAmbientSet, errno);
  }
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return failed(UserSwitchFault::Kind::kNewPrivileges, errno);
  }
  return okStatus();
}

}  // namespace velmora
