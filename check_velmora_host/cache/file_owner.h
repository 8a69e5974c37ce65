#pragma once

// Who owns what a run creates in the cache directory. A run as the scheduler's user owns what
// it creates; a run as root (an admin trying the check by hand) gives it to that user, so that
// the scheduler's next run can use it as if root had never run.

#include <sys/types.h>

#include <optional>
#include <string>

namespace velmora {

// An owner to give a created file or directory.
struct FileOwner {
  uid_t user;
  gid_t group;
};

// The user name and the group of that name (else the user's own group), where that user exists.
std::optional<FileOwner> userNamed(const std::string& name);

// Gives the open file or directory fd (also one opened only to name it) to owner, where there
// is one; a failure leaves it as it is, the run's own. Only for what the run itself created:
// an existing file may be a link to a file anywhere.
void giveTo(const std::optional<FileOwner>& owner, int fd);

}  // namespace velmora
