/*
 * Each probe builds a URL, has getResult obtain the decoded document and takes one value out of
 * it: an age in minutes or an agent status. getResult fetches straight away or, under kAgentCache,
 * goes through the shared cache file: read it, wait for the refresh lock, read again, and only
 * then fetch and store. Errors gain their "UNKNOWN: " prefix once, in the helpers here, so a probe
 * passes on a failed getResult unchanged and wraps only the failures of its own later steps.
 */
#include "check_velmora_host/status_sources.h"

#include <utility>
#include <variant>

#include "absl/time/clock.h"
#include "build_settings.h"
#include "check_velmora_host/agent_cache.h"
#include "check_velmora_host/update_timestamp.h"
#include "check_velmora_host/url_path.h"

namespace {

constexpr char kUpdateTimeZone[] = "Europe/Copenhagen";
// Above kStaleThresholdMinutes (10 against 6), so a document without entries gives a stale age,
// not a failure.
constexpr std::int64_t kAgeWithoutEntries = 10;
constexpr char kRefreshLockSuffix[] = ".lock";
// As long as one fetch may take: a run that waits longer fetches by itself.
constexpr absl::Duration kRefreshWaitLimit = absl::Seconds(25);

// The failure report: "UNKNOWN: " and the description of what failed.
Error failureReport(const std::string& description) { return Error{"UNKNOWN: " + description}; }

// Only a kStatus failure names the daemon; for the other steps the description alone follows the
// prefix.
Error fetchFailureReport(const FetchFailure& failure) {
  if (failure.step == FetchFailure::Step::kStatus) {
    return Error{
        "UNKNOWN: check_velmora_host is unable to fetch json from velmora-daemon, Status: " +
        failure.description};
  }
  return failureReport(failure.description);
}

Result<StatusDocument> decode(const std::string& text) {
  Result<StatusDocument> document = decodeStatusDocument(text);
  if (!document.ok()) {
    return failureReport(document.error().description);
  }
  return document;
}

}  // namespace

DocumentSources networkSources(const std::string& cacheDirectory) {
  DocumentSources sources;
  // Joined as they stand: the slash between directory and file name must come from one of the two
  // strings.
  sources.agentCacheFile = cacheDirectory + kAgentCacheFileName;
  sources.refreshWait = kRefreshWaitLimit;
  return sources;
}

Result<StatusDocument> getResult(const std::string& url, CachePolicy policy,
                                 const DocumentSources& sources) {
  const bool useCache = policy == CachePolicy::kAgentCache;
  const std::string& cachePath = sources.agentCacheFile;
  std::optional<RefreshLock> refreshLock;
  if (useCache) {
    Result<std::string> cached = getCached(cachePath, kAgentCacheMaxAge);
    if (cached.ok()) {
      return decode(cached.value());
    }
    // Another run may be refreshing the file right now: wait for it and look again.
    refreshLock = sources.lockRefresh(cachePath + kRefreshLockSuffix, sources.refreshWait);
    // Without the lock, as when the wait ran out, the run skips the second look, fetches and still
    // stores what it gets.
    if (refreshLock) {
      cached = getCachedQuietly(cachePath, kAgentCacheMaxAge);
      if (cached.ok()) {
        refreshLock.reset();  // the others waiting need not wait for this decode
        return decode(cached.value());
      }
    }
  }
  FetchOutcome fetched = sources.fetch(url);
  if (const auto* failure = std::get_if<FetchFailure>(&fetched)) {
    return fetchFailureReport(*failure);
  }
  const std::string& body = std::get<std::string>(fetched);
  if (useCache) {
    // Stored while the lock, if obtained, is still held, so that a run waiting for it can find the
    // new file on its second look. The body goes in as raw text, which later runs decode for
    // themselves.
    storeCached(cachePath, body);
    refreshLock.reset();
  }
  return decode(body);
}

Result<std::int64_t> vorkClient(const std::string& certname, const DocumentSources& sources) {
  const std::string url = std::string("https://") + kUpdateServiceHost + "/velmora/" +
                          encodePathSegment(certname) + "/ping";
  const Result<StatusDocument> document = getResult(url, CachePolicy::kNetworkOnly, sources);
  if (!document.ok()) {
    return document.error();
  }
  Result<std::optional<std::string>> timestamp = updateTimestampText(document.value());
  if (!timestamp.ok()) {
    return failureReport(timestamp.error().description);
  }
  if (!timestamp.value().has_value()) {
    return kAgeWithoutEntries;
  }

  absl::TimeZone zone;
  const bool zoneLoaded = absl::LoadTimeZone(kUpdateTimeZone, &zone);
  // An unreadable timestamp is reported as such whether or not the zone loaded.
  Result<WallClockReading> reading = readUpdateTimestamp(*timestamp.value());
  if (!reading.ok()) {
    return failureReport(reading.error().description);
  }
  if (!zoneLoaded) {
    return failureReport(std::string("unknown time zone ") + kUpdateTimeZone);
  }
  // The clock is read only now, so the time the fetch took counts towards the age.
  return updateAgeMinutes(instantOf(reading.value(), zone), absl::Now());
}

Result<std::string> agentClient(const std::string& certname, const DocumentSources& sources) {
  const std::string url = std::string("https://") + kAgentRegistryHost + "/clients/";
  const Result<StatusDocument> document = getResult(url, CachePolicy::kAgentCache, sources);
  if (!document.ok()) {
    return document.error();
  }
  Result<std::string> status = agentStatusOf(document.value(), certname);
  if (!status.ok()) {
    return failureReport(status.error().description);
  }
  return status;
}
