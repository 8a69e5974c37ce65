// The resident helper's entry point: it serves the runs of check_velmora_host that its plugin
// hands it, on connections to both services that it keeps open. Never as root.

#include <unistd.h>

#include <csignal>
#include <exception>
#include <string>
#include <vector>

#include "build_settings.h"
#include "check_velmora_host/cache/file_owner.h"
#include "check_velmora_host/http/transfer_loop.h"
#include "check_velmora_host/run/process_setup.h"
#include "check_velmora_host/served/check_server.h"
#include "check_velmora_host/served/helper_options.h"
#include "check_velmora_host/served/listener.h"

namespace velmora {
namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

int fail(const std::string& program, const std::string& message, int status = kExitFailure) {
  const std::string line = program + ": " + message + "\n";
  ignoreFailure(writeAll(STDERR_FILENO, line));
  return status;
}

int runHelper(const std::vector<std::string>& arguments) {
  const std::string program = arguments.empty() ? "check_velmora_hostd" : arguments.front();
  Result<HelperOptions> options = parseHelperOptions(arguments);
  if (!options.ok()) {
    return fail(program, options.error().description + "\n" + helperUsage(program), kExitUsage);
  }
  if (options.value().help) {
    ignoreFailure(writeAll(STDOUT_FILENO, helperUsage(program)));
    return 0;
  }
  if (::getuid() == 0 || ::geteuid() == 0) {
    return fail(program,
                std::string("refusing to run as root: start it as the user ") + kCheckUser);
  }
  const std::optional<FileOwner> checkUser = userNamed(kCheckUser);
  if (!checkUser || checkUser->user != ::geteuid()) {
    return fail(program, std::string("must run as the user ") + kCheckUser +
                             ", who owns the cache directory");
  }
  // The socket first: making it changes the process's file mask for a moment, which no other
  // thread may see.
  Result<FileDescriptor> listening =
      options.value().listenPath ? listenAt(*options.value().listenPath) : socketFromSystemd();
  if (!listening.ok()) {
    return fail(program, listening.error().description);
  }
  if (Status prepared = prepareProcess(); !prepared.ok()) {
    return fail(program, prepared.error().description);
  }
  Result<std::unique_ptr<TransferLoop>> loop = TransferLoop::start();
  if (!loop.ok()) {
    return fail(program, loop.error().description);
  }

  RunServices services;
  services.openCacheDirectory = cacheDirectoryAt(kCacheDirectory, kCheckUser);
  services.fetch = [transfers = loop.value().get()](const std::string& url,
                                                    RunClock::time_point deadline) {
    return fetchBodyThrough(*transfers, url, deadline);
  };
  CheckServerSettings settings;
  settings.checkUser = checkUser->user;
  settings.idleExit = options.value().idleExit;
  settings.maxChecksInFlight = options.value().maxChecks;
  CheckServer server(settings, std::move(services));
  const std::string where = options.value().listenPath
                                ? "on " + *options.value().listenPath
                                : std::string("on the socket systemd passed");
  ignoreFailure(writeAll(STDERR_FILENO, program + ": serving runs " + where + ", at most " +
                                            std::to_string(settings.maxChecksInFlight) +
                                            " at once\n"));
  server.serve(listening.value());
  ignoreFailure(writeAll(STDERR_FILENO, program + ": no connection for " +
                                            std::to_string(settings.idleExit.count()) +
                                            " s: ending\n"));
  return 0;
}

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
  // A plugin that goes away mid-answer ends its own connection, not the helper.
  velmora::ignoreFailure(std::signal(SIGPIPE, SIG_IGN) == SIG_ERR ? -1 : 0);
  try {
    return velmora::runHelper(std::vector<std::string>(argv, argv + argc));
  } catch (const std::exception& failure) {
    const std::string line = std::string("check_velmora_hostd: ") + failure.what() + "\n";
    velmora::ignoreFailure(velmora::writeAll(STDERR_FILENO, line));
    return 1;
  }
}
