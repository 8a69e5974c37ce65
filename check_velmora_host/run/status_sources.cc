#include "check_velmora_host/run/status_sources.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>
#include <variant>

#include "absl/time/clock.h"
#include "build_settings.h"
#include "check_velmora_host/base/posix_io.h"
#include "check_velmora_host/cache/agent_cache.h"
#include "check_velmora_host/cache/file_replacement.h"
#include "check_velmora_host/documents/json_reading.h"
#include "check_velmora_host/documents/registry.h"
#include "check_velmora_host/documents/update_document.h"
#include "check_velmora_host/documents/update_timestamp.h"
#include "check_velmora_host/http/url_path.h"
#include "check_velmora_host/run/wording.h"

namespace velmora {

namespace {

constexpr char kUpdateTimeZone[] = "Europe/Copenhagen";
constexpr std::int64_t kAgeWithoutEntries = 10;
constexpr char kRefreshLockSuffix[] = ".lock";
// The index of the cache file, beside it in the cache directory.
constexpr char kRegistryIndexFileName[] = "daemon.json.index";
// As long as one fetch may take: a run that waits longer fetches by itself.
constexpr absl::Duration kRefreshWaitLimit = absl::Seconds(25);

// The failure report: "UNKNOWN: " and the description of what failed.
Error failureReport(const std::string& description) { return Error{"UNKNOWN: " + description}; }

Error fetchFailureReport(const FetchFailure& failure) { return failureReport(describe(failure)); }

std::string_view kindWords(JsonKind kind) {
  switch (kind) {
    case JsonKind::kObject:
      return "an object";
    case JsonKind::kArray:
      return "an array";
    case JsonKind::kString:
      return "a string";
    case JsonKind::kNumber:
      return "a number";
    case JsonKind::kBoolean:
      return "a boolean";
    case JsonKind::kNull:
      return "null";
  }
  return "an unknown value";
}

// The description of a decode failure in the failure report. It stays here only until the
// words of every line the run prints live in one place.
std::string decodeFailureText(const DecodeFailure& failure) {
  switch (failure.kind) {
    case DecodeFailure::Kind::kEndOfInput:
      return "unexpected end of JSON input";
    case DecodeFailure::Kind::kOutOfMemory:
      return kOutOfMemoryDescription;
    case DecodeFailure::Kind::kMalformed:
      return std::string(jsonReaderMessage(failure.readerCode));
    case DecodeFailure::Kind::kNotAStatusDocument:
      return "cannot decode " + std::string(kindWords(failure.found)) + " into a status document";
    case DecodeFailure::Kind::kWrongKind:
      break;
  }
  const bool record = failure.subject == DecodedSubject::kAgentRecord;
  const std::string subject = failure.subject == DecodedSubject::kUpdateTimestamp
                                  ? "update timestamp"
                              : record ? "agent record of " + failure.certname
                                       : "status of " + failure.certname;
  return subject + " is " + std::string(kindWords(failure.found)) + ", not " +
         (record ? "an object" : "a string");
}

// The agent status, or the failure report of what decided against one.
Result<std::string> reported(const AgentStatus& status) {
  if (!status.ok()) {
    return failureReport(decodeFailureText(status.error()));
  }
  return status.value();
}

// The agent status of certname in the registry's answer in text. Where identity is given, the
// decode also writes the index of the cache file with that identity, in a new file beside the
// index file with the mode and owner of the one it replaces, and puts it in place once whole.
AgentStatus resolveAndIndex(const PaddedBuffer& text, const std::string& certname,
                            const DocumentSources& sources,
                            const std::optional<FileIdentity>& identity) {
  std::optional<FileReplacement> file =
      identity ? FileReplacement::beside(sources.agentIndexFile, sources.owner) : std::nullopt;
  if (!file) {
    return resolveAgentStatus(text, certname);
  }
  const FileDescriptor previous(
      ::open(sources.agentIndexFile.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  struct stat info {};
  if (previous.valid() && ::fstat(previous.get(), &info) == 0 && S_ISREG(info.st_mode)) {
    file->keepAttributesOf(info, sources.owner);
  }
  IndexedStatus resolved = resolveAgentStatus(text, certname, IndexOutput{file->fd(), *identity});
  if (resolved.indexComplete) {
    // A failed rename leaves the previous index, which names another file: it is not used.
    (void)file->putInPlace(sources.agentIndexFile);
  }
  return std::move(resolved.status);
}

// What the index file says of certname for the cache file with identity; nothing where there
// is none, or it is of no use.
std::optional<AgentStatus> lookUpIndexFile(const std::string& path, const FileIdentity& identity,
                                           const std::string& certname) {
  const FileDescriptor index(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (!index.valid()) {
    return std::nullopt;
  }
  return lookUpAgentStatus(index.get(), identity, certname);
}

// The answer for certname from the cache file where it is fresh: by its index where that
// names this very file, otherwise by decoding the file, which a run holding the refresh lock
// (or getting it at once) also indexes. Nothing where the file is stale or cannot be read:
// then the run fetches.
std::optional<Result<std::string>> answerFromCacheFile(const std::string& certname,
                                                       const DocumentSources& sources,
                                                       ConsultLogging logging,
                                                       bool holdingRefreshLock) {
  const Result<FreshCacheFile> fresh =
      getCached(sources.agentCacheFile, kAgentCacheMaxAge, logging);
  if (!fresh.ok()) {
    return std::nullopt;
  }
  const FreshCacheFile& cached = fresh.value();
  if (const std::optional<AgentStatus> indexed =
          lookUpIndexFile(sources.agentIndexFile, cached.identity, certname)) {
    return reported(*indexed);
  }
  Result<PaddedBuffer> text = readCacheFile(cached, sources.agentCacheFile);
  if (!text.ok()) {
    return std::nullopt;
  }
  // One run at a time writes the index; the others only decode.
  std::optional<RefreshLock> lock;
  if (!holdingRefreshLock) {
    lock = sources.lockRefresh(sources.agentCacheFile + kRefreshLockSuffix, absl::ZeroDuration(),
                               sources.owner);
  }
  const bool indexes = holdingRefreshLock || lock;
  return reported(resolveAndIndex(text.value(), certname, sources,
                                  indexes ? std::optional(cached.identity) : std::nullopt));
}

}  // namespace

DocumentSources networkSources(const std::string& cacheDirectory, RunClock::time_point started,
                               const std::optional<FileOwner>& owner) {
  DocumentSources sources;
  sources.owner = owner;
  sources.agentCacheFile = cacheDirectory + kAgentCacheFileName;
  sources.agentIndexFile = cacheDirectory + kRegistryIndexFileName;
  sources.refreshWait = kRefreshWaitLimit;
  sources.waitsEnd = started + kRunTimeLimit - kTimeAfterTheWaits;
  return sources;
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
  const std::string& cachePath = sources.agentCacheFile;
  if (auto answer = answerFromCacheFile(certname, sources, ConsultLogging::kEveryLine, false)) {
    return std::move(*answer);
  }
  // Another run may be refreshing the file right now: wait for it and look again. The lock is
  // held until the new answer is stored and indexed, so that the runs waiting for it find both.
  const std::optional<RefreshLock> refreshLock = sources.lockRefresh(
      cachePath + kRefreshLockSuffix,
      std::min(sources.refreshWait, absl::FromChrono(sources.waitsEnd - RunClock::now())),
      sources.owner);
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
      storeCached(cachePath, body.value().view(), sources.owner);
  return reported(
      resolveAndIndex(body.value(), certname, sources, refreshLock ? stored : std::nullopt));
}

Result<std::int64_t> vorkClient(const std::string& certname, const DocumentSources& sources) {
  const std::string url = std::string("https://") + kUpdateServiceHost + "/velmora/" +
                          encodePathSegment(certname) + "/ping";
  const Result<PaddedBuffer> answer = getResult(url, sources);
  if (!answer.ok()) {
    return answer.error();
  }
  Result<std::optional<std::string>, DecodeFailure> timestamp = updateTimestampText(answer.value());
  if (!timestamp.ok()) {
    return failureReport(decodeFailureText(timestamp.error()));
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
