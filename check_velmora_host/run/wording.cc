/*
 * Builds the check's output text from kinds and details, and pairs verdicts and failure reports
 * with their exit statuses. A verdict goes from decideVerdict to a format chosen by row, which
 * fillFormat completes. A failure goes through the describe overloads, which nest: a probe failure
 * hands on to its alternative, a fetch failure to its cause, and a cause to a URL or gzip fault.
 * Long service text such as a timestamp is cut while it is worded; a failure report's control
 * bytes are escaped later, over the whole description. The functions keep no state between calls.
 */
#include "check_velmora_host/run/wording.h"

#include <cstddef>
#include <string>
#include <variant>

#include "check_velmora_host/base/ascii.h"
#include "check_velmora_host/base/posix_io.h"
#include "check_velmora_host/base/quoted_text.h"
#include "check_velmora_host/documents/json_reading.h"
#include "check_velmora_host/documents/update_timestamp.h"
#include "check_velmora_host/http/http_url.h"
#include "check_velmora_host/run/time_rendering.h"
#include "check_velmora_host/run/verdict.h"

namespace velmora {

namespace {

// The verdict lines: "%s" the certname, "%s" the agent status, "%d" the update age, in that
// order.
std::string_view verdictFormat(VerdictRow row) {
  // There is no default label, so a compiler that warns about switches can point out a row added
  // later. The return after the switch serves kStatusUnknown and any value outside the
  // enumerators.
  switch (row) {
    case VerdictRow::kDownEverywhere:
      return "CRITICAL: %s is DOWN/UNREACHABLE on both platform, Agent status: %s, "
             "VORK last update: %d Minutes";
    case VerdictRow::kUpdatesLate:
      return "OK: %s is not reachable to VORK service, Agent status: %s, "
             "VORK last update: %d Minutes";
    case VerdictRow::kAgentDisconnected:
      return "OK: %s is not reachable to Velmora Daemon, Agent status: %s, "
             "VORK last update: %d Minutes";
    case VerdictRow::kReachableEverywhere:
      return "OK: %s is OK/REACHABLE reachable on both platform, Agent status: %s, "
             "VORK last update: %d Minutes";
    case VerdictRow::kStatusUnknown:
      break;
  }
  return "UNKNOWN: %s is not reachable, Agent status: %s, VORK last update: %d Minutes";
}

// Ends in a space because the status text is appended directly.
constexpr std::string_view kUnableToFetch =
    "check_velmora_host is unable to fetch json from velmora-daemon, Status: ";
constexpr std::string_view kHostnameUsage = "Hostname, f.ex host.example.com";
// Comes on top of kQuotedTextLimit: a cut text can be up to 8 bytes longer than the limit.
constexpr std::string_view kCutMark = "...(cut)";

// UTF-8 continuation bytes have the top bits 10: 0xA9 & 0xC0 is 0x80, while a lead byte such as
// 0xC3 gives 0xC0 and ASCII gives 0x00 or 0x40.
constexpr bool isUtf8Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::string_view fieldName(TimestampField field) {
  switch (field) {
    case TimestampField::kMonth:
      return "month";
    case TimestampField::kDay:
      return "day";
    case TimestampField::kHour:
      return "hour";
    case TimestampField::kMinute:
      return "minute";
    case TimestampField::kSecond:
      break;
  }
  return "second";
}

// Fills the placeholders by hand: the certname and the status are never read as a format, so
// a "%" in them is printed like any other character.
std::string fillFormat(std::string_view format, std::string_view certname,
                       std::string_view agentStatus, std::int64_t updateAge) {
  std::string line;
  bool certnameUsed = false;
  for (std::size_t i = 0; i < format.size(); ++i) {
    // The bound on i + 1 keeps the look-ahead inside the format. A "%" at the very end, or before
    // a letter other than s or d, is copied as it stands.
    if (format[i] == '%' && i + 1 < format.size()) {
      if (format[i + 1] == 's') {
        // Placeholders are matched by position: the first "%s" takes the certname and each later
        // one the status. A format that named the status first would print the two swapped.
        line += certnameUsed ? agentStatus : certname;
        certnameUsed = true;
        // Skips the letter; the loop's own increment then moves on to the character after it.
        ++i;
        continue;
      }
      if (format[i + 1] == 'd') {
        line += std::to_string(updateAge);
        ++i;
        continue;
      }
    }
    line += format[i];
  }
  return line;
}

// The article is part of the name, so that it fits straight into sentences such as "is an array,
// not a string".
std::string_view kindName(JsonKind kind) {
  switch (kind) {
    case JsonKind::kObject:
      return "an object";
    case JsonKind::kArray:
      return "an array";
    case JsonKind::kString:
      return "a string";
    case JsonKind::kNumber:
      return "a number";
    case JsonKind::kBoolean:
      return "a boolean";
    case JsonKind::kNull:
      break;
  }
  return "null";
}

std::string wrongKind(const DecodeFailure& failure) {
  std::string subject;
  // Holds for the timestamp and the agent status; only the agent record asks for something else. A
  // timestamp found as a number reads "update timestamp is a number, not a string".
  std::string_view wanted = "a string";
  switch (failure.subject) {
    case DecodedSubject::kUpdateTimestamp:
      subject = "update timestamp";
      break;
    case DecodedSubject::kAgentRecord:
      subject = "agent record of " + failure.certname;
      wanted = "an object";
      break;
    case DecodedSubject::kAgentStatus:
      subject = "status of " + failure.certname;
      break;
  }
  return subject + " is " + std::string(kindName(failure.found)) + ", not " + std::string(wanted);
}

// Escapes the description as a whole, so that a line feed anywhere in its parts cannot start a
// second output line.
std::string unknownPrefixed(std::string_view description) {
  return "UNKNOWN: " + withControlBytesEscaped(description);
}

}  // namespace

std::string cutForQuoting(std::string_view text) {
  if (text.size() <= kQuotedTextLimit) {
    return std::string(text);
  }
  // The text is longer than the limit here, so text[cut] is a valid index and names the first byte
  // to be dropped. If a three-byte character starts one byte before the limit, text[cut] is its
  // second byte, and one step back drops the character whole.
  std::size_t cut = kQuotedTextLimit;
  // Back to the start of a character, where the text is UTF-8 at all: at most three bytes.
  for (int back = 0; back < 3 && cut > 0 && isUtf8Continuation(text[cut]); ++back) {
    --cut;
  }
  // Still a continuation byte after three steps back: no UTF-8 character is that long, so the text
  // is not UTF-8 here and is cut at the limit itself.
  if (isUtf8Continuation(text[cut])) {
    cut = kQuotedTextLimit;
  }
  return std::string(text.substr(0, cut)).append(kCutMark);
}

std::string quotedText(std::string_view text) {
  // Cuts first and escapes second: the limit counts bytes of the original text, and the cut cannot
  // fall inside an escape sequence.
  return withControlBytesEscaped(cutForQuoting(text));
}

std::string usageText(std::string_view programName) {
  std::string text = "Usage of ";
  text += programName;
  text += ":\n  -";
  text += kHostnameOption;
  text += " string\n    \t";
  text += kHostnameUsage;
  text += "\n";
  return text;
}

std::string refusalText(std::string_view programName, const OptionRefusal& refusal) {
  std::string text;
  // A request for help leaves text empty, so only the usage is returned. The two reasons that name
  // a flag by itself put a "-" before it; the bad syntax line shows refusal.flag without adding
  // one.
  switch (refusal.reason) {
    case OptionRefusal::Reason::kHelpAsked:
      break;
    case OptionRefusal::Reason::kNotDefined:
      text = "flag provided but not defined: -" + refusal.flag + "\n";
      break;
    case OptionRefusal::Reason::kNeedsArgument:
      text = "flag needs an argument: -" + refusal.flag + "\n";
      break;
    case OptionRefusal::Reason::kBadSyntax:
      text = "bad flag syntax: " + refusal.flag + "\n";
      break;
  }
  return text + usageText(programName);
}

FinishedLine noCertnameLine() { return {"UNKNOWN: No certname given", kExitUnknown}; }

FinishedLine cacheDirectoryLine() {
  // Exits with the critical status, so the result does not depend on the status configured for
  // UNKNOWN lines.
  return {"CRITICAL: unable to create cache directory", kExitCritical};
}

FinishedLine verdictLine(std::string_view certname, std::int64_t updateAge,
                         std::string_view agentStatus) {
  // Decided on the raw status, before it is escaped or cut, so only the exact bytes "connected"
  // and "disconnected" match. With age 7 and "disconnected" the row is kDownEverywhere and the
  // exit status 2; with age 6 it is kAgentDisconnected and 0.
  const VerdictRow row = decideVerdict(updateAge, agentStatus);
  // The status comes from the registry, the certname from the scheduler's configuration: a
  // line feed in either must not start a second line, and a status is quoted as far as a line
  // quotes service text.
  return {fillFormat(verdictFormat(row), withControlBytesEscaped(certname), quotedText(agentStatus),
                     updateAge),
          exitStatusOf(row)};
}

FinishedLine failureLine(const ProbeFailure& failure) {
  // What a report quotes came from a service: its control bytes are escaped.
  return {unknownPrefixed(describe(failure)), kExitUnknown};
}

std::string describe(const ProbeFailure& failure) {
  // The named branches word their alternatives here; the last one leaves the choice to overload
  // resolution. An alternative added to ProbeFailure needs a branch here or a describe overload of
  // its own.
  return std::visit(
      [](const auto& kind) -> std::string {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, UnreadableTimestamp>) {
          return describe(kind.fault);
        } else if constexpr (std::is_same_v<Kind, UnknownTimeZone>) {
          return "unknown time zone " + kind.name;
        } else if constexpr (std::is_same_v<Kind, OutOfMemory>) {
          return std::string(kOutOfMemory);
        } else {
          return describe(kind);
        }
      },
      failure);
}

