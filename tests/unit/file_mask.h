#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

namespace velmora {

// The process's file-creation mask, read without changing it, so that threads beside the
// test see no other mask for a moment.
inline mode_t currentUmask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    }
  }
  ADD_FAILURE() << "no Umask line in /proc/self/status";
  return 0;
}

}  // namespace velmora
