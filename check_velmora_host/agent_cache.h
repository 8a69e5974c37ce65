#pragma once

// The agent document cache: the registry's last answer in one file that all runs share, served
// while it is fresh and replaced whole by a store. Part of the status sources.

#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "check_velmora_host/result.h"

// Name of the file, in the cache directory, that holds the agent registry's last answer.
inline constexpr char kAgentCacheFileName[] = "daemon.json";

// How long a stored answer is served before it is fetched again.
inline constexpr absl::Duration kAgentCacheMaxAge = absl::Seconds(60);

// True when a file modified at modified is still fresh at now: strictly after now - maxAge.
bool isFresh(absl::Time modified, absl::Time now, absl::Duration maxAge);

// The whole content of the cache file at path if it is fresh, else the reason it is not used.
Result<std::string> getCached(const std::string& path, absl::Duration maxAge);

// Like getCached, but it logs nothing unless the file is fresh and was read: the second look
// of a run that waited while another run refreshed the file.
Result<std::string> getCachedQuietly(const std::string& path, absl::Duration maxAge);

// Replaces the cache file at path with body as one complete file; failures are only logged.
void storeCached(const std::string& path, std::string_view body);
