#pragma once

// Dropping root for the check user, for good: a helper that root starts makes its socket as
// root and serves as the check user.

#include <sys/types.h>

#include <string>

#include "check_velmora_host/base/result.h"
#include "check_velmora_host/served/helper_faults.h"

namespace velmora {

// Becomes the user name (uid user, gid group) with that user's groups, and checks that there is
// no way back to root; a failure says which step failed.
StatusOf<UserSwitchFault> becomeUser(const std::string& name, uid_t user, gid_t group);

}  // namespace velmora
