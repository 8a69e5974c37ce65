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

Result<sockaddr_un> addressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    return Error{"socket path " + path + " is too long"};
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

Error failure(const std::string& what, int error) {
  return Error{what + ": " + systemErrorText(error)};
}

// Whether the directory of path is one that root alone may write to: root's, a directory, not
// writable by group or others; the failure says what to do.
Status isRootsAlone(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string directory = slash == 0 ? "/" : path.substr(0, slash);
  struct stat info {};
  if (::lstat(directory.c_str(), &info) != 0) {
    return failure("cannot look at the socket's directory " + directory, errno);
  }
  if (!S_ISDIR(info.st_mode) || info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Error{"the socket's directory " + directory +
                 " must be a directory of root's that only root may write to: "
                 "install -d -m 0755 -o root -g root " +
                 directory};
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

Result<FileDescriptor> socketFromSystemd() {
  const int count = sd_listen_fds(1);
  if (count < 0) {
    return failure("cannot take the sockets systemd passed", -count);
  }
  if (count != 1) {
    return Error{"systemd passed " + std::to_string(count) +
                 " sockets, not one: start with --listen PATH outside systemd"};
  }
  const int fd = SD_LISTEN_FDS_START;
  if (sd_is_socket_unix(fd, SOCK_STREAM, 1, nullptr, 0) <= 0) {
    return Error{"the socket systemd passed is not a listening Unix stream socket"};
  }
  return FileDescriptor(fd);
}

Result<FileDescriptor> listenAt(const std::string& path, std::optional<gid_t> rootsGroup) {
  Result<sockaddr_un> address = addressOf(path);
  if (!address.ok()) {
    return address.error();
  }
  if (rootsGroup) {
    if (Status alone = isRootsAlone(path); !alone.ok()) {
      return alone.error();
    }
  }
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) {
    if (!S_ISSOCK(info.st_mode)) {
      return Error{path + " exists and is not a socket"};
    }
    if (someoneListens(address.value())) {
      return Error{"a helper already listens at " + path};
    }
    if (::unlink(path.c_str()) != 0) {
      return failure("cannot remove the old socket " + path, errno);
    }
  }
  FileDescriptor listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listening.valid()) {
    return failure("cannot make a socket", errno);
  }
  // The socket file is made with the mode the mask leaves: no moment with more than 0660.
  const mode_t mask = ::umask(0117);
  const int bound = ::bind(listening.get(), reinterpret_cast<const sockaddr*>(&address.value()),
                           sizeof address.value());
  const int bindError = errno;
  ::umask(mask);
  if (bound != 0) {
    return failure("cannot bind " + path, bindError);
  }
  // Root's socket, for the group of the check user alone; in root's own directory, nobody
  // else can have swapped the name meanwhile.
  if (rootsGroup && ::fchownat(AT_FDCWD, path.c_str(), 0, *rootsGroup, AT_SYMLINK_NOFOLLOW) != 0) {
    return failure("cannot give " + path + " to its group", errno);
  }
  if (::listen(listening.get(), kBacklog) != 0) {
    return failure("cannot listen at " + path, errno);
  }
  return listening;
}

}  // namespace velmora
