#include "check_velmora_host/documents/json_end_scan.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "check_velmora_host/base/ascii.h"

namespace velmora::json {

namespace {

// Where a token that does not read went wrong: at the text's end, where it needed more, or at
// one of the text's bytes.
enum class Stop { kNone, kAtEnd, kAtByte };

enum class Token {
  kBeginArray,
  kEndArray,
  kBeginObject,
  kEndObject,
  kColon,
  kComma,
  kString,
  kScalar,  // a number or a literal
  kEnd,     // no more text
  kNul,     // a NUL byte where a token may begin: no more is read
};

// What the grammar allows next.
enum class Expect {
  kValue,
  kValueOrEndOfArray,  // right after "["
  kKeyOrEndOfObject,   // right after "{"
  kKey,
  kColon,
  kCommaOrEndOfArray,
  kCommaOrEndOfObject,
  kNothing,  // the top-level value is whole
};

// Long strings are read in steps of this many bytes between looks at the budget.
constexpr std::size_t kBytesPerLook = std::size_t{1} << 16;
// A number is turned into a double to see whether it overflows only where it could: with an
// exponent, or more integer digits than the largest double has. Beyond this length its size
// is judged from its digits and exponent alone.
constexpr std::size_t kLongestNumberConverted = std::size_t{1} << 16;
constexpr std::size_t kDigitsOfTheLargestDouble = 309;

class Scanner {
 public:
  Scanner(std::string_view text, WorkBudget& budget) : text_(text), budget_(budget) {}

  // The byte-order mark, where the text begins with one of its bytes.
  Stop byteOrderMark() {
    if (!nextIs(0xEF)) {
      return Stop::kNone;
    }
    ++at_;
    for (const int expected : {0xBB, 0xBF}) {
      if (atEnd()) {
        return Stop::kAtEnd;
      }
      if (byte() != expected) {
        return Stop::kAtByte;
      }
      ++at_;
    }
    return Stop::kNone;
  }

  Stop next(Token& token) {
    while (!atEnd() && (byte() == ' ' || byte() == '\t' || byte() == '\n' || byte() == '\r')) {
      ++at_;
    }
    if (atEnd()) {
      token = Token::kEnd;
      return Stop::kNone;
    }
    // The exact reader takes a NUL byte where a token may begin for the end of the text (as in
    // a C string), all that follows unread, though not as the text's own end.
    if (byte() == 0) {
      token = Token::kNul;
      return Stop::kNone;
    }
    switch (byte()) {
      case '[':
        return punctuation(Token::kBeginArray, token);
      case ']':
        return punctuation(Token::kEndArray, token);
      case '{':
        return punctuation(Token::kBeginObject, token);
      case '}':
        return punctuation(Token::kEndObject, token);
      case ':':
        return punctuation(Token::kColon, token);
      case ',':
        return punctuation(Token::kComma, token);
      case '"':
        token = Token::kString;
        ++at_;
        return string();
      case 't':
        token = Token::kScalar;
        return literal("true");
      case 'f':
        token = Token::kScalar;
        return literal("false");
      case 'n':
        token = Token::kScalar;
        return literal("null");
      default:
        break;
    }
    if (byte() == '-' || isAsciiDigit(static_cast<char>(byte()))) {
      token = Token::kScalar;
      return number();
    }
    return Stop::kAtByte;
  }

  bool spent() { return budget_.spent(); }

 private:
  bool atEnd() const { return at_ == text_.size(); }
  unsigned char byte() const { return static_cast<unsigned char>(text_[at_]); }
  bool nextIs(unsigned char c) const { return !atEnd() && byte() == c; }
  bool nextIsDigit() const { return !atEnd() && isAsciiDigit(static_cast<char>(byte())); }

  // Where a byte was wanted: at the end, or at the byte that is not it.
  Stop missing() const { return atEnd() ? Stop::kAtEnd : Stop::kAtByte; }

  Stop punctuation(Token kind, Token& token) {
    token = kind;
    ++at_;
    return Stop::kNone;
  }

  Stop literal(std::string_view word) {
    for (const char c : word) {
      if (atEnd() || text_[at_] != c) {
        return missing();
      }
      ++at_;
    }
    return Stop::kNone;
  }

  // The next byte, where it lies in [low, high].
  bool takeIn(unsigned char low, unsigned char high) {
    if (atEnd() || byte() < low || byte() > high) {
      return false;
    }
    ++at_;
    return true;
  }

  // Four hexadecimal digits of an escape, as a code unit.
  Stop hexDigits(int& unit) {
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      if (atEnd() || !isHexDigit(static_cast<char>(byte()))) {
        return missing();
      }
      const char c = toLowerAscii(static_cast<char>(byte()));
      unit = unit * 16 + (isAsciiDigit(c) ? c - '0' : c - 'a' + 10);
      ++at_;
    }
    return Stop::kNone;
  }

