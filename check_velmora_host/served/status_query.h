#pragma once

// An admin's look at a running helper: its counters, asked over its socket, as one
// plugin-style line, so that a scheduler can check the helper as it checks any service.

#include <sys/types.h>

#include <optional>
#include <string>

namespace velmora {

// The status line of the helper listening at path and its exit status: 0 OK, 1 WARNING, 2
// CRITICAL, also where no helper answers there.
struct StatusReport {
  std::string line;
  int exitStatus = 2;
};
// Where trustedUser is given (a query run as root), only a socket whose every directory is
// root's alone, served by root or by that user, is asked: what another user could have put
// there is not.
StatusReport askHelperStatus(const std::string& path,
                             std::optional<uid_t> trustedUser = std::nullopt);

}  // namespace velmora
