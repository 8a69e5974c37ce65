#pragma once

// One run of the check as a value: what it depends on comes in, what it makes goes out. Nothing
// here touches the process's descriptors or ends it, so that one process can carry out many
// runs, side by side on several threads.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "build_settings.h"
#include "check_velmora_host/base/decode_gate.h"
#include "check_velmora_host/base/file_failure.h"
#include "check_velmora_host/base/memory_budget.h"
#include "check_velmora_host/base/own_trouble.h"
#include "check_velmora_host/base/result.h"
#include "check_velmora_host/cache/cache_directory.h"
#include "check_velmora_host/http/http_fetch.h"

namespace velmora {

// How long a run may take in all, how much of it is kept for the work after its last wait
// (storing, decoding and indexing an answer, wording the line), and how much of that for
// wording and writing the line once decoding and indexing have stopped.
inline constexpr std::chrono::seconds kRunTimeLimit{kRunTimeLimitSeconds};
inline constexpr std::chrono::seconds kTimeAfterTheWaits{5};
inline constexpr std::chrono::seconds kTimeToFinish{1};

// When every wait of a run that must end by deadline ends (fetches, the refresh lock), and
// when the work after them stops (decoding and indexing an answer).
constexpr RunClock::time_point waitsEndBefore(RunClock::time_point deadline) {
  return deadline - kTimeAfterTheWaits;
}
constexpr RunClock::time_point workEndBefore(RunClock::time_point deadline) {
  return deadline - kTimeToFinish;
}

// What a run depends on.
struct RunRequest {
  std::vector<std::string> arguments;  // the argument vector, the program's name first
  absl::TimeZone timeZone;             // the zone the log lines are stamped and shown in
  RunClock::time_point started;        // when the run began
  RunClock::time_point deadline;       // when it must have ended: kRunTimeLimit after started
};

// The start of a run as a plugin gives it, in nanoseconds of CLOCK_MONOTONIC (RunClock), as
// decimal text; nothing where the text is none.
std::optional<std::uint64_t> pluginStartIn(std::string_view text);

// Opens the cache directory for a run, creating it where it is missing.
using CacheDirectoryOpener = std::function<Result<std::unique_ptr<CacheDirectory>, FileFailure>()>;

// What the runs of one process count together, for a process that reports on its runs.
struct RunCounters {
  std::atomic<std::uint64_t> registryDecodes{0};  // agent registry answers decoded whole
};

// The services a run uses: how it fetches an answer, how it opens its cache directory, the
// budget that the memory of its decodes is charged to, what it counts, and the turns its
// registry decodes wait for, if anything.
struct RunServices {
  Fetch fetch = fetchBody;
  CacheDirectoryOpener openCacheDirectory;
  MemoryBudget* memory = nullptr;
  RunCounters* counters = nullptr;
  DecodeGate* decodeGate = nullptr;  // one registry decode at a time, where given
};

// The opener of the cache directory at path on disk, whose files a run as root gives to
// checkUser, and whose cache file is read into memory charged to budget, if one is given.
CacheDirectoryOpener cacheDirectoryAt(std::string path, std::string checkUser,
                                      MemoryBudget* budget = nullptr);

// What a run makes: the bytes for standard output and standard error, and its exit status.
struct RunOutput {
  std::string standardOutput;
  std::string standardError;
  int exitStatus = 0;
  // A trouble of the process's own that the run met on its way (memory, descriptors, threads):
  // a process serving many runs gives such a run back rather than its output.
  OwnTrouble ownTrouble = OwnTrouble::kNone;
};

// The request of a run with arguments, in zone: started when its plugin started it, where it
// says so (a start in the future is taken as now, and none is before the clock's zero), else
// now; its deadline kRunTimeLimit later.
RunRequest runRequest(std::vector<std::string> arguments, absl::TimeZone zone,
                      std::optional<std::uint64_t> pluginStartNanoseconds = std::nullopt);

// Carries out one run of the check.
RunOutput runCheck(const RunRequest& request, const RunServices& services);

}  // namespace velmora
