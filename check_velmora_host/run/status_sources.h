#pragma once

// The two probes and how they obtain the services' answers: the update service's from the
// network, the agent registry's first from the cache that all runs share (its file, and the
// index beside it), then from the network. Nothing here writes to standard output or ends the
// run: a failure comes back as the finished line that reports it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "absl/time/time.h"
#include "check_velmora_host/base/padded_buffer.h"
#include "check_velmora_host/base/result.h"
#include "check_velmora_host/cache/refresh_lock.h"
#include "check_velmora_host/http/http_fetch.h"
#include "check_velmora_host/run/run.h"

namespace velmora {

// Where the probes get the answers: the network and the agent cache. Tests replace the fetch
// and the refresh lock to reach every path without a server or a second process.
struct DocumentSources {
  std::function<FetchOutcome(const std::string& url, RunClock::time_point deadline)> fetch =
      fetchBody;
  std::function<std::optional<RefreshLock>(const std::string& path, absl::Duration wait,
                                           const std::optional<FileOwner>& owner)>
      lockRefresh = acquireRefreshLock;
  std::optional<FileOwner> owner;  // who gets the files the run creates, where not the run
  std::string agentCacheFile;      // the cache file's path
  std::string agentIndexFile;      // the path of its index
  absl::Duration refreshWait;      // the longest wait for another run's refresh
  // When every wait of the run (fetches, the refresh lock) ends at the latest.
  RunClock::time_point waitsEnd = RunClock::time_point::max();
};

// The sources of a real run that started at started: the check's HTTP client and the cache
// files in cacheDirectory, with every wait ending within the run's time limit and the files it
// creates given to owner.
DocumentSources networkSources(const std::string& cacheDirectory, RunClock::time_point started,
                               const std::optional<FileOwner>& owner = {});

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
