/*
 * Runs consults and stores of the agent cache file against real files in temporary directories. A
 * test prepares what stands at daemon.json, a file, a directory, a link or nothing, and calls
 * through an opened RealCacheDirectory. It then compares the returned result, the events gathered
 * in a RecordingCacheLog and what is left on disk. consultAndRead joins the opening and the
 * reading of the file into one result, so the recorded events are what shows how far a failed
 * consult came. Freshness is steered by setting modification times, not by waiting.
 */
#include "check_velmora_host/cache/agent_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "absl/time/clock.h"
#include "check_velmora_host/cache/real_cache_directory.h"
#include "tests/unit/file_contents.h"
#include "tests/unit/file_mask.h"
#include "tests/unit/opened_directory.h"
#include "tests/unit/recording_cache_log.h"
#include "tests/unit/temporary_directory.h"

namespace velmora {

namespace {

namespace fs = std::filesystem;

// Keeps the nanoseconds, so that times can be compared for equality. A failed stat fails the test
// but still returns, with the Unix epoch from the zeroed info.
absl::Time modifiedOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return absl::TimeFromTimespec(info.st_mtim);
}

// Sorted, because directory_iterator gives no order. Hidden names are listed too, so a comparison
// with the full list also finds a temporary file left behind.
std::vector<std::string> entriesOf(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The 256 values from 0 to 255 include the null byte, the line feed and bytes above 127, so
// content cut at a terminator or converted as text would no longer compare equal.
std::string withEveryByte() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) {
    bytes.push_back(static_cast<char>(i));
  }
  return bytes;
}

// A consult that logs every event, and the content of the file it opened; nothing where the
// file is too old.
Result<std::optional<std::string>, FileFailure> consultAndRead(CacheDirectory& directory,
                                                               CacheLog& log) {
  Result<std::optional<FreshCacheFile>, FileFailure> cached =
      directory.openFreshCacheFile(kAgentCacheMaxAge, ConsultLogging::kEveryLine, log);
  if (!cached.ok()) {
    return cached.error();
  }
  // Too old is a success without a value, not a failure, and nothing is read then.
  if (!cached.value()) {
    return std::optional<std::string>();
  }
  Result<PaddedBuffer, FileFailure> content = directory.readCacheFile(*cached.value());
  if (!content.ok()) {
    return content.error();
  }
  // Copied into a string, because the buffer that the view points into is gone once this function
  // returns.
  return std::optional<std::string>(content.value().view());
}

TEST(IsFreshTest, FreshOnlyStrictlyAfterTheCutOff) {
  // A fixed time with odd nanoseconds makes the boundary exact: with 60 seconds allowed the
  // cut-off is 1699999940.000000123, so a file modified at .000000124 of that second is fresh and
  // one at .000000123 is not.
  const absl::Time now = absl::FromUnixSeconds(1700000000) + absl::Nanoseconds(123);
  const absl::Duration maxAge = absl::Seconds(60);
  const struct Case {
    const char* name;
    absl::Time modified;
    bool fresh;
  } kCases[] = {
      {"one nanosecond after the cut-off", now - maxAge + absl::Nanoseconds(1), true},
      {"at the cut-off", now - maxAge, false},
      {"one nanosecond before the cut-off", now - maxAge - absl::Nanoseconds(1), false},
      {"long ago", now - absl::Hours(24 * 365), false},
      {"just now", now, true},
      {"in the future", now + absl::Hours(1), true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isFresh(c.modified, now, maxAge), c.fresh);
  }
}

TEST(OpenFreshCacheFileTest, MissingFileIsLoggedAndReturned) {
  const TemporaryDirectory directory;
  RealCacheDirectory cache = openedDirectory(directory.path());
  const std::string path = directory.path() + "/daemon.json";
  RecordingCacheLog log;
  const Result<std::optional<std::string>, FileFailure> cached = consultAndRead(cache, log);
  ASSERT_FALSE(cached.ok());
  // The same failure has to come back as the result and stand in the log as the sole event: a file
  // that cannot be examined is never announced as being used.
  const FileFailure missing{"stat", path, ENOENT};
  EXPECT_EQ(cached.error(), missing);
  EXPECT_EQ(log.events, std::vector<CacheEvent>{couldNotUse(missing)});
}

