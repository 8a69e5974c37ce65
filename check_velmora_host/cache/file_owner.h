#pragma once

// Who owns what a run creates in the cache tree. A run as the scheduler's user owns what it
// creates; a run as root (an admin trying the check by hand) gives it to that user, so that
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

// The owner for what this run creates under cacheDirectory, or nothing where the run keeps it
// its own: nothing unless the run is root; then checkUser (and the group of that name, else
// the user's own group) where that user exists, otherwise the owner of the nearest existing
// directory on cacheDirectory's path.
std::optional<FileOwner> ownerForCreatedFiles(const std::string& checkUser,
                                              const std::string& cacheDirectory);

// Gives the open file or directory fd (also one opened only to name it) to owner, where there
// is one; a failure leaves it as it is, the run's own.
void giveTo(const std::optional<FileOwner>& owner, int fd);

}  // namespace velmora
