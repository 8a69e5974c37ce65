#pragma once

// Whether a JSON text that does not decode stops short: a text that is the beginning of valid
// JSON and ends before its value does ("unexpected end of JSON input"), as against one that
// goes wrong at one of its own bytes. Read once from the start, in pieces as they arrive or
// whole, keeping nothing of the text but how deep it is nested and the token it stopped in:
// work in proportion to the text, and memory of a few hundred bytes besides the nesting,
// whatever the text holds.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check_velmora_host/base/run_clock.h"
#include "check_velmora_host/documents/decode_failure.h"

namespace velmora::json {

// How a text reads from its start.
enum class TextEnd {
  kEndsEarly,   // valid as far as it goes, and it ends inside a value
  kGoesWrong,   // a byte of the text is no JSON there, or nesting passes the limit first
  kWhole,       // one whole value, blanks around it
  kNoTimeLeft,  // budget was spent before the end was reached
};

// Told of each token of a text as a scanner takes it in, for a reader that wants more than the
// ending. What it is told is only as good as the text: a listener must cope with any sequence
// of calls, and trust what it made of them only once the text turns out whole.
class TokenListener {
 public:
  virtual ~TokenListener() = default;
  // An object or array opens; its end.
  virtual void beginContainer(bool object) = 0;
  virtual void endContainer() = 0;
  // A string opens, as a key where one may come, else as a value; true where the listener
  // wants to be told its text.
  virtual bool beginString(bool key) = 0;
  // The next part of the text of a string whose listener wants it: bytes as written (valid
  // UTF-8 once whole), or the UTF-8 of an escape.
  virtual void stringText(std::string_view text) = 0;
  virtual void endString() = 0;
  // A number or literal, read whole.
  virtual void scalar(JsonKind kind) = 0;
};

// Reads a text as JSON, nested at most maxDepth deep, as the exact reader does: a UTF-8
// byte-order mark is passed over, strings must be valid UTF-8 with valid escapes and surrogate
// pairs, numbers and literals as JSON writes them. The text comes in pieces, cut anywhere; the
// ending is the same however it is cut. Asks the budget as it goes.
class EndScanner {
 public:
  // A scanner at the start of a text; listener, where given, is told of every token.
  EndScanner(int maxDepth, WorkBudget& budget, TokenListener* listener = nullptr);

  // Whether the ending was settled by a NUL byte, which the exact reader takes for the end of
  // the text although more may follow.
  bool endedAtNul() const { return endedAtNul_; }

  // Reads the next piece of the text. Returns the ending once what was read settles it,
  // whatever may follow (it goes wrong, the budget is spent, or a NUL byte ends the text);
  // nothing while the ending hangs on what is still to come. Once settled, returns the same.
  [[nodiscard]] std::optional<TextEnd> read(std::string_view piece);

  // The ending of the text read, now that no more of it comes.
  [[nodiscard]] TextEnd finish();

 private:
  // Where the scan stands: between tokens, or which part of which token comes next.
  enum class Where : std::uint8_t {
    kStart,               // nothing read: a byte-order mark may come
    kByteOrderMark,       // inside the byte-order mark
    kBetween,             // blanks, then the next token
    kString,              // inside a string, after its quote or its last character
    kEscape,              // after a backslash
    kEscapeDigits,        // inside the four hexadecimal digits of "\u"
    kPairBackslash,       // after a high surrogate's escape: its low half's backslash
    kPairU,               // its low half's "u"
    kSequence,            // inside a UTF-8 sequence, after its lead byte
    kLiteral,             // inside true, false or null
    kNumberSign,          // after a number's minus sign
    kNumberZero,          // after a number's leading zero
    kNumberInteger,       // inside a number's integer digits
    kNumberPoint,         // after a number's point
    kNumberFraction,      // inside a number's fraction digits
    kNumberExponentMark,  // after a number's "e"
    kNumberExponentSign,  // after the sign of a number's exponent
    kNumberExponent,      // inside a number's exponent digits
  };

  // What the grammar allows next.
  enum class Expect : std::uint8_t {
    kValue,
    kValueOrEndOfArray,  // right after "["
    kKeyOrEndOfObject,   // right after "{"
    kKey,
    kColon,
    kCommaOrEndOfArray,
    kCommaOrEndOfObject,
    kNothing,  // the top-level value is whole
  };

