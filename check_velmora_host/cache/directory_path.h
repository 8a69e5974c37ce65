#pragma once

// Making the directories of a path, for the directory the check keeps its shared files in.

#include <optional>
#include <string>

#include "check_velmora_host/base/file_failure.h"
#include "check_velmora_host/base/result.h"
#include "check_velmora_host/cache/file_owner.h"

namespace velmora {

// Creates path and its missing parents with mode 0744 (less the umask), giving each directory
// it creates to owner where there is one; an existing directory, or a link to one, is a
// success, also when another process made it meanwhile. A failure names "mkdir" and the
// directory that could not be made.
StatusOf<FileFailure> createDirectoryPath(const std::string& path,
                                          const std::optional<FileOwner>& owner);

}  // namespace velmora
