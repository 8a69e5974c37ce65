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

DecodeFailure outOfMemory() {
  DecodeFailure failure;
  failure.kind = DecodeFailure::Kind::kOutOfMemory;
  return failure;
}

// The turn of a run to decode a registry answer, waiting no longer than its waits may; nothing
// where the process's one decode at a time did not end in time, which is the process's own
// trouble with memory, not the run's.
std::optional<DecodeGate::Turn> decodeTurn(const DocumentSources& sources) {
  if (sources.decodeGate == nullptr) {
    return DecodeGate::Turn();
  }
  return sources.decodeGate->wait(waitsEndBefore(sources.deadline));
}

// The agent status of certname in the registry's answer in text, decoded in the run's turn.
// Where identity is given, the decode also writes the index of the cache file with that
// identity into a new index file, put in place once whole.
AgentStatus resolveAndIndex(const PaddedBuffer& text, const std::string& certname,
                            const DocumentSources& sources,
                            const std::optional<FileIdentity>& identity,
                            const DecodeGate::Turn& /*turn*/) {
  const std::optional<MemoryCharge> charge =
      chargeForDecoding(decodeMemoryOf(text.size()), sources);
  if (!charge) {
    return outOfMemory();
  }
  if (sources.counters != nullptr) {
    sources.counters->registryDecodes.fetch_add(1, std::memory_order_relaxed);
  }
  std::optional<FileReplacement> file = identity ? sources.cache.newIndexFile() : std::nullopt;
  if (!file) {
    return resolveAgentStatus(text, certname, workEndBefore(sources.deadline));
  }
  IndexedStatus resolved = resolveAgentStatus(text, certname, IndexOutput{file->fd(), *identity},
                                              workEndBefore(sources.deadline));
  if (resolved.indexComplete) {
    // A failed rename leaves the previous index, which names another file: it is not used.
    (void)file->putInPlace();
  }
  return std::move(resolved.status);
}

// What the index says of certname in the cache file with identity, where it names that file.
std::optional<AgentStatus> lookUpIndex(const FileIdentity& identity, const std::string& certname,
                                       const DocumentSources& sources) {
  if (const std::optional<FileDescriptor> index = sources.cache.openIndexFile()) {
    return lookUpAgentStatus(index->get(), identity, certname);
  }
  return std::nullopt;
}

// How long the run may still wait for another run's refresh.
absl::Duration refreshWaitLeft(const DocumentSources& sources) {
  return std::min(sources.refreshWait,
                  absl::FromChrono(waitsEndBefore(sources.deadline) - RunClock::now()));
}

// The answer for certname from the cache file where it is fresh: by its index where that
// names this very file, otherwise by decoding the file, which a run holding the refresh lock
// also indexes. Nothing where the file is stale or cannot be read: then the run fetches.
std::optional<AgentStatus> answerFromCacheFile(const std::string& certname,
                                               const DocumentSources& sources,
                                               ConsultLogging logging, bool holdingRefreshLock) {
  const Result<std::optional<FreshCacheFile>, FileFailure> fresh =
      sources.cache.openFreshCacheFile(kAgentCacheMaxAge, logging, sources.log);
  if (!fresh.ok() || !fresh.value()) {
    return std::nullopt;
  }
  const FreshCacheFile& cached = *fresh.value();
  if (std::optional<AgentStatus> indexed = lookUpIndex(cached.identity, certname, sources)) {
    return indexed;
  }
  // One run at a time decodes a file without its index, and writes the index; the others wait
  // for that index rather than decode the same answer beside it, each with the memory it takes.
  // One that waits in vain decodes by itself, without writing the index.
  std::optional<RefreshLock> lock;
  if (!holdingRefreshLock) {
    lock = sources.cache.lockRefresh(absl::ZeroDuration());
    if (!lock) {
      lock = sources.cache.lockRefresh(refreshWaitLeft(sources));
      if (lock) {
        if (std::optional<AgentStatus> indexed = lookUpIndex(cached.identity, certname, sources)) {
          return indexed;
        }
      }
    }
  }
  // The file is read only in the run's turn: runs that wait for it hold none of it meanwhile.
  const std::optional<DecodeGate::Turn> turn = decodeTurn(sources);
  if (!turn) {
    return outOfMemory();
  }
  if (sources.decodeGate != nullptr) {
    // The decode before this run's turn may have been of the same file, and indexed it.
    if (std::optional<AgentStatus> indexed = lookUpIndex(cached.identity, certname, sources)) {
      return indexed;
    }
  }
  const Result<PaddedBuffer, FileFailure> text = sources.cache.readCacheFile(cached);
  if (!text.ok()) {
    return std::nullopt;
  }
  const bool indexes = holdingRefreshLock || lock;
  return resolveAndIndex(text.value(), certname, sources,
                         indexes ? std::optional(cached.identity) : std::nullopt, *turn);
}

}  // namespace

DocumentSources networkSources(CacheDirectory& cache, CacheLog& log,
                               RunClock::time_point deadline) {
  return DocumentSources{
      .cache = cache, .log = log, .refreshWait = kRefreshWaitLimit, .deadline = deadline};
}

Result<PaddedBuffer, FetchFailure> getResult(const std::string& url, std::size_t maxBodyBytes,
                                             const DocumentSources& sources) {
  FetchOutcome fetched = sources.fetch(url, maxBodyBytes, waitsEndBefore(sources.deadline));
  if (auto* failure = std::get_if<FetchFailure>(&fetched)) {
    return std::move(*failure);
  }
  return std::move(std::get<PaddedBuffer>(fetched));
}

std::optional<MemoryCharge> chargeForDecoding(std::size_t bytes, const DocumentSources& sources) {
  MemoryCharge charge(sources.memory);
  if (!charge.resize(bytes)) {
    return std::nullopt;
  }
  return charge;
}

Result<std::string, ProbeFailure> getCachedStatus(const std::string& url,
                                                  const std::string& certname,
                                                  const DocumentSources& sources) {
  if (auto answer = answerFromCacheFile(certname, sources, ConsultLogging::kEveryLine, false)) {
    return probed(std::move(*answer));
  }
  // Another run may be refreshing the file right now: wait for it and look again. The lock is
  // held until the new answer is stored and indexed, so that the runs waiting for it find both.
  const std::optional<RefreshLock> refreshLock =
      sources.cache.lockRefresh(refreshWaitLeft(sources));
  if (refreshLock) {
    if (auto answer =
            answerFromCacheFile(certname, sources, ConsultLogging::kOnlyAFileItOpens, true)) {
      return probed(std::move(*answer));
    }
  }
  Result<PaddedBuffer, FetchFailure> body = getResult(url, kMaxDocumentBytes, sources);
  if (!body.ok()) {
    return ProbeFailure(std::move(body).error());
  }
  const std::optional<FileIdentity> stored =
      sources.cache.storeCacheFile(body.value().view(), sources.log);
  const std::optional<DecodeGate::Turn> turn = decodeTurn(sources);
  if (!turn) {
    return probed(outOfMemory());
  }
  return probed(
      resolveAndIndex(body.value(), certname, sources, refreshLock ? stored : std::nullopt, *turn));
}

}  // namespace velmora
