/*
 * Renders an instant in local time, with fractional seconds only as needed.
 */
#include "check_velmora_host/time_rendering.h"

std::string renderTime(absl::Time t) {
  return absl::FormatTime("%Y-%m-%d %H:%M:%E*S %z %Z", t, absl::LocalTimeZone());
}
