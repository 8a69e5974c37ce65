#include "check_velmora_host/refresh_lock.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace {

std::string temporaryDirectory() {
  std::string pattern = testing::TempDir() + "refresh_lock_XXXXXX";
  EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
  return pattern;
}

TEST(RefreshLock, OneHolderAtATimeAndAWaitThatEnds) {
  const std::string path = temporaryDirectory() + "/daemon.json.lock";
  std::optional<RefreshLock> first = acquireRefreshLock(path, absl::Milliseconds(10));
  ASSERT_TRUE(first.has_value());

  EXPECT_FALSE(acquireRefreshLock(path, absl::Milliseconds(30)).has_value());

  first.reset();
  EXPECT_TRUE(acquireRefreshLock(path, absl::Milliseconds(10)).has_value());
}

TEST(RefreshLock, NothingWhereTheLockFileCannotBeMade) {
  EXPECT_FALSE(
      acquireRefreshLock(temporaryDirectory() + "/missing/daemon.json.lock", absl::Milliseconds(10))
          .has_value());
}

}  // namespace
