#pragma once

// The agent document cache's fixed rules: the names of its files in the cache directory, how
// long a stored answer is served, and when a file counts as fresh.

#include "absl/time/time.h"

namespace velmora {

// Name of the file, in the cache directory, that holds the agent registry's last answer.
inline constexpr char kAgentCacheFileName[] = "daemon.json";

// Name of the file whose lock a run holds while it fetches and stores a new answer.
inline constexpr char kRefreshLockFileName[] = "daemon.json.lock";

// Name of the index of the stored answer, beside the cache file.
inline constexpr char kAgentIndexFileName[] = "daemon.json.index";

// How long a stored answer is served before it is fetched again.
inline constexpr absl::Duration kAgentCacheMaxAge = absl::Seconds(60);

// How old the temporary file of a replacement must be before a later run takes it for the
// file of a run that was killed, and removes it: far beyond how long any replacement takes.
inline constexpr absl::Duration kAbandonedAfter = absl::Minutes(10);

// True when a file modified at modified is still fresh at now: strictly after now - maxAge.
bool isFresh(absl::Time modified, absl::Time now, absl::Duration maxAge);

}  // namespace velmora
