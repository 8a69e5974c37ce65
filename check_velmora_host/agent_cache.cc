#include "check_velmora_host/agent_cache.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <utility>

#include "absl/time/clock.h"
#include "check_velmora_host/logger.h"
#include "check_velmora_host/padded_text.h"
#include "check_velmora_host/posix_io.h"
#include "check_velmora_host/time_rendering.h"

namespace {

// Symbolic links followed before giving up, as the kernel does.
constexpr int kMaxLinkHops = 40;
// Attempts at a temporary name that no other run holds.
constexpr int kMaxTemporaryNameAttempts = 16;

// Reads the file with one read into a buffer sized from its status, with the spare room the
// decoder needs to read the text in place; a file that grew meanwhile is read on to its end.
Result<std::string> readWholeFile(const std::string& path) {
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) {
    return fileFailure("open", path, errno);
  }
  std::string content;
  struct stat info {};
  if (::fstat(file.get(), &info) == 0 && info.st_size > 0) {
    const auto expected = static_cast<size_t>(info.st_size);
    reserveWithPadding(content, expected);
    content.resize(expected);
  }
  size_t filled = 0;
  char probe[64 * 1024];
  for (;;) {
    const bool buffered = filled < content.size();
    const ssize_t got = buffered
                            ? ::read(file.get(), content.data() + filled, content.size() - filled)
                            : ::read(file.get(), probe, sizeof probe);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fileFailure("read", path, errno);
    }
    if (got == 0) {
      content.resize(filled);
      return content;
    }
    if (!buffered) {
      content.append(probe, static_cast<size_t>(got));
    }
    filled += static_cast<size_t>(got);
  }
}

// The directory part of path, with its trailing slash; empty for a name alone.
std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The file a chain of symbolic links at path ends in, which need not exist. Where the chain
// cannot be followed, path itself, so that the operations on it report why.
std::string resolveLinks(const std::string& path) {
  std::string current = path;
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    char target[PATH_MAX];
    const ssize_t length = ::readlink(current.c_str(), target, sizeof target);
    if (length < 0) {
      return errno == EINVAL || errno == ENOENT ? current : path;
    }
    if (static_cast<size_t>(length) >= sizeof target || length == 0) {
      return path;
    }
    std::string next(target, static_cast<size_t>(length));
    if (next.front() != '/') {
      next.insert(0, directoryOf(current));
    }
    current = std::move(next);
  }
  return path;
}

std::uint64_t randomNumber() {
  std::uint64_t number = 0;
  if (::getrandom(&number, sizeof number, GRND_NONBLOCK) != sizeof number) {
    number = static_cast<std::uint64_t>(absl::ToUnixNanos(absl::Now()));
  }
  return number;
}

