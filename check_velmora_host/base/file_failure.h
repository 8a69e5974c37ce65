#pragma once

// A failed file-system call, kept as what was done, to which file, and the system's error.

#include <string>

namespace velmora {

// What failed: operation ("stat", "write", ...) on path with the errno value error. A failure
// without an operation stands for the error alone.
struct FileFailure {
  std::string operation;
  std::string path;
  int error = 0;

  bool operator==(const FileFailure&) const = default;
};

}  // namespace velmora
