#include "check_velmora_host/documents/json_end_scan.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "check_velmora_host/base/ascii.h"

namespace velmora::json {

namespace {

// Bytes are read in steps of this many between looks at the budget, so that a long string (or
// run of blanks, or of digits) ends within it too.
constexpr std::size_t kBytesPerLook = std::size_t{1} << 16;
// A number is turned into a double to see whether it overflows only where it could: with an
// exponent, or as many integer digits as the largest double has. Beyond this length its size
// is judged from the place of its first digit and its exponent alone.
constexpr std::size_t kLongestNumberConverted = std::size_t{1} << 16;
// Exponents are read up to this much; any more makes no difference to a number's fate.
constexpr long kExponentCap = 100'000'000L;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The high bit of each of the eight bytes of word that ends a string's run of plain bytes (a
// control character, a byte of a UTF-8 sequence, a quote or a backslash), and of none before
// the first such: a borrow may mark bytes after it, never before. Zero where none is there.
std::uint64_t plainRunEnds(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighBits = kOnes * 0x80;
  const std::uint64_t quotes = word ^ (kOnes * '"');
  const std::uint64_t backslashes = word ^ (kOnes * '\\');
  const std::uint64_t control = (word - kOnes * 0x20) & ~word;
  const std::uint64_t quote = (quotes - kOnes) & ~quotes;
  const std::uint64_t backslash = (backslashes - kOnes) & ~backslashes;
  return (word | control | quote | backslash) & kHighBits;
}

// The bytes after lead in its UTF-8 sequence; 0 where it leads none (0x80 to 0xC1, 0xF5 on).
std::uint8_t sequenceLengthAfter(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) {
    return 1;
  }
  if (lead >= 0xE0 && lead <= 0xEF) {
    return 2;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    return 3;
  }
  return 0;
}

// The bytes RFC 3629 allows as the one that comes index bytes after lead: the first after some
// leads is narrower, which keeps out overlong forms, surrogates and code points past U+10FFFF.
std::pair<unsigned char, unsigned char> continuationRange(unsigned char lead, std::uint8_t index) {
  if (index == 0) {
    switch (lead) {
      case 0xE0:
        return {0xA0, 0xBF};
      case 0xED:
        return {0x80, 0x9F};
      case 0xF0:
        return {0x90, 0xBF};
      case 0xF4:
        return {0x80, 0x8F};
      default:
        break;
    }
  }
  return {0x80, 0xBF};
}

// The end of the run of ASCII digits that begins at at.
const char* digitsEnd(const char* at, const char* end) {
  while (at != end && isAsciiDigit(*at)) {
    ++at;
  }
  return at;
}

}  // namespace

EndScanner::EndScanner(int maxDepth, WorkBudget& budget, TokenListener* listener)
    : maxDepth_(maxDepth), budget_(budget), listener_(listener) {}

// The grammar, token by token; called for every token, so kept where the readers can take
// them in.
inline bool EndScanner::tokenTakenIn() {
  where_ = Where::kBetween;
  if (budget_.spent()) {
    settle(TextEnd::kNoTimeLeft);
    return false;
  }
  return true;
}

inline void EndScanner::beginRead(bool object) {
  if (!tokenTakenIn()) {
    return;
  }
  if (!valueMayCome() || static_cast<int>(objects_.size()) >= maxDepth_) {
    settle(TextEnd::kGoesWrong);
    return;
  }
  objects_.push_back(object ? 1 : 0);
  expect_ = object ? Expect::kKeyOrEndOfObject : Expect::kValueOrEndOfArray;
  if (listener_ != nullptr) {
    listener_->beginContainer(object);
  }
}

inline void EndScanner::endRead(bool object) {
  if (!tokenTakenIn()) {
    return;
  }
  const bool ends =
      object ? expect_ == Expect::kKeyOrEndOfObject || expect_ == Expect::kCommaOrEndOfObject
             : expect_ == Expect::kValueOrEndOfArray || expect_ == Expect::kCommaOrEndOfArray;
  if (!ends) {
    settle(TextEnd::kGoesWrong);
    return;
  }
  objects_.pop_back();
  if (listener_ != nullptr) {
    listener_->endContainer();
  }
  afterValue();
}

