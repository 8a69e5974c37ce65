#pragma once

// The verdict table: from the update age and the agent status to the row that decides the line.

#include <cstdint>
#include <string_view>

#include "build_settings.h"

namespace velmora {

// Exit statuses of the check. Every UNKNOWN line, failure reports included, exits with the
// status the check was built with: 0 unless the packager chose 3. Defined alone in
// unknown_exit_status.cc, so that a program may bring its own definition and the libraries
// stay the same for both choices.
inline constexpr int kExitOk = 0;
inline constexpr int kExitCritical = 2;
extern const int kExitUnknown;
// An option error or a request for help.
inline constexpr int kExitUsage = 2;

// An update age above this many minutes is stale.
inline constexpr std::int64_t kStaleThresholdMinutes = 6;

// The rows of the verdict table.
enum class VerdictRow {
  kDownEverywhere,       // stale, disconnected: CRITICAL
  kUpdatesLate,          // stale, connected: OK
  kAgentDisconnected,    // recent, disconnected: OK
  kReachableEverywhere,  // recent, connected: OK
  kStatusUnknown,        // any other agent status: UNKNOWN
};

// Picks the row for an update age and an agent status.
VerdictRow decideVerdict(std::int64_t updateAge, std::string_view agentStatus);

// The exit status that goes with row.
int exitStatusOf(VerdictRow row);

}  // namespace velmora
