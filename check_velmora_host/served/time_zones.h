#pragma once

// The time zones of the plugins' runs, by the names they send. A name is taken only where the
// check itself, run by that plugin, would read the same zone file: the host's local time, or a
// zone of the system's zone directory. Anything else (a path, "..", a name that names no
// regular file there) is refused before any file is opened, so that no name can make the
// helper read what the check user could not, or wait on a file that never ends.

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "absl/time/time.h"

namespace velmora {

// Where the system keeps its zone files, and the host's local time, as the check reads them.
inline constexpr std::string_view kZoneDirectory = "/usr/share/zoneinfo";
inline constexpr std::string_view kLocalTimeFile = "/etc/localtime";

// The zone file that name stands for, where it is one the helper takes: kLocalTimeFile itself,
// or a relative name of components of letters, digits and "_+-." (none "." or "..") that names
// a regular file under kZoneDirectory. Looks at the file's status only.
std::optional<std::string> zoneFileNamed(std::string_view name);

// The zones loaded so far, by name, shared by the runs of a process. Loading happens outside
// the lock, so that a slow disk holds up only the run that asked.
class TimeZones {
 public:
  // The zone that name stands for; nothing where zoneFileNamed refuses the name. A file that
  // does not load as a zone is UTC, as the check itself takes it.
  std::optional<absl::TimeZone> zoneNamed(const std::string& name);

 private:
  // Zones are kept by name, at most this many; beyond, each run loads its own.
  static constexpr std::size_t kMostKept = 64;

  std::mutex mutex_;
  std::map<std::string, absl::TimeZone, std::less<>> kept_;  // guarded by mutex_
};

}  // namespace velmora
