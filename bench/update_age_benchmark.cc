/*
 * Times the way from a service answer to an age in minutes: decode the timestamp, load the zone,
 * read the wall clock, subtract from now.
 */
#include <optional>
#include <string>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "allocation_counter.h"
#include "benchmark/benchmark.h"
#include "check_velmora_host/documents/update_document.h"
#include "check_velmora_host/documents/update_timestamp.h"
#include "registry_generator.h"
#include "tests/support/padded_text.h"

namespace velmora {

namespace {

// The update service's answer to the update age, as one run of the check goes from one to the
// other.
void BM_UpdateAge(benchmark::State& state) {
  // Built once before the loop, so generating and copying are not timed.
  const PaddedBuffer text = paddedCopyOf(generateUpdateDocument()).value();
  const AllocationCounter counter(state);
  for (auto _ : state) {
    Result<std::optional<std::string>, DecodeFailure> timestamp = updateTimestampText(text);
    // A decode can succeed yet hold no timestamp, so both are tested before the value is used.
    if (!timestamp.ok() || !timestamp.value()) {
      state.SkipWithError("no update timestamp");
      // SkipWithError does not leave the loop by itself.
      break;
    }
    absl::TimeZone zone;
    // Abseil keeps loaded zones, so later iterations time only a lookup.
    if (!absl::LoadTimeZone("Europe/Copenhagen", &zone)) {
      state.SkipWithError("no zone Europe/Copenhagen");
      break;
    }
    Result<WallClockReading, TimestampFault> reading = readUpdateTimestamp(*timestamp.value());
    if (!reading.ok()) {
      state.SkipWithError("the update timestamp does not read");
      break;
    }
    benchmark::DoNotOptimize(updateAgeMinutes(instantOf(reading.value(), zone), absl::Now()));
  }
}

}  // namespace

BENCHMARK(BM_UpdateAge)->Unit(benchmark::kMicrosecond);

}  // namespace velmora
