// The check's entry point and its only exit: it reads the command line, opens the cache
// directory (making it where it is missing), asks the two probes and writes the one line that
// ends the run.

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "build_settings.h"
#include "check_velmora_host/base/ascii.h"
#include "check_velmora_host/cache/real_cache_directory.h"
#include "check_velmora_host/run/cache_log_lines.h"
#include "check_velmora_host/run/options.h"
#include "check_velmora_host/run/status_sources.h"
#include "check_velmora_host/run/verdict.h"

namespace velmora {
namespace {

// Writes line and a line feed to standard output and gives back exitStatus for main to return.
int finishRun(std::string_view line, int exitStatus) {
  std::string text(line);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return exitStatus;
}

// A failure report: the description of what failed, with its control bytes escaped, since
// what it quotes came from a service.
int reportFailure(const Error& failure) {
  return finishRun(withControlBytesEscaped(failure.description), kExitUnknown);
}

// Gives each of standard input, output and error that the check was started without a
// descriptor on /dev/null, before anything else is opened: otherwise the first file the run
// opens would take its number, and the verdict or the log lines would be written into it.
void openMissingStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // The lowest free number is fd itself, since those below it are open by now.
      ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    }
  }
}

int run(int argc, char** argv, RunClock::time_point started) {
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

  Result<RealCacheDirectory, FileFailure> cacheDirectory =
      RealCacheDirectory::open(kCacheDirectory, kCheckUser);
  if (!cacheDirectory.ok()) {
    return finishRun("CRITICAL: unable to create cache directory", kExitCritical);
  }

  CacheLogLines cacheLog;
  const DocumentSources sources = networkSources(cacheDirectory.value(), cacheLog, started);
  const Result<std::int64_t> updateAge = vorkClient(certname, sources);
  if (!updateAge.ok()) {
    return reportFailure(updateAge.error());
  }
  const Result<std::string> agentStatus = agentClient(certname, sources);
  if (!agentStatus.ok()) {
    return reportFailure(agentStatus.error());
  }
  const Verdict verdict = decideVerdict(certname, updateAge.value(), agentStatus.value());
  return finishRun(verdict.line, verdict.exitStatus);
}

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
  const velmora::RunClock::time_point started = velmora::RunClock::now();
  velmora::openMissingStandardDescriptors();
  try {
    return velmora::run(argc, argv, started);
  } catch (const std::bad_alloc&) {
    // Written as it stands: building a line might need the memory that just ran out.
    std::fputs("UNKNOWN: out of memory\n", stdout);
    std::fflush(stdout);
    return velmora::kExitUnknown;
  }
}
