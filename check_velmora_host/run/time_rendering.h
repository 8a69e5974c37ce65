#pragma once

// Points in time as the cache's log lines show them.

#include <string>

#include "absl/time/time.h"

namespace velmora {

// Renders t in zone as "2006-01-02 15:04:05.123456789 +0100 CET", the fraction
// without trailing zeros and left out, dot included, when it is zero.
std::string renderTime(absl::Time t, absl::TimeZone zone);

}  // namespace velmora
