#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "check_velmora_host/cache/real_cache_directory.h"
#include "tests/unit/file_mask.h"
#include "tests/unit/opened_directory.h"
#include "tests/unit/recording_cache_log.h"
#include "tests/unit/temporary_directory.h"

namespace velmora {

namespace {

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

// A run as root makes the parents root's, for everyone to pass through whatever the umask; any
// other run makes the whole path its own. The cache directory itself is 0744 less the umask.
TEST_F(OpenCacheDirectoryTest, CreatesMissingParentsWithTheMode) {
  const mode_t parents = ::geteuid() == 0 ? 0755 : 0744 & ~currentUmask();
  const StatusOf<FileFailure> status = openCacheDirectory(base_ + "/velmora/check/inner/");
  ASSERT_TRUE(status.ok()) << testing::PrintToString(status.error());
  const struct Case {
    const char* created;
    mode_t mode;
  } kCases[] = {
      {"/velmora", parents},
      {"/velmora/check", parents},
      {"/velmora/check/inner", 0744 & ~currentUmask()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.created);
    ASSERT_TRUE(isDirectory(base_ + c.created));
    EXPECT_EQ(permissionsOf(base_ + c.created), c.mode);
  }
}

// Only the cache directory goes to the check user. A parent the user owned would let it put a
// link in the directory's place, and the next run as root would write where the link points.
TEST_F(OpenCacheDirectoryTest, ARunAsRootGivesOnlyTheCacheDirectoryToTheCheckUser) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root gives directories away";
  }
  ASSERT_TRUE(RealCacheDirectory::open(base_ + "/velmora/check/", "nobody").ok());
  const struct Case {
    const char* path;
    uid_t owner;
    mode_t mode;
  } kCases[] = {
      {"/velmora", 0, 0755},
      {"/velmora/check", 65534, 0744 & ~currentUmask()},
      {"/kept", 0, 0700},
  };
  // A cache directory that was there before stays as it is.
  ASSERT_EQ(::mkdir((base_ + "/kept").c_str(), 0700), 0);
  ASSERT_TRUE(RealCacheDirectory::open(base_ + "/kept/", "nobody").ok());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    struct stat info {};
    ASSERT_EQ(::lstat((base_ + c.path).c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_uid, c.owner);
    EXPECT_EQ(info.st_mode & 07777, c.mode);
  }
}

// A link on the way is an admin's where root owns it; one of anybody else is not followed by a
// run as root, wherever it stands on the path or in a link's target.
TEST_F(OpenCacheDirectoryTest, ARunAsRootFollowsOnlyLinksThatRootOwns) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "a run that is not root follows every link, as FollowsLinksToDirectories shows";
  }
  ASSERT_EQ(::mkdir((base_ + "/real").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((base_ + "/real/check").c_str(), 0744), 0);
  const struct Case {
    const char* name;
    const char* link;
    const char* target;
    uid_t linkOwner;
    const char* path;
    bool opened;
  } kCases[] = {
      {"the cache directory an admin's link", "/admins", "real/check", 0, "/admins/", true},
      {"a parent an admin's link", "/admins_parent", "real", 0, "/admins_parent/check/", true},
      {"the cache directory the user's link", "/users", "real/check", 65534, "/users/", false},
      {"a parent the user's link", "/users_parent", "real", 65534, "/users_parent/check/", false},
      {"an admin's link through the user's", "/through", "users_parent/check", 0, "/through/",
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string link = base_ + c.link;
    ASSERT_EQ(::symlink(c.target, link.c_str()), 0);
    ASSERT_EQ(::lchown(link.c_str(), c.linkOwner, c.linkOwner), 0);
  }
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Result<RealCacheDirectory, FileFailure> opened =
        RealCacheDirectory::open(base_ + c.path, "nobody");
    EXPECT_EQ(opened.ok(), c.opened);
  }
}

// Once open, the directory is the one the run works in, whatever becomes of its path.
TEST_F(OpenCacheDirectoryTest, WritesOnlyInTheDirectoryItOpened) {
  RealCacheDirectory cache = openedDirectory(base_ + "/check/");
  ASSERT_EQ(::rename((base_ + "/check").c_str(), (base_ + "/moved").c_str()), 0);
  ASSERT_EQ(::mkdir((base_ + "/elsewhere").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("elsewhere", (base_ + "/check").c_str()), 0);

  RecordingCacheLog log;
  ASSERT_TRUE(cache.storeCacheFile("{}", log).has_value());
  std::optional<RefreshLock> lock = cache.lockRefresh(absl::ZeroDuration());
  EXPECT_TRUE(lock.has_value());

  EXPECT_TRUE(std::filesystem::is_empty(base_ + "/elsewhere"));
  EXPECT_TRUE(std::filesystem::is_regular_file(base_ + "/moved/daemon.json"));
  EXPECT_TRUE(std::filesystem::is_regular_file(base_ + "/moved/daemon.json.lock"));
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