TEST(OpenFreshCacheFileTest, ServesOnlyAFreshFile) {
  const TemporaryDirectory directory;
  RealCacheDirectory cache = openedDirectory(directory.path());
  const std::string path = directory.path() + "/daemon.json";
  const std::string content = withEveryByte();
  const struct Case {
    const char* name;
    absl::Duration modifiedFromNow;
    bool fresh;
  } kCases[] = {
      {"half a minute old", -absl::Seconds(30) + absl::Nanoseconds(123456789), true},
      {"in the future", absl::Hours(1), true},
      {"a minute and a half old", -absl::Seconds(90), false},
      {"a day old", -absl::Hours(24), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    writeFile(path, content);
    const absl::Time modified = absl::Now() + c.modifiedFromNow;
    setModified(path, modified);

    RecordingCacheLog log;
    // The consult reads the clock somewhere between these two readings, so its cut-off cannot be
    // known exactly, but it must lie between the two less the maximum age.
    const absl::Time before = absl::Now();
    const Result<std::optional<std::string>, FileFailure> cached = consultAndRead(cache, log);
    const absl::Time after = absl::Now();

    EXPECT_EQ(modifiedOf(path), modified) << "a consult must not renew the file";
    ASSERT_TRUE(cached.ok()) << testing::PrintToString(cached.error());
    if (!c.fresh) {
      EXPECT_EQ(cached.value(), std::nullopt);
      // A stale file leaves no trace in the log, even with the logging of every line asked for.
      EXPECT_TRUE(log.events.empty());
      continue;
    }
    EXPECT_EQ(cached.value(), content);
    ASSERT_EQ(log.kinds(), std::vector<CacheEvent::Kind>{CacheEvent::Kind::kUsing});
    EXPECT_EQ(log.events[0].modified, modified);
    EXPECT_GE(log.events[0].cutOff, before - kAgentCacheMaxAge);
    EXPECT_LE(log.events[0].cutOff, after - kAgentCacheMaxAge);
  }
}

TEST(OpenFreshCacheFileTest, EmptyFreshFileIsEmptyContent) {
  const TemporaryDirectory directory;
  RealCacheDirectory cache = openedDirectory(directory.path());
  writeFile(directory.path() + "/daemon.json", "");
  RecordingCacheLog log;
  const Result<std::optional<std::string>, FileFailure> cached = consultAndRead(cache, log);
  ASSERT_TRUE(cached.ok()) << testing::PrintToString(cached.error());
  // An empty string, not an absent one: without a value the result would mean that the file was
  // too old.
  EXPECT_EQ(cached.value(), "");
}

TEST(OpenFreshCacheFileTest, FailedReadOfAFreshFileIsReturnedWithoutAnotherEvent) {
  const TemporaryDirectory directory;
  RealCacheDirectory cache = openedDirectory(directory.path());
  const std::string path = directory.path() + "/daemon.json";
  // A directory made just now passes for a fresh file until it is read, which fails with EISDIR
  // for root as well. The event for using it is logged by the opening step, before the read is
  // tried.
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  RecordingCacheLog log;
  const Result<std::optional<std::string>, FileFailure> cached = consultAndRead(cache, log);
  ASSERT_FALSE(cached.ok());
  EXPECT_EQ(cached.error(), (FileFailure{"read", path, EISDIR}));
  EXPECT_EQ(log.kinds(), std::vector<CacheEvent::Kind>{CacheEvent::Kind::kUsing});
}

// A link in the cache file's place is not read, wherever it points: a run as root would read a
// file of root's that the link names. The link's own time says whether it counts as fresh, and a
// store puts a file in its place.
TEST(OpenFreshCacheFileTest, ALinkIsNotRead) {
  const struct Case {
    const char* name;
    absl::Duration linkAge;
    bool fresh;
  } kCases[] = {
      {"a fresh link", absl::Seconds(1), true},
      {"a stale link", absl::Hours(2), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const TemporaryDirectory directory;
    RealCacheDirectory cache = openedDirectory(directory.path() + "/cache");
    const std::string path = directory.path() + "/cache/daemon.json";
    // The target lies outside the cache directory and has just been written. In the stale case a
    // consult that went by the target's time would therefore take the link for fresh.
    const std::string target = directory.path() + "/root-only.json";
    writeFile(target, "{\"secret\":{}}");
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    const absl::Time linkModified = absl::Now() - c.linkAge;
    // UTIME_OMIT leaves the access time alone, and AT_SYMLINK_NOFOLLOW below sets the time of the
    // link itself. Without that flag the target's time would change instead.
    const struct timespec times[2] = {{0, UTIME_OMIT}, absl::ToTimespec(linkModified)};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);

    RecordingCacheLog log;
    const Result<std::optional<std::string>, FileFailure> cached = consultAndRead(cache, log);

    if (c.fresh) {
      ASSERT_FALSE(cached.ok()) << "read through the link: " << cached.value().value_or("");
      EXPECT_EQ(cached.error(), (FileFailure{"read", path, EINVAL}));
      // The link is announced with its own time before the read refuses it.
      ASSERT_EQ(log.kinds(), std::vector<CacheEvent::Kind>{CacheEvent::Kind::kUsing});
      EXPECT_EQ(log.events[0].modified, linkModified);
    } else {
      ASSERT_TRUE(cached.ok()) << testing::PrintToString(cached.error());
      EXPECT_EQ(cached.value(), std::nullopt);
      EXPECT_TRUE(log.events.empty());
    }
    EXPECT_TRUE(fs::is_symlink(path)) << "a consult changes nothing";
  }
}

TEST(StoreCacheFileTest, CreatesTheFileWithTheBodyAndTheCreationMask) {
  // 3145735 bytes, seven more than a whole number of megabytes, so a store that writes in blocks
  // has to handle a short last one.
  const std::string large(3 * 1024 * 1024 + 7, 'x');
  const struct Case {
    const char* name;
    std::string body;
  } kCases[] = {
      {"empty", ""},
      {"every byte value", withEveryByte()},
      {"several megabytes", large},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const TemporaryDirectory directory;
    RealCacheDirectory cache = openedDirectory(directory.path());
    const std::string path = directory.path() + "/daemon.json";
    RecordingCacheLog log;
    const std::optional<FileIdentity> stored = cache.storeCacheFile(c.body, log);

    EXPECT_EQ(log.events, std::vector<CacheEvent>{writing(path, c.body.size())});
    EXPECT_EQ(readFile(path), c.body);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // With a umask of 022, for example, this is 0644. The mask 07777 takes in the set-user-ID,
    // set-group-ID and sticky bits, which must be clear.
    EXPECT_EQ(info.st_mode & 07777, 0666 & ~currentUmask());
    EXPECT_EQ(stored, identityOf(info)) << "the store names the file it left";
    // A single entry also shows that no temporary file remains.
    EXPECT_EQ(entriesOf(directory.path()), std::vector<std::string>{"daemon.json"});
  }
}

TEST(StoreCacheFileTest, StoredFileIsServedFresh) {
  const TemporaryDirectory directory;
  RealCacheDirectory cache = openedDirectory(directory.path());
  RecordingCacheLog log;
  cache.storeCacheFile("{\"a\":{}}", log);
  const Result<std::optional<std::string>, FileFailure> cached = consultAndRead(cache, log);
  ASSERT_TRUE(cached.ok()) << testing::PrintToString(cached.error());
  EXPECT_EQ(cached.value(), "{\"a\":{}}");
}

TEST(StoreCacheFileTest, ReplacesAnExistingFileKeepingItsModeAndOwner) {
  const TemporaryDirectory directory;
  RealCacheDirectory cache = openedDirectory(directory.path());
  const std::string path = directory.path() + "/daemon.json";
  writeFile(path, "an older and longer document than the new one");
  // 0640 differs from the 0644 that a new file gets under the common umask of 022, so a mode that
  // was not carried over shows.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  const bool root = ::geteuid() == 0;
  // Giving a file away takes root, so the owner is checked in such runs alone. The two numbers
  // need no accounts behind them.
  if (root) {
    ASSERT_EQ(::chown(path.c_str(), 4242, 4343), 0);
  }
  // An hour old beforehand, so that the freshness check at the end proves that the store renewed
  // the time.
  setModified(path, absl::Now() - absl::Hours(1));

  RecordingCacheLog log;
  cache.storeCacheFile("new", log);

  EXPECT_EQ(log.events, std::vector<CacheEvent>{writing(path, 3)});
  EXPECT_EQ(readFile(path), "new");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(info.st_uid, 4242u);
    EXPECT_EQ(info.st_gid, 4343u);
  }
  EXPECT_TRUE(isFresh(absl::TimeFromTimespec(info.st_mtim), absl::Now(), kAgentCacheMaxAge));
  EXPECT_EQ(entriesOf(directory.path()), std::vector<std::string>{"daemon.json"});
}

