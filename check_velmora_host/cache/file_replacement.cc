#include "check_velmora_host/cache/file_replacement.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string_view>
#include <utility>

#include "absl/time/clock.h"
#include "check_velmora_host/base/ascii.h"

namespace velmora {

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

// The name of a new file beside target, made by process pid: ".NAME.PID.RANDOM.tmp".
std::string temporaryName(const std::string& target, long pid, std::uint64_t random) {
  const std::string directory = directoryOf(target);
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, ".%ld.%016llx.tmp", pid,
                static_cast<unsigned long long>(random));
  return directory + "." + target.substr(directory.size()) + suffix;
}

// True when name (a name in target's directory) is one that temporaryName gives.
bool isTemporaryName(const std::string& target, std::string_view name) {
  const std::string directory = directoryOf(target);
  const std::string prefix = "." + target.substr(directory.size()) + ".";
  if (!name.starts_with(prefix) || !name.ends_with(".tmp")) {
    return false;
  }
  const std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - 4);
  const std::size_t dot = middle.find('.');
  if (dot == 0 || dot == std::string_view::npos || middle.size() - dot - 1 != 16) {
    return false;
  }
  const auto digits = [](std::string_view text, auto isDigit) {
    return std::all_of(text.begin(), text.end(), isDigit);
  };
  return digits(middle.substr(0, dot), isAsciiDigit) && digits(middle.substr(dot + 1), [](char c) {
           return isAsciiDigit(c) || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

std::optional<FileReplacement> FileReplacement::beside(const std::string& target,
                                                       const std::optional<FileOwner>& owner) {
  for (int attempt = 0; attempt < kMaxTemporaryNameAttempts; ++attempt) {
    std::string name = temporaryName(target, static_cast<long>(::getpid()), randomNumber());
    // 0666 leaves the creation mask to decide the bits, as for any file the check creates.
    // O_EXCL makes the name the run's own: it fails on anything there, a link included.
    FileDescriptor file(::open(name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0666));
    if (file.valid()) {
      giveTo(owner, file.get());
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

void FileReplacement::removeAbandoned(const std::string& target, absl::Duration olderThan) {
  std::string directory = directoryOf(target);
  if (directory.empty()) {
    directory = ".";
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> entries(::opendir(directory.c_str()), ::closedir);
  if (!entries) {
    return;
  }
  const absl::Time cutOff = absl::Now() - olderThan;
  while (const struct dirent* entry = ::readdir(entries.get())) {
    if (!isTemporaryName(target, entry->d_name)) {
      continue;
    }
    struct stat info {};
    if (::fstatat(::dirfd(entries.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(info.st_mode) && absl::TimeFromTimespec(info.st_mtim) < cutOff) {
      ::unlinkat(::dirfd(entries.get()), entry->d_name, 0);
    }
  }
}

void FileReplacement::keepAttributesOf(const struct stat& previous,
                                       const std::optional<FileOwner>& owner) {
  if (owner && previous.st_uid == 0) {
    giveTo(owner, fd());
  } else if (::fchown(fd(), previous.st_uid, previous.st_gid) != 0 &&
             ::fchown(fd(), static_cast<uid_t>(-1), previous.st_gid) != 0) {
    // Only a privileged process may give a file away: the new file stays the process's own,
    // in the old file's group where the process is a member of it. A change of owner clears
    // set-id bits, which the mode below sets again.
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
  removeAbandoned(target_, kAbandonedAfter);
  return okStatus();
}

}  // namespace velmora
