/*
 * Tallies heap requests by replacing the global allocation operators, and turns the tally into
 * benchmark counters. The replacements add to two process-wide atomics and take their memory from
 * malloc, so every delete form must return it with free. An AllocationCounter holds the tally from
 * its construction and its destructor publishes the growth since, so its scope decides what is
 * counted, other threads' allocations included.
 */
#include "allocation_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace velmora {

namespace {

// Constant initialization sets both totals before any static constructor can allocate.
std::atomic<std::size_t> allocationCount{0};
std::atomic<std::size_t> allocationBytes{0};

void* countedAllocation(std::size_t size) noexcept {
  allocationCount.fetch_add(1, std::memory_order_relaxed);
  allocationBytes.fetch_add(size, std::memory_order_relaxed);
  // malloc(0) may return null, which countedOrThrow would take for exhausted memory.
  return std::malloc(size == 0 ? 1 : size);
}

void* countedOrThrow(std::size_t size) {
  void* memory = countedAllocation(size);
  if (memory == nullptr) {
    throw std::bad_alloc();
  }
  return memory;
}

}  // namespace

}  // namespace velmora

// Every plain allocation of the binary goes through these, the libraries' included. The
// replacements must stand in the global namespace, where the standard library looks for them.
void* operator new(std::size_t size) { return velmora::countedOrThrow(size); }
void* operator new[](std::size_t size) { return velmora::countedOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return velmora::countedAllocation(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return velmora::countedAllocation(size);
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }

namespace velmora {

AllocationTally allocationTally() {
  return {allocationCount.load(std::memory_order_relaxed),
          allocationBytes.load(std::memory_order_relaxed)};
}

AllocationCounter::~AllocationCounter() {
  // Read before the counters are set, since inserting them may itself allocate.
  const AllocationTally end = allocationTally();
  const auto iterations = static_cast<double>(state_.iterations());
  if (iterations == 0) {
    return;
  }
  // 3000 allocations over 1000 iterations report as 3.
  state_.counters["allocs"] = static_cast<double>(end.count - start_.count) / iterations;
  state_.counters["alloc_bytes"] = static_cast<double>(end.bytes - start_.bytes) / iterations;
}

}  // namespace velmora
