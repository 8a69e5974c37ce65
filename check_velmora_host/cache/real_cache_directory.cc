#include "check_velmora_host/cache/real_cache_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "absl/time/clock.h"
#include "check_velmora_host/cache/agent_cache.h"
#include "check_velmora_host/cache/directory_path.h"

namespace velmora {

namespace {

// Attempts at a temporary name that no other run holds.
constexpr int kMaxTemporaryNameAttempts = 16;
// Attempts at a lock file that other processes remove meanwhile.
constexpr int kMaxLockFileAttempts = 3;

// The failure of reading what info describes, at path, as a whole file: it is none.
FileFailure notARegularFile(const struct stat& info, const std::string& path) {
  return FileFailure{"read", path, S_ISDIR(info.st_mode) ? EISDIR : EINVAL};
}

}  // namespace

Result<RealCacheDirectory, FileFailure> RealCacheDirectory::open(const std::string& path,
                                                                 const std::string& checkUser,
                                                                 MemoryBudget* budget) {
  const bool asRoot = ::geteuid() == 0;
  Result<OpenedPath, FileFailure> opened = openDirectoryPath(path, asRoot);
  if (!opened.ok()) {
    return opened.error();
  }
  // A run as root leaves what it creates to the check user, or where there is no such user,
  // to the owner of the nearest directory that was there before it.
  std::optional<FileOwner> owner;
  if (asRoot) {
    owner = userNamed(checkUser);
    if (!owner) {
      const struct stat& nearest = opened.value().nearestExisting;
      owner = FileOwner{nearest.st_uid, nearest.st_gid};
    }
  }
  if (opened.value().created) {
    giveTo(owner, opened.value().directory.get());
  }
  return RealCacheDirectory(std::move(opened.value().directory), path, owner, budget);
}

RealCacheDirectory::RealCacheDirectory(FileDescriptor directory, std::string path,
                                       std::optional<FileOwner> owner, MemoryBudget* budget)
    : directory_(std::move(directory)), path_(std::move(path)), owner_(owner), budget_(budget) {}

std::string RealCacheDirectory::pathOf(std::string_view name) const {
  std::string path = path_;
  if (!path.empty() && path.back() != '/') {
    path.push_back('/');
  }
  path.append(name);
  return path;
}

Result<RealCacheDirectory::OpenedFile, FileFailure> RealCacheDirectory::openRegularFile(
    std::string_view name, int access) const {
  const std::string entry(name);
  // The rules for every file the run opens in the directory: never through a link, never
  // waiting on a fifo or a device put at the name, a regular file only.
  OpenedFile opened{
      FileDescriptor(::openat(directory_.get(), entry.c_str(),
                              access | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW)),
      {}};
  if (!opened.file.valid()) {
    note(errno);
    return FileFailure{"open", pathOf(name), errno};
  }
  if (::fstat(opened.file.get(), &opened.info) != 0) {
    note(errno);
    return FileFailure{"stat", pathOf(name), errno};
  }
  if (!S_ISREG(opened.info.st_mode)) {
    return notARegularFile(opened.info, pathOf(name));
  }
  return opened;
}

Result<std::optional<FreshCacheFile>, FileFailure> RealCacheDirectory::openFreshCacheFile(
    absl::Duration maxAge, ConsultLogging logging, CacheLog& log) {
  const bool everyEvent = logging == ConsultLogging::kEveryLine;
  const std::string path = pathOf(kAgentCacheFileName);
  // The entry itself: a link is no cache file, whatever it names.
  struct stat info {};
  if (::fstatat(directory_.get(), kAgentCacheFileName, &info, AT_SYMLINK_NOFOLLOW) != 0) {
    note(errno);
    FileFailure failure{"stat", path, errno};
    if (everyEvent) {
      log.couldNotUseCachedFile(failure);
    }
    return failure;
  }
  const absl::Time modified = absl::TimeFromTimespec(info.st_mtim);
  const absl::Time now = absl::Now();
  if (!isFresh(modified, now, maxAge)) {
    return std::optional<FreshCacheFile>();
  }
  if (everyEvent) {
    log.usingCachedFile(modified, now - maxAge);
  }
  if (!S_ISREG(info.st_mode)) {
    return notARegularFile(info, path);
  }
  Result<OpenedFile, FileFailure> opened = openRegularFile(kAgentCacheFileName, O_RDONLY);
  if (!opened.ok()) {
    return opened.error();
  }
  if (static_cast<std::uint64_t>(opened.value().info.st_size) > kMaxDocumentBytes) {
    return FileFailure{"read", path, EFBIG};
  }
  if (!everyEvent) {
    log.usingCachedFile(modified, now - maxAge);
  }
  return std::optional<FreshCacheFile>(
      FreshCacheFile{std::move(opened.value().file), identityOf(opened.value().info)});
}

StatusOf<FileFailure> RealCacheDirectory::readCacheFileInPieces(
    const FreshCacheFile& cached, absl::FunctionRef<void(std::string_view)> take) {
  MemoryCharge charge(budget_);
  std::unique_ptr<char[]> piece(charge.resize(kCacheFilePieceBytes)
                                    ? new (std::nothrow) char[kCacheFilePieceBytes]
                                    : nullptr);
  if (!piece) {
    note(ENOMEM);
    return FileFailure{"read", pathOf(kAgentCacheFileName), ENOMEM};
  }
  // A file that grew since it was opened is read on to its end, within the bound.
  std::size_t offset = 0;
  for (;;) {
    const ssize_t got =
        ::pread(cached.file.get(), piece.get(), kCacheFilePieceBytes, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      note(errno);
      return FileFailure{"read", pathOf(kAgentCacheFileName), errno};
    }
    if (got == 0) {
      return okStatus();
    }
    offset += static_cast<std::size_t>(got);
    if (offset > kMaxDocumentBytes) {
      return FileFailure{"read", pathOf(kAgentCacheFileName), EFBIG};
    }
    take(std::string_view(piece.get(), static_cast<std::size_t>(got)));
  }
}

std::optional<FileReplacement> RealCacheDirectory::newFileFor(std::string_view target) const {
  for (int attempt = 0; attempt < kMaxTemporaryNameAttempts; ++attempt) {
    std::string name = newTemporaryNameFor(target);
    // 0666 leaves the creation mask to decide the bits, as for any file the check creates.
    // O_EXCL makes the name the run's own: it fails on anything there, a link included.
    FileDescriptor file(::openat(directory_.get(), name.c_str(),
                                 O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (file.valid()) {
      giveTo(owner_, file.get());
      return FileReplacement(directory_.get(), std::move(file), std::move(name),
                             std::string(target), pathOf(target));
    }
    if (errno != EEXIST) {
      note(errno);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

void RealCacheDirectory::keepAttributesOf(const struct stat& previous, int fd) const {
  if (owner_ && previous.st_uid == 0) {
    giveTo(owner_, fd);
  } else if (::fchown(fd, previous.st_uid, previous.st_gid) != 0) {
    // Only a privileged process may give a file away: the new file stays the process's own, in
    // the old file's group where the process is a member of it, and else in its own, which is
    // as good: the failure is ignored. A change of owner clears set-id bits, which the mode
    // below sets again.
    ignoreFailure(::fchown(fd, static_cast<uid_t>(-1), previous.st_gid));
  }
  // Not expected to fail for a file the process just created; it would keep the creation-mask
  // bits, which is as good: the failure is ignored.
  ignoreFailure(::fchmod(fd, previous.st_mode & 07777));
}

std::optional<FileReplacement> RealCacheDirectory::newCacheFile(
    std::optional<struct stat>& previous) const {
  struct stat found {};
  if (::fstatat(directory_.get(), kAgentCacheFileName, &found, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISREG(found.st_mode)) {
      // The store asks for what a run that wrote the file in place would need.
      Result<OpenedFile, FileFailure> existing = openRegularFile(kAgentCacheFileName, O_RDWR);
      if (!existing.ok()) {
        return std::nullopt;
      }
      previous = existing.value().info;
    } else if (!S_ISLNK(found.st_mode)) {
      return std::nullopt;
    }
  } else if (errno != ENOENT) {
    note(errno);
    return std::nullopt;
  }
  return newFileFor(kAgentCacheFileName);
}

std::optional<FileIdentity> RealCacheDirectory::storeCacheFile(std::string_view body,
                                                               CacheLog& log) {
  std::optional<NewCacheFile> file = startCacheFile();
  if (!file) {
    log.writingCacheFile(std::nullopt, body.size());
    log.unableToWriteCacheFile(FileFailure{"", "", EINVAL});
    return std::nullopt;
  }
  return storeStartedCacheFile(*file, body.size(), writeAll(file->file.fd(), body), log);
}

std::optional<NewCacheFile> RealCacheDirectory::startCacheFile() {
  // Before a new file takes room: whatever killed runs left goes first.
  removeAbandonedFiles();
  std::optional<struct stat> previous;
  std::optional<FileReplacement> replacement = newCacheFile(previous);
  if (!replacement) {
    return std::nullopt;
  }
  return NewCacheFile{std::move(*replacement), previous};
}

std::optional<FileIdentity> RealCacheDirectory::storeStartedCacheFile(NewCacheFile& file,
                                                                      std::size_t size,
                                                                      int writeError,
                                                                      CacheLog& log) {
  const std::string path = pathOf(kAgentCacheFileName);
  log.writingCacheFile(path, size);
  // Failures name the cache file: the temporary name means nothing to whoever reads the log.
  if (writeError != 0) {
    note(writeError);
    log.unableToWriteCacheFile(FileFailure{"write", path, writeError});
    return std::nullopt;
  }
  if (file.previous) {
    keepAttributesOf(*file.previous, file.file.fd());
  }
  if (StatusOf<FileFailure> placed = file.file.putInPlace(); !placed.ok()) {
    log.unableToWriteCacheFile(placed.error());
    return std::nullopt;
  }
  // The renamed file keeps its inode: its status now is the stored cache file's identity.
  struct stat stored {};
  if (::fstat(file.file.fd(), &stored) != 0) {
    return std::nullopt;
  }
  return identityOf(stored);
}

std::optional<RefreshLock> RealCacheDirectory::lockRefresh(absl::Duration wait) {
  for (int attempt = 0; attempt < kMaxLockFileAttempts; ++attempt) {
    // A lock file the run makes is its own to give away. One that is there already may be a
    // second name of a file anywhere: it is locked as it is, and only where it has no other.
    FileDescriptor made(::openat(directory_.get(), kRefreshLockFileName,
                                 O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (made.valid()) {
      giveTo(owner_, made.get());
      return lockWithin(std::move(made), wait);
    }
    if (errno != EEXIST) {
      note(errno);
      return std::nullopt;
    }
    // flock needs no right to write: a lock file root left serves the check user as well.
    Result<OpenedFile, FileFailure> existing = openRegularFile(kRefreshLockFileName, O_RDONLY);
    if (existing.ok()) {
      if (existing.value().info.st_nlink != 1) {
        return std::nullopt;
      }
      return lockWithin(std::move(existing.value().file), wait);
    }
    if (existing.error().error != ENOENT) {
      return std::nullopt;
    }
    // Removed since: make it again.
  }
  return std::nullopt;
}

std::optional<FileDescriptor> RealCacheDirectory::openIndexFile() {
  Result<OpenedFile, FileFailure> opened = openRegularFile(kAgentIndexFileName, O_RDONLY);
  if (!opened.ok()) {
    return std::nullopt;
  }
  return std::move(opened.value().file);
}

std::optional<FileReplacement> RealCacheDirectory::newIndexFile() {
  // An index of a large answer is large: one that a killed run left goes before this one.
  removeAbandonedFiles();
  std::optional<FileReplacement> replacement = newFileFor(kAgentIndexFileName);
  if (!replacement) {
    return std::nullopt;
  }
  // A new index keeps the mode and owner of the one it replaces, as the cache file does.
  if (Result<OpenedFile, FileFailure> previous = openRegularFile(kAgentIndexFileName, O_RDONLY);
      previous.ok()) {
    keepAttributesOf(previous.value().info, replacement->fd());
  }
  return replacement;
}

void RealCacheDirectory::removeAbandonedFiles() {
  // A descriptor of its own to list the entries: the directory's own only names it.
  const int listing = ::openat(directory_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) {
    return;
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> entries(::fdopendir(listing), ::closedir);
  if (!entries) {
    ::close(listing);
    return;
  }
  const absl::Time cutOff = absl::Now() - kAbandonedAfter;
  while (const struct dirent* entry = ::readdir(entries.get())) {
    if (!isTemporaryNameFor(kAgentCacheFileName, entry->d_name) &&
        !isTemporaryNameFor(kAgentIndexFileName, entry->d_name)) {
      continue;
    }
    struct stat info {};
    if (::fstatat(directory_.get(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(info.st_mode) && absl::TimeFromTimespec(info.st_mtim) < cutOff) {
      ::unlinkat(directory_.get(), entry->d_name, 0);
    }
  }
}

}  // namespace velmora
