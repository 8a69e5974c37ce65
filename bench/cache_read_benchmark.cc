#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "absl/time/time.h"
#include "allocation_counter.h"
#include "benchmark/benchmark.h"
#include "check_velmora_host/cache/agent_cache.h"
#include "check_velmora_host/documents/registry.h"
#include "registry_generator.h"
#include "tests/unit/temporary_directory.h"

namespace velmora {

namespace {

// A generated registry document in a directory of its own, removed afterwards.
class CacheFileFixture {
 public:
  explicit CacheFileFixture(std::size_t agents) : path_(directory_.path() + "/daemon.json") {
    const std::string text = generateRegistryDocument(agents);
    std::ofstream(path_, std::ios::binary) << text;
    size_ = text.size();
  }
  const std::string& path() const { return path_; }
  std::size_t size() const { return size_; }

 private:
  TemporaryDirectory directory_;
  std::string path_;
  std::size_t size_ = 0;
};

// Sends the cache's log lines to /dev/null while it lives.
class QuietStandardError {
 public:
  QuietStandardError() : saved_(::dup(STDERR_FILENO)) {
    std::fflush(stderr);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, STDERR_FILENO);
    ::close(null);
  }
  ~QuietStandardError() {
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

// The content of the cache file at path, as a consult that finds it fresh reads it.
Result<PaddedBuffer> readFresh(const std::string& path) {
  Result<FreshCacheFile> cached =
      getCached(path, absl::InfiniteDuration(), ConsultLogging::kEveryLine);
  if (!cached.ok()) {
    return cached.error();
  }
  return readCacheFile(cached.value(), path);
}

void reportBytes(benchmark::State& state, std::size_t size) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(size));
}

// Reads the whole cache file as a run does that finds it fresh.
void BM_ReadCacheFile(benchmark::State& state) {
  const CacheFileFixture file(static_cast<std::size_t>(state.range(0)));
  {
    const QuietStandardError quiet;
    const AllocationCounter counter(state);
    for (auto _ : state) {
      Result<PaddedBuffer> content = readFresh(file.path());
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
    const QuietStandardError quiet;
    const AllocationCounter counter(state);
    for (auto _ : state) {
      Result<PaddedBuffer> content = readFresh(file.path());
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
