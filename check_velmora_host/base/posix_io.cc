/*
 * Keeps each raw descriptor under one owner and turns the outcome of system calls into plain
 * values: an errno number, a text or a comparable identity. The number a failed writeAll returns
 * can go straight to systemErrorText. The only state kept is the descriptor, where a negative
 * number means none.
 */
#include "check_velmora_host/base/posix_io.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "check_velmora_host/base/ascii.h"

namespace velmora {

FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  // The descriptor held before stays open until other is destroyed; moving an object onto itself
  // changes nothing.
  std::swap(fd_, other.fd_);
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    // After a short write, say 4 of 10 bytes, the next turn offers the remaining 6.
    data.remove_prefix(static_cast<size_t>(written));
  }
  return 0;
}

std::string systemErrorText(int error) {
  // strerror_r, since runs on other threads may ask at the same time.
  char buffer[128];
  // This strerror_r returns the text, which need not lie in buffer, so only the returned pointer
  // is read.
  std::string text = ::strerror_r(error, buffer, sizeof buffer);
  if (!text.empty()) {
    text[0] = toLowerAscii(text[0]);
  }
  return text;
}

FileIdentity identityOf(const struct stat& info) {
  return FileIdentity{static_cast<std::uint64_t>(info.st_dev),
                      static_cast<std::uint64_t>(info.st_ino),
                      static_cast<std::uint64_t>(info.st_size),
                      static_cast<std::int64_t>(info.st_mtim.tv_sec),
                      static_cast<std::int64_t>(info.st_mtim.tv_nsec),
                      static_cast<std::int64_t>(info.st_ctim.tv_sec),
                      static_cast<std::int64_t>(info.st_ctim.tv_nsec)};
}

}  // namespace velmora
