#include "check_velmora_host/run/wording.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>

#include "absl/time/civil_time.h"
#include "check_velmora_host/documents/json_reading.h"
#include "check_velmora_host/run/verdict.h"

namespace velmora {

namespace {

DecodeFailure decodeFailure(DecodeFailure::Kind kind, JsonKind found = JsonKind::kNull,
                            DecodedSubject subject = DecodedSubject::kUpdateTimestamp,
                            std::string certname = {}, int readerCode = 0) {
  DecodeFailure failure;
  failure.readerCode = readerCode;
  failure.kind = kind;
  failure.found = found;
  failure.subject = subject;
  failure.certname = std::move(certname);
  return failure;
}

// Every failure report the check prints, from the kind a layer below hands up.
TEST(FailureLineTest, WordsEveryKindAsTheReportShowsIt) {
  const std::string url = "https://updates.example/velmora/web1/ping";
  const struct Case {
    const char* name;
    ProbeFailure failure;
    std::string want;
  } kCases[] = {
      {"request", FetchFailure{FetchFailure::Step::kRequest, "https://a b/", "invalid character"},
       "UNKNOWN: parse https://a b/: invalid character"},
      {"exchange", FetchFailure{FetchFailure::Step::kExchange, url, "Connection refused"},
       "UNKNOWN: Get " + url + ": Connection refused"},
      {"exchange hides a password",
       FetchFailure{FetchFailure::Step::kExchange, "https://svc:secret@host/x", "stopped"},
       "UNKNOWN: Get https://svc:***@host/x: stopped"},
      {"no time left", FetchFailure{FetchFailure::Step::kNoTimeLeft, url, {}},
       "UNKNOWN: Get " + url + ": no time left within the run's time limit"},
      {"status", FetchFailure{FetchFailure::Step::kStatus, url, "503 Service Unavailable"},
       "UNKNOWN: check_velmora_host is unable to fetch json from velmora-daemon, Status: 503 "
       "Service Unavailable"},
      {"status with control bytes",
       FetchFailure{FetchFailure::Step::kStatus, url, "503 Down\rOK: forged\x1b[2J"},
       "UNKNOWN: check_velmora_host is unable to fetch json from velmora-daemon, Status: 503 "
       "Down\\rOK: forged\\x1b[2J"},
      {"body", FetchFailure{FetchFailure::Step::kBody, url, "unexpected EOF"},
       "UNKNOWN: unexpected EOF"},
      {"body out of memory", FetchFailure{FetchFailure::Step::kOutOfMemory, url, {}},
       "UNKNOWN: out of memory"},
      {"end of input", decodeFailure(DecodeFailure::Kind::kEndOfInput),
       "UNKNOWN: unexpected end of JSON input"},
      {"malformed, in the reader's own words",
       decodeFailure(DecodeFailure::Kind::kMalformed, JsonKind::kNull,
                     DecodedSubject::kUpdateTimestamp, {}, simdjson::TRAILING_CONTENT),
       "UNKNOWN: " + std::string(simdjson::error_message(simdjson::TRAILING_CONTENT))},
      {"decoder out of memory", decodeFailure(DecodeFailure::Kind::kOutOfMemory),
       "UNKNOWN: out of memory"},
      {"no time left to decode", decodeFailure(DecodeFailure::Kind::kNoTimeLeft),
       "UNKNOWN: no time left within the run's time limit to read the agent registry's answer"},
      {"not a status document",
       decodeFailure(DecodeFailure::Kind::kNotAStatusDocument, JsonKind::kArray),
       "UNKNOWN: cannot decode an array into a status document"},
      {"update timestamp of the wrong kind",
       decodeFailure(DecodeFailure::Kind::kWrongKind, JsonKind::kNumber,
                     DecodedSubject::kUpdateTimestamp),
       "UNKNOWN: update timestamp is a number, not a string"},
      {"agent record of the wrong kind",
       decodeFailure(DecodeFailure::Kind::kWrongKind, JsonKind::kNull, DecodedSubject::kAgentRecord,
                     "web\n1"),
       "UNKNOWN: agent record of web\\n1 is null, not an object"},
      {"agent status of the wrong kind",
       decodeFailure(DecodeFailure::Kind::kWrongKind, JsonKind::kBoolean,
                     DecodedSubject::kAgentStatus, "web1"),
       "UNKNOWN: status of web1 is a boolean, not a string"},
      {"timestamp", UnreadableTimestamp{"parsing time \"x\": extra text: x"},
       "UNKNOWN: parsing time \"x\": extra text: x"},
      {"time zone", UnknownTimeZone{"Europe/Copenhagen"},
       "UNKNOWN: unknown time zone Europe/Copenhagen"},
      {"out of memory", OutOfMemory{}, "UNKNOWN: out of memory"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const FinishedLine line = failureLine(c.failure);
    EXPECT_EQ(line.line, c.want);
    EXPECT_EQ(line.exitStatus, kExitUnknown);
  }
}

TEST(FixedLinesTest, NoCertnameAndCacheDirectory) {
  EXPECT_EQ(noCertnameLine().line, "UNKNOWN: No certname given");
  EXPECT_EQ(noCertnameLine().exitStatus, kExitUnknown);
  EXPECT_EQ(cacheDirectoryLine().line, "CRITICAL: unable to create cache directory");
  EXPECT_EQ(cacheDirectoryLine().exitStatus, 2);
}

TEST(FileFailureTest, NamesTheOperationAndPathOrTheReasonAlone) {
  EXPECT_EQ(describe(FileFailure{"stat", "/var/cache/x/daemon.json", ENOENT}),
            "stat /var/cache/x/daemon.json: no such file or directory");
  EXPECT_EQ(describe(FileFailure{"", "", EINVAL}), "invalid argument");
}

TEST(LogLineTextTest, StampsInTheRunsZoneAndEndsWithOneLineFeed) {
  absl::TimeZone copenhagen;
  ASSERT_TRUE(absl::LoadTimeZone("Europe/Copenhagen", &copenhagen));
  const absl::Time winter =
      absl::FromCivil(absl::CivilSecond(2024, 1, 5, 8, 4, 3), absl::UTCTimeZone()) +
      absl::Milliseconds(999);
  const absl::Time summer =
      absl::FromCivil(absl::CivilSecond(2024, 7, 1, 22, 30, 0), absl::UTCTimeZone());
  const struct Case {
    const char* name;
    absl::Time now;
    const char* message;
    const char* want;
  } kCases[] = {
      {"line feed added", winter, "hello", "2024/01/05 09:04:03 hello\n"},
      {"line feed kept single", winter, "hello\n", "2024/01/05 09:04:03 hello\n"},
      {"empty message", winter, "", "2024/01/05 09:04:03 \n"},
      {"inner line feed untouched", winter, "a\nb", "2024/01/05 09:04:03 a\nb\n"},
      {"summer time, next local day", summer, "x", "2024/07/02 00:30:00 x\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(logLineText(c.message, c.now, copenhagen), c.want);
  }
}

}  // namespace

}  // namespace velmora
