#include "check_velmora_host/run/logger.h"

#include <gtest/gtest.h>

#include "absl/time/civil_time.h"
#include "absl/time/clock.h"
#include "tests/unit/local_time_zone.h"
#include "tests/unit/stderr_capture.h"

namespace velmora {

namespace {

TEST(LogLineTextTest, StampsWithLocalTimeAndEndsWithOneLineFeed) {
  const ScopedLocalTimeZone zone("Europe/Copenhagen");
  const absl::Time winter =
      absl::FromCivil(absl::CivilSecond(2024, 1, 5, 8, 4, 3), absl::UTCTimeZone()) +
      absl::Milliseconds(999);
  const absl::Time summer =
      absl::FromCivil(absl::CivilSecond(2024, 7, 1, 22, 30, 0), absl::UTCTimeZone());
  const struct Case {
    const char* name;
    absl::Time now;
    const char* message;
    const char* want;
  } kCases[] = {
      {"line feed added", winter, "hello", "2024/01/05 09:04:03 hello\n"},
      {"line feed kept single", winter, "hello\n", "2024/01/05 09:04:03 hello\n"},
      {"empty message", winter, "", "2024/01/05 09:04:03 \n"},
      {"inner line feed untouched", winter, "a\nb", "2024/01/05 09:04:03 a\nb\n"},
      {"summer time, next local day", summer, "x", "2024/07/02 00:30:00 x\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(logLineText(c.message, c.now), c.want);
  }
}

TEST(LogLineTest, WritesOneStampedLineToStandardError) {
  const ScopedLocalTimeZone zone("UTC");
  StderrCapture capture;
  const absl::Time before = absl::Now();
  logLine("something happened");
  const absl::Time after = absl::Now();
  const std::string written = capture.finish();
  EXPECT_TRUE(written == logLineText("something happened", before) ||
              written == logLineText("something happened", after))
      << written;
}

}  // namespace

}  // namespace velmora
