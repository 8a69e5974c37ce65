#include "check_velmora_host/cache/refresh_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "absl/time/clock.h"

namespace velmora {

std::optional<RefreshLock> acquireRefreshLock(const std::string& path, absl::Duration timeout,
                                              const std::optional<FileOwner>& owner) {
  FileDescriptor file(
      ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666));
  struct stat info {};
  if (!file.valid() || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::nullopt;
  }
  // Also a lock file that an earlier run as root left its own goes to the scheduler's user.
  if (info.st_uid == 0) {
    giveTo(owner, file.get());
  }
  const int fd = file.get();
  RefreshLock lock(std::move(file));
  // flock has no time limit of its own; polling keeps the wait bounded without signals.
  const absl::Time deadline = absl::Now() + timeout;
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
