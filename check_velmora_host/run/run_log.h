#pragma once

// The log of one run: the agent cache's events as stamped lines, kept for the run's standard
// error rather than written at once, so that runs sharing a process keep their lines apart.

#include <string>

#include "absl/time/time.h"
#include "check_velmora_host/cache/cache_log.h"

namespace velmora {

// Words each event as a log line stamped with the current time in the run's zone, and keeps it.
class RunLog final : public CacheLog {
 public:
  explicit RunLog(absl::TimeZone zone) : zone_(zone) {}

  void couldNotUseCachedFile(const FileFailure& failure) override;
  void usingCachedFile(absl::Time modified, absl::Time cutOff) override;
  void writingCacheFile(std::optional<std::string_view> path, std::size_t bytes) override;
  void unableToWriteCacheFile(const FileFailure& failure) override;

  // The lines logged so far, each ended by a line feed.
  std::string& text() { return text_; }

 private:
  void write(std::string_view message);

  absl::TimeZone zone_;
  std::string text_;
};

}  // namespace velmora
