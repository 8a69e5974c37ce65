#pragma once

// The agent document cache: the registry's last answer in one file that all runs share, served
// while it is fresh and replaced whole by a store. Part of the status sources.

#include <optional>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "check_velmora_host/base/padded_buffer.h"
#include "check_velmora_host/base/posix_io.h"
#include "check_velmora_host/base/result.h"
#include "check_velmora_host/cache/file_owner.h"

namespace velmora {

// Name of the file, in the cache directory, that holds the agent registry's last answer.
inline constexpr char kAgentCacheFileName[] = "daemon.json";

// How long a stored answer is served before it is fetched again.
inline constexpr absl::Duration kAgentCacheMaxAge = absl::Seconds(60);

// True when a file modified at modified is still fresh at now: strictly after now - maxAge.
bool isFresh(absl::Time modified, absl::Time now, absl::Duration maxAge);

// A fresh cache file, open for reading, and the identity of the file that was opened.
struct FreshCacheFile {
  FileDescriptor file;
  FileIdentity identity;
};

// Which lines a consult logs: all of them, or, for the second look of a run that waited for
// another run's refresh, only the line of a fresh file it opened.
enum class ConsultLogging { kEveryLine, kOnlyAFileItOpens };

// Opens the cache file at path if it is fresh, as a regular file no larger than the largest
// document the check reads; otherwise the reason it is not used.
Result<FreshCacheFile> getCached(const std::string& path, absl::Duration maxAge,
                                 ConsultLogging logging);

// The whole content of an opened cache file, in a buffer the decoder reads where it lies.
Result<PaddedBuffer> readCacheFile(const FreshCacheFile& cached, const std::string& path);

// Replaces the cache file at path with body as one complete file and returns the identity of
// the stored file; failures are only logged, and leave nothing. A new file is given to owner,
// where there is one. Temporary files of stores whose runs were killed are removed.
std::optional<FileIdentity> storeCached(const std::string& path, std::string_view body,
                                        const std::optional<FileOwner>& owner);

}  // namespace velmora
