#include "check_velmora_host/served/user_switch.h"

#include <grp.h>
#include <unistd.h>

#include <cerrno>

#include "check_velmora_host/base/posix_io.h"

namespace velmora {

namespace {

Error failed(const std::string& step, int error) {
  return Error{"cannot drop root: " + step + ": " + systemErrorText(error)};
}

}  // namespace

Status becomeUser(const std::string& name, uid_t user, gid_t group) {
  // Groups first, then the group, then the user: each later step takes the right to the earlier.
  if (::initgroups(name.c_str(), group) != 0) {
    return failed("initgroups", errno);
  }
  if (::setresgid(group, group, group) != 0) {
    return failed("setresgid", errno);
  }
  if (::setresuid(user, user, user) != 0) {
    return failed("setresuid", errno);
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
    return Error{"cannot drop root: the process's ids are not the user's after the change"};
  }
  // A user other than root must not be able to become root again.
  if (user != 0 && (::setuid(0) == 0 || ::seteuid(0) == 0)) {
    return Error{"cannot drop root: the process could become root again"};
  }
  return okStatus();
}

}  // namespace velmora
