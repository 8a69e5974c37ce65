#include "check_velmora_host/served/helper_options.h"

#include <charconv>

namespace velmora {

namespace {

// The longest idle time taken: a day.
constexpr long kMaxIdleSeconds = 86'400;
// The most runs at once: each has a thread, and a plugin waits for nothing beyond them.
constexpr long kMostChecks = 4096;
// The memory budget's bounds, in MiB: enough for a run with a small answer, and no more than
// a large host has.
constexpr long kLeastMemoryMiB = 16;
constexpr long kMostMemoryMiB = 1L << 20;

// The whole of text as a number from low to high, where it is one.
std::optional<long> numberIn(const std::string& text, long low, long high) {
  long value = 0;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (failure != std::errc() || end != text.data() + text.size() || value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::string helperUsage(const std::string& program) {
  return "Usage: " + program +
         " [--listen PATH] [--idle-exit SECONDS] [--max-checks COUNT] [--memory-budget MIB]\n"
         "       " +
         program +
         " --status [--listen PATH]\n"
         "Serves check_velmora_host runs of the check user on a Unix socket, on connections\n"
         "kept open to both services. Started by systemd, it takes the socket systemd passes\n"
         "it and ends after 600 idle seconds; with --listen it makes the socket PATH itself\n"
         "and runs until it is stopped, or until --idle-exit SECONDS pass without a\n"
         "connection. Started as root, it makes the socket (root's, for the check user's\n"
         "group, in a directory only root may write to) and then serves as the check user.\n"
         "At most --max-checks COUNT runs (default 128) are served at once, and their\n"
         "answers hold at most --memory-budget MIB (default 3/4 of the memory its cgroup may\n"
         "use, else 1024): a plugin beyond them runs its check itself.\n"
         "--status prints the counters of the helper at PATH (default the plugin's socket)\n"
         "as one line for a monitoring check: exit status 0 OK, 1 WARNING, 2 CRITICAL.\n";
}

Result<HelperOptions> parseHelperOptions(const std::vector<std::string>& arguments) {
  HelperOptions options;
  bool idleGiven = false;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "-h" || argument == "--help") {
      options.help = true;
      return options;
    }
    if (argument == "--status") {
      options.status = true;
      continue;
    }
    if (argument != "--listen" && argument != "--idle-exit" && argument != "--max-checks" &&
        argument != "--memory-budget") {
      return Error{"unknown option '" + argument + "'"};
    }
    if (i + 1 == arguments.size()) {
      return Error{"option '" + argument + "' needs a value"};
    }
    const std::string& value = arguments[++i];
    if (argument == "--listen") {
      if (value.empty() || value.front() != '/') {
        return Error{"--listen needs an absolute path, not '" + value + "'"};
      }
      options.listenPath = value;
      continue;
    }
    if (argument == "--memory-budget") {
      const std::optional<long> mebibytes = numberIn(value, kLeastMemoryMiB, kMostMemoryMiB);
      if (!mebibytes) {
        return Error{"--memory-budget needs a number of MiB from " +
                     std::to_string(kLeastMemoryMiB) + " to " + std::to_string(kMostMemoryMiB) +
                     ", not '" + value + "'"};
      }
      options.memoryBudgetMiB = static_cast<std::size_t>(*mebibytes);
      continue;
    }
    if (argument == "--max-checks") {
      const std::optional<long> count = numberIn(value, 1, kMostChecks);
      if (!count) {
        return Error{"--max-checks needs a number from 1 to " + std::to_string(kMostChecks) +
                     ", not '" + value + "'"};
      }
      options.maxChecks = static_cast<std::size_t>(*count);
      continue;
    }
    const std::optional<long> seconds = numberIn(value, 0, kMaxIdleSeconds);
    if (!seconds) {
      return Error{"--idle-exit needs a number of seconds from 0 to " +
                   std::to_string(kMaxIdleSeconds) + ", not '" + value + "'"};
    }
    options.idleExit = std::chrono::seconds(*seconds);
    idleGiven = true;
  }
  if (!options.listenPath && !idleGiven) {
    options.idleExit = kSocketActivatedIdleExit;
  }
  return options;
}

}  // namespace velmora
