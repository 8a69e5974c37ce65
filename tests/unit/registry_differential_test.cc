// The decoder and the index of the agent registry's answer against the reference walk, on
// generated answers full of what the walk must get right (duplicate keys at every level,
// top-level values of every kind, records and statuses of the wrong kind, escaped keys) and on
// mutations of them that may no longer decode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/reference/differential.h"

namespace velmora {

namespace {

// Certnames as the check may be asked about them, and as the answers spell their keys.
const std::vector<std::string> kAskedCertnames = {"web", "Web", "db", "web ", "w\xC3\xA9", ""};
const std::vector<std::string> kKeys = {R"("web")",  R"("Web")",     R"("db")", R"("w\u0065b")",
                                        R"("web ")", R"("w\u00e9")", R"("")",   R"("x")"};
const std::vector<std::string> kGroupKeys = {R"("clients")", R"("c")", R"("\u0063")", R"("n")"};
const std::vector<std::string> kScalars = {"1", "-2.5e3", "123456789012345678901234567890", "null",
                                           "true", "false", R"("s")", R"("connected")",
                                           R"("dis\u0063onnected")", "[]", "[1,{\"status\":\"x\"}]",
                                           // Longer than a line quotes: the check keeps a part.
                                           "\"" + std::string(1100, 'l') + "\""};

class AnswerGenerator {
 public:
  explicit AnswerGenerator(unsigned seed) : random_(seed) {}

  std::string answer() {
    if (chance(20)) {
      return pick(kScalars);
    }
    std::string text = "{";
    const int members = below(5);
    for (int i = 0; i < members; ++i) {
      text += (i > 0 ? "," : "") + pick(kGroupKeys) + ":" + (chance(4) ? pick(kScalars) : group());
    }
    return text + "}";
  }

  // Flips, drops or repeats a few bytes: mostly texts that no longer decode.
  std::string mutated(std::string text) {
    const int edits = 1 + below(3);
    for (int i = 0; i < edits && !text.empty(); ++i) {
      const auto at = static_cast<std::size_t>(below(static_cast<int>(text.size())));
      switch (below(3)) {
        case 0:
          text[at] = "{}[]:,\"\\ 0a"[below(12)];
          break;
        case 1:
          text.erase(at, 1);
          break;
        default:
          text.insert(at, 1, text[at]);
          break;
      }
    }
    return text;
  }

  // A few offsets in text, in ascending order, to cut it at.
  std::vector<std::size_t> cuts(std::size_t size) {
    std::vector<std::size_t> offsets;
    for (int i = below(4); i > 0 && size > 0; --i) {
      offsets.push_back(static_cast<std::size_t>(below(static_cast<int>(size))));
    }
    std::sort(offsets.begin(), offsets.end());
    return offsets;
  }

 private:
  std::string group() {
    std::string text = "{";
    const int records = below(4);
    for (int i = 0; i < records; ++i) {
      text += (i > 0 ? "," : "") + pick(kKeys) + ":" + (chance(5) ? pick(kScalars) : record());
    }
    return text + "}";
  }

  std::string record() {
    std::string text = "{";
    const int entries = below(4);
    for (int i = 0; i < entries; ++i) {
      const std::string key = chance(2)   ? R"("status")"
                              : chance(2) ? R"("st\u0061tus")"
                                          : R"("Status")";
      const std::string value =
          chance(3) ? pick(kScalars) : R"("s)" + std::to_string(below(4)) + "\"";
      text += (i > 0 ? "," : "") + key + ":" + value;
    }
    return text + "}";
  }

  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
  bool chance(int oneIn) { return below(oneIn) == 0; }
  const std::string& pick(const std::vector<std::string>& from) {
    return from[static_cast<std::size_t>(below(static_cast<int>(from.size())))];
  }

