#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "benchmark/benchmark.h"
#include "check_velmora_host/base/padded_buffer.h"
#include "check_velmora_host/cache/real_cache_directory.h"
#include "check_velmora_host/documents/registry_document.h"
#include "check_velmora_host/documents/registry_index.h"
#include "registry_generator.h"
#include "tests/unit/temporary_directory.h"

namespace velmora {

namespace {

// Generating the larger documents takes longer than decoding them: make each once.
const PaddedBuffer& registryDocument(std::size_t agents) {
  static std::map<std::size_t, PaddedBuffer> documents;
  auto found = documents.find(agents);
  if (found == documents.end()) {
    found =
        documents.emplace(agents, PaddedBuffer::copyOf(generateRegistryDocument(agents)).value())
            .first;
  }
  return found->second;
}

// The cache directory at path, opened as a run opens it; nothing where it cannot be.
std::optional<RealCacheDirectory> openedCache(const std::string& path) {
  Result<RealCacheDirectory, FileFailure> opened = RealCacheDirectory::open(path, "");
  if (!opened.ok()) {
    return std::nullopt;
  }
  return std::move(opened).value();
}

// A new index in cache for the cache file with identity, as a run begins one.
std::unique_ptr<RegistryIndexWriter> newIndex(CacheDirectory& cache, const FileIdentity& identity) {
  std::optional<FileReplacement> file = cache.newIndexFile();
  if (!file) {
    return nullptr;
  }
  return RegistryIndexWriter::begin(std::move(*file), identity);
}

void reportBytes(benchmark::State& state, std::size_t size) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(size));
  state.counters["doc_bytes"] = static_cast<double>(size);
}

// Decodes the whole document and finds the last agent's status, as a run does where there is
// no index to ask.
void BM_DecodeRegistry(benchmark::State& state) {
  const auto agents = static_cast<std::size_t>(state.range(0));
  const PaddedBuffer& text = registryDocument(agents);
  const std::string certname = generatedCertname(agents - 1);
  {
    const AllocationCounter counter(state);
    for (auto _ : state) {
      Result<std::string> status = agentStatusOf(text, certname);
      if (!status.ok()) {
        state.SkipWithError(status.error().description.c_str());
        break;
      }
      benchmark::DoNotOptimize(status);
    }
  }
  reportBytes(state, text.size());
}

// Decodes the whole document and writes its index, as a run does that stores a new answer.
void BM_DecodeAndIndexRegistry(benchmark::State& state) {
  const auto agents = static_cast<std::size_t>(state.range(0));
  const PaddedBuffer& text = registryDocument(agents);
  const TemporaryDirectory directory;
  std::optional<RealCacheDirectory> cache = openedCache(directory.path());
  const FileIdentity identity{1, 2, text.size(), 3, 4, 5, 6};
  {
    const AllocationCounter counter(state);
    for (auto _ : state) {
      std::unique_ptr<RegistryIndexWriter> index = cache ? newIndex(*cache, identity) : nullptr;
      if (index == nullptr) {
        state.SkipWithError("cannot write the index");
        break;
      }
      std::vector<std::uint32_t> overridden;
      const Status scanned = scanRegistry(
          text, [&](std::string_view key, const AgentRecord& record) { index->add(key, record); },
          overridden);
      index->commit(scanned, overridden);
      if (!scanned.ok()) {
        state.SkipWithError(scanned.error().description.c_str());
        break;
      }
    }
  }
  reportBytes(state, text.size());
}

// One lookup in the index of a document, as a cache hit makes it.
void BM_LookUpIndex(benchmark::State& state) {
  const auto agents = static_cast<std::size_t>(state.range(0));
  const PaddedBuffer& text = registryDocument(agents);
  const TemporaryDirectory directory;
  std::optional<RealCacheDirectory> cache = openedCache(directory.path());
  const FileIdentity identity{1, 2, text.size(), 3, 4, 5, 6};
  if (!cache) {
    state.SkipWithError("cannot open the cache directory");
    return;
  }
  {
    std::unique_ptr<RegistryIndexWriter> index = newIndex(*cache, identity);
    if (index == nullptr) {
      state.SkipWithError("cannot write the index");
      return;
    }
    std::vector<std::uint32_t> overridden;
    const Status scanned = scanRegistry(
        text, [&](std::string_view key, const AgentRecord& record) { index->add(key, record); },
        overridden);
    index->commit(scanned, overridden);
  }
  const std::string certname = generatedCertname(agents / 2);
  for (auto _ : state) {
    std::optional<FileDescriptor> file = cache->openIndexFile();
    std::optional<Result<std::string>> status =
        file ? lookUpRegistryIndex(std::move(*file), identity, certname) : std::nullopt;
    if (!status || !status->ok()) {
      state.SkipWithError("no status from the index");
      break;
    }
    benchmark::DoNotOptimize(status);
  }
}

}  // namespace

BENCHMARK(BM_DecodeRegistry)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(500000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeAndIndexRegistry)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(500000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LookUpIndex)->Arg(1000)->Arg(100000)->Arg(500000)->Unit(benchmark::kMicrosecond);

}  // namespace velmora
