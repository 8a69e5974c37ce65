#include <fcntl.h>

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "benchmark/benchmark.h"
#include "check_velmora_host/base/padded_buffer.h"
#include "check_velmora_host/base/posix_io.h"
#include "check_velmora_host/documents/registry.h"
#include "check_velmora_host/run/wording.h"
#include "registry_generator.h"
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
      AgentStatus status = resolveAgentStatus(text, certname);
      if (!status.ok()) {
        state.SkipWithError(describe(status.error()).c_str());
        break;
      }
      benchmark::DoNotOptimize(status);
    }
  }
  reportBytes(state, text.size());
}

// A new, empty index file at path, as a run creates one beside the index it replaces.
FileDescriptor newIndexFile(const std::string& path) {
  return FileDescriptor(::open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC, 0644));
}

// Decodes the whole document and writes its index, as a run does that stores a new answer.
void BM_DecodeAndIndexRegistry(benchmark::State& state) {
  const auto agents = static_cast<std::size_t>(state.range(0));
  const PaddedBuffer& text = registryDocument(agents);
  const std::string certname = generatedCertname(agents - 1);
  const TemporaryDirectory directory;
  const std::string indexPath = directory.path() + "/daemon.json.index";
  const FileIdentity identity{1, 2, text.size(), 3, 4, 5, 6};
  {
    const AllocationCounter counter(state);
    for (auto _ : state) {
      const FileDescriptor index = newIndexFile(indexPath);
      IndexedStatus resolved =
          resolveAgentStatus(text, certname, IndexOutput{index.get(), identity});
      if (!resolved.status.ok() || !resolved.indexComplete) {
        state.SkipWithError("the index was not written whole");
        break;
      }
      benchmark::DoNotOptimize(resolved);
    }
  }
  reportBytes(state, text.size());
}

// One lookup in the index of a document, as a cache hit makes it: the index file opened, then
// read at the few places the lookup needs.
void BM_LookUpIndex(benchmark::State& state) {
  const auto agents = static_cast<std::size_t>(state.range(0));
  const PaddedBuffer& text = registryDocument(agents);
  const TemporaryDirectory directory;
  const std::string indexPath = directory.path() + "/daemon.json.index";
  const FileIdentity identity{1, 2, text.size(), 3, 4, 5, 6};
  const std::string certname = generatedCertname(agents / 2);
  {
    const FileDescriptor index = newIndexFile(indexPath);
    if (!resolveAgentStatus(text, certname, IndexOutput{index.get(), identity}).indexComplete) {
      state.SkipWithError("cannot write the index");
      return;
    }
  }
  for (auto _ : state) {
    const FileDescriptor index(::open(indexPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    std::optional<AgentStatus> status = lookUpAgentStatus(index.get(), identity, certname);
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