inline void EndScanner::colonRead() {
  if (!tokenTakenIn()) {
    return;
  }
  if (expect_ != Expect::kColon) {
    settle(TextEnd::kGoesWrong);
    return;
  }
  expect_ = Expect::kValue;
}

inline void EndScanner::commaRead() {
  if (!tokenTakenIn()) {
    return;
  }
  if (expect_ == Expect::kCommaOrEndOfArray) {
    expect_ = Expect::kValue;
  } else if (expect_ == Expect::kCommaOrEndOfObject) {
    expect_ = Expect::kKey;
  } else {
    settle(TextEnd::kGoesWrong);
  }
}

inline void EndScanner::stringRead() {
  if (expect_ != Expect::kKey && expect_ != Expect::kKeyOrEndOfObject) {
    scalarRead(JsonKind::kString);  // where no key may come, a string is a value like any other
  } else if (tokenTakenIn()) {
    expect_ = Expect::kColon;
  }
}

inline void EndScanner::scalarRead(JsonKind kind) {
  if (!tokenTakenIn()) {
    return;
  }
  if (valueMayCome()) {
    // A string's listener was told of it as it was read.
    if (listener_ != nullptr && kind != JsonKind::kString) {
      listener_->scalar(kind);
    }
    afterValue();
  } else {
    settle(TextEnd::kGoesWrong);
  }
}

void EndScanner::textEndRead(bool nul) {
  if (!tokenTakenIn()) {
    return;
  }
  endedAtNul_ = nul;
  if (expect_ == Expect::kNothing) {
    settle(TextEnd::kWhole);
  } else {
    settle(nul ? TextEnd::kGoesWrong : TextEnd::kEndsEarly);
  }
}

inline void EndScanner::afterValue() {
  if (objects_.empty()) {
    expect_ = Expect::kNothing;
  } else {
    expect_ = objects_.back() != 0 ? Expect::kCommaOrEndOfObject : Expect::kCommaOrEndOfArray;
  }
}

std::optional<TextEnd> EndScanner::read(std::string_view piece) {
  const char* at = piece.data();
  const char* const end = at + piece.size();
  while (!settled_ && at != end) {
    const std::size_t step =
        std::min(static_cast<std::size_t>(end - at), kBytesPerLook - bytesSinceLook_);
    const char* const stepEnd = at + step;
    while (!settled_ && at != stepEnd) {
      at = readSome(at, stepEnd);
    }
    bytesSinceLook_ += step;
    if (bytesSinceLook_ == kBytesPerLook) {
      bytesSinceLook_ = 0;
      if (!settled_ && budget_.spent()) {
        settle(TextEnd::kNoTimeLeft);
      }
    }
  }
  return settled_;
}

TextEnd EndScanner::finish() {
  if (settled_) {
    return *settled_;
  }
  switch (where_) {
    case Where::kStart:
    case Where::kBetween:
      textEndRead(false);
      break;
    case Where::kByteOrderMark:
      settle(TextEnd::kEndsEarly);
      break;
    case Where::kNumberZero:
    case Where::kNumberInteger:
    case Where::kNumberFraction:
    case Where::kNumberExponent:
      // A number may end where the text does.
      numberRead();
      if (!settled_) {
        textEndRead(false);
      }
      break;
    default:
      settle(budget_.spent() ? TextEnd::kNoTimeLeft : TextEnd::kEndsEarly);
      break;
  }
  return *settled_;
}

