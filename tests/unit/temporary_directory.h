#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace velmora {

// A fresh directory under the system's temporary directory, removed with everything in it when
// the object goes out of scope, also where a test took its rights away.
class TemporaryDirectory {
 public:
  TemporaryDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora_test.XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) {
      path_ = pattern;
    }
  }
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  ~TemporaryDirectory() {
    if (!path_.empty()) {
      giveBackRights(path_);
      std::error_code ignored;
      std::filesystem::remove_all(path_, ignored);
    }
  }

  // The directory's path, without a trailing slash; empty where it could not be made.
  const std::string& path() const { return path_; }

 private:
  // Lets the owner into every directory below path again, so that all of it can be removed.
  static void giveBackRights(const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    std::error_code error;
    if (!fs::is_directory(fs::symlink_status(path, error))) {
      return;
    }
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, error);
    for (const auto& entry : fs::directory_iterator(path, error)) {
      giveBackRights(entry.path());
    }
  }

  std::string path_;
};

}  // namespace velmora
