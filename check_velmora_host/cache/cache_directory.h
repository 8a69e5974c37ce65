#pragma once

// The directory the check keeps files in that all its runs share.

#include <optional>
#include <string>

#include "check_velmora_host/base/result.h"
#include "check_velmora_host/cache/file_owner.h"

namespace velmora {

// Creates path and its missing parents with mode 0744 (less the umask), giving each directory
// it creates to owner where there is one; an existing directory, or a link to one, is a
// success, also when another process made it meanwhile.
Status createCacheDirectory(const std::string& path, const std::optional<FileOwner>& owner);

}  // namespace velmora
