#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "check_velmora_host/cache/real_cache_directory.h"
#include "tests/unit/opened_directory.h"
#include "tests/unit/recording_cache_log.h"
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

// Opens the cache directory at path as a run does.
StatusOf<FileFailure> openCacheDirectory(const std::string& path) {
  Result<RealCacheDirectory, FileFailure> opened = RealCacheDirectory::open(path, kNoSuchCheckUser);
  if (!opened.ok()) {
    return opened.error();
  }
  return okStatus();
}

class OpenCacheDirectoryTest : public testing::Test {
 protected:
  const TemporaryDirectory directory_;
  const std::string base_ = directory_.path();
};

using OpenCacheDirectoryPermissionTest = OpenCacheDirectoryTest;

TEST_F(OpenCacheDirectoryTest, CreatesMissingParentsWithTheMode) {
  const mode_t want = 0744 & ~currentUmask();
  const StatusOf<FileFailure> status = openCacheDirectory(base_ + "/velmora/check/inner/");
  ASSERT_TRUE(status.ok()) << testing::PrintToString(status.error());
  for (const char* created : {"/velmora", "/velmora/check", "/velmora/check/inner"}) {
    SCOPED_TRACE(created);
    ASSERT_TRUE(isDirectory(base_ + created));
    EXPECT_EQ(permissionsOf(base_ + created), want);
  }
}

TEST_F(OpenCacheDirectoryTest, AcceptsPathsWithoutOrWithRepeatedSlashes) {
  const StatusOf<FileFailure> plain = openCacheDirectory(base_ + "/one/two");
  ASSERT_TRUE(plain.ok()) << testing::PrintToString(plain.error());
  EXPECT_TRUE(isDirectory(base_ + "/one/two"));
  const StatusOf<FileFailure> doubled = openCacheDirectory(base_ + "//three//four//");
  ASSERT_TRUE(doubled.ok()) << testing::PrintToString(doubled.error());
  EXPECT_TRUE(isDirectory(base_ + "/three/four"));
}

TEST_F(OpenCacheDirectoryTest, LeavesExistingDirectoriesAsTheyAre) {
  ASSERT_EQ(::mkdir((base_ + "/kept").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((base_ + "/kept").c_str(), 0711), 0);

  const StatusOf<FileFailure> whole = openCacheDirectory(base_ + "/kept/");
  ASSERT_TRUE(whole.ok()) << testing::PrintToString(whole.error());
  EXPECT_EQ(permissionsOf(base_ + "/kept"), 0711u);

  const StatusOf<FileFailure> below = openCacheDirectory(base_ + "/kept/new/");
  ASSERT_TRUE(below.ok()) << testing::PrintToString(below.error());
  EXPECT_EQ(permissionsOf(base_ + "/kept"), 0711u);
  EXPECT_EQ(permissionsOf(base_ + "/kept/new"), 0744 & ~currentUmask());
}

TEST_F(OpenCacheDirectoryTest, FollowsLinksToDirectories) {
  ASSERT_EQ(::mkdir((base_ + "/real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("real", (base_ + "/link").c_str()), 0);

  const StatusOf<FileFailure> whole = openCacheDirectory(base_ + "/link/");
  ASSERT_TRUE(whole.ok()) << testing::PrintToString(whole.error());
  EXPECT_EQ(permissionsOf(base_ + "/real"), 0700u);

  const StatusOf<FileFailure> below = openCacheDirectory(base_ + "/link/sub/");
  ASSERT_TRUE(below.ok()) << testing::PrintToString(below.error());
  EXPECT_TRUE(isDirectory(base_ + "/real/sub"));
}

TEST_F(OpenCacheDirectoryTest, FailsWhenSomethingElseIsInTheWay) {
  ASSERT_TRUE(std::ofstream(base_ + "/file").good());
  ASSERT_EQ(::symlink("missing", (base_ + "/dangling").c_str()), 0);
  ASSERT_EQ(::symlink("file", (base_ + "/to_file").c_str()), 0);

  for (const char* path : {"/file", "/file/", "/file/sub/", "/dangling/", "/dangling/sub/",
                           "/to_file/", "/to_file/sub/"}) {
    SCOPED_TRACE(path);
    const StatusOf<FileFailure> status = openCacheDirectory(base_ + path);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().operation, "mkdir") << testing::PrintToString(status.error());
  }
  EXPECT_FALSE(isDirectory(base_ + "/missing"));
}

// Run by an unprivileged user (see tests/CMakeLists.txt): root may write in any directory.
TEST_F(OpenCacheDirectoryPermissionTest, FailsWhenAParentIsNotWritable) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "root may write in any directory";
  }
  const std::string locked = base_ + "/locked";
  ASSERT_EQ(::mkdir(locked.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);

  const StatusOf<FileFailure> status = openCacheDirectory(locked + "/a/b/");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), (FileFailure{"mkdir", locked + "/a", EACCES}));
  EXPECT_FALSE(isDirectory(locked + "/a"));
}

TEST_F(OpenCacheDirectoryTest, FailsWhenTheSystemRefusesTheName) {
  // A name longer than any file system allows is refused even to root.
  const std::string tooLong = base_ + "/" + std::string(300, 'n');
  const StatusOf<FileFailure> status = openCacheDirectory(tooLong + "/sub/");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), (FileFailure{"mkdir", tooLong, ENAMETOOLONG}));
}

}  // namespace

}  // namespace velmora
