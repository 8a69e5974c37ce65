#pragma once

// One decode of a large answer at a time, in a process that serves many runs: a decode takes
// several times its answer's size while it runs, so decodes side by side would need that many
// times the memory. When a decode ends, the memory it leaves with the allocator goes back to
// the system, so that a process that decoded once holds what it held before.

#include <mutex>
#include <optional>
#include <utility>

#include "check_velmora_host/base/run_clock.h"

namespace velmora {

class DecodeGate {
 public:
  // The right to decode, held until it is destroyed.
  class Turn {
   public:
    // A turn of gate's; without a gate, a turn that holds nothing back.
    explicit Turn(DecodeGate* gate = nullptr) : gate_(gate) {}
    Turn(Turn&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Turn& operator=(Turn&&) = delete;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn();

   private:
    DecodeGate* gate_;
  };

  // The turn to decode, waiting at most until the other decode ends or until passes; nothing
  // where until passed first.
  std::optional<Turn> wait(RunClock::time_point until);

 private:
  std::timed_mutex turn_;
};

}  // namespace velmora
