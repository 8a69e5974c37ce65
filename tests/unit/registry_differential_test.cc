// The decoder and the index of the agent registry's answer against the reference walk, on
// generated answers full of what the walk must get right (duplicate keys at every level,
// top-level values of every kind, records and statuses of the wrong kind, escaped keys) and on
// mutations of them that may no longer decode.
#include <gtest/gtest.h>

#include <cstddef>
#include <random>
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
      const RegistryComparison comparison = compareRegistry(text, kAskedCertnames);
      ASSERT_EQ(comparison.difference, "") << "answer: " << text;
      compared += comparison.certnamesCompared;
    }
  }
  // Every answer and its mutation, for every certname.
  EXPECT_EQ(compared, kAnswers * 2 * kAskedCertnames.size());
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
