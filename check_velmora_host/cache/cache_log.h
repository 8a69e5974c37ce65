#pragma once

// What the agent cache tells the run's log. The cache says what happened; the run words it.

#include <cstddef>
#include <optional>
#include <string_view>

#include "absl/time/time.h"
#include "check_velmora_host/base/file_failure.h"

namespace velmora {

// Receives the agent cache's events, in the order they happen.
class CacheLog {
 public:
  virtual ~CacheLog() = default;

  // The cache file could not be looked at: the run fetches.
  virtual void couldNotUseCachedFile(const FileFailure& failure) = 0;
  // A fresh cache file, modified at modified, after cutOff, is used.
  virtual void usingCachedFile(absl::Time modified, absl::Time cutOff) = 0;
  // A store of bytes bytes to the cache file at path begins; no path where no file could be
  // opened to write.
  virtual void writingCacheFile(std::optional<std::string_view> path, std::size_t bytes) = 0;
  // A store failed; a failure without an operation stands for a file that could not be opened.
  virtual void unableToWriteCacheFile(const FileFailure& failure) = 0;
};

}  // namespace velmora
