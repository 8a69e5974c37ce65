#include "check_velmora_host/base/quoted_text.h"

#include "check_velmora_host/base/ascii.h"

namespace velmora {

namespace {

constexpr bool isUtf8Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string cutForQuoting(std::string_view text) {
  if (text.size() <= kQuotedTextLimit) {
    return std::string(text);
  }
  std::size_t cut = kQuotedTextLimit;
  // Back to the start of a character, where the text is UTF-8 at all: at most three bytes.
  for (int back = 0; back < 3 && cut > 0 && isUtf8Continuation(text[cut]); ++back) {
    --cut;
  }
  if (isUtf8Continuation(text[cut])) {
    cut = kQuotedTextLimit;
  }
  return std::string(text.substr(0, cut)).append(kCutMark);
}

std::string quotedText(std::string_view text) {
  return withControlBytesEscaped(cutForQuoting(text));
}

}  // namespace velmora
