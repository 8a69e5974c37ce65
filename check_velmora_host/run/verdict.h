#pragma once

// The verdict table: from the update age and the agent status to the line and exit status.

#include <cstdint>
#include <string>
#include <string_view>

#include "build_settings.h"

namespace velmora {

// Exit statuses of the check. Every UNKNOWN line, failure reports included, exits with the
// status the check was built with: 0 unless the packager chose 3.
inline constexpr int kExitOk = 0;
inline constexpr int kExitCritical = 2;
inline constexpr int kExitUnknown = kUnknownExitStatus;

// An update age above this many minutes is stale.
inline constexpr std::int64_t kStaleThresholdMinutes = 6;

// The verdict line (without its line feed) and the exit status that goes with it.
struct Verdict {
  std::string line;
  int exitStatus;
};

// Picks the verdict for the certname from its update age and agent status; control bytes in
// the status are shown escaped.
Verdict decideVerdict(std::string_view certname, std::int64_t updateAge,
                      std::string_view agentStatus);

}  // namespace velmora
