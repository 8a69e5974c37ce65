#include "check_velmora_host/status_sources.h"

#include <optional>
#include <variant>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "check_velmora_host/agent_cache.h"
#include "check_velmora_host/cache_directory.h"
#include "check_velmora_host/certname.h"
#include "check_velmora_host/http_fetch.h"
#include "check_velmora_host/refresh_lock.h"
#include "check_velmora_host/report.h"
#include "check_velmora_host/update_timestamp.h"
#include "check_velmora_host/url_path.h"
#include "service_hosts.h"

namespace {

constexpr char kUpdateTimeZone[] = "Europe/Copenhagen";
constexpr std::int64_t kAgeWithoutEntries = 10;
constexpr char kRefreshLockSuffix[] = ".lock";
// As long as one fetch may take: a run that waits longer fetches by itself.
constexpr absl::Duration kRefreshWaitLimit = absl::Seconds(25);

[[noreturn]] void reportFetchFailure(const FetchFailure& failure) {
  if (failure.step == FetchFailure::Step::kStatus) {
    endRun("UNKNOWN: check_velmora_host is unable to fetch json from velmora-daemon, Status: " +
               failure.description,
           kExitOk);
  }
  reportFailure(failure.description);
}

StatusDocument decodeOrReport(const std::string& text) {
  Result<StatusDocument> document = decodeStatusDocument(text);
  if (!document.ok()) {
    reportFailure(document.error().description);
  }
  return std::move(document).value();
}

}  // namespace

StatusDocument getResult(const std::string& url, bool useCache) {
  const std::string cachePath = std::string(kCacheDirectory) + kAgentCacheFileName;
  std::optional<RefreshLock> refreshLock;
  if (useCache) {
    Result<std::string> cached = getCached(cachePath, kAgentCacheMaxAge);
    if (cached.ok()) {
      return decodeOrReport(cached.value());
    }
    // Another run may be refreshing the file right now: wait for it and look again.
    refreshLock = acquireRefreshLock(cachePath + kRefreshLockSuffix, kRefreshWaitLimit);
    if (refreshLock) {
      cached = getCachedQuietly(cachePath, kAgentCacheMaxAge);
      if (cached.ok()) {
        refreshLock.reset();  // the others waiting need not wait for this decode
        return decodeOrReport(cached.value());
      }
    }
  }
  std::variant<std::string, FetchFailure> fetched = fetchBody(url);
  if (const auto* failure = std::get_if<FetchFailure>(&fetched)) {
    reportFetchFailure(*failure);
  }
  const std::string& body = std::get<std::string>(fetched);
  if (useCache) {
    storeCached(cachePath, body);
    refreshLock.reset();
  }
  return decodeOrReport(body);
}

std::int64_t vorkClient() {
  const std::string url = std::string("https://") + kUpdateServiceHost + "/velmora/" +
                          encodePathSegment(certname) + "/ping";
  const StatusDocument document = getResult(url, false);
  Result<std::optional<std::string>> timestamp = updateTimestampText(document);
  if (!timestamp.ok()) {
    reportFailure(timestamp.error().description);
  }
  if (!timestamp.value().has_value()) {
    return kAgeWithoutEntries;
  }

  absl::TimeZone zone;
  const bool zoneLoaded = absl::LoadTimeZone(kUpdateTimeZone, &zone);
  // An unreadable timestamp is reported as such whether or not the zone loaded.
  Result<WallClockReading> reading = readUpdateTimestamp(*timestamp.value());
  if (!reading.ok()) {
    reportFailure(reading.error().description);
  }
  if (!zoneLoaded) {
    reportFailure(std::string("unknown time zone ") + kUpdateTimeZone);
  }
  return updateAgeMinutes(instantOf(reading.value(), zone), absl::Now());
}

std::string agentClient() {
  const std::string url = std::string("https://") + kAgentRegistryHost + "/clients/";
  const StatusDocument document = getResult(url, true);
  Result<std::string> status = agentStatusOf(document, certname);
  if (!status.ok()) {
    reportFailure(status.error().description);
  }
  return std::move(status).value();
}
