// The check's entry point and its only exit: it reads the command line, makes sure the cache
// directory exists, asks the two probes and writes the one line that ends the run.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "build_settings.h"
#include "check_velmora_host/cache_directory.h"
#include "check_velmora_host/options.h"
#include "check_velmora_host/status_sources.h"
#include "check_velmora_host/verdict.h"

namespace {

// Writes line and a line feed to standard output and gives back exitStatus for main to return.
int finishRun(std::string_view line, int exitStatus) {
  std::string text(line);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return exitStatus;
}

}  // namespace

int main(int argc, char** argv) {
  // Without even a program name there is nothing to parse, and no name to show in the usage.
  const std::string_view programName = argc > 0 ? argv[0] : "check_velmora_host";
  std::vector<std::string_view> arguments;
  for (int i = 1; i < argc; ++i) {
    arguments.emplace_back(argv[i]);
  }

  const CommandLineOutcome commandLine = parseCommandLine(programName, arguments);
  if (commandLine.kind == CommandLineOutcome::Kind::kRefused) {
    std::fwrite(commandLine.standardError.data(), 1, commandLine.standardError.size(), stderr);
    return kExitCritical;
  }
  const std::string& certname = commandLine.hostname;
  if (certname.empty()) {
    return finishRun("UNKNOWN: No certname given", kExitUnknown);
  }

  if (!createCacheDirectory(kCacheDirectory).ok()) {
    return finishRun("CRITICAL: unable to create cache directory", kExitCritical);
  }

  const DocumentSources sources = networkSources(kCacheDirectory);
  const Result<std::int64_t> updateAge = vorkClient(certname, sources);
  if (!updateAge.ok()) {
    return finishRun(updateAge.error().description, kExitUnknown);
  }
  const Result<std::string> agentStatus = agentClient(certname, sources);
  if (!agentStatus.ok()) {
    return finishRun(agentStatus.error().description, kExitUnknown);
  }
  const Verdict verdict = decideVerdict(certname, updateAge.value(), agentStatus.value());
  return finishRun(verdict.line, verdict.exitStatus);
}
