#include "check_velmora_host/served/check_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "check_velmora_host/served/check_request.h"
#include "check_velmora_host/served/helper_wording.h"
#include "check_velmora_host/served/socket_waits.h"
#include "check_velmora_host/served/wire_format.h"

namespace velmora {

namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// Reads what the client sent beyond what was read, until it closes or for a moment: a socket
// closed with bytes unread resets the connection, and the client would lose the refusal sent
// before.
void discardTheRest(int fd) {
  const auto deadline = SteadyClock::now() + milliseconds(200);
  char chunk[4096];
  for (std::size_t discarded = 0; discarded < std::size_t{2} * VELMORA_MAX_REQUEST_BYTES;) {
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, millisecondsUntil(deadline)) <= 0) {
      return;
    }
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got <= 0) {
      return;
    }
    discarded += static_cast<std::size_t>(got);
  }
}

// The user of the process at the other end of connection, where the system tells.
std::optional<uid_t> peerUser(int connection) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    return std::nullopt;
  }
  return credentials.uid;
}

// The reason to hand a run back for the process's own trouble it met.
HandBackReason handBackFor(OwnTrouble trouble) {
  switch (trouble) {
    case OwnTrouble::kDescriptors:
      return HandBackReason::kDescriptors;
    case OwnTrouble::kThreads:
      return HandBackReason::kThreads;
    case OwnTrouble::kMemory:
    case OwnTrouble::kNone:
      break;
  }
  return HandBackReason::kMemory;
}

// The process's resident memory, in bytes, where /proc tells.
std::uint64_t residentBytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "re");
  if (statm == nullptr) {
    return 0;
  }
  unsigned long long size = 0;
  unsigned long long resident = 0;
  const int read = std::fscanf(statm, "%llu %llu", &size, &resident);
  std::fclose(statm);
  return read == 2 ? resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

// Descriptors a run may hold at once, and what the helper holds of its own: standard streams,
// its sockets, the transfer loop's wake-up pair and up to 32 kept connections, with room over.
constexpr std::size_t kDescriptorsPerRun = 8;
constexpr std::size_t kDescriptorsOfTheHelper = 64;
// Connections served beyond the runs, for an admin asking for the counters of a helper whose
// every run slot is taken.
constexpr std::size_t kConnectionsBeyondTheRuns = 4;

}  // namespace

std::size_t runsTheDescriptorsAllow(std::size_t asked) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return asked;
  }
  const auto available = static_cast<std::size_t>(limit.rlim_cur);
  if (available <= kDescriptorsOfTheHelper) {
    return 0;
  }
  return std::min(asked, (available - kDescriptorsOfTheHelper) / kDescriptorsPerRun);
}

CheckServer::CheckServer(CheckServerSettings settings, RunServices services,
                         CheckServerReporting reporting)
    : settings_(settings),
      services_(std::move(services)),
      reporting_(std::move(reporting)),
      statistics_(settings.maxChecksInFlight) {}

HelperStatus CheckServer::status() const {
  HelperStatus status = statistics_.snapshot();
  if (reporting_.transfers != nullptr) {
    status.keptConnections = reporting_.transfers->connectionsOpen();
    status.tlsHandshakes = reporting_.transfers->connectionsMade();
  }
  if (reporting_.memory != nullptr) {
    status.memoryCharged = reporting_.memory->charged();
    status.memoryBudget = reporting_.memory->limit();
  }
  if (reporting_.runs != nullptr) {
    status.decodes = reporting_.runs->registryDecodes.load(std::memory_order_relaxed);
  }
  status.residentBytes = residentBytes();
  return status;
}

