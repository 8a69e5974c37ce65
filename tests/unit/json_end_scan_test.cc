// Telling a JSON text that stops short from one that goes wrong at a byte of its own, as the
// exact reader (nlohmann's, which the reference decoder keeps) tells them: on the test suite's
// texts, every one of their beginnings, and texts damaged at random; and within the run's time.

#include "check_velmora_host/documents/json_end_scan.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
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

TEST(ScanToTheEnd, AgreesWithTheExactReaderOnTheSuiteAndEveryBeginningOfIt) {
  std::vector<std::string> texts = suiteTexts();
  ASSERT_GT(texts.size(), 300U);
  // Cases the suite leaves out: the byte-order mark and its pieces, numbers at and beyond the
  // largest double, surrogates cut between their escapes, nesting at and over the limit.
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
  for (const std::string& text : texts) {
    // Every beginning of the shorter texts; a few of the long ones (nesting 100,000 deep).
    const std::size_t step = text.size() > 4096 ? text.size() / 16 : 1;
    for (std::size_t cut = 0; cut <= text.size();
         cut = cut == text.size() ? cut + 1 : std::min(cut + step, text.size())) {
      const std::string_view beginning = std::string_view(text).substr(0, cut);
      ASSERT_EQ(scanned(beginning), exactReading(beginning))
          << "\"" << beginning << "\" (" << cut << " of " << text.size() << " bytes)";
    }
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
    ASSERT_EQ(scanned(text), exactReading(text)) << "\"" << text << "\"";
  }
}

TEST(ScanToTheEnd, StopsWhereTheBudgetIsSpent) {
  // A string of 64 MiB that never ends, read with no time left.
  const std::string text = "[\"" + std::string(std::size_t{64} << 20, 'a');
  WorkBudget spent(RunClock::now());
  EXPECT_EQ(scanToTheEnd(text, kMaxDepth, spent), TextEnd::kNoTimeLeft);
  WorkBudget enough(RunClock::time_point::max());
  EXPECT_EQ(scanToTheEnd(text, kMaxDepth, enough), TextEnd::kEndsEarly);
}

}  // namespace

}  // namespace velmora::json
