#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// An update age above this many minutes is stale.
inline constexpr std::int64_t kStaleThresholdMinutes = 6;

// The verdict line (without its line feed) and the exit status that goes with it.
struct Verdict {
  std::string line;
  int exitStatus;
};

// Picks the verdict for the certname from its update age and agent status.
Verdict decideVerdict(std::string_view certname, std::int64_t updateAge,
                      std::string_view agentStatus);
