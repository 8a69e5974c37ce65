// The scan that tells a text that stops short from one that goes wrong, on the first half of
// each registry shape: what a decode of an answer cut off in transit costs on top of the
// decoder's own attempt.

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "allocation_counter.h"
#include "benchmark/benchmark.h"
#include "check_velmora_host/base/run_clock.h"
#include "check_velmora_host/documents/json_end_scan.h"
#include "check_velmora_host/documents/json_reading.h"
#include "registry_shapes.h"

namespace velmora {

namespace {

// The first half of the answer of shape, made once.
const std::string& halfDocument(const RegistryShape& shape) {
  static std::map<std::string, std::string> documents;
  auto found = documents.find(shape.name);
  if (found == documents.end()) {
    std::string text = shape.document();
    text.resize(text.size() / 2);
    found = documents.emplace(shape.name, std::move(text)).first;
  }
  return found->second;
}

void scanShape(benchmark::State& state, const RegistryShape& shape) {
  const std::string& text = halfDocument(shape);
  {
    const AllocationCounter counter(state);
    for (auto _ : state) {
      WorkBudget budget(RunClock::time_point::max());
      const json::TextEnd end = json::scanToTheEnd(text, json::kMaxDepth, budget);
      if (end != json::TextEnd::kEndsEarly) {
        state.SkipWithError("the first half of an answer does not end early");
        break;
      }
      benchmark::DoNotOptimize(end);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}

// BM_ScanToTheEnd/ordinary and so on.
bool registerScanBenchmarks() {
  for (const RegistryShape& shape : registryShapes()) {
    benchmark::RegisterBenchmark(("BM_ScanToTheEnd/" + shape.name).c_str(), scanShape, shape)
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}

const bool kScanBenchmarksRegistered = registerScanBenchmarks();

}  // namespace

}  // namespace velmora
