/*
 * Counts bytes against a shared limit without locks; a charge passes on only the change in its
 * size.
 */
#include "check_velmora_host/base/memory_budget.h"

namespace velmora {

bool MemoryBudget::tryCharge(std::size_t bytes) {
  std::size_t charged = charged_.load(std::memory_order_relaxed);
  do {
    // Testing bytes first keeps the subtraction from wrapping: with limit 100 and 70 charged, 30
    // passes and 31 fails.
    if (bytes > limit_ || charged > limit_ - bytes) {
      return false;
    }
  } while (!charged_.compare_exchange_weak(charged, charged + bytes, std::memory_order_relaxed));
  const std::size_t now = charged + bytes;
  std::size_t peak = peak_.load(std::memory_order_relaxed);
  // A failed exchange reloads peak, so another thread's higher value ends the loop.
  while (now > peak && !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return true;
}

bool MemoryCharge::resize(std::size_t bytes) {
  if (budget_ != nullptr) {
    if (bytes > bytes_ && !budget_->tryCharge(bytes - bytes_)) {
      return false;
    }
    if (bytes < bytes_) {
      budget_->release(bytes_ - bytes);
    }
  }
  bytes_ = bytes;
  return true;
}

}  // namespace velmora
