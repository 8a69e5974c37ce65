#pragma once

// A plain HTTP/1.1 server on a loopback port for tests of the HTTP client's own machinery: every
// GET is answered with the same body, whole or (stallAfter) only its first bytes before the
// server falls silent until it ends. One thread serves the connections one after another.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <thread>

namespace velmora {

class LocalHttpServer {
 public:
  explicit LocalHttpServer(std::string body, std::optional<std::size_t> stallAfter = std::nullopt)
      : body_(std::move(body)), stallAfter_(stallAfter) {
    listening_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listening_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listening_, 16) != 0 ||
        ::getsockname(listening_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~LocalHttpServer() {
    stopping_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
    ::close(listening_);
  }

  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  // The URL of a path on this server; empty where it could not listen.
  std::string url(const std::string& path = "/") const {
    return port_ == 0 ? "" : "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  // Waits for fd to be ready for events, in short steps so that the server can end.
  bool ready(int fd, short events) const {
    while (!stopping_) {
      pollfd waiting{fd, events, 0};
      if (::poll(&waiting, 1, 50) > 0) {
        return true;
      }
    }
    return false;
  }

  void serve() {
    while (ready(listening_, POLLIN)) {
      const int connection = ::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) {
        continue;
      }
      answer(connection);
      ::close(connection);
    }
  }

  void answer(int connection) const {
    std::string request;
    char chunk[4096];
    while (request.find("\r\n\r\n") == std::string::npos && ready(connection, POLLIN)) {
      const ssize_t got = ::recv(connection, chunk, sizeof chunk, 0);
      if (got <= 0) {
        return;
      }
      request.append(chunk, static_cast<std::size_t>(got));
    }
    const std::string whole = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                              "\r\nConnection: close\r\n\r\n" + body_;
    const std::size_t sent =
        stallAfter_ ? whole.size() - body_.size() + *stallAfter_ : whole.size();
    for (std::size_t done = 0; done < sent && ready(connection, POLLOUT);) {
      const ssize_t wrote = ::send(connection, whole.data() + done, sent - done, MSG_NOSIGNAL);
      if (wrote <= 0) {
        return;
      }
      done += static_cast<std::size_t>(wrote);
    }
    if (stallAfter_) {
      ready(connection, 0);  // silent until the server ends
    }
  }

  std::string body_;
  std::optional<std::size_t> stallAfter_;
  int listening_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace velmora