// A store never writes through a link: the link goes, its target stays as it was.
TEST(StoreCacheFileTest, ReplacesASymbolicLinkAndLeavesItsTarget) {
  const struct Case {
    const char* name;
    bool targetExists;
  } kCases[] = {
      {"existing target", true},
      {"dangling link", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const TemporaryDirectory directory;
    RealCacheDirectory cache = openedDirectory(directory.path());
    const std::string path = directory.path() + "/daemon.json";
    const std::string data = directory.path() + "/data";
    ASSERT_EQ(::mkdir(data.c_str(), 0755), 0);
    if (c.targetExists) {
      writeFile(data + "/agents.json", "old");
    }
    // A relative target is resolved from the directory that holds the link, so this one names
    // agents.json in data.
    ASSERT_EQ(::symlink("data/agents.json", path.c_str()), 0);

    RecordingCacheLog log;
    cache.storeCacheFile("new", log);

    EXPECT_EQ(log.events, std::vector<CacheEvent>{writing(path, 3)});
    // symlink_status looks at the entry itself. A plain status would follow a link that was still
    // there and report its target as a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
    EXPECT_EQ(readFile(path), "new");
    EXPECT_EQ(entriesOf(directory.path()), (std::vector<std::string>{"daemon.json", "data"}));
    if (c.targetExists) {
      EXPECT_EQ(readFile(data + "/agents.json"), "old");
    } else {
      // A write through the dangling link would have created agents.json here.
      EXPECT_TRUE(entriesOf(data).empty());
    }
  }
}

// What a store logs when it cannot open the file for writing: the announcement carries no path,
// and the failure has neither operation nor path, just EINVAL. The 2 is the size of the body "{}",
// so a test that compares with this has to store two bytes.
const std::vector<CacheEvent> kNullHandle = {writing(std::nullopt, 2),
                                             unableToWrite(FileFailure{"", "", EINVAL})};

TEST(StoreCacheFileTest, CacheFileThatCannotBeOpenedForWritingIsLeftAlone) {
  const TemporaryDirectory directory;
  RealCacheDirectory cache = openedDirectory(directory.path());
  const std::string path = directory.path() + "/daemon.json";
  // Even root cannot open a directory for writing, so this case works for whichever user runs it.
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);

  RecordingCacheLog log;
  EXPECT_EQ(cache.storeCacheFile("{}", log), std::nullopt);

  EXPECT_EQ(log.events, kNullHandle);
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_EQ(entriesOf(directory.path()), std::vector<std::string>{"daemon.json"});
}

