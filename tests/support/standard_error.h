#pragma once

// What a run writes to standard error for a parsed command line: the refusal's text, or
// nothing where the run goes on.

#include <string>
#include <string_view>

#include "check_velmora_host/run/options.h"
#include "check_velmora_host/run/wording.h"

namespace velmora {

inline std::string standardErrorOf(const CommandLineOutcome& outcome,
                                   std::string_view programName) {
  if (outcome.kind != CommandLineOutcome::Kind::kRefused) {
    return {};
  }
  return refusalText(programName, outcome.refusal);
}

}  // namespace velmora
