#include "check_velmora_host/cache/cache_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/unit/temporary_directory.h"

namespace velmora {

namespace {

// The process's file-creation mask, read without changing it.
mode_t currentUmask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    }
  }
  ADD_FAILURE() << "no Umask line in /proc/self/status";
  return 0;
}

mode_t permissionsOf(const std::string& path) {
  struct stat info;
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

bool isDirectory(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

class CreateCacheDirectoryTest : public testing::Test {
 protected:
  const TemporaryDirectory directory_;
  const std::string base_ = directory_.path();
};

TEST_F(CreateCacheDirectoryTest, CreatesMissingParentsWithTheMode) {
  const mode_t want = 0744 & ~currentUmask();
  const Status status = createCacheDirectory(base_ + "/velmora/check/inner/", std::nullopt);
  ASSERT_TRUE(status.ok()) << status.error().description;
  for (const char* created : {"/velmora", "/velmora/check", "/velmora/check/inner"}) {
    SCOPED_TRACE(created);
    ASSERT_TRUE(isDirectory(base_ + created));
    EXPECT_EQ(permissionsOf(base_ + created), want);
  }
}

TEST_F(CreateCacheDirectoryTest, AcceptsPathsWithoutOrWithRepeatedSlashes) {
  const Status plain = createCacheDirectory(base_ + "/one/two", std::nullopt);
  ASSERT_TRUE(plain.ok()) << plain.error().description;
  EXPECT_TRUE(isDirectory(base_ + "/one/two"));
  const Status doubled = createCacheDirectory(base_ + "//three//four//", std::nullopt);
  ASSERT_TRUE(doubled.ok()) << doubled.error().description;
  EXPECT_TRUE(isDirectory(base_ + "/three/four"));
}

TEST_F(CreateCacheDirectoryTest, LeavesExistingDirectoriesAsTheyAre) {
  ASSERT_EQ(::mkdir((base_ + "/kept").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((base_ + "/kept").c_str(), 0711), 0);

  const Status whole = createCacheDirectory(base_ + "/kept/", std::nullopt);
  ASSERT_TRUE(whole.ok()) << whole.error().description;
  EXPECT_EQ(permissionsOf(base_ + "/kept"), 0711u);

  const Status below = createCacheDirectory(base_ + "/kept/new/", std::nullopt);
  ASSERT_TRUE(below.ok()) << below.error().description;
  EXPECT_EQ(permissionsOf(base_ + "/kept"), 0711u);
  EXPECT_EQ(permissionsOf(base_ + "/kept/new"), 0744 & ~currentUmask());
}

TEST_F(CreateCacheDirectoryTest, FollowsLinksToDirectories) {
  ASSERT_EQ(::mkdir((base_ + "/real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("real", (base_ + "/link").c_str()), 0);

  const Status whole = createCacheDirectory(base_ + "/link/", std::nullopt);
  ASSERT_TRUE(whole.ok()) << whole.error().description;
  EXPECT_EQ(permissionsOf(base_ + "/real"), 0700u);

  const Status below = createCacheDirectory(base_ + "/link/sub/", std::nullopt);
  ASSERT_TRUE(below.ok()) << below.error().description;
  EXPECT_TRUE(isDirectory(base_ + "/real/sub"));
}

TEST_F(CreateCacheDirectoryTest, FailsWhenSomethingElseIsInTheWay) {
  ASSERT_TRUE(std::ofstream(base_ + "/file").good());
  ASSERT_EQ(::symlink("missing", (base_ + "/dangling").c_str()), 0);
  ASSERT_EQ(::symlink("file", (base_ + "/to_file").c_str()), 0);

  for (const char* path : {"/file", "/file/", "/file/sub/", "/dangling/", "/dangling/sub/",
                           "/to_file/", "/to_file/sub/"}) {
    SCOPED_TRACE(path);
    const Status status = createCacheDirectory(base_ + path, std::nullopt);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().description.rfind("mkdir ", 0), 0u) << status.error().description;
  }
  EXPECT_FALSE(isDirectory(base_ + "/missing"));
}

TEST_F(CreateCacheDirectoryTest, FailsWhenAParentIsNotWritable) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "root may write in any directory";
  }
  const std::string locked = base_ + "/locked";
  ASSERT_EQ(::mkdir(locked.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);

  const Status status = createCacheDirectory(locked + "/a/b/", std::nullopt);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().description, "mkdir " + locked + "/a: permission denied");
  EXPECT_FALSE(isDirectory(locked + "/a"));
}

TEST_F(CreateCacheDirectoryTest, FailsWhenTheSystemRefusesTheName) {
  // A name longer than any file system allows is refused even to root.
  const std::string tooLong = base_ + "/" + std::string(300, 'n');
  const Status status = createCacheDirectory(tooLong + "/sub/", std::nullopt);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().description, "mkdir " + tooLong + ": file name too long");
}

}  // namespace

}  // namespace velmora