// Run by an unprivileged user (see tests/CMakeLists.txt): root writes to any directory.
TEST(StoreCacheFilePermissionTest, UnwritableDirectoryGivesANullHandle) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "root writes to any directory";
  }
  const TemporaryDirectory directory;
  RealCacheDirectory cache = openedDirectory(directory.path());
  // Locked after the cache directory is open, so that the store is the step that meets the
  // refusal. Mode 0555 still lets entriesOf list the directory.
  ASSERT_EQ(::chmod(directory.path().c_str(), 0555), 0);

  RecordingCacheLog log;
  cache.storeCacheFile("{}", log);

  EXPECT_EQ(log.events, kNullHandle);
  EXPECT_TRUE(entriesOf(directory.path()).empty());
}

// Run by an unprivileged user (see tests/CMakeLists.txt): root reads and writes any file.
TEST(AgentCachePermissionTest, FreshFileTheRunMayNeitherReadNorWriteIsFetchedAndNotStored) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "root reads and writes any file";
  }
  const TemporaryDirectory directory;
  RealCacheDirectory cache = openedDirectory(directory.path());
  const std::string path = directory.path() + "/daemon.json";
  writeFile(path, "{}");
  // Mode 0 stops the file from being opened but not from being examined, which needs just search
  // permission on the directory. That is why the consult still logs that it uses the file before
  // the open fails with EACCES.
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);

  RecordingCacheLog log;
  const Result<std::optional<std::string>, FileFailure> cached = consultAndRead(cache, log);
  // The directory itself is writable, yet the store gives up because of the file's own
  // permissions.
  cache.storeCacheFile("{}", log);

  ASSERT_FALSE(cached.ok());
  EXPECT_EQ(cached.error(), (FileFailure{"open", path, EACCES}));
  // One event from the consult, then the two of kNullHandle from the store.
  ASSERT_EQ(log.events.size(), 3u);
  EXPECT_EQ(log.events[0].kind, CacheEvent::Kind::kUsing);
  EXPECT_EQ(std::vector<CacheEvent>(log.events.begin() + 1, log.events.end()), kNullHandle);
  EXPECT_EQ(entriesOf(directory.path()), std::vector<std::string>{"daemon.json"});
}

