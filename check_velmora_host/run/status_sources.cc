#include "check_velmora_host/run/status_sources.h"

#include <algorithm>
#include <utility>
#include <variant>
#include <vector>

#include "absl/time/clock.h"
#include "build_settings.h"
#include "check_velmora_host/cache/agent_cache.h"
#include "check_velmora_host/documents/registry_document.h"
#include "check_velmora_host/documents/registry_index.h"
#include "check_velmora_host/documents/update_document.h"
#include "check_velmora_host/documents/update_timestamp.h"
#include "check_velmora_host/http/url_path.h"

namespace velmora {

namespace {

constexpr char kUpdateTimeZone[] = "Europe/Copenhagen";
constexpr std::int64_t kAgeWithoutEntries = 10;
// As long as one fetch may take: a run that waits longer fetches by itself.
constexpr absl::Duration kRefreshWaitLimit = absl::Seconds(25);

// The failure report: "UNKNOWN: " and the description of what failed.
Error failureReport(const std::string& description) { return Error{"UNKNOWN: " + description}; }

Error fetchFailureReport(const FetchFailure& failure) {
  if (failure.step == FetchFailure::Step::kStatus) {
    return Error{
        "UNKNOWN: check_velmora_host is unable to fetch json from velmora-daemon, Status: " +
        failure.description};
  }
  return failureReport(failure.description);
}

// The agent status, or the failure report of what decided against one.
Result<std::string> reported(Result<std::string> status) {
  if (!status.ok()) {
    return failureReport(status.error().description);
  }
  return status;
}

// Decodes the registry's answer in text for certname and, where index is given, writes every
// certname's records into it on the way, for the runs after this one.
Result<std::string> decodeAgentStatus(const PaddedBuffer& text, const std::string& certname,
                                      RegistryIndexWriter* index) {
  std::vector<AgentRecord> records;
  std::vector<std::uint32_t> overridden;
  const Status decoded = scanRegistry(
      text,
      [&](std::string_view key, const AgentRecord& record) {
        if (key == certname) {
          records.push_back(record);
        }
        if (index != nullptr) {
          index->add(key, record);
        }
      },
      overridden);
  if (index != nullptr) {
    index->commit(decoded, overridden);
  }
  if (!decoded.ok()) {
    return failureReport(decoded.error().description);
  }
  return reported(agentStatusFrom(records, overridden));
}

// A new index of the cache file with identity, or nothing where no index file can be made.
std::unique_ptr<RegistryIndexWriter> newIndex(const DocumentSources& sources,
                                              const FileIdentity& identity) {
  std::optional<FileReplacement> file = sources.cache.newIndexFile();
  if (!file) {
    return nullptr;
  }
  return RegistryIndexWriter::begin(std::move(*file), identity);
}

// The answer for certname from the cache file where it is fresh: by its index where that
// names this very file, otherwise by decoding the file, which a run holding the refresh lock
// (or getting it at once) also indexes. Nothing where the file is stale or cannot be read:
// then the run fetches.
std::optional<Result<std::string>> answerFromCacheFile(const std::string& certname,
                                                       const DocumentSources& sources,
                                                       ConsultLogging logging,
                                                       bool holdingRefreshLock) {
  const Result<std::optional<FreshCacheFile>, FileFailure> fresh =
      sources.cache.openFreshCacheFile(kAgentCacheMaxAge, logging, sources.log);
  if (!fresh.ok() || !fresh.value()) {
    return std::nullopt;
  }
  const FreshCacheFile& cached = *fresh.value();
  if (std::optional<FileDescriptor> indexFile = sources.cache.openIndexFile()) {
    if (std::optional<Result<std::string>> indexed =
            lookUpRegistryIndex(std::move(*indexFile), cached.identity, certname)) {
      return reported(std::move(*indexed));
    }
  }
  const Result<PaddedBuffer, FileFailure> text = sources.cache.readCacheFile(cached);
  if (!text.ok()) {
    return std::nullopt;
  }
  // One run at a time writes the index; the others only decode.
  std::optional<RefreshLock> lock;
  if (!holdingRefreshLock) {
    lock = sources.cache.lockRefresh(absl::ZeroDuration());
  }
  std::unique_ptr<RegistryIndexWriter> index;
  if (holdingRefreshLock || lock) {
    index = newIndex(sources, cached.identity);
  }
  return decodeAgentStatus(text.value(), certname, index.get());
}

}  // namespace

DocumentSources networkSources(CacheDirectory& cache, CacheLog& log, RunClock::time_point started) {
  return DocumentSources{.cache = cache,
                         .log = log,
                         .refreshWait = kRefreshWaitLimit,
                         .waitsEnd = started + kRunTimeLimit - kTimeAfterTheWaits};
}

Result<PaddedBuffer> getResult(const std::string& url, const DocumentSources& sources) {
  FetchOutcome fetched = sources.fetch(url, sources.waitsEnd);
  if (const auto* failure = std::get_if<FetchFailure>(&fetched)) {
    return fetchFailureReport(*failure);
  }
  return std::move(std::get<PaddedBuffer>(fetched));
}

Result<std::string> getCachedStatus(const std::string& url, const std::string& certname,
                                    const DocumentSources& sources) {
  if (auto answer = answerFromCacheFile(certname, sources, ConsultLogging::kEveryLine, false)) {
    return std::move(*answer);
  }
  // Another run may be refreshing the file right now: wait for it and look again. The lock is
  // held until the new answer is stored and indexed, so that the runs waiting for it find both.
  const std::optional<RefreshLock> refreshLock = sources.cache.lockRefresh(
      std::min(sources.refreshWait, absl::FromChrono(sources.waitsEnd - RunClock::now())));
  if (refreshLock) {
    if (auto answer =
            answerFromCacheFile(certname, sources, ConsultLogging::kOnlyAFileItOpens, true)) {
      return std::move(*answer);
    }
  }
  Result<PaddedBuffer> body = getResult(url, sources);
  if (!body.ok()) {
    return body.error();
  }
  const std::optional<FileIdentity> stored =
      sources.cache.storeCacheFile(body.value().view(), sources.log);
  std::unique_ptr<RegistryIndexWriter> index;
  if (stored && refreshLock) {
    index = newIndex(sources, *stored);
  }
  return decodeAgentStatus(body.value(), certname, index.get());
}

Result<std::int64_t> vorkClient(const std::string& certname, const DocumentSources& sources) {
  const std::string url = std::string("https://") + kUpdateServiceHost + "/velmora/" +
                          encodePathSegment(certname) + "/ping";
  const Result<PaddedBuffer> answer = getResult(url, sources);
  if (!answer.ok()) {
    return answer.error();
  }
  Result<std::optional<std::string>> timestamp = updateTimestampText(answer.value());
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
  return updateAgeMinutes(instantOf(reading.value(), zone), absl::Now());
}

Result<std::string> agentClient(const std::string& certname, const DocumentSources& sources) {
  const std::string url = std::string("https://") + kAgentRegistryHost + "/clients/";
  return getCachedStatus(url, certname, sources);
}

}  // namespace velmora
