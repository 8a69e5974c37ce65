#pragma once

// The two probes and how they obtain the services' answers: the update service's from the
// network, the agent registry's first from the cache that all runs share (its file, and the
// index beside it), then from the network. Nothing here writes to standard output or ends the
// run: a failure comes back as the finished line that reports it.

#include <cstdint>
#include <functional>
#include <string>

#include "absl/time/time.h"
#include "check_velmora_host/base/padded_buffer.h"
#include "check_velmora_host/base/result.h"
#include "check_velmora_host/cache/cache_directory.h"
#include "check_velmora_host/cache/cache_log.h"
#include "check_velmora_host/http/http_fetch.h"

namespace velmora {

// Where the probes get the answers: the network and the agent cache. Tests replace the fetch
// and the cache directory to reach every path without a server or a second process.
struct DocumentSources {
  std::function<FetchOutcome(const std::string& url, RunClock::time_point deadline)> fetch =
      fetchBody;
  CacheDirectory& cache;       // the directory of the cache file, its index and refresh lock
  CacheLog& log;               // where the run's cache events go
  absl::Duration refreshWait;  // the longest wait for another run's refresh
  // When every wait of the run (fetches, the refresh lock) ends at the latest.
  RunClock::time_point waitsEnd = RunClock::time_point::max();
};

// How long a run may take in all, and how much of it is kept for the work after its last wait
// (storing, decoding and indexing an answer, writing the line).
inline constexpr std::chrono::seconds kRunTimeLimit{50};
inline constexpr std::chrono::seconds kTimeAfterTheWaits{5};

// The sources of a real run that started at started: the check's HTTP client and the cache
// files in cache, whose events go to log, with every wait ending within the run's time limit.
DocumentSources networkSources(CacheDirectory& cache, CacheLog& log, RunClock::time_point started);

// The answer at url, fetched.
Result<PaddedBuffer> getResult(const std::string& url, const DocumentSources& sources);

// The agent status of certname in the agent registry's answer at url: from a fresh cache file
// (by its index where that was built from the very file), otherwise fetched, stored and
// indexed for the runs after this one.
Result<std::string> getCachedStatus(const std::string& url, const std::string& certname,
                                    const DocumentSources& sources);

// The certname's update age in whole minutes, from the update service.
Result<std::int64_t> vorkClient(const std::string& certname, const DocumentSources& sources);

// The certname's agent status from the agent registry, "disconnected" where it is not listed.
Result<std::string> agentClient(const std::string& certname, const DocumentSources& sources);

}  // namespace velmora
