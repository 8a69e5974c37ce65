// Feeds the option rules argument vectors cut from the input at NUL bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "check_velmora_host/run/options.h"
#include "tests/support/standard_error.h"

namespace velmora {

namespace {

constexpr std::string_view kProgram = "check_velmora_host";

std::vector<std::string_view> splitAtNul(std::string_view input) {
  std::vector<std::string_view> arguments;
  if (input.empty()) {
    return arguments;
  }
  for (std::size_t start = 0;;) {
    const std::size_t end = input.find('\0', start);
    arguments.push_back(input.substr(start, end - start));
    if (end == std::string_view::npos) {
      return arguments;
    }
    start = end + 1;
  }
}

// A value the parser hands back must come from the arguments: a whole one or what
// follows the "=" of one.
bool comesFromArguments(std::string_view hostname, const std::vector<std::string_view>& arguments) {
  for (std::string_view argument : arguments) {
    if (argument == hostname) {
      return true;
    }
    const std::size_t equals = argument.find('=');
    if (equals != std::string_view::npos && argument.substr(equals + 1) == hostname) {
      return true;
    }
  }
  return hostname.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string_view> arguments = splitAtNul(input);
  const CommandLineOutcome outcome = parseCommandLine(arguments);

  if (outcome.kind == CommandLineOutcome::Kind::kRun) {
    if (!standardErrorOf(outcome, kProgram).empty() ||
        !comesFromArguments(outcome.hostname, arguments)) {
      std::abort();
    }
    return 0;
  }
  // A refusal writes at most one error line, then the usage text, and names no host.
  const std::string usage = usageText(kProgram);
  const std::string standardError = standardErrorOf(outcome, kProgram);
  const std::string_view written = standardError;
  if (!outcome.hostname.empty() || !written.ends_with(usage)) {
    std::abort();
  }
  const std::string_view errorLine = written.substr(0, written.size() - usage.size());
  if (!errorLine.empty() &&
      (errorLine.back() != '\n' || errorLine.find('\n') != errorLine.size() - 1)) {
    // Arguments may hold line feeds themselves; only then may the error line span lines.
    if (input.find('\n') == std::string_view::npos) {
      std::abort();
    }
  }
  return 0;
}

}  // namespace velmora
