/*
 * Formats times in the local zone, with subseconds at full precision.
 */
#include "check_velmora_host/base/time_rendering.h"

namespace velmora {

std::string renderTime(absl::Time t) {
  return absl::FormatTime("%Y-%m-%d %H:%M:%E*S %z %Z", t, absl::LocalTimeZone());
}

}  // namespace velmora
