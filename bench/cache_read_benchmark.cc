#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "allocation_counter.h"
#include "benchmark/benchmark.h"
#include "check_velmora_host/cache/agent_cache.h"
#include "check_velmora_host/cache/real_cache_directory.h"
#include "check_velmora_host/documents/registry.h"
#include "registry_generator.h"
#include "tests/unit/temporary_directory.h"

namespace velmora {

namespace {

// A generated registry document as the cache file of a directory of its own, removed
// afterwards.
class CacheFileFixture {
 public:
  explicit CacheFileFixture(std::size_t agents) {
    const std::string text = generateRegistryDocument(agents);
    std::ofstream(directory_.path() + "/" + kAgentCacheFileName, std::ios::binary) << text;
    size_ = text.size();
    Result<RealCacheDirectory, FileFailure> opened =
        RealCacheDirectory::open(directory_.path(), "");
    if (!opened.ok()) {
      std::abort();
    }
    cache_.emplace(std::move(opened).value());
  }
  CacheDirectory& cache() const { return *cache_; }
  std::size_t size() const { return size_; }

 private:
  TemporaryDirectory directory_;
  mutable std::optional<RealCacheDirectory> cache_;
  std::size_t size_ = 0;
};

// Takes the cache's events and does nothing with them.
class SilentCacheLog final : public CacheLog {
 public:
  void couldNotUseCachedFile(const FileFailure&) override {}
  void usingCachedFile(absl::Time, absl::Time) override {}
  void writingCacheFile(std::optional<std::string_view>, std::size_t) override {}
  void unableToWriteCacheFile(const FileFailure&) override {}
};

// The content of the cache file in cache, as a consult that finds it fresh reads it.
Result<PaddedBuffer, FileFailure> readFresh(CacheDirectory& cache) {
  SilentCacheLog log;
  Result<std::optional<FreshCacheFile>, FileFailure> cached =
      cache.openFreshCacheFile(absl::InfiniteDuration(), ConsultLogging::kEveryLine, log);
  if (!cached.ok()) {
    return cached.error();
  }
  if (!cached.value()) {
    return FileFailure{"stat", kAgentCacheFileName, ESTALE};
  }
  return cache.readCacheFile(*cached.value());
}

void reportBytes(benchmark::State& state, std::size_t size) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(size));
}

// Reads the whole cache file as a run does that finds it fresh.
void BM_ReadCacheFile(benchmark::State& state) {
  const CacheFileFixture file(static_cast<std::size_t>(state.range(0)));
  {
    const AllocationCounter counter(state);
    for (auto _ : state) {
      Result<PaddedBuffer, FileFailure> content = readFresh(file.cache());
      if (!content.ok() || content.value().size() != file.size()) {
        state.SkipWithError("cache file not read whole");
        break;
      }
      benchmark::DoNotOptimize(content);
    }
  }
  reportBytes(state, file.size());
}

// The agent status from a fresh cache file without an index: read, decode and look up.
void BM_AgentStatusFromCacheFile(benchmark::State& state) {
  const auto agents = static_cast<std::size_t>(state.range(0));
  const CacheFileFixture file(agents);
  const std::string certname = generatedCertname(agents - 1);
  {
    const AllocationCounter counter(state);
    for (auto _ : state) {
      Result<PaddedBuffer, FileFailure> content = readFresh(file.cache());
      if (!content.ok()) {
        state.SkipWithError("cache file not read");
        break;
      }
      benchmark::DoNotOptimize(resolveAgentStatus(content.value(), certname));
    }
  }
  reportBytes(state, file.size());
}

}  // namespace

BENCHMARK(BM_ReadCacheFile)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(500000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AgentStatusFromCacheFile)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(500000)
    ->Unit(benchmark::kMillisecond);

}  // namespace velmora
