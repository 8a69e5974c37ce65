#pragma once

#include <cstddef>

#include "benchmark/benchmark.h"

namespace velmora {

// Allocations made through operator new since the program started.
struct AllocationTally {
  std::size_t count = 0;
  std::size_t bytes = 0;
};

// The tally so far.
AllocationTally allocationTally();

// Counts the allocations of a benchmark's loop and reports them per iteration on exit.
class AllocationCounter {
 public:
  explicit AllocationCounter(benchmark::State& state) : state_(state), start_(allocationTally()) {}
  ~AllocationCounter();

 private:
  benchmark::State& state_;
  AllocationTally start_;
};

}  // namespace velmora
