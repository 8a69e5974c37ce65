/*
 * Puts different things at the lock file's name in a real cache directory, asks for the refresh
 * lock and checks whether it was granted, how long that took and what became of the files. Each
 * row gets its own temporary directory, so nothing carries over. Where a row wants competition, a
 * second lock from the same directory object is taken first and is either released by a thread
 * during the wait or held past its end. A granted lock is finally dropped and asked for again, to
 * show that its lifetime is that of the object.
 */
#include "check_velmora_host/cache/refresh_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "absl/time/clock.h"
#include "check_velmora_host/cache/real_cache_directory.h"
#include "tests/unit/file_contents.h"
#include "tests/unit/opened_directory.h"
#include "tests/unit/temporary_directory.h"

namespace velmora {

namespace {

namespace fs = std::filesystem;

// What stands at the lock file's name before the run asks for the lock.
enum class LockFile {
  kNone,
  kRegular,   // made by an earlier run (as root, where the test is root)
  kHardLink,  // a second name of a file elsewhere
  kLinkToAFile,
  kDanglingLink,
  kFifo,
  kDirectory,
  kNoDirectory,
};

// Who owns the lock file after the run, where it is a file: the check user, where the run
// gave it away, or whoever owned it before.
enum class Owner { kCheckUser, kAsBefore };

// What another run does with the lock meanwhile.
enum class OtherRun { kNone, kReleasesSoon, kHoldsOn };

// Rows that leave wait at zero expect an immediate answer, granted or refused. A refusal is an
// empty optional whatever the cause, so a busy lock and a link at the lock's name look alike to
// the caller.
TEST(LockRefreshTest, TakesTheLockOnlyOnARegularFileAndOnlyWithinTheWait) {
  const struct Case {
    const char* name;
    LockFile file;
    OtherRun other = OtherRun::kNone;
    absl::Duration wait = absl::ZeroDuration();
    bool locked;
    Owner owner = Owner::kAsBefore;
  } kCases[] = {
      {.name = "no lock file yet: made, taken at once and given to the check user",
       .file = LockFile::kNone,
       .locked = true,
       .owner = Owner::kCheckUser},
      // It may be a link to a file of root's anywhere: only what the run made goes to the user.
      {.name = "a lock file of an earlier run: locked as it is",
       .file = LockFile::kRegular,
       .locked = true},
      {.name = "a second name of a file elsewhere", .file = LockFile::kHardLink, .locked = false},
      {.name = "another run lets go during the wait",
       .file = LockFile::kRegular,
       .other = OtherRun::kReleasesSoon,
       .wait = absl::Seconds(20),
       .locked = true},
      {.name = "another run holds on beyond the wait",
       .file = LockFile::kRegular,
       .other = OtherRun::kHoldsOn,
       .wait = absl::Milliseconds(30),
       .locked = false},
      {.name = "a link to a file", .file = LockFile::kLinkToAFile, .locked = false},
      {.name = "a dangling link", .file = LockFile::kDanglingLink, .locked = false},
      {.name = "a fifo", .file = LockFile::kFifo, .locked = false},
      {.name = "a directory", .file = LockFile::kDirectory, .locked = false},
      {.name = "no directory any more", .file = LockFile::kNoDirectory, .locked = false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const TemporaryDirectory directory;
    const std::string cachePath = directory.path() + "/cache";
    // Opened before the row is set up, because opening makes the directory that the files below go
    // into. "nobody" is the check user whose id the ownership check expects when the test runs as
    // root.
    RealCacheDirectory cache = openedDirectory(cachePath, "nobody");
    const std::string lockPath = cachePath + "/daemon.json.lock";
    // Outside the cache directory but in the same temporary tree: a hard link cannot cross file
    // systems.
    const std::string target = directory.path() + "/target";
    switch (c.file) {
      case LockFile::kNone:
        break;
      case LockFile::kRegular:
        writeFile(lockPath, "");
        break;
      case LockFile::kHardLink:
        writeFile(target, "kept");
        ASSERT_EQ(::link(target.c_str(), lockPath.c_str()), 0);
        break;
      case LockFile::kLinkToAFile:
        writeFile(target, "kept");
        ASSERT_EQ(::symlink(target.c_str(), lockPath.c_str()), 0);
        break;
      case LockFile::kDanglingLink:
        // The target is deliberately not written, so the link points at a name that does not
        // exist.
        ASSERT_EQ(::symlink(target.c_str(), lockPath.c_str()), 0);
        break;
      case LockFile::kFifo:
        // Opening a FIFO can block until its other end is opened, so this row also shows that the
        // run does not hang on one.
        ASSERT_EQ(::mkfifo(lockPath.c_str(), 0644), 0);
        break;
      case LockFile::kDirectory:
        ASSERT_EQ(::mkdir(lockPath.c_str(), 0755), 0);
        break;
      case LockFile::kNoDirectory:
        // rmdir needs an empty directory, so this relies on opening the cache having left nothing
        // in it. The directory object stays in use after its path is gone.
        ASSERT_EQ(::rmdir(cachePath.c_str()), 0);
        break;
    }

    std::optional<RefreshLock> other;
    if (c.other != OtherRun::kNone) {
      // Both locks are asked for in one process, so the lock has to exclude a second holder there
      // too. POSIX record locks taken with fcntl would not, since they belong to the process.
      other = cache.lockRefresh(absl::ZeroDuration());
      ASSERT_TRUE(other.has_value());
    }
    std::thread letGo;
    if (c.other == OtherRun::kReleasesSoon) {
      letGo = std::thread([&other] {
        absl::SleepFor(absl::Milliseconds(50));
        other.reset();
      });
    }
    const absl::Time before = absl::Now();
    std::optional<RefreshLock> lock = cache.lockRefresh(c.wait);
    const absl::Duration took = absl::Now() - before;
    // Joined before anything else touches other, which the thread resets; destroying a thread that
    // is still joinable would also end the program.
    if (letGo.joinable()) {
      letGo.join();
    }

    EXPECT_EQ(lock.has_value(), c.locked);
    // The second of slack allows for a slow machine. With a wait of 30 ms, a lock held on must be
    // refused after at least 30 ms and in less than 1.03 s.
    EXPECT_LT(took, c.wait + absl::Seconds(1)) << "the wait ends when it should";
    if (c.other == OtherRun::kHoldsOn) {
      EXPECT_GE(took, c.wait) << "the run waited the whole wait";
    }
    if (c.file == LockFile::kLinkToAFile || c.file == LockFile::kHardLink) {
      EXPECT_EQ(readFile(target), "kept");
    }
    struct stat info {};
    // lstat looks at the name itself, so links are passed over here instead of being judged by
    // their target's owner.
    if (::lstat(lockPath.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      // Only root can give files away. As root, a newly made lock file should belong to 65534 and
      // one that stood there before to root; for another user both expectations are the test's own
      // id.
      const uid_t checkUser = ::geteuid() == 0 ? 65534 : ::geteuid();
      EXPECT_EQ(info.st_uid, c.owner == Owner::kCheckUser ? checkUser : ::geteuid());
    }
    if (c.file == LockFile::kDanglingLink) {
      EXPECT_FALSE(fs::exists(target)) << "nothing is made where a link points";
    }
    if (lock) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lockPath)));
      other.reset();
      lock.reset();
      // With no wait, this succeeds only if the reset has already let go of the lock.
      EXPECT_TRUE(cache.lockRefresh(absl::ZeroDuration()).has_value())
          << "the lock goes with the object";
    }
  }
}

}  // namespace

}  // namespace velmora
