#pragma once

// The command line: the option rules.

#include <span>
#include <string>
#include <string_view>

namespace velmora {

// The name of the check's only option; its usage text is worded with the other lines.
inline constexpr std::string_view kHostnameOption = "hostname";

// Why the command line was refused: the run prints the usage text, after an error line where
// there is one.
struct OptionRefusal {
  enum class Reason {
    kHelpAsked,      // -h or -help: the usage text alone
    kNotDefined,     // flag names an option the check does not have
    kNeedsArgument,  // flag is the last argument and takes a value
    kBadSyntax,      // flag is the whole argument, which is no option ("---x", "-=x")
  };
  Reason reason = Reason::kHelpAsked;
  std::string flag;

  bool operator==(const OptionRefusal&) const = default;
};

// What the command line asks for.
struct CommandLineOutcome {
  enum class Kind {
    kRun,      // parsing succeeded; hostname holds the certname (possibly empty)
    kRefused,  // an option error or a request for help, told by refusal
  };
  Kind kind = Kind::kRun;
  std::string hostname;
  OptionRefusal refusal;
};

// Parses the arguments that follow the program's name by the check's option rules.
CommandLineOutcome parseCommandLine(std::span<const std::string_view> arguments);

}  // namespace velmora
