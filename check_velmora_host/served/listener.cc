#include "check_velmora_host/served/listener.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velmora {

namespace {

constexpr int kBacklog = 512;

SocketFault socketFault(SocketFault::Kind kind, const std::string& path = {}, int error = 0) {
  return SocketFault{kind, path, error, 0};
}

// The socket address of path; a path too long for one is reported as reported.
Result<sockaddr_un, SocketFault> addressOf(const std::string& path, const std::string& reported) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    return socketFault(SocketFault::Kind::kPathTooLong, reported);
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// The directory that holds path, opened one component at a time from "/" (or from the working
// directory, for a relative path) without following a link, so that the socket is made, given
// away and replaced in the very directory that was looked at. Where rootsAlone, every directory
// from "/" down must be root's and writable by nobody else: no other user can then rename one
// of them, or put anything in place of the socket. name receives the last component.
Result<FileDescriptor, SocketFault> openDirectoryOf(const std::string& path, bool rootsAlone,
                                                    std::string& name) {
  const std::size_t slash = path.rfind('/');
  name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string directory =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  if (rootsAlone && path.front() != '/') {
    return socketFault(SocketFault::Kind::kDirectoryNotRootsAlone, directory);
  }
  FileDescriptor current(::open(path.front() == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::size_t at = 0;
  for (;;) {
    if (!current.valid()) {
      return socketFault(SocketFault::Kind::kDirectoryUnseen, directory, errno);
    }
    struct stat info {};
    if (::fstat(current.get(), &info) != 0) {
      return socketFault(SocketFault::Kind::kDirectoryUnseen, directory, errno);
    }
    if (rootsAlone && (info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
      return socketFault(SocketFault::Kind::kDirectoryNotRootsAlone, directory);
    }
    while (at < directory.size() && directory[at] == '/') {
      ++at;
    }
    if (at >= directory.size() || slash == std::string::npos) {
      return current;
    }
    const std::size_t end = std::min(directory.find('/', at), directory.size());
    const std::string component = directory.substr(at, end - at);
    at = end;
    current = FileDescriptor(
        ::openat(current.get(), component.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
}

// The address of name in the directory open at directory, by the process's own view of that
// descriptor: no name along the way is looked up again.
Result<sockaddr_un, SocketFault> addressIn(int directory, const std::string& name,
                                           const std::string& path) {
  if (name.empty() || name == "." || name == "..") {
    return socketFault(SocketFault::Kind::kNotASocket, path);
  }
  return addressOf("/proc/self/fd/" + std::to_string(directory) + "/" + name, path);
}

}  // namespace

Result<FileDescriptor, SocketFault> openSocketDirectory(const std::string& path, bool rootsAlone,
                                                        std::string& name, sockaddr_un& address) {
  if (path.empty() || !addressOf(path, path).ok()) {
    return socketFault(SocketFault::Kind::kPathTooLong, path);
  }
  Result<FileDescriptor, SocketFault> opened = openDirectoryOf(path, rootsAlone, name);
  if (!opened.ok()) {
    return opened;
  }
  Result<sockaddr_un, SocketFault> in = addressIn(opened.value().get(), name, path);
  if (!in.ok()) {
    return in.error();
  }
  address = in.value();
  return opened;
}

namespace {

// Whether a process accepts connections at address now.
bool someoneListens(const sockaddr_un& address) {
  const FileDescriptor probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return probe.valid() &&
         ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace

Result<FileDescriptor, SocketFault> socketFromSystemd() {
  const int count = sd_listen_fds(1);
  if (count < 0) {
    return socketFault(SocketFault::Kind::kSystemdUnread, {}, -count);
  }
  if (count != 1) {
    SocketFault fault = socketFault(SocketFault::Kind::kSystemdCount);
    fault.count = count;
    return fault;
  }
  const int fd = SD_LISTEN_FDS_START;
  if (sd_is_socket_unix(fd, SOCK_STREAM, 1, nullptr, 0) <= 0) {
    return socketFault(SocketFault::Kind::kSystemdNotAStream);
  }
  return FileDescriptor(fd);
}

Result<FileDescriptor, SocketFault> listenAt(const std::string& path,
                                             std::optional<gid_t> rootsGroup) {
  std::string name;
  sockaddr_un address{};
  Result<FileDescriptor, SocketFault> opened =
      openSocketDirectory(path, rootsGroup.has_value(), name, address);
  if (!opened.ok()) {
    return opened.error();
  }
  const int directory = opened.value().get();
  struct stat info {};
  if (::fstatat(directory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISSOCK(info.st_mode)) {
      return socketFault(SocketFault::Kind::kNotASocket, path);
    }
    if (someoneListens(address)) {
      return socketFault(SocketFault::Kind::kAlreadyServed, path);
    }
    if (::unlinkat(directory, name.c_str(), 0) != 0) {
      return socketFault(SocketFault::Kind::kOldNotRemoved, path, errno);
    }
  }
  FileDescriptor listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listening.valid()) {
    return socketFault(SocketFault::Kind::kNoSocket, path, errno);
  }
  // The socket file is made with the mode the mask leaves: no moment with more than 0660.
  const mode_t mask = ::umask(0117);
  const int bound =
      ::bind(listening.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int bindError = errno;
  ::umask(mask);
  if (bound != 0) {
    return socketFault(SocketFault::Kind::kNotBound, path, bindError);
  }
  // Root's socket, for the group of the check user alone, given in the directory it was made
  // in: only root may change a name there.
  if (rootsGroup && ::fchownat(directory, name.c_str(), 0, *rootsGroup, AT_SYMLINK_NOFOLLOW) != 0) {
    return socketFault(SocketFault::Kind::kNotGiven, path, errno);
  }
  if (::listen(listening.get(), kBacklog) != 0) {
    return socketFault(SocketFault::Kind::kNotListening, path, errno);
  }
  return listening;
}

}  // namespace velmora
