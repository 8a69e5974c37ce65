#pragma once

// The cache directory on disk, opened once: every operation is relative to its descriptor, so
// that whatever happens to the path afterwards, the run works in the directory it opened.

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "check_velmora_host/cache/cache_directory.h"
#include "check_velmora_host/cache/file_owner.h"

namespace velmora {

// The cache directory, open, with the owner of what the run creates in it.
class RealCacheDirectory final : public CacheDirectory {
 public:
  // Opens the directory at path, creating it and its missing parents; a run as root gives what
  // it creates in it to checkUser. The cache file is read into memory charged to budget, where
  // one is given. The failure names the directory that could not be made.
  static Result<RealCacheDirectory, FileFailure> open(const std::string& path,
                                                      const std::string& checkUser,
                                                      MemoryBudget* budget = nullptr);

  RealCacheDirectory(RealCacheDirectory&&) noexcept = default;
  RealCacheDirectory& operator=(RealCacheDirectory&&) noexcept = default;

  // The path the directory was opened by, as given.
  const std::string& path() const { return path_; }

  // The operations of CacheDirectory, each relative to the open directory.
  Result<std::optional<FreshCacheFile>, FileFailure> openFreshCacheFile(absl::Duration maxAge,
                                                                        ConsultLogging logging,
                                                                        CacheLog& log) override;
  StatusOf<FileFailure> readCacheFileInPieces(
      const FreshCacheFile& cached, absl::FunctionRef<void(std::string_view)> take) override;
  std::optional<FileIdentity> storeCacheFile(std::string_view body, CacheLog& log) override;
  std::optional<NewCacheFile> startCacheFile() override;
  std::optional<FileIdentity> storeStartedCacheFile(NewCacheFile& file, std::size_t size,
                                                    int writeError, CacheLog& log) override;
  std::optional<RefreshLock> lockRefresh(absl::Duration wait) override;
  std::optional<FileDescriptor> openIndexFile() override;
  std::optional<FileReplacement> newIndexFile() override;
  void removeAbandonedFiles() override;
  OwnTrouble ownTrouble() const override { return ownTrouble_; }

 private:
  // An open regular file of the directory and its status.
  struct OpenedFile {
    FileDescriptor file;
    struct stat info;
  };

  RealCacheDirectory(FileDescriptor directory, std::string path, std::optional<FileOwner> owner,
                     MemoryBudget* budget);

  // Notes the errno value error of a failed call, where it tells of the process's own trouble.
  void note(int error) const { ownTrouble_ = firstOf(ownTrouble_, ownTroubleOf(error)); }

  // The path of the entry name, for the failures and events that name it.
  std::string pathOf(std::string_view name) const;
  // Opens the entry name with access (O_RDONLY, O_RDWR) as a regular file.
  Result<OpenedFile, FileFailure> openRegularFile(std::string_view name, int access) const;
  // A new file to take the place of the entry target, given to the owner.
  std::optional<FileReplacement> newFileFor(std::string_view target) const;
  // Gives the new file fd the mode and owner of previous, the file it replaces.
  void keepAttributesOf(const struct stat& previous, int fd) const;
  // The new file for a store, or nothing where the cache file exists but may not be opened for
  // reading and writing or is neither a regular file nor a symbolic link. previous receives the
  // status of the cache file where it is a regular file.
  std::optional<FileReplacement> newCacheFile(std::optional<struct stat>& previous) const;

  FileDescriptor directory_;
  std::string path_;
  std::optional<FileOwner> owner_;  // who gets what the run creates, where not the run
  MemoryBudget* budget_;            // what a read of the cache file is charged to, if anything
  mutable OwnTrouble ownTrouble_ = OwnTrouble::kNone;
};

}  // namespace velmora
