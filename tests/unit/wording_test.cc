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

FetchFailure fetchFailure(FetchFailure::Step step, std::string url, FetchCause cause) {
  return FetchFailure{step, std::move(url), std::move(cause), OwnTrouble::kNone};
}

FetchCause gzipCause(GzipFault::Kind kind, std::string zlibText) {
  FetchCause cause = fetchCause(FetchCause::Kind::kGzip);
  cause.gzip = {kind, std::move(zlibText)};
  return cause;
}

TimestampFault timestampFault(TimestampFault::Kind kind, std::string timestamp, std::string rest) {
  TimestampFault fault;
  fault.kind = kind;
  fault.timestamp = std::move(timestamp);
  fault.rest = std::move(rest);
  return fault;
}

// Every failure report the check prints, from the kind a layer below hands up.
TEST(FailureLineTest, WordsEveryKindAsTheReportShowsIt) {
  const std::string url = "https://updates.example/velmora/web1/ping";
  const struct Case {
    const char* name;
    ProbeFailure failure;
    std::string want;
  } kCases[] = {
      {"request",
       fetchFailure(FetchFailure::Step::kRequest, "https://a%zz/",
                    urlCause({UrlFault::Kind::kBadEscape, "%zz"})),
       "UNKNOWN: parse https://a%zz/: invalid URL escape \"%zz\""},
      {"request with a control byte",
       fetchFailure(FetchFailure::Step::kRequest, "https://a/\x01",
                    urlCause({UrlFault::Kind::kControlCharacter, {}})),
       "UNKNOWN: parse https://a/\\x01: invalid control character in URL"},
      {"exchange, in libcurl's words",
       fetchFailure(FetchFailure::Step::kExchange, url,
                    fetchCause(FetchCause::Kind::kLibraryText, "Connection refused")),
       "UNKNOWN: Get " + url + ": Connection refused"},
      {"exchange hides a password",
       fetchFailure(FetchFailure::Step::kExchange, "https://svc:secret@host/x",
                    fetchCause(FetchCause::Kind::kLibraryText, "stopped")),
       "UNKNOWN: Get https://svc:***@host/x: stopped"},
      {"a scheme the check does not speak",
       fetchFailure(FetchFailure::Step::kExchange, "ftp://h/x",
                    urlCause({UrlFault::Kind::kUnsupportedScheme, "ftp"})),
       "UNKNOWN: Get ftp://h/x: unsupported protocol scheme \"ftp\""},
      {"no client",
       fetchFailure(FetchFailure::Step::kExchange, url, fetchCause(FetchCause::Kind::kNoClient)),
       "UNKNOWN: Get " + url + ": cannot create an HTTP client"},
      {"an option libcurl refused",
       fetchFailure(FetchFailure::Step::kExchange, url,
                    fetchCause(FetchCause::Kind::kClientOption, "bad argument", 10002)),
       "UNKNOWN: Get " + url + ": cannot set HTTP client option 10002: bad argument"},
      {"no answer in time",
       fetchFailure(FetchFailure::Step::kExchange, url,
                    fetchCause(FetchCause::Kind::kNoAnswerInTime, {}, 25)),
       "UNKNOWN: Get " + url + ": no answer within 25 seconds"},
      {"malformed response",
       fetchFailure(FetchFailure::Step::kExchange, url,
                    fetchCause(FetchCause::Kind::kMalformedResponse)),
       "UNKNOWN: Get " + url + ": malformed HTTP response"},
      {"redirect without Location",
       fetchFailure(FetchFailure::Step::kExchange, url,
                    fetchCause(FetchCause::Kind::kLocationMissing, {}, 302)),
       "UNKNOWN: Get " + url + ": 302 response missing Location header"},
      {"redirect to a Location that does not read, its password hidden",
       fetchFailure(FetchFailure::Step::kExchange, url,
                    [] {
                      FetchCause cause =
                          fetchCause(FetchCause::Kind::kLocationUnreadable, "ftp://u:pw@h/");
                      cause.url = {UrlFault::Kind::kUnsupportedScheme, "ftp"};
                      return cause;
                    }()),
       "UNKNOWN: Get " + url +
           ": failed to parse Location header \"ftp://u:***@h/\": unsupported protocol scheme "
           "\"ftp\""},
      {"redirects without end",
       fetchFailure(FetchFailure::Step::kExchange, url,
                    fetchCause(FetchCause::Kind::kTooManyRedirects, {}, 10)),
       "UNKNOWN: Get " + url + ": stopped after 10 redirects"},
      {"no time left", fetchFailure(FetchFailure::Step::kNoTimeLeft, url, {}),
       "UNKNOWN: Get " + url + ": no time left within the run's time limit"},
      {"status",
       fetchFailure(FetchFailure::Step::kStatus, url,
                    fetchCause(FetchCause::Kind::kStatusText, "503 Service Unavailable")),
       "UNKNOWN: check_velmora_host is unable to fetch json from velmora-daemon, Status: 503 "
       "Service Unavailable"},
      {"status with control bytes",
       fetchFailure(FetchFailure::Step::kStatus, url,
                    fetchCause(FetchCause::Kind::kStatusText, "503 Down\rOK: forged\x1b[2J")),
       "UNKNOWN: check_velmora_host is unable to fetch json from velmora-daemon, Status: 503 "
       "Down\\rOK: forged\\x1b[2J"},
      {"body cut short",
       fetchFailure(FetchFailure::Step::kBody, url, fetchCause(FetchCause::Kind::kUnexpectedEof)),
       "UNKNOWN: unexpected EOF"},
      {"body too large",
       fetchFailure(FetchFailure::Step::kBody, url, fetchCause(FetchCause::Kind::kBodyTooLarge)),
       "UNKNOWN: response body too large"},
      {"gzip in zlib's words",
       fetchFailure(FetchFailure::Step::kBody, url,
                    gzipCause(GzipFault::Kind::kDamaged, "incorrect data check")),
       "UNKNOWN: gzip: incorrect data check"},
      {"gzip cut short",
       fetchFailure(FetchFailure::Step::kBody, url, gzipCause(GzipFault::Kind::kCut, {})),
       "UNKNOWN: gzip: unexpected EOF"},
      {"body out of memory",
       fetchFailure(FetchFailure::Step::kBody, url, fetchCause(FetchCause::Kind::kOutOfMemory)),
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
      {"timestamp", UnreadableTimestamp{timestampFault(TimestampFault::Kind::kExtraText, "x", "x")},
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
