#include "check_velmora_host/served/listener.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmora {

namespace {

constexpr int kBacklog = 512;

SocketFault socketFault(SocketFault::Kind kind, const std::string& path = {}, int error = 0) {
  return SocketFault{kind, path, error, 0};
}

Result<sockaddr_un, SocketFault> addressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    return socketFault(SocketFault::Kind::kPathTooLong, path);
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// Whether the directory of path is one that root alone may write to: root's, a directory, not
// writable by group or others.
StatusOf<SocketFault> isRootsAlone(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string directory = slash == 0 ? "/" : path.substr(0, slash);
  struct stat info {};
  if (::lstat(directory.c_str(), &info) != 0) {
    return socketFault(SocketFault::Kind::kDirectoryUnseen, directory, errno);
  }
  if (!S_ISDIR(info.st_mode) || info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return socketFault(SocketFault::Kind::kDirectoryNotRootsAlone, directory);
  }
  return okStatus();
}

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
  Result<sockaddr_un, SocketFault> address = addressOf(path);
  if (!address.ok()) {
    return address.error();
  }
  if (rootsGroup) {
    if (StatusOf<SocketFault> alone = isRootsAlone(path); !alone.ok()) {
      return alone.error();
    }
  }
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) {
    if (!S_ISSOCK(info.st_mode)) {
      return socketFault(SocketFault::Kind::kNotASocket, path);
    }
    if (someoneListens(address.value())) {
      return socketFault(SocketFault::Kind::kAlreadyServed, path);
    }
    if (::unlink(path.c_str()) != 0) {
      return socketFault(SocketFault::Kind::kOldNotRemoved, path, errno);
    }
  }
  FileDescriptor listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listening.valid()) {
    return socketFault(SocketFault::Kind::kNoSocket, path, errno);
  }
  // The socket file is made with the mode the mask leaves: no moment with more than 0660.
  const mode_t mask = ::umask(0117);
  const int bound = ::bind(listening.get(), reinterpret_cast<const sockaddr*>(&address.value()),
                           sizeof address.value());
  const int bindError = errno;
  ::umask(mask);
  if (bound != 0) {
    return socketFault(SocketFault::Kind::kNotBound, path, bindError);
  }
  // Root's socket, for the group of the check user alone; in root's own directory, nobody
  // else can have swapped the name meanwhile.
  if (rootsGroup && ::fchownat(AT_FDCWD, path.c_str(), 0, *rootsGroup, AT_SYMLINK_NOFOLLOW) != 0) {
    return socketFault(SocketFault::Kind::kNotGiven, path, errno);
  }
  if (::listen(listening.get(), kBacklog) != 0) {
    return socketFault(SocketFault::Kind::kNotListening, path, errno);
  }
  return listening;
}

}  // namespace velmora
