#include "check_velmora_host/run/options.h"

#include <cstddef>
#include <string>
#include <utility>

namespace velmora {

namespace {

constexpr std::string_view kHostnameOption = "hostname";
constexpr std::string_view kHostnameUsage = "Hostname, f.ex host.example.com";

CommandLineOutcome refuse(std::string_view programName, const std::string& errorLine) {
  CommandLineOutcome outcome;
  outcome.kind = CommandLineOutcome::Kind::kRefused;
  if (!errorLine.empty()) {
    outcome.standardError = errorLine + "\n";
  }
  outcome.standardError += usageText(programName);
  return outcome;
}

}  // namespace

CommandLineOutcome parseCommandLine(std::string_view programName,
                                    std::span<const std::string_view> arguments) {
  std::string hostname;
  for (std::size_t next = 0; next < arguments.size();) {
    const std::string_view argument = arguments[next++];
    // "-" alone or an argument without a leading dash ends the options; the rest is ignored.
    if (argument.size() < 2 || argument[0] != '-') {
      break;
    }
    std::string_view name = argument.substr(1);
    if (name[0] == '-') {
      if (name.size() == 1) {
        break;  // "--" ends the options and is consumed.
      }
      name.remove_prefix(1);
    }
    if (name[0] == '-' || name[0] == '=') {
      return refuse(programName, "bad flag syntax: " + std::string(argument));
    }

    // The name ends at the first "="; the value after it may be empty or hold more "=".
    const std::size_t equals = name.find('=');
    const bool hasValue = equals != std::string_view::npos;
    const std::string_view value = hasValue ? name.substr(equals + 1) : std::string_view();
    if (hasValue) {
      name = name.substr(0, equals);
    }

    if (name != kHostnameOption) {
      if (name == "h" || name == "help") {
        return refuse(programName, "");
      }
      return refuse(programName, "flag provided but not defined: -" + std::string(name));
    }
    if (hasValue) {
      hostname = value;
    } else if (next < arguments.size()) {
      // The next argument is the value whatever it looks like, so "-hostname -h" names host "-h".
      hostname = arguments[next++];
    } else {
      return refuse(programName, "flag needs an argument: -" + std::string(name));
    }
  }
  CommandLineOutcome outcome;
  outcome.hostname = std::move(hostname);
  return outcome;
}

std::string usageText(std::string_view programName) {
  std::string text = "Usage of ";
  text += programName;
  text += ":\n  -";
  text += kHostnameOption;
  text += " string\n    \t";
  text += kHostnameUsage;
  text += "\n";
  return text;
}

}  // namespace velmora
