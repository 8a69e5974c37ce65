#pragma once

// The lock that lets one run at a time fetch a new agent registry answer for the cache.

#include <optional>
#include <utility>

#include "absl/time/time.h"
#include "check_velmora_host/base/posix_io.h"

namespace velmora {

// An exclusive hold on refreshing the agent cache, so that a burst of runs that all find the
// cache stale sends one request instead of one each. Released when it goes out of scope.
class RefreshLock {
 public:
  // Holds the lock taken through file, its only descriptor; a fake directory may hand out a
  // lock over no file at all, which holds nothing.
  explicit RefreshLock(FileDescriptor file) : file_(std::move(file)) {}

 private:
  FileDescriptor file_;  // closing the only descriptor releases the lock
};

// Takes the exclusive lock of file, an open lock file, waiting at most wait; nothing where the
// wait ran out or the file cannot be locked.
std::optional<RefreshLock> lockWithin(FileDescriptor file, absl::Duration wait);

}  // namespace velmora
