#pragma once

#include <optional>
#include <string>

#include "absl/time/time.h"

// An exclusive hold on refreshing the agent cache, so that a burst of runs that all find the
// cache stale sends one request instead of one each. Released when it goes out of scope.
class RefreshLock {
 public:
  RefreshLock(RefreshLock&& other) noexcept;
  RefreshLock& operator=(RefreshLock&& other) noexcept;
  RefreshLock(const RefreshLock&) = delete;
  RefreshLock& operator=(const RefreshLock&) = delete;
  ~RefreshLock();

 private:
  friend std::optional<RefreshLock> acquireRefreshLock(const std::string&, absl::Duration);
  explicit RefreshLock(int fd) : fd_(fd) {}
  int fd_;
};

// Takes the lock on the file at path, creating it where needed, waiting at most timeout;
// nothing where the file cannot be made or the wait ran out.
std::optional<RefreshLock> acquireRefreshLock(const std::string& path, absl::Duration timeout);
