#include "check_velmora_host/run/options.h"

#include <cstddef>
#include <string>
#include <utility>

namespace velmora {

namespace {

CommandLineOutcome refuse(OptionRefusal::Reason reason, std::string_view flag) {
  CommandLineOutcome outcome;
  outcome.kind = CommandLineOutcome::Kind::kRefused;
  outcome.refusal = OptionRefusal{reason, std::string(flag)};
  return outcome;
}

}  // namespace

CommandLineOutcome parseCommandLine(std::span<const std::string_view> arguments) {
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
      return refuse(OptionRefusal::Reason::kBadSyntax, argument);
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
        return refuse(OptionRefusal::Reason::kHelpAsked, name);
      }
      return refuse(OptionRefusal::Reason::kNotDefined, name);
    }
    if (hasValue) {
      hostname = value;
    } else if (next < arguments.size()) {
      // The next argument is the value whatever it looks like, so "-hostname -h" names host "-h".
      hostname = arguments[next++];
    } else {
      return refuse(OptionRefusal::Reason::kNeedsArgument, name);
    }
  }
  CommandLineOutcome outcome;
  outcome.hostname = std::move(hostname);
  return outcome;
}

}  // namespace velmora