  Stop escape() {
    if (atEnd()) {
      return Stop::kAtEnd;
    }
    const unsigned char c = byte();
    ++at_;
    switch (c) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        return Stop::kNone;
      case 'u':
        break;
      default:
        return Stop::kAtByte;
    }
    int unit = 0;
    if (const Stop stop = hexDigits(unit); stop != Stop::kNone) {
      return stop;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return Stop::kAtByte;  // a low surrogate alone
    }
    if (unit < 0xD800 || unit > 0xDBFF) {
      return Stop::kNone;
    }
    // A high surrogate must be followed by the escape of a low one.
    for (const char c2 : {'\\', 'u'}) {
      if (atEnd() || text_[at_] != c2) {
        return missing();
      }
      ++at_;
    }
    if (const Stop stop = hexDigits(unit); stop != Stop::kNone) {
      return stop;
    }
    return unit >= 0xDC00 && unit <= 0xDFFF ? Stop::kNone : Stop::kAtByte;
  }

  // The bytes of one UTF-8 sequence after its lead byte lead, as RFC 3629 allows them.
  Stop continuation(unsigned char lead) {
    std::array<std::pair<unsigned char, unsigned char>, 3> ranges{};
    std::size_t count = 0;
    auto expect = [&](unsigned char low, unsigned char high) { ranges[count++] = {low, high}; };
    if (lead >= 0xC2 && lead <= 0xDF) {
      expect(0x80, 0xBF);
    } else if (lead == 0xE0) {
      expect(0xA0, 0xBF);
      expect(0x80, 0xBF);
    } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
      expect(0x80, 0xBF);
      expect(0x80, 0xBF);
    } else if (lead == 0xED) {
      expect(0x80, 0x9F);
      expect(0x80, 0xBF);
    } else if (lead == 0xF0) {
      expect(0x90, 0xBF);
      expect(0x80, 0xBF);
      expect(0x80, 0xBF);
    } else if (lead >= 0xF1 && lead <= 0xF3) {
      expect(0x80, 0xBF);
      expect(0x80, 0xBF);
      expect(0x80, 0xBF);
    } else if (lead == 0xF4) {
      expect(0x80, 0x8F);
      expect(0x80, 0xBF);
      expect(0x80, 0xBF);
    } else {
      return Stop::kAtByte;  // 0x80 to 0xC1 and 0xF5 to 0xFF lead nothing
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (!takeIn(ranges[i].first, ranges[i].second)) {
        return missing();
      }
    }
    return Stop::kNone;
  }

  // The rest of a string after its opening quote.
  Stop string() {
    for (;;) {
      // Plain bytes in a row, the most of any string, with nothing to check but where they end;
      // the budget is asked between steps of them.
      const std::size_t stepEnd = std::min(text_.size(), at_ + kBytesPerLook);
      while (at_ < stepEnd && byte() >= 0x20 && byte() < 0x80 && byte() != '"' && byte() != '\\') {
        ++at_;
      }
      if (at_ == stepEnd && !atEnd()) {
        if (budget_.spent()) {
          return Stop::kNone;  // the caller sees the budget spent
        }
        continue;
      }
      if (atEnd()) {
        return Stop::kAtEnd;
      }
      const unsigned char c = byte();
      ++at_;
      Stop stop = Stop::kNone;
      if (c == '"') {
        return Stop::kNone;
      }
      if (c == '\\') {
        stop = escape();
      } else if (c < 0x20) {
        stop = Stop::kAtByte;
      } else {
        stop = continuation(c);
      }
      if (stop != Stop::kNone) {
        return stop;
      }
    }
  }

  // A number as JSON writes it; one beyond the largest double is no number there.
  Stop number() {
    const std::size_t start = at_;
    if (nextIs('-')) {
      ++at_;
    }
    if (nextIs('0')) {
      ++at_;
    } else if (nextIsDigit()) {
      while (nextIsDigit()) {
        ++at_;
      }
    } else {
      return missing();
    }
    const std::size_t integerEnd = at_;
    if (nextIs('.')) {
      ++at_;
      if (!nextIsDigit()) {
        return missing();
      }
      while (nextIsDigit()) {
        ++at_;
      }
    }
    bool exponent = false;
    if (nextIs('e') || nextIs('E')) {
      exponent = true;
      ++at_;
      if (nextIs('+') || nextIs('-')) {
        ++at_;
      }
      if (!nextIsDigit()) {
        return missing();
      }
      while (nextIsDigit()) {
        ++at_;
      }
    }
    const std::string_view written = text_.substr(start, at_ - start);
    const std::size_t integerDigits = integerEnd - start - (text_[start] == '-' ? 1 : 0);
    if (!exponent && integerDigits < kDigitsOfTheLargestDouble) {
      return Stop::kNone;
    }
    return overflows(written, integerDigits, exponent) ? Stop::kAtByte : Stop::kNone;
  }

  // Whether the number written turns into an infinite double.
  static bool overflows(std::string_view written, std::size_t integerDigits, bool exponent) {
    if (written.size() <= kLongestNumberConverted) {
      const std::string copy(written);
      return !std::isfinite(std::strtod(copy.c_str(), nullptr));
    }
    // Too long to copy for so rare a case: judged by the power of ten of its first digit.
    long power = written[written.front() == '-' ? 1 : 0] == '0'
                     ? -static_cast<long>(leadingFractionZeros(written)) - 1
                     : static_cast<long>(integerDigits) - 1;
    if (exponent) {
      const std::size_t e = written.find_first_of("eE");
      const std::string_view digits = written.substr(e + 1);
      const bool negative = digits.front() == '-';
      long value = 0;
      for (const char c : digits.substr(digits.front() == '-' || digits.front() == '+' ? 1 : 0)) {
        value = std::min(value * 10 + (c - '0'), 100'000'000L);
      }
      power += negative ? -value : value;
    }
    return power > 308;
  }

  // How many zeros follow the point of a number that begins "0." (or "-0.").
  static std::size_t leadingFractionZeros(std::string_view written) {
    const std::size_t point = written.find('.');
    if (point == std::string_view::npos) {
      return 0;
    }
    std::size_t zeros = 0;
    while (point + 1 + zeros < written.size() && written[point + 1 + zeros] == '0') {
      ++zeros;
    }
    return zeros;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  WorkBudget& budget_;
};

}  // namespace

