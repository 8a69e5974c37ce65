// The resident helper's entry point: it serves the runs of check_velmora_host that its plugin
// hands it, on connections to both services that it keeps open. It serves as the check user
// only: started as root, it makes its socket and drops root before it reads a byte.

#include <malloc.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

#include "build_settings.h"
#include "check_velmora_host/cache/file_owner.h"
#include "check_velmora_host/http/transfer_loop.h"
#include "check_velmora_host/run/process_setup.h"
#include "check_velmora_host/served/check_server.h"
#include "check_velmora_host/served/helper_log.h"
#include "check_velmora_host/served/helper_options.h"
#include "check_velmora_host/served/helper_wording.h"
#include "check_velmora_host/served/listener.h"
#include "check_velmora_host/served/status_query.h"
#include "check_velmora_host/served/user_switch.h"

namespace velmora {
namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// Allocations of at least this size are mapped for themselves, and unmapped when freed.
constexpr int kMappedAllocationBytes = 1 << 20;

int fail(const std::string& program, const std::string& message, int status = kExitFailure) {
  const std::string line = program + ": " + message + "\n";
  ignoreFailure(writeAll(STDERR_FILENO, line));
  return status;
}

// The memory limit of the cgroup the process runs in (systemd's MemoryMax=), where one is set.
std::optional<std::size_t> cgroupMemoryLimit() {
  std::ifstream membership("/proc/self/cgroup");
  std::string line;
  while (std::getline(membership, line)) {
    // The unified hierarchy's line: "0::/system.slice/check_velmora_hostd.service".
    if (!line.starts_with("0::")) {
      continue;
    }
    std::ifstream limit("/sys/fs/cgroup" + line.substr(3) + "/memory.max");
    std::size_t bytes = 0;
    if (limit >> bytes) {
      return bytes;
    }
  }
  return std::nullopt;
}

// The memory the runs' answers may hold at once: as asked, or 3/4 of the cgroup's limit,
// leaving the rest to the helper's threads, connections and libraries.
std::size_t memoryBudgetOf(const HelperOptions& options) {
  constexpr std::size_t kMebibyte = std::size_t{1} << 20;
  if (options.memoryBudgetMiB) {
    return *options.memoryBudgetMiB * kMebibyte;
  }
  if (const std::optional<std::size_t> limit = cgroupMemoryLimit()) {
    return *limit / 4 * 3;
  }
  return kDefaultMemoryBudgetMiB * kMebibyte;
}

// A descriptor that becomes readable when the process is asked to stop; the signals are
// blocked first, so that every thread started later leaves them to it.
FileDescriptor stopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  if (::pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) {
    return FileDescriptor();
  }
  return FileDescriptor(::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
}

int runHelper(const std::vector<std::string>& arguments) {
  const std::string program = arguments.empty() ? "check_velmora_hostd" : arguments.front();
  Result<HelperOptions, OptionFault> parsed = parseHelperOptions(arguments);
  if (!parsed.ok()) {
    return fail(program, describe(parsed.error()) + "\n" + helperUsage(program), kExitUsage);
  }
  const HelperOptions& options = parsed.value();
  if (options.help) {
    ignoreFailure(writeAll(STDOUT_FILENO, helperUsage(program)));
    return 0;
  }
  if (options.status) {
    // Root trusts only a socket where a helper it started would have made it, served by root
    // or the check user; another user's counters would be no helper's.
    std::optional<uid_t> trusted;
    if (::geteuid() == 0) {
      const std::optional<FileOwner> checkUser = userNamed(kCheckUser);
      trusted = checkUser ? checkUser->user : 0;
    }
    const StatusReport report =
        askHelperStatus(options.listenPath.value_or(kHelperSocket), trusted);
    ignoreFailure(writeAll(STDOUT_FILENO, report.line + "\n"));
    return report.exitStatus;
  }
  const std::optional<FileOwner> checkUser = userNamed(kCheckUser);
  if (!checkUser) {
    return fail(program, noCheckUserMessage(kCheckUser));
  }
  const bool asRoot = ::getuid() == 0 || ::geteuid() == 0;
  if (!asRoot && (::getuid() != checkUser->user || ::geteuid() != checkUser->user)) {
    return fail(program, notTheCheckUserMessage(kCheckUser));
  }
  // The socket first: making it changes the process's file mask for a moment, which no other
  // thread may see. As root, it is root's, for the check user's group alone.
  Result<FileDescriptor, SocketFault> listening =
      options.listenPath ? listenAt(*options.listenPath,
                                    asRoot ? std::optional<gid_t>(checkUser->group) : std::nullopt)
                         : socketFromSystemd();
  if (!listening.ok()) {
    return fail(program, describe(listening.error()));
  }
  if (StatusOf<UserSwitchFault> closed = closeInheritedDescriptors(listening.value().get());
      !closed.ok()) {
    return fail(program, describe(closed.error()));
  }
  if (asRoot) {
    if (StatusOf<UserSwitchFault> dropped =
            becomeUser(kCheckUser, checkUser->user, checkUser->group);
        !dropped.ok()) {
      return fail(program, describe(dropped.error()));
    }
  }
  if (StatusOf<UserSwitchFault> kept = gainNothingMore(); !kept.ok()) {
    return fail(program, describe(kept.error()));
  }
  const FileDescriptor stop = stopSignals();
  // A decode's large buffers are mapped for themselves and unmapped when freed. glibc would
  // otherwise raise its threshold for that to the size of the largest buffer freed, and from
  // then on keep buffers of a decode's size in the heap of whichever thread ran it: a helper
  // that decoded a few large answers on several threads would hold each of their peaks.
  static_cast<void>(::mallopt(M_MMAP_THRESHOLD, kMappedAllocationBytes));
  if (!prepareProcess()) {
    return fail(program, noHttpClientMessage());
  }
  MemoryBudget budget(memoryBudgetOf(options));
  const std::unique_ptr<TransferLoop> loop = TransferLoop::start(&budget);
  if (!loop) {
    return fail(program, noTransferLoopMessage());
  }

  RunCounters counters;
  DecodeGate decodeGate;
  RunServices services;
  services.openCacheDirectory = cacheDirectoryAt(kCacheDirectory, kCheckUser, &budget);
  services.fetch = [transfers = loop.get(), &budget](
                       const std::string& url, std::size_t maxBodyBytes,
                       RunClock::time_point deadline, BodySink* sink) {
    return fetchBodyThrough(*transfers, url, maxBodyBytes, deadline, &budget, sink);
  };
  services.memory = &budget;
  services.counters = &counters;
  services.decodeGate = &decodeGate;
  CheckServerSettings settings;
  settings.checkUser = checkUser->user;
  settings.idleExit = options.idleExit;
  settings.maxChecksInFlight = runsTheDescriptorsAllow(options.maxChecks);
  settings.stopSignals = stop.get();
  HelperLog log(program);
  CheckServerReporting reporting;
  reporting.transfers = loop.get();
  reporting.memory = &budget;
  reporting.runs = &counters;
  reporting.log = &log;
  reporting.statusChanged = [](const std::string& line) {
    ignoreFailure(sd_notify(0, ("STATUS=" + line).c_str()));
  };
  CheckServer server(settings, std::move(services), reporting);
  log.notice(servingMessage(kCheckUser, options.listenPath.value_or(""), settings.maxChecksInFlight,
                            budget.limit() >> 20));
  if (settings.maxChecksInFlight < options.maxChecks) {
    log.notice(fewerRunsMessage(settings.maxChecksInFlight));
  }
  ignoreFailure(sd_notify(0, "READY=1"));
  const ServeEnd end = server.serve(listening.value());
  ignoreFailure(sd_notify(0, "STOPPING=1"));
  log.flush();
  log.notice(
      endingMessage(end == ServeEnd::kStopped, static_cast<long>(settings.idleExit.count())));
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
