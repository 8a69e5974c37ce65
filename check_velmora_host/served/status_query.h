#pragma once

// An admin's look at a running helper: its counters, asked over its socket, as one
// plugin-style line, so that a scheduler can check the helper as it checks any service.

#include <string>

namespace velmora {

// The status line of the helper listening at path and its exit status: 0 OK, 1 WARNING, 2
// CRITICAL, also where no helper answers there.
struct StatusReport {
  std::string line;
  int exitStatus = 2;
};
StatusReport askHelperStatus(const std::string& path);

}  // namespace velmora
