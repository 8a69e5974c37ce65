/*
 * Turns one request into the texts and exit status of a run, without writing either. runCheck
 * makes the log and hands it to carryOut, which parses the arguments, opens the cache directory,
 * then runs the update age probe and after it the agent status probe, stopping at the first step
 * that fails. Both probes share one set of sources and one deadline, which runRequest counts from
 * the run's start. Log lines gather in the RunLog and leave with the output.
 */
#include "check_velmora_host/run/run.h"

#include <algorithm>
#include <charconv>
#include <new>
#include <span>
#include <string_view>
#include <utility>

#include "check_velmora_host/cache/real_cache_directory.h"
#include "check_velmora_host/run/options.h"
#include "check_velmora_host/run/probes.h"
#include "check_velmora_host/run/run_log.h"
#include "check_velmora_host/run/verdict.h"
#include "check_velmora_host/run/wording.h"

namespace velmora {

namespace {

constexpr std::string_view kDefaultProgramName = "check_velmora_host";

// Moves the log's text out, so a path calls it once, after its last log line.
RunOutput finished(const FinishedLine& line, RunLog& log) {
  return RunOutput{line.line + "\n", std::move(log.text()), line.exitStatus};
}

RunOutput carryOut(const RunRequest& request, const RunServices& services, RunLog& log) {
  // Without even a program name there is nothing to parse, and no name to show in the usage.
  const std::string_view programName =
      request.arguments.empty() ? kDefaultProgramName : std::string_view(request.arguments[0]);
  std::vector<std::string_view> arguments;
  for (std::size_t i = 1; i < request.arguments.size(); ++i) {
    arguments.emplace_back(request.arguments[i]);
  }
  const CommandLineOutcome commandLine = parseCommandLine(arguments);
  if (commandLine.kind == CommandLineOutcome::Kind::kRefused) {
    // A refusal has no standard output; nothing is logged before this point, so no lines are
    // dropped.
    return RunOutput{{}, refusalText(programName, commandLine.refusal), kExitUsage};
  }
  const std::string& certname = commandLine.hostname;
  if (certname.empty()) {
    return finished(noCertnameLine(), log);
  }

  Result<std::unique_ptr<CacheDirectory>, FileFailure> cache = services.openCacheDirectory();
  if (!cache.ok()) {
    return finished(cacheDirectoryLine(), log);
  }

  // sources refers to the directory and the log rather than owning them: both must outlive the
  // probes.
  DocumentSources sources = networkSources(*cache.value(), log, request.deadline);
  sources.fetch = services.fetch;
  sources.memory = services.memory;
  sources.counters = services.counters;
  sources.decodeGate = services.decodeGate;
  // What a failure or the cache met of the process's own trouble goes with the output.
  auto failed = [&](const ProbeFailure& failure) {
    RunOutput output = finished(failureLine(failure), log);
    // The cache is asked only now, after the probes, so that trouble it met during them counts.
    output.ownTrouble = firstOf(ownTroubleIn(failure), cache.value()->ownTrouble());
    return output;
  };
  const Result<std::int64_t, ProbeFailure> updateAge = vorkClient(certname, sources);
  if (!updateAge.ok()) {
    return failed(updateAge.error());
  }
  const Result<std::string, ProbeFailure> agentStatus = agentClient(certname, sources);
  if (!agentStatus.ok()) {
    return failed(agentStatus.error());
  }
  RunOutput output = finished(verdictLine(certname, updateAge.value(), agentStatus.value()), log);
  // A run with a verdict can carry trouble too, where the cache met some that did not stop the
  // probes.
  output.ownTrouble = cache.value()->ownTrouble();
  return output;
}

}  // namespace

CacheDirectoryOpener cacheDirectoryAt(std::string path, std::string checkUser,
                                      MemoryBudget* budget) {
  // The opener owns its copies of path and checkUser but only points to budget, which must outlive
  // it.
  return [path = std::move(path), checkUser = std::move(checkUser),
          budget]() -> Result<std::unique_ptr<CacheDirectory>, FileFailure> {
    Result<RealCacheDirectory, FileFailure> opened =
        RealCacheDirectory::open(path, checkUser, budget);
    if (!opened.ok()) {
      return std::move(opened).error();
    }
    return std::unique_ptr<CacheDirectory>(
        std::make_unique<RealCacheDirectory>(std::move(opened).value()));
  };
}

std::optional<std::uint64_t> pluginStartIn(std::string_view text) {
  std::uint64_t nanoseconds = 0;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), nanoseconds);
  // Parsing stops at the first byte that is no digit, so the end is compared too: "12x" yields 12
  // but is refused, as are "-5" and a number beyond 64 bits.
  if (text.empty() || failure != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return nanoseconds;
}

RunRequest runRequest(std::vector<std::string> arguments, absl::TimeZone zone,
                      std::optional<std::uint64_t> pluginStartNanoseconds) {
  const RunClock::time_point now = RunClock::now();
  RunClock::time_point started = now;
  if (pluginStartNanoseconds) {
    // Whatever the plugin sent, the start lies between the clock's zero and now, before any
    // arithmetic on it: a start beyond the signed range would overflow.
    const auto nowNanoseconds = static_cast<std::uint64_t>(std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count()));
    // With now at 500, a given 900 becomes 500 and a given 200 stays.
    const auto clamped =
        static_cast<std::int64_t>(std::min(*pluginStartNanoseconds, nowNanoseconds));
    started = RunClock::time_point(
        std::chrono::duration_cast<RunClock::duration>(std::chrono::nanoseconds(clamped)));
  }
  // The deadline counts from started, not now: a run started 3 seconds ago has 3 seconds less
  // left.
  return RunRequest{std::move(arguments), zone, started, started + kRunTimeLimit};
}

RunOutput runCheck(const RunRequest& request, const RunServices& services) {
  // Declared outside the try, so that the log outlives the unwinding and the handler can still
  // read it.
  RunLog log(request.timeZone);
  try {
    return carryOut(request, services, log);
  } catch (const std::bad_alloc&) {
    // The lines logged so far are kept; the one line needs little more memory.
    return RunOutput{std::string(kOutOfMemoryOutput), std::move(log.text()), kExitUnknown,
                     OwnTrouble::kMemory};
  }
}

}  // namespace velmora
