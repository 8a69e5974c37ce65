// Telling a JSON text that stops short from one that goes wrong at a byte of its own, as the
// exact reader (nlohmann's, which the reference decoder keeps) tells them: on the test suite's
// texts, every one of their beginnings, and texts damaged at random; the same however the text
// is cut into pieces; and within the run's time.

#include "check_velmora_host/documents/json_end_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/reference/reference_walk.h"

namespace velmora::json {

namespace {

constexpr int kMaxDepth = 512;

// What the exact reader makes of a text, as a scan's ending.
TextEnd exactReading(std::string_view text) {
  switch (reference::checkText(text).outcome) {
    case reference::TextCheck::kValid:
      return TextEnd::kWhole;
    case reference::TextCheck::kEndsEarly:
      return TextEnd::kEndsEarly;
    case reference::TextCheck::kTooDeep:
    case reference::TextCheck::kInvalid:
      break;
  }
  return TextEnd::kGoesWrong;
}

TextEnd scanned(std::string_view text) {
  WorkBudget budget(RunClock::time_point::max());
  return scanToTheEnd(text, kMaxDepth, budget);
}

// The ending of text handed to one scanner in the pieces that cuts (ascending offsets) make.
// Once a piece settles the ending, every later piece and the end of the text say the same.
TextEnd scannedInPieces(std::string_view text, const std::vector<std::size_t>& cuts) {
  WorkBudget budget(RunClock::time_point::max());
  EndScanner scanner(kMaxDepth, budget);
  std::optional<TextEnd> settled;
  std::size_t from = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t to = i < cuts.size() ? cuts[i] : text.size();
    const std::optional<TextEnd> end = scanner.read(text.substr(from, to - from));
    if (settled) {
      EXPECT_EQ(end, settled) << "after the piece that settled it, piece " << i;
    }
    settled = end;
    from = to;
  }
  const TextEnd end = scanner.finish();
  if (settled) {
    EXPECT_EQ(end, *settled) << "at the end of the text, after a piece settled it";
  }
  return end;
}

// Cuts of a text of size bytes into pieces of one byte each.
std::vector<std::size_t> everyByte(std::size_t size) {
  std::vector<std::size_t> cuts;
  for (std::size_t cut = 1; cut < size; ++cut) {
    cuts.push_back(cut);
  }
  return cuts;
}

std::vector<std::string> suiteTexts() {
  std::vector<std::string> texts;
  for (const auto& entry : std::filesystem::directory_iterator(TESTDATA_DIR "/json_parsing")) {
    if (entry.path().extension() == ".json") {
      std::ifstream file(entry.path(), std::ios::binary);
      std::ostringstream contents;
      contents << file.rdbuf();
      texts.push_back(contents.str());
    }
  }
  return texts;
}

// The suite's texts and cases it leaves out: the byte-order mark and its pieces, numbers at and
// beyond the largest double, surrogates cut between their escapes, nesting at and over the
// limit.
std::vector<std::string> suiteAndMoreTexts() {
  std::vector<std::string> texts = suiteTexts();
  for (const char* text : {"\xEF\xBB\xBF{}",
                           "\xEF",
                           "\xEF\xBB",
                           "\xEF\x41",
                           "[1.7976931348623157e308]",
                           "[1.7976931348623159e308]",
                           "[1e400",
                           "[-1e309]",
                           "[1e-400]",
                           "[\"\\ud800\\u",
                           "[\"\\udc00\"]",
                           "[\"\\ud800\\udc00\"]",
                           "[\"\\ud800x\"]",
                           "[\"\\u12G\"]",
                           "[tr",
                           "[tx",
                           "[-",
                           "[-x",
                           "[01]",
                           "[1.",
                           "[1.e1]",
                           "[1e+",
                           "[1e+x]",
                           "{\"a\"",
                           "{\"a\":",
                           "{\"a\":1,",
                           "{1:2}",
                           "1 2",
                           "1 t",
                           "{} \"abc",
                           "\"\xE0\x80\"",
                           "\"\xED\xA0\x80\"",
                           "\"\xF4\x90\"",
                           "\"\xF0\x9F\"",
                           "\"\x1f\"",
                           "\"\x7f\"",
                           " \t\r\n",
                           ""}) {
    texts.emplace_back(text);
  }
  texts.push_back(std::string(1, '[') + std::string(1, '\0'));
  texts.push_back(std::string(kMaxDepth, '['));
  texts.push_back(std::string(kMaxDepth + 1, '['));
  texts.push_back(std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']'));
  texts.push_back("[" + std::string(400, '9') + "]");
  texts.push_back("[" + std::string(309, '9') + "]");
  texts.push_back("[" + std::string(308, '9') + "]");
  // The halfway point between the largest double and the next power of two, from which a
  // number rounds to infinity, and the integer below it: their digits, then more digits past
  // the 309 that decide, leading zeros of a fraction and exponents that move them back.
  const std::string halfway =
      "1797693134862315807937289714053034150799341327100378269361737789804449"
      "6829276475094664901797758720709633028641669288791094655554785194040263065748867150582068"
      "1908902000708383676273854845817711531764475730270069855571366959622842914819860834936475"
      "292719074168444365510704342711559699508093042880177904174497792";
  std::string below = halfway;
  below.back() = '1';
  for (const std::string& digits : {halfway, below}) {
    texts.push_back("[" + digits + "]");
    texts.push_back("[-" + digits + ".5]");
    texts.push_back("[" + digits + std::string(100, '0') + "e-100]");
    texts.push_back("[" + digits + std::string(400, '9') + "e-400]");
    texts.push_back("[0.00000" + digits + "e314]");
  }
  // Numbers too long to convert whole, judged by where their first digit stands.
  texts.push_back("[1" + std::string(70'000, '0') + "]");
  texts.push_back("[0." + std::string(70'000, '0') + "1]");
  return texts;
}

// The places a text is cut at: every byte of a short text, a few of a long one (nesting
// 100,000 deep, numbers of 70,000 digits).
std::vector<std::size_t> cutsOf(std::size_t size) {
  const std::size_t step = size > 4096 ? size / 16 : 1;
  std::vector<std::size_t> cuts;
  for (std::size_t cut = 0; cut <= size; cut = cut == size ? cut + 1 : std::min(cut + step, size)) {
    cuts.push_back(cut);
  }
  return cuts;
}

TEST(ScanToTheEnd, AgreesWithTheExactReaderOnTheSuiteAndEveryBeginningOfIt) {
  const std::vector<std::string> texts = suiteAndMoreTexts();
  ASSERT_GT(texts.size(), 300U);
  for (const std::string& text : texts) {
    for (const std::size_t cut : cutsOf(text.size())) {
      const std::string_view beginning = std::string_view(text).substr(0, cut);
      ASSERT_EQ(scanned(beginning), exactReading(beginning))
          << "\"" << beginning << "\" (" << cut << " of " << text.size() << " bytes)";
    }
  }
}

TEST(ScanToTheEnd, EndsTheSameInPiecesAsWhole) {
  for (const std::string& text : suiteAndMoreTexts()) {
    const TextEnd whole = scanned(text);
    for (const std::size_t cut : cutsOf(text.size())) {
      ASSERT_EQ(scannedInPieces(text, {cut}), whole)
          << "\"" << text << "\" cut after " << cut << " of " << text.size() << " bytes";
    }
    if (text.size() <= 4096) {
      ASSERT_EQ(scannedInPieces(text, everyByte(text.size())), whole)
          << "\"" << text << "\" a byte at a time";
    }
  }
}

TEST(ScanToTheEnd, GoesOnWithATokenCutBetweenPieces) {
  const struct Case {
    const char* name;
    std::vector<std::string_view> pieces;
    int settledBy;  // the piece whose reading settles the ending; -1: only the text's end does
    TextEnd want;
  } kCases[] = {
      {"inside a string", {"[\"ab", "c\"]"}, -1, TextEnd::kWhole},
      {"before a string's closing quote", {"[\"abc", "\"", "]"}, -1, TextEnd::kWhole},
      {"a string cut and never ended", {"[\"ab", "c"}, -1, TextEnd::kEndsEarly},
      {"after a backslash", {"[\"a\\", "nb\"]"}, -1, TextEnd::kWhole},
      {"no escape after the cut", {"[\"a\\", "x\"]"}, 1, TextEnd::kGoesWrong},
      {"between the digits of \\u", {"[\"\\u00", "e9\"]"}, -1, TextEnd::kWhole},
      {"no hexadecimal digit after the cut", {"[\"\\u00", "g9\"]"}, 1, TextEnd::kGoesWrong},
      {"between a surrogate pair's escapes", {"[\"\\ud83d", "\\ude00\"]"}, -1, TextEnd::kWhole},
      {"inside the low half's escape", {"[\"\\ud83d\\", "u", "de", "00\"]"}, -1, TextEnd::kWhole},
      {"a high surrogate, then no low one", {"[\"\\ud83d", "\\u0041\"]"}, 1, TextEnd::kGoesWrong},
      {"a high surrogate, then a plain byte", {"[\"\\ud83d", "x\"]"}, 1, TextEnd::kGoesWrong},
      {"a low surrogate alone, its last digit cut", {"[\"\\udc0", "0\"]"}, 1, TextEnd::kGoesWrong},
      {"inside a two-byte UTF-8 sequence", {"[\"\xC3", "\xA9\"]"}, -1, TextEnd::kWhole},
      {"inside a four-byte sequence", {"[\"\xF0\x9F", "\x98", "\x80\"]"}, -1, TextEnd::kWhole},
      {"a surrogate's UTF-8 form after the cut",
       {"[\"\xED", "\xA0\x80\"]"},
       1,
       TextEnd::kGoesWrong},
      {"a sequence cut and never ended", {"[\"\xE2", "\x82"}, -1, TextEnd::kEndsEarly},
      {"inside a number's digits", {"[12", "34]"}, -1, TextEnd::kWhole},
      {"after a number's minus sign", {"[-", "1]"}, -1, TextEnd::kWhole},
      {"after a number's point", {"[1.", "5]"}, -1, TextEnd::kWhole},
      {"a point and no digit after the cut", {"[1.", "]"}, 1, TextEnd::kGoesWrong},
      {"after an exponent's e", {"[1e", "+5]"}, -1, TextEnd::kWhole},
      {"after an exponent's sign", {"[1e+", "5]"}, -1, TextEnd::kWhole},
      {"inside a fraction's leading zeros", {"[0.00", "01e-3]"}, -1, TextEnd::kWhole},
      {"a number that ends with the text", {"12", "34"}, -1, TextEnd::kWhole},
      {"a number past the largest double, cut",
       {"[1797693134862315", "9e292]"},
       1,
       TextEnd::kGoesWrong},
      {"a number just below it, cut", {"[1797693134862315", "7e292]"}, -1, TextEnd::kWhole},
      {"a zero, then another digit", {"[0", "1]"}, 1, TextEnd::kGoesWrong},
      {"inside a literal", {"[tru", "e]"}, -1, TextEnd::kWhole},
      {"a literal a letter at a time", {"n", "u", "l", "l"}, -1, TextEnd::kWhole},
      {"a wrong letter after the cut", {"[tru", "x]"}, 1, TextEnd::kGoesWrong},
      {"inside the byte-order mark", {"\xEF", "\xBB\xBF{}"}, -1, TextEnd::kWhole},
      {"the byte-order mark a byte at a time", {"\xEF", "\xBB", "\xBF", "{}"}, -1, TextEnd::kWhole},
      {"no byte-order mark after the cut", {"\xEF\xBB", "A{}"}, 1, TextEnd::kGoesWrong},
      {"between a key and its colon", {"{\"a\"", ":1}"}, -1, TextEnd::kWhole},
      {"a key, then no colon", {"{\"a\"", ",1}"}, 1, TextEnd::kGoesWrong},
      {"inside blanks", {"[ ", " 1 ", " ]"}, -1, TextEnd::kWhole},
      {"empty pieces", {"", "[", "", "1]", ""}, -1, TextEnd::kWhole},
      {"a NUL after a whole value", {"{}", std::string_view("\0[", 2)}, 1, TextEnd::kWhole},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    WorkBudget budget(RunClock::time_point::max());
    EndScanner scanner(kMaxDepth, budget);
    std::string text;
    int settledBy = -1;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      text.append(c.pieces[i]);
      if (scanner.read(c.pieces[i]) && settledBy < 0) {
        settledBy = static_cast<int>(i);
      }
    }
    EXPECT_EQ(settledBy, c.settledBy);
    EXPECT_EQ(scanner.finish(), c.want);
    EXPECT_EQ(scanned(text), c.want);
  }
}

TEST(ScanToTheEnd, AgreesWithTheExactReaderOnDamagedTexts) {
  const std::vector<std::string> texts = suiteTexts();
  std::mt19937 random(20261217);
  const std::string alphabet = "{}[]:,\"\\ -+.0123456789eEtrufalsn\x01\x7f\x80\xC3\xA9\xEF\xBB\xBF";
  for (int round = 0; round < 40'000; ++round) {
    std::string text = texts[random() % texts.size()];
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < edits && !text.empty(); ++i) {
      const std::size_t at = random() % (text.size() + 1);
      const char c = alphabet[random() % alphabet.size()];
      switch (random() % 3) {
        case 0:
          text.insert(at, 1, c);
          break;
        case 1:
          if (at < text.size()) {
            text.erase(at, 1);
          }
          break;
        default:
          if (at < text.size()) {
            text[at] = c;
          }
      }
    }
    const TextEnd whole = scanned(text);
    ASSERT_EQ(whole, exactReading(text)) << "\"" << text << "\"";
    // And in a few pieces cut at random.
    std::vector<std::size_t> cuts(random() % 8);
    for (std::size_t& cut : cuts) {
      cut = random() % (text.size() + 1);
    }
    std::sort(cuts.begin(), cuts.end());
    ASSERT_EQ(scannedInPieces(text, cuts), whole) << "\"" << text << "\" in pieces";
  }
}

TEST(ScanToTheEnd, StopsWhereTheBudgetIsSpent) {
  // Texts of 64 MiB that never end, in pieces of pieceSize bytes (0: whole): the budget is
  // asked as the bytes go by, not only between tokens, and across pieces.
  const struct Case {
    const char* name;
    std::string_view start;
    std::string repeated;  // until the text is 64 MiB long
    std::size_t pieceSize;
  } kCases[] = {
      {"a string, whole", "[\"", std::string(1000, 'a'), 0},
      {"a string in pieces of 4 KiB", "[\"", std::string(1000, 'a'), 4096},
      {"a string with an escape every 1,000 bytes", "[\"", "\\n" + std::string(998, 'a'), 0},
      {"blanks", "[", std::string(1000, ' '), 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string text(c.start);
    while (text.size() < (std::size_t{64} << 20)) {
      text.append(c.repeated);
    }
    const std::size_t pieceSize = c.pieceSize == 0 ? text.size() : c.pieceSize;
    for (const bool timeLeft : {false, true}) {
      WorkBudget budget(timeLeft ? RunClock::time_point::max() : RunClock::now());
      EndScanner scanner(kMaxDepth, budget);
      std::optional<TextEnd> end;
      for (std::size_t at = 0; at < text.size() && !end; at += pieceSize) {
        end = scanner.read(std::string_view(text).substr(at, pieceSize));
      }
      EXPECT_EQ(end.value_or(scanner.finish()),
                timeLeft ? TextEnd::kEndsEarly : TextEnd::kNoTimeLeft);
    }
  }
}

}  // namespace

}  // namespace velmora::json
