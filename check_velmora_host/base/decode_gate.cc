#include "check_velmora_host/base/decode_gate.h"

#include <malloc.h>

namespace velmora {

DecodeGate::Turn::~Turn() {
  if (gate_ != nullptr) {
    // A decode frees what it allocated, but the allocator keeps the pages of each thread's arena
    // for that thread's next allocations: handed back now, before the next decode begins.
    static_cast<void>(::malloc_trim(0));
    gate_->turn_.unlock();
  }
}

std::optional<DecodeGate::Turn> DecodeGate::wait(RunClock::time_point until) {
  if (!turn_.try_lock_until(until)) {
    return std::nullopt;
  }
  return std::optional<Turn>(std::in_place, this);
}

}  // namespace velmora
