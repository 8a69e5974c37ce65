#pragma once

// Text of a service that a line quotes. A service may send any amount of it: a line shows at
// most kQuotedTextLimit bytes, marked where cut, and a run keeps no more than that needs.

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora {

// The most bytes of one service text that a line shows.
inline constexpr std::size_t kQuotedTextLimit = 1024;

// What a line shows after a text it cut.
inline constexpr std::string_view kCutMark = "...(cut)";

// What of text a run keeps to quote it: at most kQuotedTextLimit bytes and one more, which
// tells a text that was cut from one that fits. Two texts that fit compare as they are; a kept
// text that was cut equals no text that fits.
constexpr std::string_view keptForQuoting(std::string_view text) {
  return text.substr(0, kQuotedTextLimit + 1);
}

// text as a line may quote it: where it is longer than kQuotedTextLimit bytes, cut before that
// (never inside a UTF-8 sequence) and marked kCutMark.
std::string cutForQuoting(std::string_view text);

// cutForQuoting(text) with its control bytes escaped (withControlBytesEscaped).
std::string quotedText(std::string_view text);

}  // namespace velmora
