#include "check_velmora_host/cache/directory_path.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>

#include "check_velmora_host/base/posix_io.h"

namespace velmora {

namespace {

constexpr mode_t kDirectoryMode = 0744;

bool isDirectory(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

StatusOf<FileFailure> createDirectoryPath(const std::string& path,
                                          const std::optional<FileOwner>& owner) {
  // stat follows symbolic links, so a link to a directory counts as the directory.
  struct stat info;
  if (::stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) {
      return okStatus();
    }
    return FileFailure{"mkdir", path, ENOTDIR};
  }

  // Create the parent first: the path up to the separator before its last element.
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') {
    --end;
  }
  std::size_t start = end;
  while (start > 0 && path[start - 1] != '/') {
    --start;
  }
  if (start > 1) {
    StatusOf<FileFailure> parent = createDirectoryPath(path.substr(0, start - 1), owner);
    if (!parent.ok()) {
      return parent;
    }
  }

  if (::mkdir(path.c_str(), kDirectoryMode) != 0) {
    const int mkdirErrno = errno;
    // Another run may have made it since the stat above; that is as good as making it here.
    if (isDirectory(path)) {
      return okStatus();
    }
    return FileFailure{"mkdir", path, mkdirErrno};
  }
  if (owner) {
    // Through a descriptor of the directory just made, never through a link put in its place.
    const FileDescriptor made(
        ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (made.valid()) {
      giveTo(owner, made.get());
    }
  }
  return okStatus();
}

}  // namespace velmora