ServeEnd CheckServer::serve(const FileDescriptor& listening) {
  spare_ = FileDescriptor(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  std::thread ticker([this] { tick(); });
  auto lastActivity = SteadyClock::now();
  ServeEnd end = ServeEnd::kIdle;
  for (;;) {
    int timeoutMs = -1;
    if (settings_.idleExit.count() > 0) {
      std::lock_guard<std::mutex> guard(mutex_);
      if (inFlight_ > 0) {
        lastActivity = SteadyClock::now();
      }
      const auto idleEnds = lastActivity + settings_.idleExit;
      if (inFlight_ == 0 && SteadyClock::now() >= idleEnds) {
        break;
      }
      // Woken at least once a second, so that a run ending counts as activity.
      timeoutMs = std::min(millisecondsUntil(idleEnds), 1000);
    }
    pollfd waiting[] = {{listening.get(), POLLIN, 0}, {settings_.stopSignals, POLLIN, 0}};
    const int ready = ::poll(waiting, settings_.stopSignals >= 0 ? 2 : 1, timeoutMs);
    if (ready <= 0) {
      continue;
    }
    if (waiting[1].revents != 0) {
      // The runs under way end as they would; new connections wait for silence and run alone.
      end = ServeEnd::kStopped;
      break;
    }
    if (waiting[0].revents == 0) {
      continue;
    }
    FileDescriptor connection(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.valid()) {
      if ((errno == EMFILE || errno == ENFILE) && spare_.valid()) {
        // The descriptor kept for this moment makes room to accept the connection and tell its
        // plugin at once, rather than leave it waiting for silence to end.
        spare_ = FileDescriptor();
        FileDescriptor refused(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (refused.valid()) {
          handBack(refused.get(), HandBackReason::kDescriptors, false, true);
        }
        refused = FileDescriptor();
        spare_ = FileDescriptor(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors or memory: the queue waits a moment rather than spin.
        std::this_thread::sleep_for(milliseconds(100));
      }
      continue;
    }
    lastActivity = SteadyClock::now();
    admit(std::move(connection));
  }
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return inFlight_ == 0; });
  stopping_ = true;
  lock.unlock();
  stopped_.notify_all();
  ticker.join();
  return end;
}

void CheckServer::admit(FileDescriptor connection) {
  const std::optional<uid_t> peer = peerUser(connection.get());
  if (!peer || (*peer != 0 && *peer != settings_.checkUser)) {
    statistics_.peerRefused();
    if (reporting_.log != nullptr) {
      reporting_.log->count("peer", peerRefusedMessage());
    }
    return;  // closed unanswered: such a plugin finds no helper and runs alone
  }
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (inFlight_ >= settings_.maxChecksInFlight + kConnectionsBeyondTheRuns) {
      lock.unlock();
      handBack(connection.get(), HandBackReason::kBusy, false, true);
      return;
    }
    ++inFlight_;
  }
  try {
    std::thread([this, fd = std::move(connection), user = *peer]() mutable {
      serveConnection(fd.get(), user);
      // Counted out before the client sees the connection close, so that its next one finds
      // room; all under the lock, which serve() takes before it returns: after it, this thread
      // touches nothing of the server's.
      std::lock_guard<std::mutex> guard(mutex_);
      --inFlight_;
      changed_.notify_all();
      fd = FileDescriptor();
    }).detach();
  } catch (const std::system_error&) {
    // The connection stayed here: its plugin hears at once to run the check itself.
    {
      std::lock_guard<std::mutex> guard(mutex_);
      --inFlight_;
    }
    handBack(connection.get(), HandBackReason::kThreads, false, true);
  }
}

void CheckServer::handBack(int connection, HandBackReason reason, bool started,
                           bool onAcceptingThread, std::string why) {
  statistics_.runHandedBack(reason, started);
  try {
    if (why.empty()) {
      why = handBackReason(reason);
    }
    if (reporting_.log != nullptr) {
      reporting_.log->count(std::string(nameOf(reason)), handedBackMessage(why));
    }
  } catch (const std::bad_alloc&) {
    // Counted all the same; only the words are lost, which a refusal needs none of.
  }
  if (onAcceptingThread) {
    // Every other connection waits meanwhile: a plugin that does not take this at once finds
    // its connection closed, which sends it to run the check itself all the same.
    ignoreFailure(
        sendBefore(connection, encodeRefusal(why), SteadyClock::now() + milliseconds(100)));
    return;
  }
  ignoreFailure(sendBefore(connection, encodeRefusal(why), SteadyClock::now() + milliseconds(500)));
  discardTheRest(connection);
}

