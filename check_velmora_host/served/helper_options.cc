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

Result<HelperOptions, OptionFault> parseHelperOptions(const std::vector<std::string>& arguments) {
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
      return OptionFault{OptionFault::Kind::kUnknown, argument, {}, 0, 0};
    }
    if (i + 1 == arguments.size()) {
      return OptionFault{OptionFault::Kind::kNeedsValue, argument, {}, 0, 0};
    }
    const std::string& value = arguments[++i];
    if (argument == "--listen") {
      if (value.empty() || value.front() != '/') {
        return OptionFault{OptionFault::Kind::kNotAbsolute, argument, value, 0, 0};
      }
      options.listenPath = value;
      continue;
    }
    if (argument == "--memory-budget") {
      const std::optional<long> mebibytes = numberIn(value, kLeastMemoryMiB, kMostMemoryMiB);
      if (!mebibytes) {
        return OptionFault{OptionFault::Kind::kOutOfRange, argument, value, kLeastMemoryMiB,
                           kMostMemoryMiB};
      }
      options.memoryBudgetMiB = static_cast<std::size_t>(*mebibytes);
      continue;
    }
    if (argument == "--max-checks") {
      const std::optional<long> count = numberIn(value, 1, kMostChecks);
      if (!count) {
        return OptionFault{OptionFault::Kind::kOutOfRange, argument, value, 1, kMostChecks};
      }
      options.maxChecks = static_cast<std::size_t>(*count);
      continue;
    }
    const std::optional<long> seconds = numberIn(value, 0, kMaxIdleSeconds);
    if (!seconds) {
      return OptionFault{OptionFault::Kind::kOutOfRange, argument, value, 0, kMaxIdleSeconds};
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
