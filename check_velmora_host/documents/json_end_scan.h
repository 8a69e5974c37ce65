#pragma once

// Whether a JSON text that does not decode stops short: a text that is the beginning of valid
// JSON and ends before its value does ("unexpected end of JSON input"), as against one that
// goes wrong at one of its own bytes. Read once from the start, a byte at a time where it must,
// keeping nothing of the text but how deep it is nested: work in proportion to the text, and
// memory of a few hundred bytes, whatever the text holds.

#include <string_view>

#include "check_velmora_host/base/run_clock.h"

namespace velmora::json {

// How a text reads from its start.
enum class TextEnd {
  kEndsEarly,   // valid as far as it goes, and it ends inside a value
  kGoesWrong,   // a byte of the text is no JSON there, or nesting passes the limit first
  kWhole,       // one whole value, blanks around it
  kNoTimeLeft,  // budget was spent before the end was reached
};

// Reads text as JSON, nested at most maxDepth deep, as the exact reader does: a UTF-8
// byte-order mark is passed over, strings must be valid UTF-8 with valid escapes and surrogate
// pairs, numbers and literals as JSON writes them. Asks budget as it goes.
TextEnd scanToTheEnd(std::string_view text, int maxDepth, WorkBudget& budget);

}  // namespace velmora::json
