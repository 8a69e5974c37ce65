/*
 * Words the agent cache's events and hands each to logLine, which stamps it and writes it to
 * standard error; both failure events take their reason from describeFileFailure.
 */
#include "check_velmora_host/run/cache_log_lines.h"

#include "check_velmora_host/base/posix_io.h"
#include "check_velmora_host/base/time_rendering.h"
#include "check_velmora_host/run/logger.h"

namespace velmora {

std::string describeFileFailure(const FileFailure& failure) {
  if (failure.operation.empty()) {
    return systemErrorText(failure.error);
  }
  // Only the description is kept from what fileFailure builds.
  return fileFailure(failure.operation, failure.path, failure.error).description;
}

void CacheLogLines::couldNotUseCachedFile(const FileFailure& failure) {
  logLine("could not use cached file: " + describeFileFailure(failure));
}

void CacheLogLines::usingCachedFile(absl::Time modified, absl::Time cutOff) {
  logLine("using cached file: " + renderTime(modified) + " is newer than " + renderTime(cutOff));
}

// For the path "/tmp/a" and 42 bytes the message is "writing cache file: &{name:/tmp/a}, 42
// bytes"; with no path it is "writing cache file: <nil>, 42 bytes".
void CacheLogLines::writingCacheFile(std::optional<std::string_view> path, std::size_t bytes) {
  // The handle's rendering is the one the check has always logged: its name, or nil.
  const std::string handle = path ? "&{name:" + std::string(*path) + "}" : "<nil>";
  logLine("writing cache file: " + handle + ", " + std::to_string(bytes) + " bytes");
}

void CacheLogLines::unableToWriteCacheFile(const FileFailure& failure) {
  logLine("unable to write cache file: " + describeFileFailure(failure));
}

}  // namespace velmora
