#pragma once

// The update service's timestamp: reading it, placing it in its zone, and the update age.

#include <cstdint>
#include <string>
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

// The form a timestamp is read against, element by element: "YYYY", "-", "MM", "DD", " ",
// "hh", ":", "mm", "ss". The hour may have one digit and the blank stands for one or more
// spaces; the optional fraction is not part of it, since anything unreadable after the seconds
// counts as extra text.
inline constexpr std::string_view kTimestampForm = "YYYY-MM-DD hh:mm:ss";

// The fields a reader names when one is out of range.
enum class TimestampField : std::uint8_t { kMonth, kDay, kHour, kMinute, kSecond };

// Why an update timestamp did not read: the first fault from left to right. Texts are kept as
// far as a line quotes them (keptForQuoting).
struct TimestampFault {
  enum class Kind : std::uint8_t {
    kCannotParse,  // element of kTimestampForm was expected where rest begins
    kOutOfRange,   // field is out of range (a day only once the whole text has been read)
    kExtraText,    // rest follows the seconds or their fraction
  };
  Kind kind = Kind::kCannotParse;
  std::string timestamp;
  std::string rest;
  std::string_view element;
  TimestampField field = TimestampField::kMonth;

  bool operator==(const TimestampFault&) const = default;
};

// Reads "YYYY-MM-DD h:MM:SS[.fraction]".
Result<WallClockReading, TimestampFault> readUpdateTimestamp(std::string_view text);

// The instant of a reading in zone; ambiguous and skipped readings take the standard offset.
absl::Time instantOf(const WallClockReading& reading, const absl::TimeZone& zone);

// Whole minutes from instant to now, cut toward zero; the elapsed time saturates at the
// bounds of a signed 64-bit nanosecond count.
std::int64_t updateAgeMinutes(absl::Time instant, absl::Time now);

}  // namespace velmora
