/*
 * Checks two steps separately: instantOf turns a wall-clock reading in a zone into an instant, and
 * updateAgeMinutes turns an instant and a given now into signed whole minutes. Expected instants
 * are written in UTC, and now is a fixed value, so neither the machine's zone nor its clock
 * affects a result. The rows gather around the edges: clock changes, the last nanosecond of a
 * minute and the limits of a 64-bit nanosecond count.
 */
#include <cstdint>
#include <limits>

#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "check_velmora_host/documents/update_timestamp.h"
#include "gtest/gtest.h"

namespace velmora {

namespace {

absl::Time utc(const absl::CivilSecond& second) {
  return absl::FromCivil(second, absl::UTCTimeZone());
}

// Readings that the clock skips or shows twice are taken at the standard offset, +1 hour here. In
// the spring gap 02:30 becomes 01:30 UTC, and 02:00 becomes 01:00 UTC, the same instant as the
// valid 03:00 at +2. In the autumn overlap 02:00 means its second showing, 01:00 UTC, though
// 01:59:59 just before it is still summer time at 23:59:59 UTC.
TEST(InstantOf, TakesStandardTimeWhereTheClockChanges) {
  absl::TimeZone copenhagen;
  ASSERT_TRUE(absl::LoadTimeZone("Europe/Copenhagen", &copenhagen));
  const struct Case {
    const char* name;
    // The optional second value in a row is the fraction in nanoseconds; rows without it expect a
    // whole second.
    WallClockReading reading;
    absl::Time instant;
  } kCases[] = {
      {"winter",
       {absl::CivilSecond(2024, 1, 15, 12, 0, 0)},
       utc(absl::CivilSecond(2024, 1, 15, 11, 0, 0))},
      {"summer",
       {absl::CivilSecond(2024, 7, 1, 12, 0, 0)},
       utc(absl::CivilSecond(2024, 7, 1, 10, 0, 0))},
      {"last second before the spring gap",
       {absl::CivilSecond(2024, 3, 31, 1, 59, 59)},
       utc(absl::CivilSecond(2024, 3, 31, 0, 59, 59))},
      {"start of the spring gap",
       {absl::CivilSecond(2024, 3, 31, 2, 0, 0)},
       utc(absl::CivilSecond(2024, 3, 31, 1, 0, 0))},
      {"inside the spring gap",
       {absl::CivilSecond(2024, 3, 31, 2, 30, 0)},
       utc(absl::CivilSecond(2024, 3, 31, 1, 30, 0))},
      {"first summer second",
       {absl::CivilSecond(2024, 3, 31, 3, 0, 0)},
       utc(absl::CivilSecond(2024, 3, 31, 1, 0, 0))},
      {"last summer second before the overlap",
       {absl::CivilSecond(2024, 10, 27, 1, 59, 59)},
       utc(absl::CivilSecond(2024, 10, 26, 23, 59, 59))},
      {"start of the repeated hour",
       {absl::CivilSecond(2024, 10, 27, 2, 0, 0)},
       utc(absl::CivilSecond(2024, 10, 27, 1, 0, 0))},
      {"inside the repeated hour",
       {absl::CivilSecond(2024, 10, 27, 2, 30, 0)},
       utc(absl::CivilSecond(2024, 10, 27, 1, 30, 0))},
      {"after the repeated hour",
       {absl::CivilSecond(2024, 10, 27, 3, 0, 0)},
       utc(absl::CivilSecond(2024, 10, 27, 2, 0, 0))},
      {"fraction counts",
       {absl::CivilSecond(2024, 1, 15, 12, 0, 0), 500'000'000},
       utc(absl::CivilSecond(2024, 1, 15, 11, 0, 0)) + absl::Milliseconds(500)},
      {"fraction inside the repeated hour",
       {absl::CivilSecond(2024, 10, 27, 2, 59, 59), 999'999'999},
       utc(absl::CivilSecond(2024, 10, 27, 2, 0, 0)) - absl::Nanoseconds(1)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(instantOf(c.reading, copenhagen), c.instant);
  }
}

// Cutting toward zero differs from rounding down only for instants ahead of now: 90 s ahead is
// -1.5 minutes and gives -1, not -2. Everything less than a minute away on either side is
// therefore 0.
TEST(UpdateAgeMinutes, CutsTowardZero) {
  const absl::Time now = utc(absl::CivilSecond(2024, 6, 1, 12, 0, 0));
  // How long ago the instant lies; negative for the future.
  const struct Case {
    const char* name;
    absl::Duration ago;
    std::int64_t minutes;
  } kCases[] = {
      {"now", absl::ZeroDuration(), 0},
      {"a nanosecond ago", absl::Nanoseconds(1), 0},
      {"a nanosecond ahead", absl::Nanoseconds(-1), 0},
      {"30 s ahead", absl::Seconds(-30), 0},
      {"a nanosecond short of a minute ahead", absl::Seconds(-60) + absl::Nanoseconds(1), 0},
      {"a minute ahead", absl::Seconds(-60), -1},
      {"90 s ahead", absl::Seconds(-90), -1},
      {"a nanosecond short of a minute ago", absl::Seconds(60) - absl::Nanoseconds(1), 0},
      {"a minute ago", absl::Seconds(60), 1},
      {"6 min 59.9 s ago", absl::Minutes(6) + absl::Milliseconds(59'900), 6},
      {"a nanosecond short of 7 min ago", absl::Minutes(7) - absl::Nanoseconds(1), 6},
      {"7 min ago", absl::Minutes(7), 7},
      {"a day ago", absl::Hours(24), 1440},
      {"a century ago", absl::Hours(24 * 36524), 52'594'560},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Subtracting a negative ago puts the instant after now.
    EXPECT_EQ(updateAgeMinutes(now - c.ago, now), c.minutes);
  }
}

TEST(UpdateAgeMinutes, SaturatesAtTheNanosecondRange) {
  // The largest 64-bit nanosecond count is about 153,722,867.28 minutes, cut to whole minutes;
  // that is some 292 years, so the rows 300 years away lie beyond it and must stop at this bound.
  // The lowest count is just one nanosecond larger in size, so the bound for the future is the
  // same number negated.
  constexpr std::int64_t kMostMinutes = std::numeric_limits<std::int64_t>::max() / 60'000'000'000;
  static_assert(kMostMinutes == 153'722'867);
  const absl::Time now = utc(absl::CivilSecond(2024, 6, 1, 12, 0, 0));
  const struct Case {
    const char* name;
    absl::Time instant;
    std::int64_t minutes;
  } kCases[] = {
      {"infinite past", absl::InfinitePast(), kMostMinutes},
      {"infinite future", absl::InfiniteFuture(), -kMostMinutes},
      {"300 years ago", utc(absl::CivilSecond(1724, 6, 1, 12, 0, 0)), kMostMinutes},
      {"300 years ahead", utc(absl::CivilSecond(2324, 6, 1, 12, 0, 0)), -kMostMinutes},
      {"year zero", utc(absl::CivilSecond(0, 1, 1, 0, 0, 0)), kMostMinutes},
      {"last nanosecond in range",
       now - absl::Nanoseconds(std::numeric_limits<std::int64_t>::max()), kMostMinutes},
      {"first nanosecond in range",
       now - absl::Nanoseconds(std::numeric_limits<std::int64_t>::min()), -kMostMinutes},
      // Whole and rest are summed in double precision, which this far out holds no
      // fraction this close to one: the minute's last nanosecond makes a full minute.
      {"a minute's last nanosecond far in the past",
       now - (absl::Minutes(kMostMinutes - 1) + absl::Seconds(60) - absl::Nanoseconds(1)),
       kMostMinutes},
      {"a minute's last nanosecond far in the future",
       now + (absl::Minutes(kMostMinutes - 1) + absl::Seconds(60) - absl::Nanoseconds(1)),
       -kMostMinutes},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(updateAgeMinutes(c.instant, now), c.minutes);
  }
}

}  // namespace

}  // namespace velmora
