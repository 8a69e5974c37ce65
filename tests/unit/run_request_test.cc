#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

#include "absl/time/time.h"
#include "check_velmora_host/run/run.h"

namespace velmora {

namespace {

// A plugin's start, as the helper hears it, is taken between the clock's zero and now, and the
// run's time limit counts from there; no start it may send overflows the arithmetic on it.
TEST(RunRequestTest, TakesThePluginsStartBetweenTheClocksZeroAndNow) {
  using std::chrono::nanoseconds;
  const auto nowNanoseconds = static_cast<std::uint64_t>(
      std::chrono::duration_cast<nanoseconds>(RunClock::now().time_since_epoch()).count());
  const struct Case {
    const char* name;
    std::optional<std::uint64_t> start;
    bool startsNow;  // else at start
  } kCases[] = {
      {"none", std::nullopt, true},
      {"the clock's zero", 0, false},
      {"a second ago", nowNanoseconds - 1'000'000'000, false},
      {"an hour ahead", nowNanoseconds + 3'600'000'000'000, true},
      {"2^63", std::uint64_t{1} << 63, true},
      {"the largest", std::numeric_limits<std::uint64_t>::max(), true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const RunClock::time_point before = RunClock::now();
    const RunRequest request = runRequest({"check_velmora_host"}, absl::UTCTimeZone(), c.start);
    const RunClock::time_point after = RunClock::now();
    if (c.startsNow) {
      EXPECT_GE(request.started, before);
      EXPECT_LE(request.started, after);
    } else {
      EXPECT_EQ(request.started, RunClock::time_point(nanoseconds(*c.start)));
    }
    EXPECT_EQ(request.deadline - request.started, kRunTimeLimit);
    EXPECT_LE(waitsEndBefore(request.deadline) - after, kRunTimeLimit);
  }
}

}  // namespace

}  // namespace velmora