const char* EndScanner::readSome(const char* at, const char* end) {
  const auto byte = static_cast<unsigned char>(*at);
  switch (where_) {
    case Where::kStart:
      if (byte == 0xEF) {
        where_ = Where::kByteOrderMark;
        token_.byteOrderMarkBytes = 1;
        return at + 1;
      }
      where_ = Where::kBetween;
      return readBetween(at, end);
    case Where::kByteOrderMark:
      if (byte != (token_.byteOrderMarkBytes == 1 ? 0xBB : 0xBF)) {
        goWrong();
        return at;
      }
      if (++token_.byteOrderMarkBytes == 3) {
        where_ = Where::kBetween;
      }
      return at + 1;
    case Where::kBetween:
      return readBetween(at, end);
    case Where::kString:
    case Where::kEscape:
    case Where::kEscapeDigits:
    case Where::kPairBackslash:
    case Where::kPairU:
    case Where::kSequence:
      return readString(at, end);
    case Where::kLiteral:
      return readLiteral(at, end);
    case Where::kNumberSign:
    case Where::kNumberZero:
    case Where::kNumberInteger:
    case Where::kNumberPoint:
    case Where::kNumberFraction:
    case Where::kNumberExponentMark:
    case Where::kNumberExponentSign:
    case Where::kNumberExponent:
      return readNumber(at, end);
  }
  return at;
}

const char* EndScanner::readBetween(const char* at, const char* end) {
  for (;;) {
    while (at != end && isBlank(*at)) {
      ++at;
    }
    if (at == end) {
      return at;
    }
    switch (*at) {
      case '[':
        beginRead(false);
        ++at;
        break;
      case ']':
        endRead(false);
        ++at;
        break;
      case '{':
        beginRead(true);
        ++at;
        break;
      case '}':
        endRead(true);
        ++at;
        break;
      case ':':
        colonRead();
        ++at;
        break;
      case ',':
        commaRead();
        ++at;
        break;
      case '\0':
        // The exact reader takes a NUL byte where a token may begin for the end of the text
        // (as in a C string), all that follows unread, though not as the text's own end.
        textEndRead(true);
        return at;
      case '"':
        where_ = Where::kString;
        textWanted_ =
            listener_ != nullptr &&
            listener_->beginString(expect_ == Expect::kKey || expect_ == Expect::kKeyOrEndOfObject);
        at = readString(at + 1, end);
        break;
      case 't':
        at = startLiteral("rue", JsonKind::kBoolean, at + 1, end);
        break;
      case 'f':
        at = startLiteral("alse", JsonKind::kBoolean, at + 1, end);
        break;
      case 'n':
        at = startLiteral("ull", JsonKind::kNull, at + 1, end);
        break;
      default:
        if (*at != '-' && !isAsciiDigit(*at)) {
          goWrong();
          return at;
        }
        token_.number = NumberSoFar{};
        where_ = Where::kNumberSign;
        if (*at == '-') {
          ++token_.number.length;
          ++at;
        }
        at = readNumber(at, end);
        break;
    }
    // On with the next token, unless this one goes on in the next piece or settled the end.
    if (where_ != Where::kBetween || settled_) {
      return at;
    }
  }
}

inline void EndScanner::runRead(const char* run, const char* at) {
  if (textWanted_ && run != nullptr && at != run) {
    listener_->stringText(std::string_view(run, static_cast<std::size_t>(at - run)));
  }
}

