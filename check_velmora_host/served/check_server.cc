#include "check_velmora_host/served/check_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "check_velmora_host/base/socket_waits.h"
#include "check_velmora_host/served/check_request.h"
#include "check_velmora_host/served/wire_format.h"

namespace velmora {

namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// Zones are loaded once and kept: a bound on how many distinct names the helper keeps.
constexpr std::size_t kMaxTimeZones = 64;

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

// A run's start as the plugin's clock gave it; one in the future is taken as now.
RunClock::time_point startOf(std::uint64_t nanoseconds) {
  const RunClock::time_point started{
      std::chrono::duration_cast<RunClock::duration>(std::chrono::nanoseconds(nanoseconds))};
  return std::min(started, RunClock::now());
}

}  // namespace

CheckServer::CheckServer(CheckServerSettings settings, RunServices services)
    : settings_(settings), services_(std::move(services)) {}

void CheckServer::serve(const FileDescriptor& listening) {
  std::thread ticker([this] { sendWorkingBytes(); });
  auto lastActivity = SteadyClock::now();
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
    pollfd waiting{listening.get(), POLLIN, 0};
    const int ready = ::poll(&waiting, 1, timeoutMs);
    if (ready <= 0) {
      continue;
    }
    FileDescriptor connection(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.valid()) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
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
}

void CheckServer::admit(FileDescriptor connection) {
  const std::optional<uid_t> peer = peerUser(connection.get());
  if (!peer || (*peer != 0 && *peer != settings_.checkUser)) {
    return;  // closed unanswered: such a plugin finds no helper and runs alone
  }
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (inFlight_ >= settings_.maxChecksInFlight) {
      lock.unlock();
      const auto deadline = SteadyClock::now() + milliseconds(100);
      ignoreFailure(sendBefore(connection.get(), encodeRefusal("busy"), deadline));
      return;
    }
    ++inFlight_;
  }
  try {
    std::thread([this, fd = std::move(connection), user = *peer]() mutable {
      try {
        serveConnection(fd.get(), user);
      } catch (const std::exception&) {
        // Out of memory outside the run (which reports its own): the connection closes
        // unanswered, and the plugin runs the check itself.
      }
      // Counted out before the client sees the connection close, so that its next one finds
      // room; all under the lock, which serve() takes before it returns: after it, this thread
      // touches nothing of the server's.
      std::lock_guard<std::mutex> guard(mutex_);
      --inFlight_;
      changed_.notify_all();
      fd = FileDescriptor();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the connection closes and its plugin runs alone.
    std::lock_guard<std::mutex> guard(mutex_);
    --inFlight_;
  }
}

void CheckServer::serveConnection(int fd, uid_t peer) {
  const auto requestDeadline = SteadyClock::now() + settings_.requestTimeout;
  auto refuse = [fd](std::string_view reason) {
    ignoreFailure(sendBefore(fd, encodeRefusal(reason), SteadyClock::now() + milliseconds(500)));
    discardTheRest(fd);
  };
  std::string header;
  if (!readBefore(fd, header, kRequestHeaderBytes, requestDeadline)) {
    return;  // a client that says nothing in time, or goes away, gets nothing
  }
  Result<std::size_t> length = requestBodyLength(header);
  if (!length.ok()) {
    refuse(length.error().description);
    return;
  }
  std::string body;
  if (!readBefore(fd, body, length.value(), requestDeadline)) {
    return;
  }
  Result<CheckRequest> request = decodeCheckRequest(body);
  if (!request.ok()) {
    refuse(request.error().description);
    return;
  }
  // Root may do in the cache directory what this helper's user may not (make its parents,
  // read what only root can): its runs print what a run as root prints only when run as root.
  if (peer == 0 && settings_.checkUser != 0) {
    refuse("a run as root runs as root");
    return;
  }
  Result<absl::TimeZone> zone = timeZoneNamed(request.value().zoneName);
  if (!zone.ok()) {
    refuse(zone.error().description);
    return;
  }

  const RunClock::time_point started = startOf(request.value().startedNanoseconds);
  const RunRequest run{std::move(request.value().arguments), zone.value(), started,
                       started + kRunTimeLimit};
  // A run whose cache directory does not open prints what this helper's user meets there; the
  // plugin's own run may meet something else (its user's rights, a directory made meanwhile).
  bool cacheDirectoryFailed = false;
  RunServices services = services_;
  services.openCacheDirectory = [this, &cacheDirectoryFailed] {
    auto opened = services_.openCacheDirectory();
    cacheDirectoryFailed = !opened.ok();
    return opened;
  };
  {
    std::lock_guard<std::mutex> guard(mutex_);
    running_.insert(fd);
  }
  const RunOutput output = runCheck(run, services);
  {
    std::lock_guard<std::mutex> guard(mutex_);
    running_.erase(fd);
  }
  if (cacheDirectoryFailed) {
    refuse("the cache directory did not open");
    return;
  }
  ignoreFailure(sendBefore(fd, encodeAnswer(output), SteadyClock::now() + settings_.answerTimeout));
}

void CheckServer::sendWorkingBytes() {
  const char working = VELMORA_WORKING;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    stopped_.wait_for(lock, milliseconds(VELMORA_WORKING_INTERVAL_MS));
    // Under the lock, so that no byte follows the answer: a run's connection leaves running_
    // before its answer is sent. A client whose buffer is full misses a byte, and no more.
    for (const int fd : running_) {
      ignoreFailure(static_cast<int>(::send(fd, &working, 1, MSG_DONTWAIT | MSG_NOSIGNAL)));
    }
  }
}

Result<absl::TimeZone> CheckServer::timeZoneNamed(const std::string& name) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (auto known = zones_.find(name); known != zones_.end()) {
    return known->second;
  }
  if (zones_.size() >= kMaxTimeZones) {
    return Error{"too many time zones"};
  }
  // As the standalone check does with its own zone: one that does not load is UTC.
  absl::TimeZone zone;
  ignoreFailure(absl::LoadTimeZone(name, &zone) ? 0 : 1);
  zones_.emplace(name, zone);
  return zone;
}

}  // namespace velmora
