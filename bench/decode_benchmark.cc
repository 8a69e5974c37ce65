#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "benchmark/benchmark.h"
#include "check_velmora_host/base/padded_buffer.h"
#include "check_velmora_host/documents/registry_document.h"
#include "check_velmora_host/documents/registry_index.h"
#include "registry_generator.h"
#include "tests/support/decode_failure_text.h"
#include "tests/support/padded_text.h"
#include "tests/unit/temporary_directory.h"

namespace velmora {

namespace {

// Generating the larger documents takes longer than decoding them: make each once.
const PaddedBuffer& registryDocument(std::size_t agents) {
  static std::map<std::size_t, PaddedBuffer> documents;
  auto found = documents.find(agents);
  if (found == documents.end()) {
    found = documents.emplace(agents, paddedCopyOf(generateRegistryDocument(agents)).value()).first;
  }
  return found->second;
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
      AgentStatus status = agentStatusOf(text, certname);
      if (!status.ok()) {
        state.SkipWithError(describe(status.error()).c_str());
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
  const std::string indexPath = directory.path() + "/daemon.json.index";
  const FileIdentity identity{1, 2, text.size(), 3, 4};
  {
    const AllocationCounter counter(state);
    for (auto _ : state) {
      std::unique_ptr<RegistryIndexWriter> index = RegistryIndexWriter::begin(indexPath, identity);
      if (index == nullptr) {
        state.SkipWithError("cannot write the index");
        break;
      }
      std::vector<std::uint32_t> overridden;
      const StatusOf<DecodeFailure> scanned = scanRegistry(
          text, [&](std::string_view key, const AgentRecord& record) { index->add(key, record); },
          overridden);
      index->commit(scanned, overridden);
      if (!scanned.ok()) {
        state.SkipWithError(describe(scanned.error()).c_str());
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
  const std::string indexPath = directory.path() + "/daemon.json.index";
  const FileIdentity identity{1, 2, text.size(), 3, 4};
  {
    std::unique_ptr<RegistryIndexWriter> index = RegistryIndexWriter::begin(indexPath, identity);
    std::vector<std::uint32_t> overridden;
    const StatusOf<DecodeFailure> scanned = scanRegistry(
        text, [&](std::string_view key, const AgentRecord& record) { index->add(key, record); },
        overridden);
    index->commit(scanned, overridden);
  }
  const std::string certname = generatedCertname(agents / 2);
  for (auto _ : state) {
    std::optional<AgentStatus> status = lookUpRegistryIndex(indexPath, identity, certname);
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
