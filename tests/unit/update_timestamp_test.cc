#include "check_velmora_host/documents/update_timestamp.h"

#include <cstdint>
#include <string>

#include "check_velmora_host/base/quoted_text.h"
#include "check_velmora_host/run/wording.h"
#include "gtest/gtest.h"

namespace velmora {

namespace {

TEST(ReadUpdateTimestamp, AcceptsTheForm) {
  const struct Case {
    const char* name;
    std::string text;
    absl::CivilSecond second;
    std::int64_t nanoseconds;
  } kCases[] = {
      {"two-digit hour", "2024-03-05 10:20:30", absl::CivilSecond(2024, 3, 5, 10, 20, 30), 0},
      {"one-digit hour", "2024-03-05 7:08:09", absl::CivilSecond(2024, 3, 5, 7, 8, 9), 0},
      {"hour zero in one digit", "2024-03-05 0:00:00", absl::CivilSecond(2024, 3, 5, 0, 0, 0), 0},
      {"several spaces", "2024-03-05   07:08:09", absl::CivilSecond(2024, 3, 5, 7, 8, 9), 0},
      {"half a second", "2024-03-05 10:20:30.5", absl::CivilSecond(2024, 3, 5, 10, 20, 30),
       500'000'000},
      {"nine fraction digits", "2024-03-05 10:20:30.123456789",
       absl::CivilSecond(2024, 3, 5, 10, 20, 30), 123'456'789},
      {"ten fraction digits are cut", "2024-03-05 10:20:30.1234567891",
       absl::CivilSecond(2024, 3, 5, 10, 20, 30), 123'456'789},
      {"a long fraction is cut, not rounded", "2024-03-05 10:20:30.9999999999999999999999999999",
       absl::CivilSecond(2024, 3, 5, 10, 20, 30), 999'999'999},
      {"below a nanosecond", "2024-03-05 10:20:30.0000000009",
       absl::CivilSecond(2024, 3, 5, 10, 20, 30), 0},
      {"zero fraction", "2024-03-05 10:20:30.0", absl::CivilSecond(2024, 3, 5, 10, 20, 30), 0},
      {"last moment of a day", "2024-12-31 23:59:59", absl::CivilSecond(2024, 12, 31, 23, 59, 59),
       0},
      {"year zero", "0000-01-01 00:00:00", absl::CivilSecond(0, 1, 1, 0, 0, 0), 0},
      {"year 9999", "9999-12-31 23:59:59", absl::CivilSecond(9999, 12, 31, 23, 59, 59), 0},
      {"leap day", "2024-02-29 12:00:00", absl::CivilSecond(2024, 2, 29, 12, 0, 0), 0},
      {"leap day of a 400th year", "2000-02-29 12:00:00", absl::CivilSecond(2000, 2, 29, 12, 0, 0),
       0},
      {"leap day of year zero", "0000-02-29 12:00:00", absl::CivilSecond(0, 2, 29, 12, 0, 0), 0},
      {"last day of a 30-day month", "2024-04-30 12:00:00",
       absl::CivilSecond(2024, 4, 30, 12, 0, 0), 0},
      {"last day of a 31-day month", "2024-01-31 12:00:00",
       absl::CivilSecond(2024, 1, 31, 12, 0, 0), 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Result<WallClockReading, TimestampFault> reading = readUpdateTimestamp(c.text);
    ASSERT_TRUE(reading.ok()) << describe(reading.error());
    EXPECT_EQ(reading.value().second, c.second);
    EXPECT_EQ(reading.value().nanoseconds, c.nanoseconds);
  }
}

TEST(ReadUpdateTimestamp, DescribesTheFirstFault) {
  const std::string kLayout = "\"YYYY-MM-DD hh:mm:ss\"";
  const struct Case {
    const char* name;
    std::string text;
    std::string description;
  } kCases[] = {
      // Unreadable fields and separators.
      {"empty", "", "parsing time \"\" as " + kLayout + ": cannot parse \"\" as \"YYYY\""},
      {"blank before the year", " 2024-03-05 10:20:30",
       "parsing time \" 2024-03-05 10:20:30\" as " + kLayout +
           ": cannot parse \" 2024-03-05 10:20:30\" as \"YYYY\""},
      {"three-digit year", "202-03-05 10:20:30",
       "parsing time \"202-03-05 10:20:30\" as " + kLayout +
           ": cannot parse \"202-03-05 10:20:30\" as \"YYYY\""},
      {"five-digit year", "20245-03-05 10:20:30",
       "parsing time \"20245-03-05 10:20:30\" as " + kLayout +
           ": cannot parse \"5-03-05 10:20:30\" as \"-\""},
      {"slashes", "2024/03/05 10:20:30",
       "parsing time \"2024/03/05 10:20:30\" as " + kLayout +
           ": cannot parse \"/03/05 10:20:30\" as \"-\""},
      {"letters for the month", "2024-ab-05 10:20:30",
       "parsing time \"2024-ab-05 10:20:30\" as " + kLayout +
           ": cannot parse \"ab-05 10:20:30\" as \"MM\""},
      {"one-digit day", "2024-03-5 10:20:30",
       "parsing time \"2024-03-5 10:20:30\" as " + kLayout +
           ": cannot parse \"5 10:20:30\" as \"DD\""},
      {"T between date and time", "2024-03-05T10:20:30",
       "parsing time \"2024-03-05T10:20:30\" as " + kLayout +
           ": cannot parse \"T10:20:30\" as \" \""},
      {"tab between date and time", "2024-03-05\t10:20:30",
       "parsing time \"2024-03-05\t10:20:30\" as " + kLayout +
           ": cannot parse \"\t10:20:30\" as \" \""},
      {"date only", "2024-03-05",
       "parsing time \"2024-03-05\" as " + kLayout + ": cannot parse \"\" as \" \""},
      {"no hour", "2024-03-05 :20:30",
       "parsing time \"2024-03-05 :20:30\" as " + kLayout + ": cannot parse \":20:30\" as \"hh\""},
      {"three-digit hour", "2024-03-05 100:20:30",
       "parsing time \"2024-03-05 100:20:30\" as " + kLayout +
           ": cannot parse \"0:20:30\" as \":\""},
      {"points in the time", "2024-03-05 10.20.30",
       "parsing time \"2024-03-05 10.20.30\" as " + kLayout + ": cannot parse \".20.30\" as \":\""},
      {"one-digit minute", "2024-03-05 10:2:30",
       "parsing time \"2024-03-05 10:2:30\" as " + kLayout + ": cannot parse \"2:30\" as \"mm\""},
      {"no seconds", "2024-03-05 10:20",
       "parsing time \"2024-03-05 10:20\" as " + kLayout + ": cannot parse \"\" as \":\""},
      {"empty seconds", "2024-03-05 10:20:",
       "parsing time \"2024-03-05 10:20:\" as " + kLayout + ": cannot parse \"\" as \"ss\""},
      {"one-digit second", "2024-03-05 10:20:3",
       "parsing time \"2024-03-05 10:20:3\" as " + kLayout + ": cannot parse \"3\" as \"ss\""},
      {"quotes are not escaped", "\"2024\"",
       "parsing time \"\"2024\"\" as " + kLayout + ": cannot parse \"\"2024\"\" as \"YYYY\""},

      // Fields out of range, reported as soon as they are read.
      {"one-digit month", "2024-1-05 10:20:30",
       "parsing time \"2024-1-05 10:20:30\": month out of range"},
      {"one digit and the end for a month", "2024-1",
       "parsing time \"2024-1\": month out of range"},
      {"month 00", "2024-00-05 10:20:30",
       "parsing time \"2024-00-05 10:20:30\": month out of range"},
      {"month 13", "2024-13-05 10:20:30",
       "parsing time \"2024-13-05 10:20:30\": month out of range"},
      {"month before an unreadable hour", "2024-13-05 xx:20:30",
       "parsing time \"2024-13-05 xx:20:30\": month out of range"},
      {"hour 24", "2024-03-05 24:00:00", "parsing time \"2024-03-05 24:00:00\": hour out of range"},
      {"hour 99 before minute 99", "2024-03-05 99:99:00",
       "parsing time \"2024-03-05 99:99:00\": hour out of range"},
      {"minute 60", "2024-03-05 10:60:00",
       "parsing time \"2024-03-05 10:60:00\": minute out of range"},
      {"second 60", "2024-03-05 23:59:60",
       "parsing time \"2024-03-05 23:59:60\": second out of range"},
      {"second 60 before extra text", "2024-03-05 23:59:60Z",
       "parsing time \"2024-03-05 23:59:60Z\": second out of range"},

      // Text after the seconds or their fraction.
      {"trailing blank", "2024-03-05 10:20:30 ",
       "parsing time \"2024-03-05 10:20:30 \": extra text:  "},
      {"line end", "2024-03-05 10:20:30\n",
       "parsing time \"2024-03-05 10:20:30\n\": extra text: \n"},
      {"zone letter", "2024-03-05 10:20:30Z",
       "parsing time \"2024-03-05 10:20:30Z\": extra text: Z"},
      {"offset", "2024-03-05 10:20:30+01:00",
       "parsing time \"2024-03-05 10:20:30+01:00\": extra text: +01:00"},
      {"comma for the point", "2024-03-05 10:20:30,5",
       "parsing time \"2024-03-05 10:20:30,5\": extra text: ,5"},
      {"point without digits", "2024-03-05 10:20:30.",
       "parsing time \"2024-03-05 10:20:30.\": extra text: ."},
      {"text after a fraction", "2024-03-05 10:20:30.5 CET",
       "parsing time \"2024-03-05 10:20:30.5 CET\": extra text:  CET"},
      {"extra text before an impossible day", "2023-02-29 10:00:00 x",
       "parsing time \"2023-02-29 10:00:00 x\": extra text:  x"},

      // Days, checked once the whole text has been read.
      {"29 February of a common year", "2023-02-29 10:00:00",
       "parsing time \"2023-02-29 10:00:00\": day out of range"},
      {"29 February of a century", "1900-02-29 10:00:00",
       "parsing time \"1900-02-29 10:00:00\": day out of range"},
      {"30 February of a leap year", "2024-02-30 10:00:00",
       "parsing time \"2024-02-30 10:00:00\": day out of range"},
      {"31 April", "2024-04-31 10:00:00", "parsing time \"2024-04-31 10:00:00\": day out of range"},
      {"day 00", "2024-03-00 10:00:00", "parsing time \"2024-03-00 10:00:00\": day out of range"},
      {"day 32", "2024-01-32 10:00:00", "parsing time \"2024-01-32 10:00:00\": day out of range"},
      {"impossible day after an hour out of range", "2023-02-29 24:00:00",
       "parsing time \"2023-02-29 24:00:00\": hour out of range"},
      {"impossible day before an unreadable time", "2024-03-00 10:20",
       "parsing time \"2024-03-00 10:20\" as " + kLayout + ": cannot parse \"\" as \":\""},

      // Texts of any length, quoted as far as a line quotes service text.
      {"a megabyte after the seconds", "2024-03-05 10:20:30" + std::string(1 << 20, 'x'),
       "parsing time \"2024-03-05 10:20:30" + std::string(kQuotedTextLimit - 19, 'x') +
           "...(cut)\": extra text: " + std::string(kQuotedTextLimit, 'x') + "...(cut)"},
      {"a megabyte that does not read", std::string(1 << 20, 'y'),
       "parsing time \"" + std::string(kQuotedTextLimit, 'y') + "...(cut)\" as " + kLayout +
           ": cannot parse \"" + std::string(kQuotedTextLimit, 'y') + "...(cut)\" as \"YYYY\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Result<WallClockReading, TimestampFault> reading = readUpdateTimestamp(c.text);
    ASSERT_FALSE(reading.ok());
    EXPECT_EQ(describe(reading.error()), c.description);
  }
}

}  // namespace

}  // namespace velmora
