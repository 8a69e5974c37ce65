#pragma once

// Text of a service that a line quotes. A service may send any amount of it: a line shows at
// most kQuotedTextLimit bytes, marked where cut, and a run keeps no more than that needs.

#include <cstddef>
#include <string_view>

namespace velmora {

// The most bytes of one service text that a line shows.
inline constexpr std::size_t kQuotedTextLimit = 1024;

// What of text a run keeps to quote it: at most kQuotedTextLimit bytes and one more, which
// tells a text that was cut from one that fits. Two texts that fit compare as they are; a kept
// text that was cut equals no text that fits.
constexpr std::string_view keptForQuoting(std::string_view text) {
  return text.substr(0, kQuotedTextLimit + 1);
}

}  // namespace velmora
