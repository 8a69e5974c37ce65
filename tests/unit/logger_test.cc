#include "check_velmora_host/run/logger.h"

#include <gtest/gtest.h>

#include "absl/time/civil_time.h"
#include "absl/time/clock.h"
#include "tests/unit/local_time_zone.h"
#include "tests/unit/stderr_capture.h"

namespace velmora {

namespace {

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