// Creates a new, empty file beside target with a name no other run uses, so that the target
// only ever changes by a rename of a complete file.
std::optional<std::pair<int, std::string>> createTemporaryBeside(const std::string& target) {
  const std::string directory = directoryOf(target);
  const std::string base = target.substr(directory.size());
  for (int attempt = 0; attempt < kMaxTemporaryNameAttempts; ++attempt) {
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".%ld.%016llx.tmp", static_cast<long>(::getpid()),
                  static_cast<unsigned long long>(randomNumber()));
    std::string name = directory;
    name.append(".").append(base).append(suffix);
    // 0666 leaves the creation mask to decide the bits, as for any file the check creates.
    const int fd = ::open(name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0666);
    if (fd >= 0) {
      return std::make_pair(fd, std::move(name));
    }
    if (errno != EEXIST) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// The file the store writes: a new file that replaces the cache file once it is complete.
struct StoreHandle {
  FileDescriptor file;
  std::string temporaryPath;
  std::string targetPath;
  std::optional<struct stat> replaced;  // the cache file as it was, where there was one
};

// Opens the handle for a store at path, or nothing where the cache file exists but may not be
// opened for reading and writing, or no new file can be made beside it.
std::optional<StoreHandle> openForStore(const std::string& path) {
  StoreHandle handle;
  const FileDescriptor existing(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (existing.valid()) {
    struct stat info {};
    // Only a regular file is replaced: a link to a device or pipe must not lose its target.
    if (::fstat(existing.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
      return std::nullopt;
    }
    handle.replaced = info;
  } else if (errno != ENOENT) {
    return std::nullopt;
  }
  // Through a symbolic link the link stays and the file it names gets the new content.
  handle.targetPath = resolveLinks(path);
  auto temporary = createTemporaryBeside(handle.targetPath);
  if (!temporary) {
    return std::nullopt;
  }
  handle.file = FileDescriptor(temporary->first);
  handle.temporaryPath = std::move(temporary->second);
  return handle;
}

// Gives the new file the mode and, where the process may, the owner of the file it replaces.
void carryOverAttributes(int fd, const struct stat& replaced) {
  // The owner first: a change of owner clears set-id bits that fchmod sets again.
  if (::fchown(fd, replaced.st_uid, replaced.st_gid) != 0 &&
      ::fchown(fd, static_cast<uid_t>(-1), replaced.st_gid) != 0) {
    // Only a privileged process may give a file away: the new file stays the process's own.
  }
  if (::fchmod(fd, replaced.st_mode & 07777) != 0) {
    // Not expected for a file the process just created; it keeps the creation-mask bits.
  }
}

void logWriteFailure(const Error& error) {
  logLine("unable to write cache file: " + error.description);
}

}  // namespace

bool isFresh(absl::Time modified, absl::Time now, absl::Duration maxAge) {
  return modified > now - maxAge;
}

namespace {

// A quiet consult logs only a file it could use, after reading it: a run that looks a second
// time must not repeat the lines of its first look.
Result<std::string> consult(const std::string& path, absl::Duration maxAge, bool quiet) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    Error error = fileFailure("stat", path, errno);
    if (!quiet) {
      logLine("could not use cached file: " + error.description);
    }
    return error;
  }
  const absl::Time modified = absl::TimeFromTimespec(info.st_mtim);
  const absl::Time now = absl::Now();
  if (!isFresh(modified, now, maxAge)) {
    return Error{"cached file is too old"};
  }
  const std::string usingLine =
      "using cached file: " + renderTime(modified) + " is newer than " + renderTime(now - maxAge);
  if (!quiet) {
    logLine(usingLine);
  }
  Result<std::string> content = readWholeFile(path);
  if (quiet && content.ok()) {
    logLine(usingLine);
  }
  return content;
}

}  // namespace

Result<std::string> getCached(const std::string& path, absl::Duration maxAge) {
  return consult(path, maxAge, false);
}

Result<std::string> getCachedQuietly(const std::string& path, absl::Duration maxAge) {
  return consult(path, maxAge, true);
}

void storeCached(const std::string& path, std::string_view body) {
  std::optional<StoreHandle> handle = openForStore(path);
  logLine("writing cache file: " + (handle ? "&{name:" + path + "}" : std::string("<nil>")) + ", " +
          std::to_string(body.size()) + " bytes");
  if (!handle) {
    logWriteFailure(Error{"invalid argument"});
    return;
  }
  // Failures name the cache file: the temporary name means nothing to whoever reads the log.
  if (const int error = writeAll(handle->file.get(), body); error != 0) {
    logWriteFailure(fileFailure("write", path, error));
    ::unlink(handle->temporaryPath.c_str());
    return;
  }
  if (handle->replaced) {
    carryOverAttributes(handle->file.get(), *handle->replaced);
  }
  if (::rename(handle->temporaryPath.c_str(), handle->targetPath.c_str()) != 0) {
    logWriteFailure(fileFailure("rename", path, errno));
    ::unlink(handle->temporaryPath.c_str());
  }
}
