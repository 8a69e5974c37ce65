#pragma once

// The clock a run's time limit is counted on.

#include <chrono>
#include <cstdint>

namespace velmora {

using RunClock = std::chrono::steady_clock;

// Long work that must stop at a point on the run's clock. It is asked at every step and reads
// the clock only every so many steps, so that asking costs next to nothing.
class WorkBudget {
 public:
  // Work that may go on until end (RunClock::time_point::max(): for ever).
  explicit WorkBudget(RunClock::time_point end) : end_(end) {}

  // True once end has passed; it stays so.
  bool spent() {
    if (spent_ || ++steps_ % kStepsPerLook != 0) {
      return spent_;
    }
    spent_ = RunClock::now() >= end_;
    return spent_;
  }

 private:
  static constexpr std::uint32_t kStepsPerLook = 256;

  RunClock::time_point end_;
  std::uint32_t steps_ = 0;
  bool spent_ = false;
};

}  // namespace velmora