void CheckServer::serveConnection(int fd, uid_t peer) {
  bool started = false;
  try {
    const auto requestDeadline = SteadyClock::now() + settings_.requestTimeout;
    std::string header;
    if (!readBefore(fd, header, kRequestHeaderBytes, requestDeadline)) {
      return;  // a client that says nothing in time, or goes away, gets nothing
    }
    if (isStatusRequest(header)) {
      ignoreFailure(sendBefore(fd, encodeStatusAnswer(encodeHelperStatus(status())),
                               SteadyClock::now() + settings_.answerTimeout));
      return;
    }
    Result<std::size_t, RequestFault> length = requestBodyLength(header);
    if (!length.ok()) {
      handBack(fd, HandBackReason::kBadRequest, false, false, describe(length.error()));
      return;
    }
    std::string body;
    if (!readBefore(fd, body, length.value(), requestDeadline)) {
      return;
    }
    Result<CheckRequest, RequestFault> request = decodeCheckRequest(body);
    if (!request.ok()) {
      handBack(fd, HandBackReason::kBadRequest, false, false, describe(request.error()));
      return;
    }
    // Root may do in the cache directory what this helper's user may not (make its parents,
    // read what only root can): its runs print what a run as root prints only when run as
    // root. Its plugin never asks; this is for any other client.
    if (peer == 0 && settings_.checkUser != 0) {
      handBack(fd, HandBackReason::kRootRun, false);
      return;
    }
    const std::optional<absl::TimeZone> zone = zones_.zoneNamed(request.value().zoneName);
    if (!zone) {
      handBack(fd, HandBackReason::kTimeZone, false);
      return;
    }

    const RunRequest run =
        runRequest(std::move(request.value().arguments), *zone, request.value().startedNanoseconds);
    // A run whose cache directory does not open prints what this helper's user meets there;
    // the plugin's own run may meet something else (its user's rights, a directory made
    // meanwhile).
    bool cacheDirectoryFailed = false;
    RunServices services = services_;
    services.openCacheDirectory = [this, &cacheDirectoryFailed] {
      auto opened = services_.openCacheDirectory();
      cacheDirectoryFailed = !opened.ok();
      return opened;
    };
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (runsInFlight_ >= settings_.maxChecksInFlight) {
        lock.unlock();
        handBack(fd, HandBackReason::kBusy, false);
        return;
      }
      running_.insert(fd);
      ++runsInFlight_;
    }
    statistics_.runStarted();
    started = true;
    const RunOutput output = runCheck(run, services);
    {
      std::lock_guard<std::mutex> guard(mutex_);
      --runsInFlight_;
      running_.erase(fd);
    }
    if (cacheDirectoryFailed) {
      handBack(fd, HandBackReason::kCacheDirectory, true);
      return;
    }
    if (output.ownTrouble != OwnTrouble::kNone) {
      handBack(fd, handBackFor(output.ownTrouble), true);
      return;
    }
    statistics_.runServed();
    ignoreFailure(
        sendBefore(fd, encodeAnswer(output), SteadyClock::now() + settings_.answerTimeout));
  } catch (const std::exception&) {
    // Memory ran out outside the run, which hands back its own: this one goes back too.
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (running_.erase(fd) > 0) {
        --runsInFlight_;
      }
    }
    handBack(fd, HandBackReason::kMemory, started);
  }
}

void CheckServer::tick() {
  const char working = VELMORA_WORKING;
  auto lastStatus = SteadyClock::now() - settings_.statusEvery;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    stopped_.wait_for(lock, milliseconds(VELMORA_WORKING_INTERVAL_MS));
    // Under the lock, so that no byte follows the answer: a run's connection leaves running_
    // before its answer is sent. A client whose buffer is full misses a byte, and no more.
    for (const int fd : running_) {
      ignoreFailure(static_cast<int>(::send(fd, &working, 1, MSG_DONTWAIT | MSG_NOSIGNAL)));
    }
    if (reporting_.log == nullptr && !reporting_.statusChanged) {
      continue;
    }
    lock.unlock();
    try {
      if (reporting_.log != nullptr) {
        reporting_.log->flush();
      }
      if (reporting_.statusChanged && SteadyClock::now() - lastStatus >= settings_.statusEvery) {
        lastStatus = SteadyClock::now();
        reporting_.statusChanged(helperStatusLine(status()));
      }
    } catch (const std::bad_alloc&) {
      // The next tick tries again.
    }
    lock.lock();
  }
}

}  // namespace velmora
