// Compares the option parser with a second, regex-based reading of the same rules over
// argument vectors built from a small vocabulary of tricky arguments.
#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "check_velmora_host/run/options.h"
#include "tests/support/standard_error.h"

namespace velmora {

namespace {

using Kind = CommandLineOutcome::Kind;

constexpr std::string_view kProgram = "check";

// Words that sit on the edges of the rules: near misses of the name, values holding "=", empty
// values and arguments that end parsing. A word's role depends on its place: "--help" alone asks
// for help, but after "-hostname" it is the value.
const std::vector<std::string> kVocabulary = {
    "-hostname", "--hostname", "-hostname=", "--hostname=x", "-hostname=a=b", "-hostname-x",
    "-Hostname", "-h",         "--help",     "-help=1",      "-h=",           "--",
    "-",         "x",          "",           "---x",         "-=x",           "--=",
    "-unknown",  "-=",
};

struct Expected {
  Kind kind = Kind::kRun;
  std::string hostname;
  std::string errorLine;  // without its line feed; empty for help and for a run
};

// The rules once more: an option is one or two hyphens, a name that does not start with
// "-" or "=", and an optional "=value".
Expected rereadRules(const std::vector<std::string>& arguments) {
  // regex_match has to cover the whole argument, and the name's first character can be neither "-"
  // nor "=", so "---x", "-=x" and "--=" do not match. The name stops at the first "=", so
  // "-hostname=a=b" gives the name hostname and the value a=b.
  static const std::regex kOption("--?([^-=][^=]*)(=(.*))?");
  Expected expected;
  std::string hostname;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // Caught before the pattern is tried, which would refuse "-" and "--" as bad syntax instead of
    // ending the parse.
    if (argument == "--" || argument == "-" || !argument.starts_with("-")) {
      break;
    }
    std::smatch parts;
    if (!std::regex_match(argument, parts, kOption)) {
      return {Kind::kRefused, "", "bad flag syntax: " + argument};
    }
    const std::string name = parts[1];
    if (name == "h" || name == "help") {
      return {Kind::kRefused, "", ""};
    }
    if (name != "hostname") {
      return {Kind::kRefused, "", "flag provided but not defined: -" + name};
    }
    // Group 2 tells "-hostname=" from a bare "-hostname"; group 3 is empty for both. The bare form
    // takes the next argument, and ++i keeps that one from being read as an option.
    if (parts[2].matched) {
      hostname = parts[3];
    } else if (i + 1 < arguments.size()) {
      hostname = arguments[++i];
    } else {
      return {Kind::kRefused, "", "flag needs an argument: -hostname"};
    }
  }
  // A refusal carries no hostname, even after a valid one, so the value is handed over only once
  // nothing was refused.
  expected.hostname = hostname;
  return expected;
}

void expectSameReading(const std::vector<std::string>& arguments) {
  std::string trace;
  for (const std::string& argument : arguments) {
    trace += "[" + argument + "]";
  }
  SCOPED_TRACE(trace);
  const std::vector<std::string_view> views(arguments.begin(), arguments.end());
  const CommandLineOutcome outcome = parseCommandLine(views);
  const Expected expected = rereadRules(arguments);
  EXPECT_EQ(outcome.kind, expected.kind);
  EXPECT_EQ(outcome.hostname, expected.hostname);
  std::string standardError;
  if (expected.kind == Kind::kRefused) {
    standardError =
        (expected.errorLine.empty() ? "" : expected.errorLine + "\n") + usageText(kProgram);
  }
  EXPECT_EQ(standardErrorOf(outcome, kProgram), standardError);
}

TEST(ParseCommandLineDifferential, AgreesOnEveryShortVector) {
  std::vector<std::vector<std::string>> level = {{}};
  // Each level holds every vector of one length, and adding each of the 20 words to each gives the
  // next: 1, 20, 400, then 8000 vectors compared.
  for (int length = 0; length <= 3; ++length) {
    std::vector<std::vector<std::string>> next;
    for (const auto& arguments : level) {
      expectSameReading(arguments);
      if (::testing::Test::HasFailure()) {
        return;
      }
      for (const std::string& word : kVocabulary) {
        next.push_back(arguments);
        next.back().push_back(word);
      }
    }
    level = std::move(next);
  }
}

TEST(ParseCommandLineDifferential, AgreesOnLongerRandomVectors) {
  // The fixed seed brings a failing vector up again on the next run with the same standard
  // library. Lengths start at 4, where the exhaustive test ends.
  std::mt19937 random(20240601);
  std::uniform_int_distribution<std::size_t> pickLength(4, 9);
  std::uniform_int_distribution<std::size_t> pickWord(0, kVocabulary.size() - 1);
  for (int round = 0; round < 20'000; ++round) {
    std::vector<std::string> arguments(pickLength(random));
    for (std::string& argument : arguments) {
      argument = kVocabulary[pickWord(random)];
    }
    expectSameReading(arguments);
    if (::testing::Test::HasFailure()) {
      return;  // one disagreement is enough to read; thousands would bury it
    }
  }
}

}  // namespace

}  // namespace velmora