const char* EndScanner::readString(const char* at, const char* end) {
  // Where the bytes that the listener is still to be told of begin: the string's text as
  // written runs on through UTF-8 sequences, and breaks only at escapes.
  const char* run = where_ == Where::kString || where_ == Where::kSequence ? at : nullptr;
  for (;;) {
    // An escape or a UTF-8 sequence under way, a byte at a time.
    while (where_ != Where::kString) {
      if (at == end || settled_) {
        runRead(run, at);
        return at;
      }
      switch (where_) {
        case Where::kEscape:
          at = readEscape(at);
          break;
        case Where::kEscapeDigits:
          at = readEscapeDigit(at);
          break;
        case Where::kPairBackslash:
        case Where::kPairU:
          at = readPairStart(at);
          break;
        default:
          at = readSequenceByte(at);
          break;
      }
      if (run == nullptr && where_ == Where::kString) {
        run = at;  // an escape ended
      }
    }
    // Plain bytes in a row, the most of any string, with nothing to check but where they end:
    // eight at a time, where the first byte in memory is the word's lowest, then one at a time.
    if constexpr (std::endian::native == std::endian::little) {
      while (end - at >= 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, at, sizeof word);
        if (const std::uint64_t ends = plainRunEnds(word); ends != 0) {
          at += std::countr_zero(ends) / 8;
          break;
        }
        at += 8;
      }
    }
    while (at != end) {
      const auto byte = static_cast<unsigned char>(*at);
      if (byte < 0x20 || byte >= 0x80 || byte == '"' || byte == '\\') {
        break;
      }
      ++at;
    }
    if (at == end) {
      runRead(run, at);
      return at;
    }
    const auto byte = static_cast<unsigned char>(*at++);
    if (byte == '"') {
      runRead(run, at - 1);
      if (listener_ != nullptr) {
        listener_->endString();
      }
      stringRead();
      return at;
    }
    if (byte == '\\') {
      runRead(run, at - 1);
      run = nullptr;
      where_ = Where::kEscape;
      continue;
    }
    token_.sequenceLength = byte < 0x20 ? 0 : sequenceLengthAfter(byte);
    if (token_.sequenceLength == 0) {
      goWrong();  // a control character, or a byte that leads no sequence
      return at;
    }
    token_.sequenceLead = byte;
    token_.sequenceBytes = 0;
    where_ = Where::kSequence;
  }
}

const char* EndScanner::readEscape(const char* at) {
  constexpr std::string_view kEscapes = "\"\\/bfnrt";
  constexpr std::string_view kEscaped = "\"\\/\b\f\n\r\t";
  switch (*at) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      where_ = Where::kString;
      escapedRead(static_cast<unsigned char>(kEscaped[kEscapes.find(*at)]));
      break;
    case 'u':
      startEscapeDigits(false);
      break;
    default:
      goWrong();
      break;
  }
  return at + 1;
}

const char* EndScanner::readPairStart(const char* at) {
  // A high surrogate must be followed by the escape of a low one.
  const bool backslash = where_ == Where::kPairBackslash;
  if (*at != (backslash ? '\\' : 'u')) {
    goWrong();
    return at;
  }
  if (backslash) {
    where_ = Where::kPairU;
  } else {
    startEscapeDigits(true);
  }
  return at + 1;
}

void EndScanner::startEscapeDigits(bool lowHalf) {
  where_ = Where::kEscapeDigits;
  token_.escapeDigits = 0;
  token_.escapeUnit = 0;
  token_.lowHalf = lowHalf;
}

const char* EndScanner::readEscapeDigit(const char* at) {
  if (!isHexDigit(*at)) {
    goWrong();
    return at;
  }
  const char c = toLowerAscii(*at);
  token_.escapeUnit = static_cast<std::uint16_t>(token_.escapeUnit * 16 +
                                                 (isAsciiDigit(c) ? c - '0' : c - 'a' + 10));
  if (++token_.escapeDigits < 4) {
    return at + 1;
  }
  const std::uint16_t unit = token_.escapeUnit;
  const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
  if (token_.lowHalf ? !low : low) {
    goWrong();  // a low surrogate alone, or a high one followed by no low one
  } else if (!token_.lowHalf && unit >= 0xD800 && unit <= 0xDBFF) {
    token_.highUnit = unit;
    where_ = Where::kPairBackslash;
  } else {
    where_ = Where::kString;
    escapedRead(token_.lowHalf ? 0x10000 + ((char32_t{token_.highUnit} - 0xD800) << 10) +
                                     (char32_t{unit} - 0xDC00)
                               : char32_t{unit});
  }
  return at + 1;
}

