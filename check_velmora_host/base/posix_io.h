#pragma once

// Small helpers over POSIX file calls: an owned descriptor, whole writes and the error texts
// the check reports for file-system failures.

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora {

// Closes the descriptor it owns when it goes out of scope.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept;
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Takes the result of a call whose failure the caller has judged harmless, and says why where
// it is called.
inline void ignoreFailure(int /*result*/) {}

// Writes all of data to fd, going on after interruptions and short writes; 0, or the errno
// value of the write that failed.
int writeAll(int fd, std::string_view data);

// The system's text for the errno value error, beginning with a lower-case letter
// ("no such file or directory").
std::string systemErrorText(int error);

// What tells one version of a file from another: the same device, inode, size, modification
// time and change time, to the nanosecond. The change time catches a rewrite that kept the
// size and set the modification time back, which no writer can set back in turn.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modifiedSeconds = 0;
  std::int64_t modifiedNanoseconds = 0;
  std::int64_t changedSeconds = 0;
  std::int64_t changedNanoseconds = 0;

  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file that info describes.
FileIdentity identityOf(const struct stat& info);

}  // namespace velmora
