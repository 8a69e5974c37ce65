#include <cstddef>
#include <map>
#include <string>

#include "allocation_counter.h"
#include "benchmark/benchmark.h"
#include "check_velmora_host/status_document.h"
#include "registry_generator.h"

namespace {

// Generating the larger documents takes longer than decoding them: make each once.
const std::string& registryDocument(std::size_t agents) {
  static std::map<std::size_t, std::string> documents;
  auto [it, added] = documents.try_emplace(agents);
  if (added) {
    it->second = generateRegistryDocument(agents);
  }
  return it->second;
}

// Decodes the document and looks up the last agent, as a run of the check does once.
void decodeAndWalk(benchmark::State& state, const std::string& text, std::size_t agents) {
  const std::string certname = generatedCertname(agents - 1);
  {
    const AllocationCounter counter(state);
    for (auto _ : state) {
      Result<StatusDocument> document = decodeStatusDocument(text);
      if (!document.ok()) {
        state.SkipWithError(document.error().description.c_str());
        break;
      }
      Result<std::string> status = agentStatusOf(document.value(), certname);
      benchmark::DoNotOptimize(status);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
  state.counters["doc_bytes"] = static_cast<double>(text.size());
}

// Input with room for the parser to read past its end, as the cache and the fetch hand it over.
void BM_DecodeAndWalkRegistry(benchmark::State& state) {
  const auto agents = static_cast<std::size_t>(state.range(0));
  std::string text;
  text.reserve(registryDocument(agents).size() + simdjson::SIMDJSON_PADDING);
  text = registryDocument(agents);
  decodeAndWalk(state, text, agents);
}

// Input sized exactly to its text, which the decoder must copy first.
void BM_DecodeAndWalkRegistryUnpadded(benchmark::State& state) {
  const auto agents = static_cast<std::size_t>(state.range(0));
  std::string text = registryDocument(agents);
  text.shrink_to_fit();
  decodeAndWalk(state, text, agents);
}

// The lookup alone, in a document decoded once.
void BM_WalkRegistry(benchmark::State& state) {
  const auto agents = static_cast<std::size_t>(state.range(0));
  const std::string certname = generatedCertname(agents - 1);
  Result<StatusDocument> document = decodeStatusDocument(registryDocument(agents));
  if (!document.ok()) {
    state.SkipWithError(document.error().description.c_str());
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(agentStatusOf(document.value(), certname));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(agents));
}

}  // namespace

BENCHMARK(BM_WalkRegistry)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeAndWalkRegistry)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(500000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeAndWalkRegistryUnpadded)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(500000)
    ->Unit(benchmark::kMillisecond);