void EndScanner::escapedRead(char32_t character) {
  if (!textWanted_) {
    return;
  }
  std::array<char, 4> bytes{};
  std::size_t length = 0;
  const auto put = [&](char32_t byte) { bytes[length++] = static_cast<char>(byte); };
  if (character < 0x80) {
    put(character);
  } else if (character < 0x800) {
    put(0xC0 | (character >> 6));
    put(0x80 | (character & 0x3F));
  } else if (character < 0x10000) {
    put(0xE0 | (character >> 12));
    put(0x80 | ((character >> 6) & 0x3F));
    put(0x80 | (character & 0x3F));
  } else {
    put(0xF0 | (character >> 18));
    put(0x80 | ((character >> 12) & 0x3F));
    put(0x80 | ((character >> 6) & 0x3F));
    put(0x80 | (character & 0x3F));
  }
  listener_->stringText(std::string_view(bytes.data(), length));
}

const char* EndScanner::readSequenceByte(const char* at) {
  const auto byte = static_cast<unsigned char>(*at);
  const auto [low, high] = continuationRange(token_.sequenceLead, token_.sequenceBytes);
  if (byte < low || byte > high) {
    goWrong();
    return at;
  }
  if (++token_.sequenceBytes == token_.sequenceLength) {
    where_ = Where::kString;
  }
  return at + 1;
}

const char* EndScanner::startLiteral(std::string_view rest, JsonKind kind, const char* at,
                                     const char* end) {
  where_ = Where::kLiteral;
  token_.literal = rest;
  token_.literalKind = kind;
  return readLiteral(at, end);
}

const char* EndScanner::readLiteral(const char* at, const char* end) {
  std::string_view& rest = token_.literal;
  while (at != end && !rest.empty()) {
    if (*at != rest.front()) {
      goWrong();
      return at;
    }
    rest.remove_prefix(1);
    ++at;
  }
  if (rest.empty()) {
    scalarRead(token_.literalKind);
  }
  return at;
}

const char* EndScanner::readNumber(const char* at, const char* end) {
  NumberSoFar& number = token_.number;
  while (at != end) {
    const char c = *at;
    switch (where_) {
      case Where::kNumberSign:
        if (c == '0') {
          number.firstDigitZero = true;
          number.integerDigits = 1;
          ++number.length;
          where_ = Where::kNumberZero;
          ++at;
        } else if (isAsciiDigit(c)) {
          where_ = Where::kNumberInteger;
        } else {
          goWrong();
          return at;
        }
        break;
      case Where::kNumberInteger:
        at = readIntegerDigits(at, end);
        if (at == end) {
          return at;
        }
        [[fallthrough]];
      case Where::kNumberZero:
        if (*at == '.') {
          ++number.length;
          where_ = Where::kNumberPoint;
          ++at;
        } else if (*at == 'e' || *at == 'E') {
          ++number.length;
          number.exponent = true;
          where_ = Where::kNumberExponentMark;
          ++at;
        } else {
          numberRead();
          return at;
        }
        break;
      case Where::kNumberPoint:
        if (!isAsciiDigit(c)) {
          goWrong();
          return at;
        }
        where_ = Where::kNumberFraction;
        break;
      case Where::kNumberFraction:
        at = readFractionDigits(at, end);
        if (at == end) {
          return at;
        }
        if (*at == 'e' || *at == 'E') {
          ++number.length;
          number.exponent = true;
          where_ = Where::kNumberExponentMark;
          ++at;
        } else {
          numberRead();
          return at;
        }
        break;
      case Where::kNumberExponentMark:
        if (c == '+' || c == '-') {
          number.exponentNegative = c == '-';
          ++number.length;
          where_ = Where::kNumberExponentSign;
          ++at;
          break;
        }
        [[fallthrough]];
      case Where::kNumberExponentSign:
        if (!isAsciiDigit(*at)) {
          goWrong();
          return at;
        }
        where_ = Where::kNumberExponent;
        break;
      case Where::kNumberExponent:
        at = readExponentDigits(at, end);
        if (at == end) {
          return at;
        }
        numberRead();
        return at;
      default:
        return at;
    }
  }
  return at;
}

