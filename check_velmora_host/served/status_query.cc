/*
 * Asks a running helper for its counters over its Unix socket and turns the answer, or the lack of
 * one, into a status line with an exit status. askHelperStatus connects, sends one request, reads
 * until the helper closes the connection, then decodes what came. Each failure on the way returns
 * through noHelper.
 */
#include "check_velmora_host/served/status_query.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "check_velmora_host/base/posix_io.h"
#include "check_velmora_host/served/check_request.h"
#include "check_velmora_host/served/helper_statistics.h"
#include "check_velmora_host/served/helper_wording.h"
#include "check_velmora_host/served/listener.h"
#include "check_velmora_host/served/socket_waits.h"

namespace velmora {

namespace {

// A helper that serves at all answers within this time, however busy its runs are.
constexpr std::chrono::seconds kAnswerTime{5};
// Bounds the memory a peer that keeps sending can use. The size is tested before each read of up
// to 4096 bytes, so an answer can reach 65535 + 4096 = 69631 bytes.
constexpr std::size_t kLongestAnswer = 65536;

// The time is passed for each kind, but only the text for kSilent prints it.
StatusReport noHelper(const std::string& path, StatusQueryFault::Kind kind, int error = 0) {
  return {noStatusLine(path, StatusQueryFault{kind, error, kAnswerTime.count()}), 2};
}

}  // namespace

StatusReport askHelperStatus(const std::string& path, std::optional<uid_t> trustedUser) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    return noHelper(path, StatusQueryFault::Kind::kPathTooLong);
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // As root, the socket is reached through directories checked one at a time, as a helper
  // that root starts makes it.
  FileDescriptor directory;
  if (trustedUser) {
    std::string name;
    Result<FileDescriptor, SocketFault> opened = openSocketDirectory(path, true, name, address);
    if (!opened.ok()) {
      return noHelper(path, StatusQueryFault::Kind::kUntrusted);
    }
    // Must stay open until connect: address now leads through /proc/self/fd and this descriptor's
    // number.
    directory = std::move(opened).value();
  }
  const FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) {
    return noHelper(path, StatusQueryFault::Kind::kNoSocket, errno);
  }
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return noHelper(path, StatusQueryFault::Kind::kNoHelper, errno);
  }
  // The directory checks cover the path; this asks the kernel which user is at the other end, and
  // accepts root or trustedUser before anything is sent.
  if (trustedUser) {
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        (peer.uid != 0 && peer.uid != *trustedUser)) {
      return noHelper(path, StatusQueryFault::Kind::kUntrusted);
    }
  }
  // One deadline for sending and reading together, not five seconds for each.
  const auto deadline = std::chrono::steady_clock::now() + kAnswerTime;
  if (!sendBefore(fd.get(), encodeStatusRequest(), deadline)) {
    return noHelper(path, StatusQueryFault::Kind::kNotTaken);
  }
  std::string answer;
  char chunk[4096];
  while (answer.size() < kLongestAnswer) {
    pollfd waiting{fd.get(), POLLIN, 0};
    const int ready = ::poll(&waiting, 1, millisecondsUntil(deadline));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0) {
      return noHelper(path, StatusQueryFault::Kind::kSilent);
    }
    const ssize_t got = ::recv(fd.get(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
      continue;
    }
    // The helper's close marks the end of the answer. An error ends the loop too, and decoding
    // then judges what has arrived.
    if (got <= 0) {
      break;
    }
    answer.append(chunk, static_cast<std::size_t>(got));
  }
  const std::optional<std::string> counters = decodeStatusAnswer(answer);
  HelperStatus status;
  if (!counters || !decodeHelperStatus(*counters, status)) {
    return noHelper(path, StatusQueryFault::Kind::kNotAHelper);
  }
  return {helperStatusLine(status), exitStatusOf(healthOf(status))};
}

}  // namespace velmora
