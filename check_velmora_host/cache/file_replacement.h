#pragma once

// Files that other runs read while this one replaces them: a new file is written under a
// temporary name beside its target and renamed over it once complete, so that a reader only
// ever opens the old file or the whole new one. The rename replaces whatever stands at the
// target's name, a symbolic link included: nothing is ever written through a link.

#include <string>
#include <string_view>

#include "check_velmora_host/base/file_failure.h"
#include "check_velmora_host/base/posix_io.h"
#include "check_velmora_host/base/result.h"

namespace velmora {

// A new file, open for reading and writing, that is to take the place of a target in the same
// directory.
class FileReplacement {
 public:
  // Takes over file, just created as temporaryName in the open directory directory, to take the
  // place of targetName there; failures name the target as reportedPath. The directory's
  // descriptor must stay open as long as this object.
  FileReplacement(int directory, FileDescriptor file, std::string temporaryName,
                  std::string targetName, std::string reportedPath);
  FileReplacement(FileReplacement&& other) noexcept;
  // Removes this new file, unless it was put in place, and takes over other's.
  FileReplacement& operator=(FileReplacement&& other) noexcept;
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;
  // Removes the new file unless it was put in place.
  ~FileReplacement();

  // The new file, open for reading and writing.
  int fd() const { return file_.get(); }

  // Puts the new file in place of the target; on failure the "rename" failure, naming the
  // target, and the new file goes with this object.
  StatusOf<FileFailure> putInPlace();

 private:
  // Removes the new file unless it was put in place.
  void giveUp();

  int directory_;
  FileDescriptor file_;
  std::string temporaryName_;  // empty once it is in place or given up
  std::string targetName_;
  std::string reportedPath_;
};

// A name for a new file of this process that is to replace target: ".TARGET.PID.RANDOM.tmp",
// RANDOM being 16 lower-case hexadecimal digits.
std::string newTemporaryNameFor(std::string_view target);

// True when name is one that newTemporaryNameFor gives for target, in any process.
bool isTemporaryNameFor(std::string_view target, std::string_view name);

}  // namespace velmora
