#pragma once

// Differential checks of today's decoder and index against the reference walk, shared by the
// unit tests and the fuzz targets, with the index building they need. Each check returns a
// description of the first difference found, or an empty text.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "check_velmora_host/base/padded_buffer.h"
#include "check_velmora_host/base/posix_io.h"
#include "check_velmora_host/base/result.h"

namespace velmora {

// Compares, for one registry answer and each of certnames, the reference walk with the
// decoder's own answer and with the answer of an index built from the text at indexPath (a
// scratch file). Both must decode the same texts, and give the same status or failure.
std::string registryDifference(std::string_view text, std::span<const std::string> certnames,
                               const std::string& indexPath);

// Compares, for one update service answer, the reference decode and walk with today's.
std::string updateDifference(std::string_view text);

// Decodes text as the agent registry's answer and writes its index at indexPath, for a cache
// file with identity: how the decode ended, or nothing where no index file can be made.
std::optional<Status> writeRegistryIndex(const PaddedBuffer& text, const std::string& indexPath,
                                         const FileIdentity& identity);

// What the index at indexPath (a "daemon.json.index" in a cache directory) says of certname in
// the answer held by the cache file with identity, as lookUpRegistryIndex gives it; nothing also
// where there is no index file.
std::optional<Result<std::string>> lookUpRegistryIndexAt(const std::string& indexPath,
                                                         const FileIdentity& identity,
                                                         std::string_view certname);

// The path of a scratch index file, in a directory of this process's own under /tmp.
const std::string& scratchIndexPath();

}  // namespace velmora
