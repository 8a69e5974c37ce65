#include "check_velmora_host/run/status_sources.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

#include "check_velmora_host/cache/agent_cache.h"

namespace velmora {

namespace {

// As long as one fetch may take: a run that waits longer fetches by itself.
constexpr absl::Duration kRefreshWaitLimit = absl::Seconds(25);

Result<std::string, ProbeFailure> probed(AgentStatus status) {
  if (!status.ok()) {
    return ProbeFailure(std::move(status).error());
  }
  return std::move(status).value();
}

// The agent status of certname in the registry's answer in text. Where identity is given, the
// decode also writes the index of the cache file with that identity into a new index file, put
// in place once whole.
AgentStatus resolveAndIndex(const PaddedBuffer& text, const std::string& certname,
                            const DocumentSources& sources,
                            const std::optional<FileIdentity>& identity) {
  std::optional<FileReplacement> file = identity ? sources.cache.newIndexFile() : std::nullopt;
  if (!file) {
    return resolveAgentStatus(text, certname, sources.workEnd);
  }
  IndexedStatus resolved =
      resolveAgentStatus(text, certname, IndexOutput{file->fd(), *identity}, sources.workEnd);
  if (resolved.indexComplete) {
    // A failed rename leaves the previous index, which names another file: it is not used.
    (void)file->putInPlace();
  }
  return std::move(resolved.status);
}

// The answer for certname from the cache file where it is fresh: by its index where that
// names this very file, otherwise by decoding the file, which a run holding the refresh lock
// (or getting it at once) also indexes. Nothing where the file is stale or cannot be read:
// then the run fetches.
std::optional<AgentStatus> answerFromCacheFile(const std::string& certname,
                                               const DocumentSources& sources,
                                               ConsultLogging logging, bool holdingRefreshLock) {
  const Result<std::optional<FreshCacheFile>, FileFailure> fresh =
      sources.cache.openFreshCacheFile(kAgentCacheMaxAge, logging, sources.log);
  if (!fresh.ok() || !fresh.value()) {
    return std::nullopt;
  }
  const FreshCacheFile& cached = *fresh.value();
  if (const std::optional<FileDescriptor> index = sources.cache.openIndexFile()) {
    if (std::optional<AgentStatus> indexed =
            lookUpAgentStatus(index->get(), cached.identity, certname)) {
      return indexed;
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
  const bool indexes = holdingRefreshLock || lock;
  return resolveAndIndex(text.value(), certname, sources,
                         indexes ? std::optional(cached.identity) : std::nullopt);
}

}  // namespace

DocumentSources networkSources(CacheDirectory& cache, CacheLog& log,
                               RunClock::time_point deadline) {
  return DocumentSources{.cache = cache,
                         .log = log,
                         .refreshWait = kRefreshWaitLimit,
                         .waitsEnd = deadline - kTimeAfterTheWaits,
                         .workEnd = deadline - kTimeToFinish};
}

Result<PaddedBuffer, FetchFailure> getResult(const std::string& url,
                                             const DocumentSources& sources) {
  FetchOutcome fetched = sources.fetch(url, sources.waitsEnd);
  if (auto* failure = std::get_if<FetchFailure>(&fetched)) {
    return std::move(*failure);
  }
  return std::move(std::get<PaddedBuffer>(fetched));
}

Result<std::string, ProbeFailure> getCachedStatus(const std::string& url,
                                                  const std::string& certname,
                                                  const DocumentSources& sources) {
  if (auto answer = answerFromCacheFile(certname, sources, ConsultLogging::kEveryLine, false)) {
    return probed(std::move(*answer));
  }
  // Another run may be refreshing the file right now: wait for it and look again. The lock is
  // held until the new answer is stored and indexed, so that the runs waiting for it find both.
  const std::optional<RefreshLock> refreshLock = sources.cache.lockRefresh(
      std::min(sources.refreshWait, absl::FromChrono(sources.waitsEnd - RunClock::now())));
  if (refreshLock) {
    if (auto answer =
            answerFromCacheFile(certname, sources, ConsultLogging::kOnlyAFileItOpens, true)) {
      return probed(std::move(*answer));
    }
  }
  Result<PaddedBuffer, FetchFailure> body = getResult(url, sources);
  if (!body.ok()) {
    return ProbeFailure(std::move(body).error());
  }
  const std::optional<FileIdentity> stored =
      sources.cache.storeCacheFile(body.value().view(), sources.log);
  return probed(
      resolveAndIndex(body.value(), certname, sources, refreshLock ? stored : std::nullopt));
}

}  // namespace velmora
