#include "check_velmora_host/cache/agent_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "absl/time/clock.h"
#include "check_velmora_host/base/time_rendering.h"
#include "check_velmora_host/cache/file_replacement.h"
#include "check_velmora_host/run/logger.h"

namespace velmora {

namespace {

// Opens the file a store puts in place of the cache file, or nothing where the cache file
// exists but may not be opened for reading and writing, or is neither a regular file nor a
// symbolic link, or no new file can be made beside it. A symbolic link is not followed: the
// store puts a regular file in its place. previous receives the cache file's status where
// it is a regular file.
std::optional<FileReplacement> openForStore(const std::string& path,
                                            const std::optional<FileOwner>& owner,
                                            std::optional<struct stat>& previous) {
  struct stat found {};
  if (::lstat(path.c_str(), &found) == 0) {
    if (S_ISREG(found.st_mode)) {
      // Without blocking or following a link, in case the file is swapped meanwhile.
      const FileDescriptor existing(
          ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
      struct stat info {};
      if (!existing.valid() || ::fstat(existing.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
      }
      previous = info;
    } else if (!S_ISLNK(found.st_mode)) {
      return std::nullopt;
    }
  } else if (errno != ENOENT) {
    return std::nullopt;
  }
  return FileReplacement::beside(path, owner);
}

void logWriteFailure(const Error& error) {
  logLine("unable to write cache file: " + error.description);
}

}  // namespace

bool isFresh(absl::Time modified, absl::Time now, absl::Duration maxAge) {
  return modified > now - maxAge;
}

Result<FreshCacheFile> getCached(const std::string& path, absl::Duration maxAge,
                                 ConsultLogging logging) {
  const bool everyLine = logging == ConsultLogging::kEveryLine;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    Error error = fileFailure("stat", path, errno);
    if (everyLine) {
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
      "using cached file: " + renderTime(modified, absl::LocalTimeZone()) + " is newer than " +
      renderTime(now - maxAge, absl::LocalTimeZone());
  if (everyLine) {
    logLine(usingLine);
  }
  // Without blocking: a fifo put in the file's place must not hold the run.
  FreshCacheFile cached{FileDescriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)),
                        {}};
  if (!cached.file.valid()) {
    return fileFailure("open", path, errno);
  }
  struct stat opened {};
  if (::fstat(cached.file.get(), &opened) != 0) {
    return fileFailure("stat", path, errno);
  }
  if (!S_ISREG(opened.st_mode)) {
    return fileFailure("read", path, S_ISDIR(opened.st_mode) ? EISDIR : EINVAL);
  }
  if (static_cast<std::uint64_t>(opened.st_size) > kMaxDocumentBytes) {
    return fileFailure("read", path, EFBIG);
  }
  cached.identity = identityOf(opened);
  if (!everyLine) {
    logLine(usingLine);
  }
  return cached;
}

Result<PaddedBuffer> readCacheFile(const FreshCacheFile& cached, const std::string& path) {
  PaddedBuffer content;
  if (Status reserved = content.reserve(cached.identity.size); !reserved.ok()) {
    return reserved.error();
  }
  // A file that grew since it was opened is read on to its end, within the bound.
  for (;;) {
    if (content.spareSize() == 0) {
      if (content.size() >= kMaxDocumentBytes) {
        return fileFailure("read", path, EFBIG);
      }
      if (Status grown = content.reserve(content.size() * 2 + 4096); !grown.ok()) {
        return grown.error();
      }
    }
    const ssize_t got = ::read(cached.file.get(), content.spare(), content.spareSize());
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fileFailure("read", path, errno);
    }
    if (got == 0) {
      return content;
    }
    content.grow(static_cast<size_t>(got));
  }
}

std::optional<FileIdentity> storeCached(const std::string& path, std::string_view body,
                                        const std::optional<FileOwner>& owner) {
  std::optional<struct stat> previous;
  std::optional<FileReplacement> replacement = openForStore(path, owner, previous);
  logLine("writing cache file: " + (replacement ? "&{name:" + path + "}" : std::string("<nil>")) +
          ", " + std::to_string(body.size()) + " bytes");
  if (!replacement) {
    logWriteFailure(Error{"invalid argument"});
    return std::nullopt;
  }
  // Failures name the cache file: the temporary name means nothing to whoever reads the log.
  if (const int error = writeAll(replacement->fd(), body); error != 0) {
    logWriteFailure(fileFailure("write", path, error));
    return std::nullopt;
  }
  if (previous) {
    replacement->keepAttributesOf(*previous, owner);
  }
  if (Status placed = replacement->putInPlace(path); !placed.ok()) {
    logWriteFailure(placed.error());
    return std::nullopt;
  }
  // The renamed file keeps its inode: its status now is the stored cache file's identity.
  struct stat stored {};
  if (::fstat(replacement->fd(), &stored) != 0) {
    return std::nullopt;
  }
  return identityOf(stored);
}

}  // namespace velmora
