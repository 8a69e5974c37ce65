/*
 * Copies text byte by byte into one URL path segment, writing each byte that keepsAsIs turns down
 * as a percent sign and two hex digits.
 */
#include "check_velmora_host/http/url_path.h"

#include "check_velmora_host/base/ascii.h"

namespace velmora {

namespace {

bool keepsAsIs(unsigned char c) {
  if (isAsciiLetter(static_cast<char>(c)) || isAsciiDigit(static_cast<char>(c))) {
    return true;
  }
  // "/", "?", "#" and "%" fall to the default, so "a/b" becomes "a%2Fb" and "%41" becomes "%2541".
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string encodePathSegment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const bool onlyDots = text == "." || text == "..";
  std::string encoded;
  encoded.reserve(text.size());
  for (const char ch : text) {
    // Unsigned, so that a byte from 0x80 up gives kHex an index of 8 to 15, not a negative one.
    const auto c = static_cast<unsigned char>(ch);
    if (keepsAsIs(c) && !(onlyDots && c == '.')) {
      encoded.push_back(ch);
    } else {
      encoded.push_back('%');
      encoded.push_back(kHex[c >> 4]);
      encoded.push_back(kHex[c & 0xF]);
    }
  }
  return encoded;
}

}  // namespace velmora