  std::mt19937 random_;
};

TEST(RegistryDifferential, IndexAndDecoderAnswerAsTheReferenceWalk) {
  constexpr std::size_t kAnswers = 4000;
  AnswerGenerator generator(20261216);
  std::size_t compared = 0;
  for (std::size_t i = 0; i < kAnswers; ++i) {
    const std::string answer = generator.answer();
    for (const std::string& text : {answer, generator.mutated(answer)}) {
      const RegistryComparison comparison =
          compareRegistry(text, kAskedCertnames, generator.cuts(text.size()));
      ASSERT_EQ(comparison.difference, "") << "answer: " << text;
      compared += comparison.certnamesCompared;
    }
  }
  // Every answer and its mutation, for every certname.
  EXPECT_EQ(compared, kAnswers * 2 * kAskedCertnames.size());
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream contents;
  contents << file.rdbuf();
  return contents.str();
}

// Each text cut once at every offset, and read a byte at a time: the decode as it arrives must
// say what the decode of the whole text says, whatever piece a token, escape or sequence
// straddles.
void expectAlikeAtEveryCut(std::string_view text, const std::string& certname) {
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    const std::size_t cuts[] = {cut};
    ASSERT_EQ(streamedDifference(text, certname, cuts), "")
        << "answer: " << text << "\ncut at " << cut;
  }
}

TEST(RegistryDifferential, DecodeAsItArrivesAnswersAsTheWholeDecodeAtEveryCut) {
  const std::vector<std::string> texts = {
      // Strings with every escape, a surrogate pair, UTF-8 of two, three and four bytes, a
      // number with every part, the literals, and blanks between a key and its colon.
      R"({"clients":{"w\u00e9b":{"status":"con\"nected \ud83d\ude00 \\ \/\b\f\n\r\t)"
      "\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E\",\"n\":-1.5e+3,\"m\":0.25E-2,\"t\":true,"
      R"("f":false,"z":null},"web" : {"status" : "up", "x": [1, {"status": 2}]}},"n": 12})",
      R"({"a":{"web":{"status":"one"},"web":{"status":"two"}},"b":{"web":{"status":3}}})",
      R"({"a":{"web":[]},"b":{"db":{"status":"up"},"web":{"status":"down"}}})",
      "\xEF\xBB\xBF{\"c\":{\"web\":{\"status\":\"ok\"}}} ",
      // Ends early, goes wrong, a NUL byte, a top-level key twice, an empty text, no object.
      R"({"c":{"web":{"status":"unfinished)",
      R"({"c":{"web":{"status":"ok"}}}})",
      std::string(R"({"c":{"web":{"status":"ok"}}})") + '\0' + "\xFF",
      R"({"c":{"web":{"status":"old"}},"c":{"db":{}}})",
      "",
      " null ",
      "[1,2]",
  };
  for (const std::string& text : texts) {
    for (const std::string certname : {"web",
                                       "w\xC3\xA9"
                                       "b",
                                       "db"}) {
      expectAlikeAtEveryCut(text, certname);
    }
  }
}

// The conformance texts and every beginning of each, read as they arrive.
TEST(RegistryDifferential, DecodeAsItArrivesAnswersAsTheWholeDecodeOnConformanceTexts) {
  constexpr std::size_t kLongestReadFromEveryBeginning = 512;
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(TESTDATA_DIR "/json_parsing")) {
    if (entry.path().extension() != ".json") {
      continue;
    }
    ++files;
    const std::string text = readFile(entry.path());
    const std::size_t cuts[] = {text.size() / 3, text.size() / 2};
    ASSERT_EQ(streamedDifference(text, "a", cuts), "") << entry.path();
    if (text.size() <= kLongestReadFromEveryBeginning) {
      for (std::size_t length = 0; length < text.size(); ++length) {
        const std::size_t half[] = {length / 2};
        ASSERT_EQ(streamedDifference(text.substr(0, length), "a", half), "")
            << entry.path() << " to " << length;
      }
    }
  }
  EXPECT_GT(files, 0);
}

TEST(UpdateDifferential, DecoderAnswersAsTheReference) {
  AnswerGenerator generator(4242);
  for (int i = 0; i < 4000; ++i) {
    const std::string answer = generator.answer();
    for (const std::string& text : {answer, generator.mutated(answer)}) {
      ASSERT_EQ(updateDifference(text), "") << "answer: " << text;
    }
  }
}

}  // namespace

}  // namespace velmora
