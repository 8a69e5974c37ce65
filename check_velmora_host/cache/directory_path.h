#pragma once

// Opening the directory at the end of a path one directory at a time, making the missing ones,
// for the directory the check keeps its shared files in. Every step is relative to the
// directory before it, so what the walk opens is what it checked.

#include <sys/stat.h>

#include <string>

#include "check_velmora_host/base/file_failure.h"
#include "check_velmora_host/base/posix_io.h"
#include "check_velmora_host/base/result.h"

namespace velmora {

// The directory at the end of a path, as openDirectoryPath found it.
struct OpenedPath {
  FileDescriptor directory;        // names the directory (O_PATH): enough for calls relative to it
  bool created = false;            // the walk made the directory itself
  struct stat nearestExisting {};  // the last directory of the path that was there before
};

// Opens the directory at path, from "/" (or the working directory for a relative path),
// making each missing directory: the last one with mode 0744 less the umask, those above it
// with the same, or, for a run as root, with 0755 whatever the umask, so that the scheduler's
// user may pass through them. A symbolic link on the way is followed, by the same rules, only where
// a run that is not root meets it or root owns it; nothing is made in a link's target. A directory
// that another process makes meanwhile is as good as one made here. A failure names "mkdir" and the
// first directory of the path that could not be made or used.
Result<OpenedPath, FileFailure> openDirectoryPath(const std::string& path, bool asRoot);

}  // namespace velmora
