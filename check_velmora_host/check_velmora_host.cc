// The check's entry point: the one place that touches the process. It prepares the libraries,
// carries out one run with the process's arguments and time zone, writes what the run made to
// standard error and standard output, and returns its exit status.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "build_settings.h"
#include "check_velmora_host/base/posix_io.h"
#include "check_velmora_host/run/process_setup.h"
#include "check_velmora_host/run/run.h"
#include "check_velmora_host/run/verdict.h"
#include "check_velmora_host/run/wording.h"
#include "check_velmora_host/served/wire_format.h"

namespace velmora {
namespace {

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

int runProcess(int argc, char** argv) {
  // Where the plugin runs the check for a helper that did not serve it, the run started with
  // the plugin, and its time limit counts from there.
  const char* pluginStart = std::getenv(VELMORA_STARTED_VARIABLE);
  const RunRequest request =
      runRequest(std::vector<std::string>(argv, argv + argc), absl::LocalTimeZone(),
                 pluginStart != nullptr ? pluginStartIn(pluginStart) : std::nullopt);
  RunServices services;
  services.openCacheDirectory = cacheDirectoryAt(kCacheDirectory, kCheckUser);
  // The libraries are prepared at the first fetch, which comes before any decode: a run that
  // never reaches a service (a refused command line, no certname) does not pay for them. A
  // library that cannot start is ignored here: the fetch then reports the client it could not
  // make, as its failure report.
  bool prepared = false;
  services.fetch = [&prepared](const std::string& url, std::size_t maxBodyBytes,
                               RunClock::time_point deadline, BodySink* sink) {
    if (!prepared) {
      (void)prepareProcess();
      prepared = true;
    }
    return fetchBody(url, maxBodyBytes, deadline, sink);
  };
  const RunOutput output = runCheck(request, services);
  // Failed writes go unreported: there is nowhere left to report them.
  (void)writeAll(STDERR_FILENO, output.standardError);
  (void)writeAll(STDOUT_FILENO, output.standardOutput);
  return output.exitStatus;
}

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
  velmora::openMissingStandardDescriptors();
  try {
    return velmora::runProcess(argc, argv);
  } catch (const std::bad_alloc&) {
    const std::string_view line = velmora::kOutOfMemoryOutput;
    (void)velmora::writeAll(STDOUT_FILENO, line);
    return velmora::kExitUnknown;
  }
}
