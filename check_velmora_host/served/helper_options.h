#pragma once

// The helper's command line.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "check_velmora_host/base/result.h"
#include "check_velmora_host/served/helper_faults.h"

namespace velmora {

struct HelperOptions {
  // Where to listen; none: on the socket systemd passes.
  std::optional<std::string> listenPath;
  // How long the helper waits for a connection before it ends; zero: for ever.
  std::chrono::seconds idleExit{0};
  // How many runs it carries out at once; a plugin beyond them runs its check itself.
  std::size_t maxChecks = 128;
  // The memory its runs' answers may hold at once, in MiB; none: 3/4 of its cgroup's limit,
  // else kDefaultMemoryBudgetMiB.
  std::optional<std::size_t> memoryBudgetMiB;
  // Ask the helper listening at listenPath (or the plugin's socket) for its counters instead.
  bool status = false;
  bool help = false;
};

inline constexpr std::size_t kDefaultMemoryBudgetMiB = 1024;

// The idle time of a helper that systemd started: it starts it again at the next connection.
inline constexpr std::chrono::seconds kSocketActivatedIdleExit{600};

// The options of arguments (the program's name first), or what is wrong with them.
Result<HelperOptions, OptionFault> parseHelperOptions(const std::vector<std::string>& arguments);

}  // namespace velmora
