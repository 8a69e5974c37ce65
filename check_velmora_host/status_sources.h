#pragma once

// The two probes and the one way they obtain a status document: the network, and for the
// agent registry first the cache file that all runs share. Nothing here writes to standard
// output or ends the run: a failure comes back as the finished line that reports it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "absl/time/time.h"
#include "check_velmora_host/http_fetch.h"
#include "check_velmora_host/refresh_lock.h"
#include "check_velmora_host/result.h"
#include "check_velmora_host/status_document.h"

// Whether getResult may answer from the agent cache and must store what it fetches there.
enum class CachePolicy {
  kNetworkOnly,  // the update service: its answer depends on the certname
  kAgentCache,   // the agent registry: one answer serves every certname for a minute
};

// What getResult reads from: the network and the agent cache. Tests replace the fetch and the
// refresh lock to reach every path without a server or a second process.
struct DocumentSources {
  std::function<FetchOutcome(const std::string& url)> fetch = fetchBody;
  std::function<std::optional<RefreshLock>(const std::string& path, absl::Duration wait)>
      lockRefresh = acquireRefreshLock;
  std::string agentCacheFile;  // the cache file's path
  absl::Duration refreshWait;  // the longest wait for another run's refresh
};

// The sources of a real run: the check's HTTP client and the cache file in cacheDirectory.
DocumentSources networkSources(const std::string& cacheDirectory);

// Obtains the status document at url: from a fresh agent cache file where policy allows,
// otherwise fetched (and then stored in the agent cache where policy asks for it) and decoded.
Result<StatusDocument> getResult(const std::string& url, CachePolicy policy,
                                 const DocumentSources& sources);

// The certname's update age in whole minutes, from the update service.
Result<std::int64_t> vorkClient(const std::string& certname, const DocumentSources& sources);

// The certname's agent status from the agent registry, "disconnected" where it is not listed.
Result<std::string> agentClient(const std::string& certname, const DocumentSources& sources);