std::string describe(const FetchFailure& failure) {
  switch (failure.step) {
    case FetchFailure::Step::kRequest:
      return "parse " + failure.url + ": " + describe(failure.cause);
    case FetchFailure::Step::kExchange:
      // A password in the URL is shown as "***": the report goes to the scheduler, and on.
      return "Get " + withoutPassword(failure.url) + ": " + describe(failure.cause);
    case FetchFailure::Step::kNoTimeLeft:
      return "Get " + withoutPassword(failure.url) + ": no time left within the run's time limit";
    case FetchFailure::Step::kStatus:
      // Takes the detail directly rather than through describe(failure.cause), which would return
      // it uncut.
      return std::string(kUnableToFetch) + cutForQuoting(failure.cause.detail);
    case FetchFailure::Step::kBody:
      break;
  }
  // A failure while reading the body is reported by its cause alone, without the URL.
  return describe(failure.cause);
}

std::string describe(const FetchCause& cause) {
  // The meaning of cause.number depends on the kind: a client option, a time in seconds, a
  // response status or a count of redirects. With 302, kLocationMissing reads "302 response
  // missing Location header".
  switch (cause.kind) {
    case FetchCause::Kind::kLibraryText:
    case FetchCause::Kind::kStatusText:
      return cause.detail;
    case FetchCause::Kind::kUrl:
      return describe(cause.url);
    case FetchCause::Kind::kNoClient:
      return "cannot create an HTTP client";
    case FetchCause::Kind::kClientOption:
      return "cannot set HTTP client option " + std::to_string(cause.number) + ": " + cause.detail;
    case FetchCause::Kind::kNoAnswerInTime:
      return "no answer within " + std::to_string(cause.number) + " seconds";
    case FetchCause::Kind::kMalformedResponse:
      return "malformed HTTP response";
    case FetchCause::Kind::kLocationMissing:
      return std::to_string(cause.number) + " response missing Location header";
    case FetchCause::Kind::kLocationUnreadable:
      // The header's value can carry a password just as the requested URL can, so it is masked
      // too.
      return "failed to parse Location header \"" + withoutPassword(cause.detail) +
             "\": " + describe(cause.url);
    case FetchCause::Kind::kTooManyRedirects:
      return "stopped after " + std::to_string(cause.number) + " redirects";
    case FetchCause::Kind::kUnexpectedEof:
      return "unexpected EOF";
    case FetchCause::Kind::kBodyTooLarge:
      return "response body too large";
    case FetchCause::Kind::kGzip:
      return describe(cause.gzip);
    case FetchCause::Kind::kOutOfMemory:
      break;
  }
  return std::string(kOutOfMemory);
}

