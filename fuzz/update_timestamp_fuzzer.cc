// Reads the input as an update timestamp and takes its age in Copenhagen against any now.
//
// Input: the timestamp text; if it holds a line feed, the text is what precedes the last one
// and the bytes after it choose the current time and a second, arbitrary instant.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "check_velmora_host/documents/update_timestamp.h"
#include "check_velmora_host/run/wording.h"

namespace velmora {

namespace {

// 2^63 - 1 nanoseconds in whole minutes: the largest age there can be.
constexpr std::int64_t kMaxAgeMinutes = 153'722'867;

const absl::TimeZone* copenhagen = nullptr;

// Any finite instant: neither the clock nor a reading yields an infinite one, but seconds
// far beyond the 292 years of a nanosecond count reach the saturation.
absl::Time instantFrom(FuzzedDataProvider& provider) {
  return absl::FromUnixSeconds(provider.ConsumeIntegral<std::int64_t>()) +
         absl::Nanoseconds(provider.ConsumeIntegralInRange<std::int64_t>(0, 999'999'999));
}

// An age has the sign of the elapsed time and stays within the saturated range.
void checkAge(absl::Time instant, absl::Time now) {
  const std::int64_t age = updateAgeMinutes(instant, now);
  if ((now >= instant && age < 0) || (now <= instant && age > 0) || age > kMaxAgeMinutes ||
      age < -kMaxAgeMinutes) {
    std::fprintf(stderr, "age %lld minutes from %s to %s\n", static_cast<long long>(age),
                 absl::FormatTime(instant).c_str(), absl::FormatTime(now).c_str());
    std::abort();
  }
}

void checkReading(const WallClockReading& reading, absl::Time now) {
  if (reading.nanoseconds < 0 || reading.nanoseconds > 999'999'999) {
    std::abort();
  }
  const absl::Time instant = instantOf(reading, *copenhagen);
  // Where the wall clock shows the reading exactly once, the instant must show it again.
  if (copenhagen->At(reading.second).kind == absl::TimeZone::TimeInfo::UNIQUE) {
    const absl::Time second = absl::FromUnixSeconds(absl::ToUnixSeconds(instant));
    if (absl::ToCivilSecond(instant, *copenhagen) != reading.second ||
        instant - second != absl::Nanoseconds(reading.nanoseconds)) {
      std::abort();
    }
  }
  if (updateAgeMinutes(instant, instant) != 0) {
    std::abort();
  }
  checkAge(instant, now);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static absl::TimeZone zone;
  if (!absl::LoadTimeZone("Europe/Copenhagen", &zone)) {
    std::fputs("cannot load the time zone Europe/Copenhagen (is tzdata installed?)\n", stderr);
    std::abort();
  }
  copenhagen = &zone;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t lineFeed = input.rfind('\n');
  const std::string_view text = input.substr(0, lineFeed);
  absl::Time now = absl::FromCivil(absl::CivilSecond(2024, 6, 1, 12, 0, 0), absl::UTCTimeZone());
  if (lineFeed != std::string_view::npos) {
    const std::string_view tail = input.substr(lineFeed + 1);
    FuzzedDataProvider provider(reinterpret_cast<const std::uint8_t*>(tail.data()), tail.size());
    now = instantFrom(provider);
    checkAge(instantFrom(provider), now);
  }

  const Result<WallClockReading, TimestampFault> reading = readUpdateTimestamp(text);
  if (reading.ok()) {
    checkReading(reading.value(), now);
    return 0;
  }
  // The description quotes the whole text, as far as a line quotes service text.
  const std::string prefix = "parsing time \"" + cutForQuoting(text) + "\"";
  if (!describe(reading.error()).starts_with(prefix)) {
    std::abort();
  }
  return 0;
}

}  // namespace velmora
