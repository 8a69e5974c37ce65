#pragma once

// The command line: the option rules, their error texts and the usage text.

#include <span>
#include <string>
#include <string_view>

namespace velmora {

// What the command line asks for.
struct CommandLineOutcome {
  enum class Kind {
    kRun,      // parsing succeeded; hostname holds the certname (possibly empty)
    kRefused,  // an option error or a request for help: print standardError, exit status 2
  };
  Kind kind = Kind::kRun;
  std::string hostname;
  std::string standardError;  // the error line (if any) followed by the usage text
};

// Parses the arguments that follow the program's name by the check's option rules.
CommandLineOutcome parseCommandLine(std::string_view programName,
                                    std::span<const std::string_view> arguments);

// The three-line usage text, naming the program as programName.
std::string usageText(std::string_view programName);

}  // namespace velmora
