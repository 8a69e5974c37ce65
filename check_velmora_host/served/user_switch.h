#pragma once

// Dropping root for the check user, for good: a helper that root starts makes its socket as
// root and serves as the check user.

#include <sys/types.h>

#include <string>

#include "check_velmora_host/base/result.h"
#include "check_velmora_host/served/helper_faults.h"

namespace velmora {

// Becomes the user name (uid user, gid group) with that user's groups, and no capability left
// to gain (an empty bounding set), and checks that there is no way back to root; a failure
// says which step failed.
StatusOf<UserSwitchFault> becomeUser(const std::string& name, uid_t user, gid_t group);

// Closes every descriptor but standard input, output and error and kept: whatever started the
// helper may have left one open, to a file its user could not open.
StatusOf<UserSwitchFault> closeInheritedDescriptors(int kept);

// Gives up the ambient capabilities and, for good, gaining privileges by running a program.
StatusOf<UserSwitchFault> gainNothingMore();

}  // namespace velmora
