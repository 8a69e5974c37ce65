#include "check_velmora_host/cache/directory_path.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora {

namespace {

constexpr mode_t kDirectoryMode = 0744;
constexpr mode_t kRootsParentMode = 0755;
// As many links as the kernel follows in one path.
constexpr int kMaxLinks = 40;
// Attempts at a directory that other processes make and remove meanwhile.
constexpr int kMaxAttempts = 3;

// The names of the directories of path, without empty or "." ones.
std::vector<std::string> namesOf(std::string_view path) {
  std::vector<std::string> names;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view name = path.substr(0, slash);
    if (!name.empty() && name != ".") {
      names.emplace_back(name);
    }
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
  }
  return names;
}

FileDescriptor openStart(bool absolute) {
  return FileDescriptor(::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// Walks one path, counting the links it follows.
class PathWalk {
 public:
  explicit PathWalk(bool asRoot) : asRoot_(asRoot) {}

  // The directory name in parent, following a link by the rules; the errno value otherwise.
  // ENOENT means that name itself is missing.
  Result<FileDescriptor, int> openExisting(int parent, const std::string& name) {
    FileDescriptor entry(::openat(parent, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!entry.valid() || ::fstat(entry.get(), &info) != 0) {
      return errno;
    }
    if (S_ISDIR(info.st_mode)) {
      return entry;
    }
    if (!S_ISLNK(info.st_mode)) {
      return ENOTDIR;
    }
    // A link the check user made could point anywhere, /etc included: a run as root follows
    // only an admin's. The link is read through the descriptor that was checked.
    if (asRoot_ && info.st_uid != 0) {
      return EACCES;
    }
    if (--linksLeft_ < 0) {
      return ELOOP;
    }
    std::string target(static_cast<std::size_t>(info.st_size) + 1, '\0');
    const ssize_t length = ::readlinkat(entry.get(), "", target.data(), target.size());
    if (length < 0 || static_cast<std::size_t>(length) >= target.size()) {
      return length < 0 ? errno : ELOOP;  // a link that grew meanwhile is not followed
    }
    target.resize(static_cast<std::size_t>(length));
    FileDescriptor at =
        target.starts_with('/')
            ? openStart(true)
            : FileDescriptor(::openat(parent, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!at.valid()) {
      return errno;
    }
    for (const std::string& step : namesOf(target)) {
      Result<FileDescriptor, int> next = openExisting(at.get(), step);
      if (!next.ok()) {
        // A link to nothing takes the name all the same, as mkdir finds it.
        return next.error() == ENOENT ? EEXIST : next.error();
      }
      at = std::move(next).value();
    }
    return at;
  }

 private:
  bool asRoot_;
  int linksLeft_ = kMaxLinks;
};

// The directory name that the walk just made in parent, taken as it is: never a link put in
// its place meanwhile. A parent that root made gets its mode whole, whatever the umask took
// away: the scheduler's user must pass through it to the cache directory.
Result<FileDescriptor, int> openMade(int parent, const std::string& name, bool rootsParent) {
  FileDescriptor made(
      ::openat(parent, name.c_str(),
               (rootsParent ? O_RDONLY : O_PATH) | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
  if (!made.valid() || (rootsParent && ::fchmod(made.get(), kRootsParentMode) != 0)) {
    return errno;
  }
  return made;
}

}  // namespace

Result<OpenedPath, FileFailure> openDirectoryPath(const std::string& path, bool asRoot) {
  const bool absolute = path.starts_with('/');
  OpenedPath opened{openStart(absolute), false, {}};
  if (!opened.directory.valid() || ::fstat(opened.directory.get(), &opened.nearestExisting) != 0) {
    return FileFailure{"mkdir", absolute ? "/" : ".", errno};
  }
  PathWalk walk(asRoot);
  const std::vector<std::string> names = namesOf(path);
  std::string shown;  // the path so far, for failures
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    shown += (i > 0 || absolute ? "/" : "") + name;
    const bool rootsParent = asRoot && i + 1 < names.size();
    const int parent = opened.directory.get();
    opened.created = false;
    Result<FileDescriptor, int> next = walk.openExisting(parent, name);
    for (int attempt = 0; !next.ok() && next.error() == ENOENT && attempt < kMaxAttempts;
         ++attempt) {
      if (::mkdirat(parent, name.c_str(), rootsParent ? kRootsParentMode : kDirectoryMode) == 0) {
        next = openMade(parent, name, rootsParent);
        opened.created = next.ok();
        break;
      }
      if (errno != EEXIST) {
        return FileFailure{"mkdir", shown, errno};
      }
      // Another process made it since: as good as making it here.
      next = walk.openExisting(parent, name);
    }
    if (!next.ok()) {
      return FileFailure{"mkdir", shown, next.error()};
    }
    opened.directory = std::move(next).value();
    if (!opened.created && ::fstat(opened.directory.get(), &opened.nearestExisting) != 0) {
      return FileFailure{"mkdir", shown, errno};
    }
  }
  return opened;
}

}  // namespace velmora