  // The largest double has this many digits, and so has the halfway point above it from which
  // a number rounds to infinity: an integer with fewer is below it, and the first this many
  // significant digits of any number settle which side of it the number lies.
  static constexpr std::size_t kDigitsOfTheLargestDouble = 309;

  // What a number needs to judge whether it is beyond the largest double, whatever its length;
  // its first significant digits are kept beside it.
  struct NumberSoFar {
    std::size_t length = 0;  // bytes of the number, sign, point and exponent included
    std::size_t integerDigits = 0;
    std::size_t fractionZeros = 0;  // zeros right after the point, while no other digit came
    bool firstDigitZero = false;    // the integer part is "0"
    bool exponent = false;          // an "e" was written
    bool exponentNegative = false;
    long exponentValue = 0;  // as written, up to a cap past which the size is plain
    // The significant digits kept, and the power of ten their integer is to be multiplied by
    // (before the exponent) to give the number's size.
    std::size_t significantKept = 0;
    long significantPower = 0;
  };

  // Everything a token cut between two pieces needs to go on with the next.
  struct TokenSoFar {
    std::uint8_t byteOrderMarkBytes = 0;
    std::uint8_t escapeDigits = 0;  // of the four of "\u"
    std::uint16_t escapeUnit = 0;   // their value so far
    std::uint16_t highUnit = 0;     // a surrogate pair's high half, while its low one comes
    bool lowHalf = false;           // the escape is a surrogate pair's low half
    unsigned char sequenceLead = 0;
    std::uint8_t sequenceBytes = 0;   // read so far after the lead
    std::uint8_t sequenceLength = 0;  // needed after the lead
    std::string_view literal;         // the literal's letters still to come
    JsonKind literalKind = JsonKind::kNull;
    NumberSoFar number;
    std::array<char, kDigitsOfTheLargestDouble> significantDigits{};
  };

  // Each reads from at, no further than end, what the scan's place allows, and returns where
  // it stopped.
  const char* readSome(const char* at, const char* end);
  const char* readBetween(const char* at, const char* end);
  const char* readString(const char* at, const char* end);
  // Tells the listener of the string's bytes from run (where a run is open) to at.
  void runRead(const char* run, const char* at);
  const char* readEscape(const char* at);
  const char* readEscapeDigit(const char* at);
  const char* readPairStart(const char* at);
  const char* readSequenceByte(const char* at);
  const char* startLiteral(std::string_view rest, JsonKind kind, const char* at, const char* end);
  const char* readLiteral(const char* at, const char* end);
  const char* readNumber(const char* at, const char* end);
  const char* readIntegerDigits(const char* at, const char* end);
  const char* readFractionDigits(const char* at, const char* end);
  const char* readExponentDigits(const char* at, const char* end);

  void startEscapeDigits(bool lowHalf);
  // Tells the listener of an escape's character.
  void escapedRead(char32_t character);
  // Keeps what fits of count significant digits; returns how many.
  std::size_t keepSignificant(const char* digits, std::size_t count);
  // Whether the number read is no larger than the largest double.
  [[nodiscard]] bool numberFits() const;
  void numberRead();
  // Each takes in a whole token: asks the budget and holds the token to the grammar.
  void beginRead(bool object);
  void endRead(bool object);
  void colonRead();
  void commaRead();
  void stringRead();
  void scalarRead(JsonKind kind);
  void textEndRead(bool nul);  // the text's end, or a NUL byte where a token may begin
  // Counts a token against the budget; false once it is spent.
  bool tokenTakenIn();
  void afterValue();
  bool valueMayCome() const {
    return expect_ == Expect::kValue || expect_ == Expect::kValueOrEndOfArray;
  }
  void goWrong();
  void settle(TextEnd end) { settled_ = end; }

  int maxDepth_;
  WorkBudget& budget_;
  TokenListener* listener_;
  bool textWanted_ = false;  // the listener wants the text of the string under way
  bool endedAtNul_ = false;
  Where where_ = Where::kStart;
  Expect expect_ = Expect::kValue;
  TokenSoFar token_;
  // Whether each open container is an object; nothing deeper than maxDepth is ever opened.
  std::string objects_;
  std::optional<TextEnd> settled_;
  std::size_t bytesSinceLook_ = 0;  // read since the budget was last asked
};

// The ending of text read whole, as an EndScanner given it in one piece.
TextEnd scanToTheEnd(std::string_view text, int maxDepth, WorkBudget& budget);

}  // namespace velmora::json
