#pragma once

// The directory the check keeps the files in that all its runs share, as the file operations a
// run does there. The real directory works inside one open directory; tests put fakes in its
// place. Methods that log tell the log of the run that calls them.

#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string_view>

#include "absl/functional/function_ref.h"
#include "absl/time/time.h"
#include "check_velmora_host/base/file_failure.h"
#include "check_velmora_host/base/own_trouble.h"
#include "check_velmora_host/base/padded_buffer.h"
#include "check_velmora_host/base/posix_io.h"
#include "check_velmora_host/base/result.h"
#include "check_velmora_host/cache/cache_log.h"
#include "check_velmora_host/cache/file_replacement.h"
#include "check_velmora_host/cache/refresh_lock.h"

namespace velmora {

// The most bytes a read of a cache file hands on at once.
inline constexpr std::size_t kCacheFilePieceBytes = std::size_t{1} << 20;

// A fresh cache file, open for reading, and the identity of the file that was opened.
struct FreshCacheFile {
  FileDescriptor file;
  FileIdentity identity;
};

// A new cache file being filled, and the status of the cache file it is to replace, whose owner
// and mode it takes, where that is a regular file.
struct NewCacheFile {
  FileReplacement file;
  std::optional<struct stat> previous;
};

// Which events a consult logs: all of them, or, for the second look of a run that waited for
// another run's refresh, only the use of a fresh file it opened.
enum class ConsultLogging { kEveryLine, kOnlyAFileItOpens };

// The file operations of a run in the cache directory.
class CacheDirectory {
 public:
  virtual ~CacheDirectory() = default;

  // Opens the cache file where it was modified less than maxAge ago, as a regular file no larger
  // than the largest document the check reads; nothing where it is older; otherwise the failure
  // that kept it from use.
  virtual Result<std::optional<FreshCacheFile>, FileFailure> openFreshCacheFile(
      absl::Duration maxAge, ConsultLogging logging, CacheLog& log) = 0;

  // Hands the content of an opened cache file to take, from its start to its end, within the
  // largest document the check reads, in pieces of at most kCacheFilePieceBytes; the file is
  // never held whole. May be called again for another read from the start.
  virtual StatusOf<FileFailure> readCacheFileInPieces(
      const FreshCacheFile& cached, absl::FunctionRef<void(std::string_view)> take) = 0;

  // The whole content of an opened cache file, read in pieces, in a buffer the exact reader
  // reads where it lies.
  Result<PaddedBuffer, FileFailure> readCacheFile(const FreshCacheFile& cached);

  // Replaces the cache file with body as one complete file and returns the identity of the
  // stored file; failures are only logged, and leave nothing behind.
  virtual std::optional<FileIdentity> storeCacheFile(std::string_view body, CacheLog& log) = 0;

  // A new cache file to fill while the answer arrives, where one can be made. Nothing here (as
  // in a directory that stores nothing but whole answers) leaves the answer to storeCacheFile.
  virtual std::optional<NewCacheFile> startCacheFile() { return std::nullopt; }

  // Puts file in place of the cache file, now that the whole answer of size bytes was written
  // to it, or not, where writing failed with writeError; logs as storeCacheFile does, and
  // returns the identity of the stored file. The file stays open for reading.
  virtual std::optional<FileIdentity> storeStartedCacheFile(NewCacheFile& file, std::size_t size,
                                                            int writeError, CacheLog& log) {
    static_cast<void>(file);
    static_cast<void>(size);
    static_cast<void>(writeError);
    static_cast<void>(log);
    return std::nullopt;
  }

  // Takes the refresh lock, waiting at most wait for the run that holds it; nothing where the
  // wait ran out or there is no lock file to lock: no regular file of a single name.
  virtual std::optional<RefreshLock> lockRefresh(absl::Duration wait) = 0;

  // Opens the index of the cache file for reading, where it is a regular file.
  virtual std::optional<FileDescriptor> openIndexFile() = 0;

  // A new index file to write and put in place of the index, with the mode and owner of the
  // one it replaces; nothing where no file can be made.
  virtual std::optional<FileReplacement> newIndexFile() = 0;

  // Removes the temporary files of replacements whose runs were killed: regular files of the
  // check's own temporary names, older than kAbandonedAfter.
  virtual void removeAbandonedFiles() = 0;

  // The first failure so far that was the process's own (out of descriptors or memory) rather
  // than the directory's, logged or not.
  virtual OwnTrouble ownTrouble() const { return OwnTrouble::kNone; }
};

}  // namespace velmora
