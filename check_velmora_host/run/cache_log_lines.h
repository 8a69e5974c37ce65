#pragma once

// The agent cache's events as the log lines a run writes to standard error.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "check_velmora_host/base/file_failure.h"
#include "check_velmora_host/cache/cache_log.h"

namespace velmora {

// The description of failure: "operation path: reason", or the reason alone where it names no
// operation.
std::string describeFileFailure(const FileFailure& failure);

// Words each event of the agent cache as one log line.
class CacheLogLines final : public CacheLog {
 public:
  // "could not use cached file: " and the failure's description.
  void couldNotUseCachedFile(const FileFailure& failure) override;
  // "using cached file: " and the two times, rendered, around " is newer than ".
  void usingCachedFile(absl::Time modified, absl::Time cutOff) override;
  // "writing cache file: ", the file as "&{name:PATH}" or "<nil>", ", ", the bytes, " bytes".
  void writingCacheFile(std::optional<std::string_view> path, std::size_t bytes) override;
  // "unable to write cache file: " and the failure's description.
  void unableToWriteCacheFile(const FileFailure& failure) override;
};

}  // namespace velmora
