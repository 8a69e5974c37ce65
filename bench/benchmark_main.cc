#include <malloc.h>

#include "benchmark/benchmark.h"

int main(int argc, char** argv) {
  // A run of the check decodes once, into memory it has never touched. A fixed mapping
  // threshold keeps every large buffer a fresh mapping here too, instead of letting the
  // allocator keep and reuse warm pages between iterations.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_TRIM_THRESHOLD, 128 * 1024);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
