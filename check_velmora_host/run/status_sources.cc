#include "check_velmora_host/run/status_sources.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

#include "check_velmora_host/cache/agent_cache.h"
#include "check_velmora_host/run/registry_intake.h"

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

// The cache file read again from its start, for the few decodes that read it twice.
class CachedFileCopy final : public AnswerCopy {
 public:
  CachedFileCopy(CacheDirectory& cache, const FreshCacheFile& cached)
      : cache_(cache), cached_(cached) {}

  bool readInPieces(absl::FunctionRef<void(std::string_view)> take) override {
    return cache_.readCacheFileInPieces(cached_, take).ok();
  }
  std::optional<PaddedBuffer> whole() override {
    Result<PaddedBuffer, FileFailure> text = cache_.readCacheFile(cached_);
    if (!text.ok()) {
      return std::nullopt;
    }
    return std::move(text).value();
  }

 private:
  CacheDirectory& cache_;
  const FreshCacheFile& cached_;
};

// The agent status of certname in the fresh cache file, read in pieces in the run's turn; where
// indexes, the decode also writes the index of the file, put in place once whole. Nothing
// where the file cannot be read: then the run fetches.
std::optional<AgentStatus> decodeCacheFile(const FreshCacheFile& cached,
                                           const std::string& certname,
                                           const DocumentSources& sources, bool indexes,
                                           const DecodeGate::Turn& /*turn*/) {
  std::optional<FileReplacement> index = indexes ? sources.cache.newIndexFile() : std::nullopt;
  RegistryDecode decode(certname, index ? index->fd() : -1, workEndBefore(sources.deadline),
                        sources.memory);
  if (!decode.admitted()) {
    return outOfMemory();
  }
  if (sources.counters != nullptr) {
    sources.counters->registryDecodes.fetch_add(1, std::memory_order_relaxed);
  }
  CachedFileCopy copy(sources.cache, cached);
  if (!copy.readInPieces([&](std::string_view piece) { decode.read(piece); })) {
    return std::nullopt;
  }
  IndexedStatus resolved =
      decode.finish(&copy, index ? std::optional(cached.identity) : std::nullopt);
  if (resolved.indexComplete) {
    // A failed rename leaves the previous index, which names another file: it is not used.
    (void)index->putInPlace();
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
  return decodeCacheFile(cached, certname, sources, holdingRefreshLock || lock.has_value(), *turn);
}

}  // namespace

DocumentSources networkSources(CacheDirectory& cache, CacheLog& log,
                               RunClock::time_point deadline) {
  return DocumentSources{
      .cache = cache, .log = log, .refreshWait = kRefreshWaitLimit, .deadline = deadline};
}

Result<PaddedBuffer, FetchFailure> getResult(const std::string& url, std::size_t maxBodyBytes,
                                             const DocumentSources& sources) {
  FetchOutcome fetched =
      sources.fetch(url, maxBodyBytes, waitsEndBefore(sources.deadline), nullptr);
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
  // The answer is decoded while it arrives: the run's turn comes first.
  const std::optional<DecodeGate::Turn> turn = decodeTurn(sources);
  if (!turn) {
    return probed(outOfMemory());
  }
  RegistryIntake intake(certname, sources, refreshLock.has_value());
  if (!intake.admitted()) {
    return probed(outOfMemory());
  }
  FetchOutcome fetched =
      sources.fetch(url, kMaxDocumentBytes, waitsEndBefore(sources.deadline), &intake);
  if (auto* failure = std::get_if<FetchFailure>(&fetched)) {
    return ProbeFailure(std::move(*failure));
  }
  // A fetch that gathered the body whole hands it over now.
  if (const PaddedBuffer& body = std::get<PaddedBuffer>(fetched);
      body.size() > 0 && !intake.take(body.view())) {
    return probed(outOfMemory());
  }
  return probed(intake.finish());
}

}  // namespace velmora
