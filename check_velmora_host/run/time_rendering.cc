/*
 * Renders a time in zone, with only the subsecond digits it needs.
 */
#include "check_velmora_host/run/time_rendering.h"

namespace velmora {

std::string renderTime(absl::Time t, absl::TimeZone zone) {
  return absl::FormatTime("%Y-%m-%d %H:%M:%E*S %z %Z", t, zone);
}

}  // namespace velmora
