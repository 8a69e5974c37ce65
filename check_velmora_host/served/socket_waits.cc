/*
 * Moves bytes over a socket by pairing poll, which waits no longer than the time left, with calls
 * that never block. Each wait works out the time left afresh from one fixed deadline, so
 * interruptions and small pieces do not extend it.
 */
#include "check_velmora_host/served/socket_waits.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace velmora {

int millisecondsUntil(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // poll takes a negative timeout as "wait for ever", so a deadline that has passed must become 0.
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

bool readBefore(int fd, std::string& out, std::size_t size,
                std::chrono::steady_clock::time_point deadline) {
  out.resize(size);
  std::size_t done = 0;
  while (done < size) {
    pollfd waiting{fd, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, millisecondsUntil(deadline));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0) {
      return false;
    }
    // May return fewer bytes than asked for; done keeps the place, and the loop waits again for
    // the rest.
    const ssize_t got = ::recv(fd, out.data() + done, size - done, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    }
    if (got <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

bool sendBefore(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline) {
  while (!data.empty()) {
    // Sends first and polls only once the socket's buffer is full.
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) {
      data.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EAGAIN) {
      return false;
    }
    pollfd waiting{fd, POLLOUT, 0};
    if (::poll(&waiting, 1, millisecondsUntil(deadline)) <= 0) {
      return false;
    }
  }
  return true;
}

}  // namespace velmora