TEST(StoreCacheFileTest, FailedWriteKeepsThePreviousFileAndLeavesNoTemporaryFile) {
  const TemporaryDirectory directory;
  RealCacheDirectory cache = openedDirectory(directory.path());
  const std::string path = directory.path() + "/daemon.json";
  writeFile(path, "previous");
  const absl::Time modified = absl::Now() - absl::Hours(1);
  setModified(path, modified);

  // A file size limit makes the write fail part of the way through the body.
  struct rlimit limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
  const struct rlimit saved = limit;
  // Of the 100 bytes stored below, 10 fit. Lowering just the soft limit lets an unprivileged run
  // raise it again.
  limit.rlim_cur = 10;
  // By default SIGXFSZ ends the process. With the signal ignored the write fails with EFBIG
  // instead, which the store can report.
  const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  RecordingCacheLog log;
  EXPECT_EQ(cache.storeCacheFile(std::string(100, 'x'), log), std::nullopt);
  // The limit holds for the whole process, so it is lifted before anything else is written, and
  // the signal's handler returns only after that.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  std::signal(SIGXFSZ, previousHandler);

  // The failure names the cache file's path, although the previous file there was not touched.
  EXPECT_EQ(log.events,
            (std::vector<CacheEvent>{writing(path, 100), unableToWrite({"write", path, EFBIG})}));
  EXPECT_EQ(readFile(path), "previous");
  EXPECT_EQ(modifiedOf(path), modified);
  EXPECT_EQ(entriesOf(directory.path()), std::vector<std::string>{"daemon.json"});
}

}  // namespace

}  // namespace velmora
