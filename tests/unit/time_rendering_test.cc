/*
 * Checks the text renderTime makes of an instant in a given zone: date, time, numeric offset and
 * zone abbreviation. Each row builds its instant in UTC and expects Copenhagen's reading, so the
 * offset has to come from the zone's rules for that instant. Fractions run to the nanosecond and
 * lose their trailing zeros, and a whole second has no decimal point.
 */
#include "check_velmora_host/run/time_rendering.h"

#include <gtest/gtest.h>

#include "absl/time/civil_time.h"

namespace velmora {

namespace {

// Reads the fields as UTC, so a row means the same instant whatever zone the machine is set to.
absl::Time utc(int year, int month, int day, int hour, int minute, int second) {
  return absl::FromCivil(absl::CivilSecond(year, month, day, hour, minute, second),
                         absl::UTCTimeZone());
}

TEST(RenderTimeTest, RendersInTheRunsZoneWithTheShortestFraction) {
  absl::TimeZone copenhagen;
  // A failed load leaves UTC in copenhagen, so going on would only fail every row with misleading
  // offsets.
  ASSERT_TRUE(absl::LoadTimeZone("Europe/Copenhagen", &copenhagen));
  const struct Case {
    const char* name;
    absl::Time t;
    const char* want;
  } kCases[] = {
      {"winter, whole second", utc(2024, 1, 15, 12, 34, 56), "2024-01-15 13:34:56 +0100 CET"},
      {"winter, nine digits", utc(2024, 1, 15, 12, 34, 56) + absl::Nanoseconds(123456789),
       "2024-01-15 13:34:56.123456789 +0100 CET"},
      {"trailing zeros dropped", utc(2024, 1, 15, 12, 34, 56) + absl::Milliseconds(500),
       "2024-01-15 13:34:56.5 +0100 CET"},
      {"leading zeros kept", utc(2024, 1, 15, 12, 34, 56) + absl::Nanoseconds(1),
       "2024-01-15 13:34:56.000000001 +0100 CET"},
      {"summer, whole second", utc(2024, 7, 1, 10, 0, 0), "2024-07-01 12:00:00 +0200 CEST"},
      {"summer, fraction", utc(2024, 7, 1, 10, 0, 0) + absl::Microseconds(120),
       "2024-07-01 12:00:00.00012 +0200 CEST"},
      {"last instant of summer time", utc(2024, 10, 27, 1, 0, 0) - absl::Nanoseconds(1),
       "2024-10-27 02:59:59.999999999 +0200 CEST"},
      {"first instant of winter time", utc(2024, 10, 27, 1, 0, 0), "2024-10-27 02:00:00 +0100 CET"},
      {"before 1970", utc(1969, 12, 31, 23, 59, 59) + absl::Milliseconds(250),
       "1970-01-01 00:59:59.25 +0100 CET"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(renderTime(c.t, copenhagen), c.want);
  }
  // Another zone, another offset and abbreviation for the same instant.
  EXPECT_EQ(renderTime(utc(2024, 7, 1, 10, 0, 0), absl::UTCTimeZone()),
            "2024-07-01 10:00:00 +0000 UTC");
}

}  // namespace

}  // namespace velmora
