#include "check_velmora_host/served/helper_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "absl/time/clock.h"
#include "check_velmora_host/base/posix_io.h"
#include "check_velmora_host/served/helper_wording.h"

namespace velmora {

namespace {

constexpr std::chrono::seconds kCountEvery{60};
// The journal's priorities (sd-daemon.h), for a line that begins with one in angle brackets.
constexpr char kNotice = '5';
constexpr char kWarning = '4';

// Whether standard error is the journal's stream, as systemd says in JOURNAL_STREAM
// ("device:inode" of that stream).
bool standardErrorIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  struct stat info {};
  if (stream == nullptr || ::fstat(STDERR_FILENO, &info) != 0) {
    return false;
  }
  return std::string_view(stream) ==
         std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

}  // namespace

HelperLog::HelperLog(std::string program)
    : program_(std::move(program)),
      journal_(standardErrorIsJournal()),
      zone_(journal_ ? absl::UTCTimeZone() : absl::LocalTimeZone()) {}

void HelperLog::write(char priority, const std::string& message) {
  std::string line;
  if (journal_) {
    line = std::string("<") + priority + ">";
  } else {
    // A log file keeps no time of its own: each line begins with one, as syslog's files do.
    line = absl::FormatTime("%Y-%m-%dT%H:%M:%E3S%Ez ", absl::Now(), zone_);
  }
  line += program_ + ": " + message + "\n";
  ignoreFailure(writeAll(STDERR_FILENO, line));
}

void HelperLog::notice(const std::string& message) { write(kNotice, message); }

void HelperLog::count(const std::string& kind, const std::string& what) {
  std::lock_guard<std::mutex> guard(mutex_);
  Kind& counted = kinds_[kind];
  counted.what = what;
  ++counted.pending;
}

void HelperLog::flush() {
  std::lock_guard<std::mutex> guard(mutex_);
  const Clock::time_point now = Clock::now();
  for (auto& [name, kind] : kinds_) {
    if (kind.pending == 0 || (kind.written && now - kind.lastWritten < kCountEvery)) {
      continue;
    }
    const long seconds = static_cast<long>(
        std::chrono::duration_cast<std::chrono::seconds>(now - kind.lastWritten).count());
    const std::string message =
        kind.written ? countedAgainMessage(kind.what, kind.pending, seconds) : kind.what;
    write(kWarning, message);
    kind.pending = 0;
    kind.written = true;
    kind.lastWritten = now;
  }
}

}  // namespace velmora
