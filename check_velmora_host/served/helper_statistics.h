#pragma once

// What the helper counts of its work, for the admin: runs served and handed back (by reason),
// peers refused, runs in flight, connections, decodes and memory; the last minute apart, so
// that a monitoring check of the helper itself can judge how it does now.

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// Why a run went back to its plugin, which then runs the check itself.
enum class HandBackReason : std::uint8_t {
  kBusy,            // every slot for a run was taken
  kMemory,          // an allocation of the helper's, or its memory budget, refused
  kDescriptors,     // the helper ran out of descriptors
  kThreads,         // a thread of the helper's could not start
  kCacheDirectory,  // the cache directory did not open for the helper's user
  kRootRun,         // a run as root, which is root's to carry out
  kTimeZone,        // a zone name the helper does not take
  kBadRequest,      // bytes that are no request the helper reads
};
inline constexpr std::size_t kHandBackReasons = 8;

// The reason's name in the status line and the log ("memory", "cache_directory", ...).
std::string_view nameOf(HandBackReason reason);

// Whether the reason is the helper's own trouble, rather than the run's or its caller's.
bool isOwnTrouble(HandBackReason reason);

// One look at the counters; every figure a whole number.
struct HelperStatus {
  std::uint64_t served = 0;
  std::array<std::uint64_t, kHandBackReasons> handedBack{};
  std::uint64_t peersRefused = 0;
  std::uint64_t inFlight = 0;
  std::uint64_t inFlightPeak = 0;
  std::uint64_t maxInFlight = 0;
  std::uint64_t keptConnections = 0;
  std::uint64_t tlsHandshakes = 0;
  std::uint64_t decodes = 0;
  std::uint64_t memoryCharged = 0;
  std::uint64_t memoryBudget = 0;
  std::uint64_t residentBytes = 0;
  std::uint64_t minuteRuns = 0;          // runs served or handed back in the last minute
  std::uint64_t minuteOwnHandBacks = 0;  // of them, handed back for the helper's own trouble
  std::uint64_t uptimeSeconds = 0;

  bool operator==(const HelperStatus&) const = default;
};

// The status as "name=value" lines, for the wire, and back; unknown names are passed over and
// a malformed text gives nothing.
std::string encodeHelperStatus(const HelperStatus& status);
bool decodeHelperStatus(std::string_view text, HelperStatus& status);

// The monitoring verdict on a status: OK, WARNING where more than 1% of the last minute's runs
// went back for the helper's own trouble, CRITICAL beyond 10%.
enum class HelperHealth { kOk, kWarning, kCritical };
HelperHealth healthOf(const HelperStatus& status);

// The exit status of a monitoring check whose verdict is health.
int exitStatusOf(HelperHealth health);

// One figure of a status: its name on the wire and in performance data, its value, and what it
// measures.
struct StatusFigure {
  enum class Unit : std::uint8_t { kCount, kGauge, kBytes, kSeconds };
  std::string name;
  std::uint64_t value = 0;
  Unit unit = Unit::kGauge;
};

// Every figure of status, in the order the status line gives them.
std::vector<StatusFigure> figuresOf(const HelperStatus& status);

// The counters the helper's threads add to. Thread-safe.
class HelperStatistics {
 public:
  using Clock = std::chrono::steady_clock;

  explicit HelperStatistics(std::uint64_t maxInFlight);

  void runStarted();
  void runServed();
  void runHandedBack(HandBackReason reason, bool started);
  void peerRefused();

  // The counters now; the caller adds what others keep (connections, decodes, memory).
  HelperStatus snapshot() const;

 private:
  struct Second {
    std::int64_t second = -1;
    std::uint64_t runs = 0;
    std::uint64_t ownHandBacks = 0;
  };

  // The bucket of the current second, cleared where it held an older one; under mutex_.
  Second& currentSecond();

  const Clock::time_point started_ = Clock::now();
  const std::uint64_t maxInFlight_;
  mutable std::mutex mutex_;
  HelperStatus totals_;             // guarded by mutex_
  std::array<Second, 60> seconds_;  // guarded by mutex_
};

}  // namespace velmora
