#include "check_velmora_host/cache/refresh_lock.h"

#include <sys/file.h>

#include <algorithm>
#include <cerrno>

#include "absl/time/clock.h"

namespace velmora {

std::optional<RefreshLock> lockWithin(FileDescriptor file, absl::Duration wait) {
  const int fd = file.get();
  RefreshLock lock(std::move(file));
  // flock has no time limit of its own; polling keeps the wait bounded without signals.
  const absl::Time deadline = absl::Now() + wait;
  absl::Duration pause = absl::Milliseconds(2);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      return lock;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return std::nullopt;
    }
    const absl::Duration left = deadline - absl::Now();
    if (left <= absl::ZeroDuration()) {
      return std::nullopt;
    }
    absl::SleepFor(std::min(pause, left));
    pause = std::min(pause * 2, absl::Milliseconds(50));
  }
}

}  // namespace velmora
