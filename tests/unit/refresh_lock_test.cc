#include "check_velmora_host/cache/refresh_lock.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/unit/temporary_directory.h"

namespace velmora {

namespace {

TEST(RefreshLock, OneHolderAtATimeAndAWaitThatEnds) {
  const TemporaryDirectory directory;
  const std::string path = directory.path() + "/daemon.json.lock";
  std::optional<RefreshLock> first = acquireRefreshLock(path, absl::Milliseconds(10));
  ASSERT_TRUE(first.has_value());

  EXPECT_FALSE(acquireRefreshLock(path, absl::Milliseconds(30)).has_value());

  first.reset();
  EXPECT_TRUE(acquireRefreshLock(path, absl::Milliseconds(10)).has_value());
}

TEST(RefreshLock, NothingWhereTheLockFileCannotBeMade) {
  const TemporaryDirectory directory;
  EXPECT_FALSE(
      acquireRefreshLock(directory.path() + "/missing/daemon.json.lock", absl::Milliseconds(10))
          .has_value());
}

}  // namespace

}  // namespace velmora