std::string describe(const UrlFault& fault) {
  // For a bad escape or scheme, detail is the piece to quote; for kLibraryText it is the whole
  // message. The other kinds do not use it.
  switch (fault.kind) {
    case UrlFault::Kind::kControlCharacter:
      return "invalid control character in URL";
    case UrlFault::Kind::kBadEscape:
      return "invalid URL escape \"" + fault.detail + "\"";
    case UrlFault::Kind::kUnsupportedScheme:
      return "unsupported protocol scheme \"" + fault.detail + "\"";
    case UrlFault::Kind::kLibraryText:
      return fault.detail;
    case UrlFault::Kind::kOutOfMemory:
      break;
  }
  return std::string(kOutOfMemory);
}

std::string describe(const GzipFault& fault) {
  // zlib's own words where it gave some, else ours.
  if (!fault.zlibText.empty()) {
    return "gzip: " + fault.zlibText;
  }
  // Reached only when zlibText is empty: where there is a text, it replaces the wording by kind.
  switch (fault.kind) {
    case GzipFault::Kind::kCannotStart:
      return "gzip: cannot initialise the decompressor";
    case GzipFault::Kind::kAlreadyFailed:
      return "gzip: stream already failed";
    case GzipFault::Kind::kCannotReset:
      return "gzip: cannot reset the decompressor";
    case GzipFault::Kind::kDamaged:
      return "gzip: invalid compressed data";
    case GzipFault::Kind::kCut:
      break;
  }
  return "gzip: unexpected EOF";
}

