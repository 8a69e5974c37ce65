#pragma once

// Files that other runs read while this one replaces them: a new file is written under a
// temporary name beside its target and renamed over it once complete, so that a reader only
// ever opens the old file or the whole new one. The rename replaces whatever stands at the
// target's name, a symbolic link included: nothing is ever written through a link.

#include <sys/stat.h>

#include <optional>
#include <string>

#include "absl/time/time.h"
#include "check_velmora_host/base/posix_io.h"
#include "check_velmora_host/base/result.h"
#include "check_velmora_host/cache/file_owner.h"

namespace velmora {

// A new, empty file that is to take the place of a target.
class FileReplacement {
 public:
  // Creates the new file beside target, under a name no other run uses, with mode 0666 less the
  // creation mask, given to owner where there is one; nothing where no file can be made there.
  static std::optional<FileReplacement> beside(const std::string& target,
                                               const std::optional<FileOwner>& owner);

  // How old the new file of a replacement must be before a later one takes it for the file of
  // a run that was killed, and removes it: far beyond how long any replacement takes.
  static constexpr absl::Duration kAbandonedAfter = absl::Minutes(10);

  // Removes the new files of replacements of target that were given up (their runs were
  // killed) more than olderThan ago: regular files of their names only, no links.
  static void removeAbandoned(const std::string& target, absl::Duration olderThan);

  FileReplacement(FileReplacement&& other) noexcept;
  FileReplacement& operator=(FileReplacement&&) = delete;
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;
  // Removes the new file unless it was put in place.
  ~FileReplacement();

  // The new file, open for reading and writing.
  int fd() const { return file_.get(); }

  // Gives the new file the mode of previous and, where the process may, its owner; a run as
  // root gives a file that root owned to owner instead, where there is one.
  void keepAttributesOf(const struct stat& previous, const std::optional<FileOwner>& owner);

  // Puts the new file in place of the target, then removes the abandoned new files of earlier
  // replacements of it; on failure the "rename" description, naming reportedPath, and the new
  // file is removed.
  Status putInPlace(const std::string& reportedPath);

 private:
  FileReplacement(FileDescriptor file, std::string temporaryPath, std::string target);

  FileDescriptor file_;
  std::string temporaryPath_;  // empty once it is in place or given up
  std::string target_;
};

}  // namespace velmora
