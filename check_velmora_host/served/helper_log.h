#pragma once

// The helper's log on standard error, which the journal keeps where systemd started it: its
// start and end, and each kind of fault or refusal at most once a minute with its count, so
// that a storm of failing runs costs the log one line a minute.

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "absl/time/time.h"

namespace velmora {

class HelperLog {
 public:
  using Clock = std::chrono::steady_clock;

  // A log whose lines begin with program: after the journal's priority prefixes where standard
  // error is the journal, else after the time (RFC 3339, in the host's zone).
  explicit HelperLog(std::string program);

  // Writes message now, as a notice.
  void notice(const std::string& message);

  // Counts one event of kind, told as what ("handed back a run: out of memory"); the first of
  // a kind is written at the next flush, later ones at most once a minute with their count.
  void count(const std::string& kind, const std::string& what);

  // Writes the counts that are due.
  void flush();

 private:
  struct Kind {
    std::string what;
    std::uint64_t pending = 0;
    Clock::time_point lastWritten;
    bool written = false;
  };

  void write(char priority, const std::string& message);

  const std::string program_;
  const bool journal_;
  const absl::TimeZone zone_;
  std::mutex mutex_;
  std::map<std::string, Kind> kinds_;  // guarded by mutex_
};

}  // namespace velmora
