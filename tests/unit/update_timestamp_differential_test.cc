// Compares the timestamp reader with a regular expression of the accepted form over many
// damaged copies of valid timestamps.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <regex>
#include <string>
#include <string_view>

#include "absl/time/civil_time.h"
#include "check_velmora_host/documents/update_timestamp.h"
#include "check_velmora_host/run/wording.h"

namespace velmora {

namespace {

// Year, month, day, hour, minute, second and fraction digits, in groups 1 to 7.
const std::regex kForm(
    "([0-9]{4})-(0[1-9]|1[0-2])-([0-9]{2}) +([01]?[0-9]|2[0-3]):([0-5][0-9]):([0-5][0-9])"
    "(?:\\.([0-9]+))?");

// Characters the damage is drawn from: those of the form, plus near misses.
constexpr std::string_view kAlphabet = "0123456789-: .0129T\t,+Z";

struct Reading {
  bool accepted = false;
  absl::CivilSecond second;
  std::int64_t nanoseconds = 0;
};

// What the form accepts, with the day checked against the calendar by civil-time arithmetic.
Reading readByForm(const std::string& text) {
  std::smatch parts;
  if (!std::regex_match(text, parts, kForm)) {
    return {};
  }
  const auto number = [&parts](int group) { return std::stoll(parts[group].str()); };
  const absl::CivilDay day(number(1), static_cast<int>(number(2)), static_cast<int>(number(3)));
  if (number(3) == 0 || day.day() != number(3)) {
    return {};  // day 00, or one the calendar carried into the next month
  }
  std::string fraction = parts[7].str().substr(0, 9);
  fraction.resize(9, '0');
  return {true,
          absl::CivilSecond(day.year(), day.month(), day.day(), static_cast<int>(number(4)),
                            static_cast<int>(number(5)), static_cast<int>(number(6))),
          std::stoll(fraction)};
}

std::string twoDigits(int value) { return (value < 10 ? "0" : "") + std::to_string(value); }

// A timestamp of the form; the day may run past the month's end to bring in rejected days.
std::string validLooking(std::mt19937& random) {
  const auto pick = [&random](int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random);
  };
  std::string year = std::to_string(pick(0, 9999));
  year.insert(0, 4 - year.size(), '0');
  const int hour = pick(0, 23);
  std::string text = year + "-" + twoDigits(pick(1, 12)) + "-" + twoDigits(pick(1, 31)) +
                     std::string(static_cast<std::size_t>(pick(1, 3)), ' ') +
                     (pick(0, 1) == 0 ? std::to_string(hour) : twoDigits(hour)) + ":" +
                     twoDigits(pick(0, 59)) + ":" + twoDigits(pick(0, 59));
  if (pick(0, 2) == 0) {
    text += "." + std::to_string(pick(0, 999'999)) + std::string(pick(0, 1) * 6, '7');
  }
  return text;
}

// Deletes, inserts or replaces a few characters.
void damage(std::string& text, std::mt19937& random) {
  const auto pick = [&random](std::size_t high) {
    return std::uniform_int_distribution<std::size_t>(0, high)(random);
  };
  for (std::size_t edits = pick(3); edits > 0; --edits) {
    const char c = kAlphabet[pick(kAlphabet.size() - 1)];
    switch (pick(2)) {
      case 0:
        if (!text.empty()) {
          text.erase(pick(text.size() - 1), 1);
        }
        break;
      case 1:
        text.insert(pick(text.size()), 1, c);
        break;
      default:
        if (!text.empty()) {
          text[pick(text.size() - 1)] = c;
        }
        break;
    }
  }
}

TEST(ReadUpdateTimestampDifferential, AcceptsExactlyTheForm) {
  std::mt19937 random(7);
  int accepted = 0;
  int rejected = 0;
  constexpr int kRounds = 40'000;
  for (int round = 0; round < kRounds; ++round) {
    std::string text = validLooking(random);
    damage(text, random);
    SCOPED_TRACE("\"" + text + "\"");
    const Reading want = readByForm(text);
    const Result<WallClockReading, TimestampFault> got = readUpdateTimestamp(text);
    ASSERT_EQ(got.ok(), want.accepted) << (got.ok() ? "" : describe(got.error()));
    if (got.ok()) {
      ++accepted;
      ASSERT_EQ(got.value().second, want.second);
      ASSERT_EQ(got.value().nanoseconds, want.nanoseconds);
    } else {
      ++rejected;
      ASSERT_TRUE(describe(got.error()).starts_with("parsing time \"" + text + "\""));
    }
  }
  // Both sides of the border must be well visited for the comparison to mean anything.
  EXPECT_GT(accepted, kRounds / 10);
  EXPECT_GT(rejected, kRounds / 10);
}

}  // namespace

}  // namespace velmora
