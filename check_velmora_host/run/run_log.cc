/*
 * Each event method only picks its wording; write alone stamps the line and appends it, so lines
 * stand in call order.
 */
#include "check_velmora_host/run/run_log.h"

#include "absl/time/clock.h"
#include "check_velmora_host/run/wording.h"

namespace velmora {

void RunLog::couldNotUseCachedFile(const FileFailure& failure) {
  write(couldNotUseCachedFileMessage(failure));
}

// The wording takes the zone too, so the times it shows match the line's own stamp.
void RunLog::usingCachedFile(absl::Time modified, absl::Time cutOff) {
  write(usingCachedFileMessage(modified, cutOff, zone_));
}

void RunLog::writingCacheFile(std::optional<std::string_view> path, std::size_t bytes) {
  write(writingCacheFileMessage(path, bytes));
}

void RunLog::unableToWriteCacheFile(const FileFailure& failure) {
  write(unableToWriteCacheFileMessage(failure));
}

void RunLog::write(std::string_view message) { text_ += logLineText(message, absl::Now(), zone_); }

}  // namespace velmora
