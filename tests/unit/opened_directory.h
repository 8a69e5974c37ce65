#pragma once

// The cache directory as tests open it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "check_velmora_host/cache/real_cache_directory.h"

namespace velmora {

// A check user no system has: a run as root gives what it creates to the owner of the nearest
// directory of the path, which in a test's own scratch directory is the test itself.
inline constexpr char kNoSuchCheckUser[] = "velmora-test-no-such-user";

// The cache directory at path, opened (and made) as a run opens it; the test ends where it
// cannot be.
inline RealCacheDirectory openedDirectory(const std::string& path,
                                          const std::string& checkUser = kNoSuchCheckUser) {
  Result<RealCacheDirectory, FileFailure> opened = RealCacheDirectory::open(path, checkUser);
  if (!opened.ok()) {
    ADD_FAILURE() << "cannot open " << path << ": " << opened.error().operation << " "
                  << opened.error().path << ": " << std::strerror(opened.error().error);
    std::abort();
  }
  return std::move(opened).value();
}

}  // namespace velmora
