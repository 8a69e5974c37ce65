#include <fcntl.h>
#include <sys/stat.h>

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
#include "registry_shapes.h"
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

// The size of the file at path, 0 where it has none.
std::size_t fileSize(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<std::size_t>(info.st_size) : 0;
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

// Decodes the document as it arrives, in pieces of the size libcurl hands over, and writes its
// index, as a cold run does now: the same work as BM_DecodeAndIndexRegistry, in one pass.
void BM_DecodeAndIndexRegistryAsItArrives(benchmark::State& state) {
  constexpr std::size_t kPieceBytes = 16 << 10;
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
      RegistryDecode decode(certname, index.get(), RunClock::time_point::max());
      for (std::size_t at = 0; at < text.size(); at += kPieceBytes) {
        decode.read(text.view().substr(at, kPieceBytes));
      }
      IndexedStatus resolved = decode.finish(nullptr, identity);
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

// The answer of shape, made once.
const PaddedBuffer& shapeDocument(const RegistryShape& shape) {
  static std::map<std::string, PaddedBuffer> documents;
  auto found = documents.find(shape.name);
  if (found == documents.end()) {
    found = documents.emplace(shape.name, paddedCopyOf(shape.document()).value()).first;
  }
  return found->second;
}

// Whether status is what a decode of shape gives: a status, or for an answer that is not JSON
// the failure of its end.
bool expectedOf(const RegistryShape& shape, const AgentStatus& status) {
  if (shape.decodes) {
    return status.ok();
  }
  return !status.ok() && status.error().kind == DecodeFailure::Kind::kEndOfInput;
}

// Decodes an answer of shape whole for its certname, as BM_DecodeRegistry.
void decodeShape(benchmark::State& state, const RegistryShape& shape) {
  const PaddedBuffer& text = shapeDocument(shape);
  {
    const AllocationCounter counter(state);
    for (auto _ : state) {
      AgentStatus status = resolveAgentStatus(text, shape.certname);
      if (!expectedOf(shape, status)) {
        state.SkipWithError("not the decode's expected outcome");
        break;
      }
      benchmark::DoNotOptimize(status);
    }
  }
  reportBytes(state, text.size());
}

// Decodes an answer of shape and writes its index, as BM_DecodeAndIndexRegistry.
void decodeAndIndexShape(benchmark::State& state, const RegistryShape& shape) {
  const PaddedBuffer& text = shapeDocument(shape);
  const TemporaryDirectory directory;
  const std::string indexPath = directory.path() + "/daemon.json.index";
  const FileIdentity identity{1, 2, text.size(), 3, 4, 5, 6};
  {
    const AllocationCounter counter(state);
    for (auto _ : state) {
      const FileDescriptor index = newIndexFile(indexPath);
      IndexedStatus resolved =
          resolveAgentStatus(text, shape.certname, IndexOutput{index.get(), identity});
      if (!expectedOf(shape, resolved.status) || !resolved.indexComplete) {
        state.SkipWithError("not the decode's expected outcome, or the index not written whole");
        break;
      }
      benchmark::DoNotOptimize(resolved);
    }
  }
  reportBytes(state, text.size());
  state.counters["index_bytes"] = static_cast<double>(fileSize(indexPath));
}

// One lookup of the certname of shape in the index of its answer, as BM_LookUpIndex.
void lookUpShape(benchmark::State& state, const RegistryShape& shape) {
  const PaddedBuffer& text = shapeDocument(shape);
  const TemporaryDirectory directory;
  const std::string indexPath = directory.path() + "/daemon.json.index";
  const FileIdentity identity{1, 2, text.size(), 3, 4, 5, 6};
  {
    const FileDescriptor index = newIndexFile(indexPath);
    if (!resolveAgentStatus(text, shape.certname, IndexOutput{index.get(), identity})
             .indexComplete) {
      state.SkipWithError("cannot write the index");
      return;
    }
  }
  for (auto _ : state) {
    const FileDescriptor index(::open(indexPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    std::optional<AgentStatus> status = lookUpAgentStatus(index.get(), identity, shape.certname);
    if (!status || !expectedOf(shape, *status)) {
      state.SkipWithError("not the expected status from the index");
      break;
    }
    benchmark::DoNotOptimize(status);
  }
}

// The three cases for every shape, named by it: BM_DecodeShape/small_records and so on.
bool registerShapeBenchmarks() {
  for (const RegistryShape& shape : registryShapes()) {
    benchmark::RegisterBenchmark(("BM_DecodeShape/" + shape.name).c_str(), decodeShape, shape)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_DecodeAndIndexShape/" + shape.name).c_str(),
                                 decodeAndIndexShape, shape)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_LookUpShapeIndex/" + shape.name).c_str(), lookUpShape, shape)
        ->Unit(benchmark::kMicrosecond);
  }
  return true;
}

const bool kShapeBenchmarksRegistered = registerShapeBenchmarks();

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
BENCHMARK(BM_DecodeAndIndexRegistryAsItArrives)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(500000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LookUpIndex)->Arg(1000)->Arg(100000)->Arg(500000)->Unit(benchmark::kMicrosecond);

}  // namespace velmora
