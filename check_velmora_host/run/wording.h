#pragma once

// Every line the check prints, in one place: the verdicts, the failure reports, the fixed lines
// of the command line and the cache directory, the usage text, and the agent cache's log lines.
// The layers below hand up kinds with their details; only this module words them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "check_velmora_host/base/file_failure.h"
#include "check_velmora_host/documents/decode_failure.h"
#include "check_velmora_host/http/http_fetch.h"
#include "check_velmora_host/run/options.h"
#include "check_velmora_host/run/probe_failure.h"

namespace velmora {

// A line for standard output, without its line feed, and the exit status that goes with it.
struct FinishedLine {
  std::string line;
  int exitStatus;
};

// What a failure report says where memory ran out, and what a run whose memory ran out
// writes, as it stands: wording it might need more memory.
inline constexpr std::string_view kOutOfMemory = "out of memory";
inline constexpr std::string_view kOutOfMemoryOutput = "UNKNOWN: out of memory\n";

// text as a line may quote it: where it is longer than kQuotedTextLimit bytes, cut before that
// (never inside a UTF-8 sequence) and marked "...(cut)".
std::string cutForQuoting(std::string_view text);

// cutForQuoting(text) with its control bytes escaped (withControlBytesEscaped).
std::string quotedText(std::string_view text);

// The usage text, naming the program as programName.
std::string usageText(std::string_view programName);

// What a refused command line writes to standard error: the error line, if any, then the usage.
std::string refusalText(std::string_view programName, const OptionRefusal& refusal);

// The line of a run without a certname.
FinishedLine noCertnameLine();

// The line of a run whose cache directory could not be made.
FinishedLine cacheDirectoryLine();

// The verdict line of certname: its row's text with the certname as given and the agent status
// with its control bytes escaped.
FinishedLine verdictLine(std::string_view certname, std::int64_t updateAge,
                         std::string_view agentStatus);

// The failure report of a probe: "UNKNOWN: " and what failed, control bytes escaped.
FinishedLine failureLine(const ProbeFailure& failure);

// What failed, as a failure report words it after "UNKNOWN: ".
std::string describe(const ProbeFailure& failure);
std::string describe(const FetchFailure& failure);
std::string describe(const DecodeFailure& failure);
std::string describe(const TimestampFault& fault);

// What a cause of a fetch, a URL's fault and a gzip fault say, as the reports quote them.
std::string describe(const FetchCause& cause);
std::string describe(const UrlFault& fault);
std::string describe(const GzipFault& fault);

// A failed file-system call: "operation path: reason", or the reason alone.
std::string describe(const FileFailure& failure);

// The log line for message at now in zone: "YYYY/MM/DD HH:MM:SS ", message, and a line feed
// unless message already ends with one.
std::string logLineText(std::string_view message, absl::Time now, absl::TimeZone zone);

// The messages of the agent cache's log lines.
std::string couldNotUseCachedFileMessage(const FileFailure& failure);
std::string usingCachedFileMessage(absl::Time modified, absl::Time cutOff, absl::TimeZone zone);
std::string writingCacheFileMessage(std::optional<std::string_view> path, std::size_t bytes);
std::string unableToWriteCacheFileMessage(const FileFailure& failure);

}  // namespace velmora