TextEnd scanToTheEnd(std::string_view text, int maxDepth, WorkBudget& budget) {
  Scanner scanner(text, budget);
  if (const Stop stop = scanner.byteOrderMark(); stop != Stop::kNone) {
    return stop == Stop::kAtEnd ? TextEnd::kEndsEarly : TextEnd::kGoesWrong;
  }
  // Whether each open container is an object; nothing deeper than maxDepth is ever opened.
  std::string objects;
  Expect expect = Expect::kValue;
  auto afterValue = [&] {
    if (objects.empty()) {
      expect = Expect::kNothing;
    } else {
      expect = objects.back() != 0 ? Expect::kCommaOrEndOfObject : Expect::kCommaOrEndOfArray;
    }
  };
  auto open = [&](bool object) {
    if (static_cast<int>(objects.size()) >= maxDepth) {
      return false;
    }
    objects.push_back(object ? 1 : 0);
    expect = object ? Expect::kKeyOrEndOfObject : Expect::kValueOrEndOfArray;
    return true;
  };
  auto close = [&] {
    objects.pop_back();
    afterValue();
  };
  for (;;) {
    Token token = Token::kEnd;
    const Stop stop = scanner.next(token);
    if (scanner.spent()) {
      return TextEnd::kNoTimeLeft;
    }
    if (stop != Stop::kNone) {
      return stop == Stop::kAtEnd ? TextEnd::kEndsEarly : TextEnd::kGoesWrong;
    }
    if (token == Token::kEnd || token == Token::kNul) {
      if (expect == Expect::kNothing) {
        return TextEnd::kWhole;
      }
      return token == Token::kEnd ? TextEnd::kEndsEarly : TextEnd::kGoesWrong;
    }
    switch (expect) {
      case Expect::kValueOrEndOfArray:
        if (token == Token::kEndArray) {
          close();
          continue;
        }
        [[fallthrough]];
      case Expect::kValue:
        if (token == Token::kBeginArray || token == Token::kBeginObject) {
          if (!open(token == Token::kBeginObject)) {
            return TextEnd::kGoesWrong;
          }
          continue;
        }
        if (token == Token::kString || token == Token::kScalar) {
          afterValue();
          continue;
        }
        return TextEnd::kGoesWrong;
      case Expect::kKeyOrEndOfObject:
        if (token == Token::kEndObject) {
          close();
          continue;
        }
        [[fallthrough]];
      case Expect::kKey:
        if (token == Token::kString) {
          expect = Expect::kColon;
          continue;
        }
        return TextEnd::kGoesWrong;
      case Expect::kColon:
        if (token == Token::kColon) {
          expect = Expect::kValue;
          continue;
        }
        return TextEnd::kGoesWrong;
      case Expect::kCommaOrEndOfArray:
      case Expect::kCommaOrEndOfObject: {
        const bool inObject = expect == Expect::kCommaOrEndOfObject;
        if (token == Token::kComma) {
          expect = inObject ? Expect::kKey : Expect::kValue;
          continue;
        }
        if (token == (inObject ? Token::kEndObject : Token::kEndArray)) {
          close();
          continue;
        }
        return TextEnd::kGoesWrong;
      }
      case Expect::kNothing:
        return TextEnd::kGoesWrong;
    }
  }
}

}  // namespace velmora::json
