#pragma once

#include <string>

#include "check_velmora_host/result.h"

// Where the check keeps files shared by all its runs; names are appended as they stand.
inline constexpr char kCacheDirectory[] = "/var/cache/velmora/check_velmora_host/";

// Creates path and its missing parents with mode 0744 (less the umask); an existing
// directory, or a link to one, is a success, also when another process made it meanwhile.
Status createCacheDirectory(const std::string& path);
