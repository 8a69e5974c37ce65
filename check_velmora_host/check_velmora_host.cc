#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check_velmora_host/cache_directory.h"
#include "check_velmora_host/certname.h"
#include "check_velmora_host/options.h"
#include "check_velmora_host/report.h"
#include "check_velmora_host/status_sources.h"
#include "check_velmora_host/verdict.h"

int main(int argc, char** argv) {
  // Without even a program name there is nothing to parse, and no name to show in the usage.
  const std::string_view programName = argc > 0 ? argv[0] : "check_velmora_host";
  std::vector<std::string_view> arguments;
  for (int i = 1; i < argc; ++i) {
    arguments.emplace_back(argv[i]);
  }

  CommandLineOutcome commandLine = parseCommandLine(programName, arguments);
  if (commandLine.kind == CommandLineOutcome::Kind::kRefused) {
    std::fwrite(commandLine.standardError.data(), 1, commandLine.standardError.size(), stderr);
    std::exit(kExitCritical);
  }
  certname = std::move(commandLine.hostname);
  if (certname.empty()) {
    endRun("UNKNOWN: No certname given", kExitOk);
  }

  if (!createCacheDirectory(kCacheDirectory).ok()) {
    endRun("CRITICAL: unable to create cache directory", kExitCritical);
  }

  const std::int64_t updateAge = vorkClient();
  const std::string agentStatus = agentClient();
  const Verdict verdict = decideVerdict(certname, updateAge, agentStatus);
  endRun(verdict.line, verdict.exitStatus);
}
