#pragma once

// Where a run's answers come from: the update service's from the network, the agent registry's
// first from the cache that all runs share (its file, and the index beside it), then from the
// network. Failures come back as kinds; nothing here words a line.

#include <string>

#include "absl/time/time.h"
#include "check_velmora_host/base/decode_gate.h"
#include "check_velmora_host/base/padded_buffer.h"
#include "check_velmora_host/base/result.h"
#include "check_velmora_host/cache/cache_directory.h"
#include "check_velmora_host/cache/cache_log.h"
#include "check_velmora_host/documents/registry.h"
#include "check_velmora_host/http/http_fetch.h"
#include "check_velmora_host/run/probe_failure.h"
#include "check_velmora_host/run/run.h"

namespace velmora {

// Where the probes get the answers: the network and the agent cache. Tests replace the fetch
// and the cache directory to reach every path without a server or a second process.
struct DocumentSources {
  Fetch fetch = fetchBody;
  CacheDirectory& cache;       // the directory of the cache file, its index and refresh lock
  CacheLog& log;               // where the run's cache events go
  absl::Duration refreshWait;  // the longest wait for another run's refresh
  // When the run must have ended: its waits end kTimeAfterTheWaits before, its decoding and
  // indexing kTimeToFinish before.
  RunClock::time_point deadline = RunClock::time_point::max();
  // What the memory of decoding an answer is charged to, and what decodes count on, if anything.
  MemoryBudget* memory = nullptr;
  RunCounters* counters = nullptr;
  // Where the process decodes one registry answer at a time, whose turn a decode waits for.
  DecodeGate* decodeGate = nullptr;
};

// The sources of a run that must end by deadline: the check's HTTP client and the cache files
// in cache, whose events go to log.
DocumentSources networkSources(CacheDirectory& cache, CacheLog& log, RunClock::time_point deadline);

// The answer at url, fetched, of at most maxBodyBytes.
Result<PaddedBuffer, FetchFailure> getResult(const std::string& url, std::size_t maxBodyBytes,
                                             const DocumentSources& sources);

// A charge of bytes to sources' memory budget for a decode, or nothing where the budget refuses
// it.
std::optional<MemoryCharge> chargeForDecoding(std::size_t bytes, const DocumentSources& sources);

// The agent status of certname in the agent registry's answer at url, or what kept the run
// from one: from a fresh cache file (by its index where that was built from the very file),
// otherwise fetched, stored and indexed for the runs after this one.
Result<std::string, ProbeFailure> getCachedStatus(const std::string& url,
                                                  const std::string& certname,
                                                  const DocumentSources& sources);

}  // namespace velmora
