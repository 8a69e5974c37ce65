#include "check_velmora_host/file_replacement.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "absl/time/clock.h"

namespace {

// Attempts at a temporary name that no other run holds.
constexpr int kMaxTemporaryNameAttempts = 16;

// The directory part of path, with its trailing slash; empty for a name alone.
std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::uint64_t randomNumber() {
  std::uint64_t number = 0;
  if (::getrandom(&number, sizeof number, GRND_NONBLOCK) != sizeof number) {
    number = static_cast<std::uint64_t>(absl::ToUnixNanos(absl::Now()));
  }
  return number;
}

}  // namespace

std::optional<FileReplacement> FileReplacement::beside(const std::string& target) {
  const std::string directory = directoryOf(target);
  const std::string base = target.substr(directory.size());
  for (int attempt = 0; attempt < kMaxTemporaryNameAttempts; ++attempt) {
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".%ld.%016llx.tmp", static_cast<long>(::getpid()),
                  static_cast<unsigned long long>(randomNumber()));
    std::string name = directory;
    name.append(".").append(base).append(suffix);
    // 0666 leaves the creation mask to decide the bits, as for any file the check creates.
    FileDescriptor file(::open(name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0666));
    if (file.valid()) {
      return FileReplacement(std::move(file), std::move(name), target);
    }
    if (errno != EEXIST) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

FileReplacement::FileReplacement(FileDescriptor file, std::string temporaryPath, std::string target)
    : file_(std::move(file)),
      temporaryPath_(std::move(temporaryPath)),
      target_(std::move(target)) {}

FileReplacement::FileReplacement(FileReplacement&& other) noexcept
    : file_(std::move(other.file_)),
      temporaryPath_(std::exchange(other.temporaryPath_, std::string())),
      target_(std::move(other.target_)) {}

FileReplacement::~FileReplacement() {
  if (!temporaryPath_.empty()) {
    ::unlink(temporaryPath_.c_str());
  }
}

void FileReplacement::keepAttributesOf(const struct stat& previous) {
  // The owner first: a change of owner clears set-id bits that fchmod sets again.
  if (::fchown(fd(), previous.st_uid, previous.st_gid) != 0 &&
      ::fchown(fd(), static_cast<uid_t>(-1), previous.st_gid) != 0) {
    // Only a privileged process may give a file away: the new file stays the process's own.
  }
  if (::fchmod(fd(), previous.st_mode & 07777) != 0) {
    // Not expected for a file the process just created; it keeps the creation-mask bits.
  }
}

Status FileReplacement::putInPlace(const std::string& reportedPath) {
  if (::rename(temporaryPath_.c_str(), target_.c_str()) != 0) {
    return fileFailure("rename", reportedPath, errno);
  }
  temporaryPath_.clear();
  return okStatus();
}
