#pragma once

// A bound on the memory that the runs of one process hold at once in the buffers that grow
// with an answer (its body, its decode). A process serving many runs charges them here, so
// that what it admits fits the memory it has; a charge that would pass the bound is refused at
// once, and the run that asked for it gives up its work rather than the process.

#include <atomic>
#include <cstddef>
#include <utility>

namespace velmora {

class MemoryBudget {
 public:
  explicit MemoryBudget(std::size_t limit) : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Takes bytes from the budget; false, taking nothing, where that would pass the limit.
  bool tryCharge(std::size_t bytes);

  // Gives back bytes charged before.
  void release(std::size_t bytes) { charged_.fetch_sub(bytes, std::memory_order_relaxed); }

  std::size_t limit() const { return limit_; }
  std::size_t charged() const { return charged_.load(std::memory_order_relaxed); }
  // The most that was charged at once.
  std::size_t peak() const { return peak_.load(std::memory_order_relaxed); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> charged_{0};
  std::atomic<std::size_t> peak_{0};
};

// Bytes held from a budget until the charge ends; without a budget every charge is granted.
class MemoryCharge {
 public:
  explicit MemoryCharge(MemoryBudget* budget = nullptr) : budget_(budget) {}
  MemoryCharge(MemoryCharge&& other) noexcept
      : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
  MemoryCharge& operator=(MemoryCharge&& other) noexcept {
    std::swap(budget_, other.budget_);
    std::swap(bytes_, other.bytes_);
    return *this;
  }
  MemoryCharge(const MemoryCharge&) = delete;
  MemoryCharge& operator=(const MemoryCharge&) = delete;
  ~MemoryCharge() { static_cast<void>(resize(0)); }  // giving back never fails

  // Holds bytes in all from now on, charging or giving back the difference; false, keeping
  // what it held, where the budget refuses more.
  [[nodiscard]] bool resize(std::size_t bytes);

  std::size_t bytes() const { return bytes_; }
  MemoryBudget* budget() const { return budget_; }

 private:
  MemoryBudget* budget_;
  std::size_t bytes_ = 0;
};

}  // namespace velmora