const char* EndScanner::readIntegerDigits(const char* at, const char* end) {
  NumberSoFar& number = token_.number;
  const char* const runEnd = digitsEnd(at, end);
  const auto run = static_cast<std::size_t>(runEnd - at);
  number.length += run;
  number.integerDigits += run;
  // The integer part begins with a digit other than 0: every digit of it is significant.
  const std::size_t kept = keepSignificant(at, run);
  number.significantPower += static_cast<long>(run - kept);
  return runEnd;
}

const char* EndScanner::readFractionDigits(const char* at, const char* end) {
  NumberSoFar& number = token_.number;
  const char* const runEnd = digitsEnd(at, end);
  number.length += static_cast<std::size_t>(runEnd - at);
  if (number.significantKept == 0) {
    const char* const zerosEnd = std::find_if(at, runEnd, [](char c) { return c != '0'; });
    const auto zeros = static_cast<std::size_t>(zerosEnd - at);
    number.fractionZeros += zeros;
    number.significantPower -= static_cast<long>(zeros);
    at = zerosEnd;
  }
  const std::size_t kept = keepSignificant(at, static_cast<std::size_t>(runEnd - at));
  number.significantPower -= static_cast<long>(kept);
  return runEnd;
}

const char* EndScanner::readExponentDigits(const char* at, const char* end) {
  NumberSoFar& number = token_.number;
  const char* const runEnd = digitsEnd(at, end);
  number.length += static_cast<std::size_t>(runEnd - at);
  for (; at != runEnd; ++at) {
    number.exponentValue = std::min(number.exponentValue * 10 + (*at - '0'), kExponentCap);
  }
  return runEnd;
}

std::size_t EndScanner::keepSignificant(const char* digits, std::size_t count) {
  NumberSoFar& number = token_.number;
  const std::size_t kept = std::min(count, kDigitsOfTheLargestDouble - number.significantKept);
  std::memcpy(token_.significantDigits.data() + number.significantKept, digits, kept);
  number.significantKept += kept;
  return kept;
}

void EndScanner::numberRead() {
  if (numberFits()) {
    scalarRead(JsonKind::kNumber);
  } else {
    goWrong();  // beyond the largest double: no number there
  }
}

bool EndScanner::numberFits() const {
  const NumberSoFar& number = token_.number;
  if (!number.exponent && number.integerDigits < kDigitsOfTheLargestDouble) {
    return true;
  }
  const long exponent = number.exponentNegative ? -number.exponentValue : number.exponentValue;
  if (number.length <= kLongestNumberConverted) {
    // Its first significant digits at their power of ten round as its whole text would: the
    // digits left out cannot carry it across the halfway point above the largest double.
    if (number.significantKept == 0) {
      return true;  // zero
    }
    std::array<char, kDigitsOfTheLargestDouble + 32> text{};
    std::memcpy(text.data(), token_.significantDigits.data(), number.significantKept);
    std::snprintf(text.data() + number.significantKept, text.size() - number.significantKept,
                  "e%ld", number.significantPower + exponent);
    return std::isfinite(std::strtod(text.data(), nullptr));
  }
  // Longer than that: judged by the power of ten of its first digit.
  long power = number.firstDigitZero ? -static_cast<long>(number.fractionZeros) - 1
                                     : static_cast<long>(number.integerDigits) - 1;
  power += exponent;
  return power <= 308;
}

void EndScanner::goWrong() {
  // What was read up to the wrong byte is work too: where the budget ran out meanwhile, that
  // is the ending, as for a token that reads.
  settle(budget_.spent() ? TextEnd::kNoTimeLeft : TextEnd::kGoesWrong);
}

TextEnd scanToTheEnd(std::string_view text, int maxDepth, WorkBudget& budget) {
  EndScanner scanner(maxDepth, budget);
  if (const std::optional<TextEnd> end = scanner.read(text)) {
    return *end;
  }
  return scanner.finish();
}

}  // namespace velmora::json
