#pragma once

// The lock that lets one run at a time fetch a new agent registry answer for the cache.

#include <optional>
#include <string>
#include <utility>

#include "absl/time/time.h"
#include "check_velmora_host/base/posix_io.h"
#include "check_velmora_host/cache/file_owner.h"

namespace velmora {

// An exclusive hold on refreshing the agent cache, so that a burst of runs that all find the
// cache stale sends one request instead of one each. Released when it goes out of scope.
class RefreshLock {
 private:
  friend std::optional<RefreshLock> acquireRefreshLock(const std::string&, absl::Duration,
                                                       const std::optional<FileOwner>&);
  explicit RefreshLock(FileDescriptor file) : file_(std::move(file)) {}
  FileDescriptor file_;  // closing the only descriptor releases the lock
};

// Takes the lock on the file at path, creating it where needed (and giving it to owner, where
// there is one), waiting at most timeout; nothing where the file cannot be made, is not a
// regular file (a symbolic link is not followed) or the wait ran out.
std::optional<RefreshLock> acquireRefreshLock(const std::string& path, absl::Duration timeout,
                                              const std::optional<FileOwner>& owner = {});

}  // namespace velmora