std::string describe(const TimestampFault& fault) {
  // The timestamp as the service sent it, and the rest of it, cut as far as a line quotes.
  std::string text = "parsing time \"" + cutForQuoting(fault.timestamp) + "\"";
  // Each kind reads its own members: kCannotParse takes rest and element, kOutOfRange takes field,
  // and kExtraText takes rest. These texts are only cut here, since failureLine escapes the
  // finished description; quotedText would escape them twice.
  switch (fault.kind) {
    case TimestampFault::Kind::kCannotParse:
      return text + " as \"" + std::string(kTimestampForm) + "\": cannot parse \"" +
             cutForQuoting(fault.rest) + "\" as \"" + std::string(fault.element) + "\"";
    case TimestampFault::Kind::kOutOfRange:
      return text + ": " + std::string(fieldName(fault.field)) + " out of range";
    case TimestampFault::Kind::kExtraText:
      break;
  }
  return text + ": extra text: " + cutForQuoting(fault.rest);
}

std::string describe(const DecodeFailure& failure) {
  // Only kNotAStatusDocument and kWrongKind use found, and only kMalformed uses readerCode. The
  // wrong kind has its subject worded separately by wrongKind.
  switch (failure.kind) {
    case DecodeFailure::Kind::kEndOfInput:
      return "unexpected end of JSON input";
    case DecodeFailure::Kind::kOutOfMemory:
      return std::string(kOutOfMemory);
    case DecodeFailure::Kind::kMalformed:
      return std::string(jsonReaderMessage(failure.readerCode));
    case DecodeFailure::Kind::kNotAStatusDocument:
      return "cannot decode " + std::string(kindName(failure.found)) + " into a status document";
    case DecodeFailure::Kind::kNoTimeLeft:
      return "no time left within the run's time limit to read the agent registry's answer";
    case DecodeFailure::Kind::kWrongKind:
      break;
  }
  return wrongKind(failure);
}

std::string describe(const FileFailure& failure) {
  // Without an operation the path is left out as well, even if it is set.
  if (failure.operation.empty()) {
    return systemErrorText(failure.error);
  }
  return failure.operation + " " + failure.path + ": " + systemErrorText(failure.error);
}

std::string logLineText(std::string_view message, absl::Time now, absl::TimeZone zone) {
  std::string line = absl::FormatTime("%Y/%m/%d %H:%M:%S ", now, zone);
  line.append(message);
  // The date prefix makes line non-empty, so back() is valid even for an empty message; it then
  // sees the prefix's last space and the line feed is added.
  if (line.back() != '\n') {
    line.push_back('\n');
  }
  return line;
}

std::string couldNotUseCachedFileMessage(const FileFailure& failure) {
  return "could not use cached file: " + describe(failure);
}

// Words the result of a comparison without making it: the caller must have found modified to be
// later than cutOff.
std::string usingCachedFileMessage(absl::Time modified, absl::Time cutOff, absl::TimeZone zone) {
  return "using cached file: " + renderTime(modified, zone) + " is newer than " +
         renderTime(cutOff, zone);
}

std::string writingCacheFileMessage(std::optional<std::string_view> path, std::size_t bytes) {
  // The open file's handle as the log has always shown it, or a null one.
  const std::string handle = path ? "&{name:" + std::string(*path) + "}" : "<nil>";
  return "writing cache file: " + handle + ", " + std::to_string(bytes) + " bytes";
}

std::string unableToWriteCacheFileMessage(const FileFailure& failure) {
  return "unable to write cache file: " + describe(failure);
}

}  // namespace velmora
