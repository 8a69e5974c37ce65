#include <malloc.h>

#include "benchmark/benchmark.h"
#include "check_velmora_host/run/process_setup.h"

int main(int argc, char** argv) {
  // A run of the check decodes once, into memory it has never touched. A fixed mapping
  // threshold keeps every large buffer a fresh mapping here too, instead of letting the
  // allocator keep and reuse warm pages between iterations.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_TRIM_THRESHOLD, 128 * 1024);
  // As the check does at start: the decoder's implementation, with huge pages for its index.
  if (!velmora::prepareProcess()) {
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
