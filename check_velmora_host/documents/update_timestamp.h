#pragma once

// The update service's timestamp: reading it, placing it in its zone, and the update age.

#include <cstdint>
#include <string_view>

#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "check_velmora_host/base/result.h"

namespace velmora {

// A wall-clock reading as the update service writes it: a civil second and its fraction.
struct WallClockReading {
  absl::CivilSecond second;
  std::int64_t nanoseconds = 0;  // 0 to 999,999,999; digits beyond nine are cut
};

// Reads "YYYY-MM-DD h:MM:SS[.fraction]"; the error is "parsing time ..." as reported.
Result<WallClockReading> readUpdateTimestamp(std::string_view text);

// The instant of a reading in zone; ambiguous and skipped readings take the standard offset.
absl::Time instantOf(const WallClockReading& reading, const absl::TimeZone& zone);

// Whole minutes from instant to now, cut toward zero; the elapsed time saturates at the
// bounds of a signed 64-bit nanosecond count.
std::int64_t updateAgeMinutes(absl::Time instant, absl::Time now);

}  // namespace velmora
