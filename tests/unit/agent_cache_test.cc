#include "check_velmora_host/cache/agent_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "absl/time/clock.h"
#include "check_velmora_host/base/time_rendering.h"
#include "tests/unit/file_contents.h"
#include "tests/unit/local_time_zone.h"
#include "tests/unit/stderr_capture.h"
#include "tests/unit/temporary_directory.h"

namespace velmora {

namespace {

namespace fs = std::filesystem;

absl::Time modifiedOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return absl::TimeFromTimespec(info.st_mtim);
}

std::vector<std::string> entriesOf(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

mode_t currentUmask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

std::string withEveryByte() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) {
    bytes.push_back(static_cast<char>(i));
  }
  return bytes;
}

// A consult that logs every line, and the content of the file it opened.
Result<std::string> consultAndRead(const std::string& path) {
  Result<FreshCacheFile> cached = getCached(path, kAgentCacheMaxAge, ConsultLogging::kEveryLine);
  if (!cached.ok()) {
    return cached.error();
  }
  Result<PaddedBuffer> content = readCacheFile(cached.value(), path);
  if (!content.ok()) {
    return content.error();
  }
  return std::string(content.value().view());
}

TEST(IsFreshTest, FreshOnlyStrictlyAfterTheCutOff) {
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

TEST(GetCachedTest, MissingFileIsLoggedAndReturned) {
  const TemporaryDirectory directory;
  const std::string path = directory.path() + "/daemon.json";
  StderrCapture capture;
  const Result<std::string> cached = consultAndRead(path);
  const std::vector<std::string> messages = logMessages(capture.finish());
  ASSERT_FALSE(cached.ok());
  EXPECT_EQ(cached.error().description, "stat " + path + ": no such file or directory");
  EXPECT_EQ(messages, std::vector<std::string>{"could not use cached file: stat " + path +
                                               ": no such file or directory"});
}

TEST(GetCachedTest, ServesOnlyAFreshFile) {
  const ScopedLocalTimeZone zone("Europe/Copenhagen");
  const TemporaryDirectory directory;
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

    StderrCapture capture;
    const absl::Time before = absl::Now();
    const Result<std::string> cached = consultAndRead(path);
    const absl::Time after = absl::Now();
    const std::vector<std::string> messages = logMessages(capture.finish());

    EXPECT_EQ(modifiedOf(path), modified) << "a consult must not renew the file";
    if (!c.fresh) {
      EXPECT_FALSE(cached.ok());
      EXPECT_TRUE(messages.empty());
      continue;
    }
    ASSERT_TRUE(cached.ok()) << cached.error().description;
    EXPECT_EQ(cached.value(), content);
    ASSERT_EQ(messages.size(), 1u);
    const std::string head =
        "using cached file: " + renderTime(modified, absl::LocalTimeZone()) + " is newer than ";
    ASSERT_EQ(messages[0].substr(0, head.size()), head);
    const std::string rendered = messages[0].substr(head.size());
    const size_t abbreviation = rendered.rfind(' ');
    ASSERT_NE(abbreviation, std::string::npos);
    EXPECT_TRUE(rendered.substr(abbreviation) == " CET" || rendered.substr(abbreviation) == " CEST")
        << rendered;
    absl::Time cutOff;
    std::string parseError;
    ASSERT_TRUE(absl::ParseTime("%Y-%m-%d %H:%M:%E*S %z", rendered.substr(0, abbreviation), &cutOff,
                                &parseError))
        << parseError << ": " << rendered;
    EXPECT_GE(cutOff, before - kAgentCacheMaxAge);
    EXPECT_LE(cutOff, after - kAgentCacheMaxAge);
  }
}

TEST(GetCachedTest, EmptyFreshFileIsEmptyContent) {
  const TemporaryDirectory directory;
  const std::string path = directory.path() + "/daemon.json";
  writeFile(path, "");
  StderrCapture capture;
  const Result<std::string> cached = consultAndRead(path);
  capture.finish();
  ASSERT_TRUE(cached.ok()) << cached.error().description;
  EXPECT_EQ(cached.value(), "");
}

TEST(GetCachedTest, FailedReadOfAFreshFileIsReturnedWithoutAnotherLine) {
  const TemporaryDirectory directory;
  const std::string path = directory.path() + "/daemon.json";
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  StderrCapture capture;
  const Result<std::string> cached = consultAndRead(path);
  const std::vector<std::string> messages = logMessages(capture.finish());
  ASSERT_FALSE(cached.ok());
  EXPECT_EQ(cached.error().description, "read " + path + ": is a directory");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].rfind("using cached file: ", 0), 0u) << messages[0];
}

TEST(StoreCachedTest, CreatesTheFileWithTheBodyAndTheCreationMask) {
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
    const std::string path = directory.path() + "/daemon.json";
    StderrCapture capture;
    const std::optional<FileIdentity> stored = storeCached(path, c.body, std::nullopt);
    const std::vector<std::string> messages = logMessages(capture.finish());

    EXPECT_EQ(messages, std::vector<std::string>{"writing cache file: &{name:" + path + "}, " +
                                                 std::to_string(c.body.size()) + " bytes"});
    EXPECT_EQ(readFile(path), c.body);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0666 & ~currentUmask());
    EXPECT_EQ(stored, identityOf(info)) << "the store names the file it left";
    EXPECT_EQ(entriesOf(directory.path()), std::vector<std::string>{"daemon.json"});
  }
}

TEST(StoreCachedTest, StoredFileIsServedFresh) {
  const TemporaryDirectory directory;
  const std::string path = directory.path() + "/daemon.json";
  StderrCapture capture;
  storeCached(path, "{\"a\":{}}", std::nullopt);
  const Result<std::string> cached = consultAndRead(path);
  capture.finish();
  ASSERT_TRUE(cached.ok()) << cached.error().description;
  EXPECT_EQ(cached.value(), "{\"a\":{}}");
}

TEST(StoreCachedTest, ReplacesAnExistingFileKeepingItsModeAndOwner) {
  const TemporaryDirectory directory;
  const std::string path = directory.path() + "/daemon.json";
  writeFile(path, "an older and longer document than the new one");
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(path.c_str(), 4242, 4343), 0);
  }
  setModified(path, absl::Now() - absl::Hours(1));

  StderrCapture capture;
  storeCached(path, "new", std::nullopt);
  const std::vector<std::string> messages = logMessages(capture.finish());

  EXPECT_EQ(messages,
            std::vector<std::string>{"writing cache file: &{name:" + path + "}, 3 bytes"});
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
TEST(StoreCachedTest, ReplacesASymbolicLinkAndLeavesItsTarget) {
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
    const std::string path = directory.path() + "/daemon.json";
    const std::string data = directory.path() + "/data";
    ASSERT_EQ(::mkdir(data.c_str(), 0755), 0);
    if (c.targetExists) {
      writeFile(data + "/agents.json", "old");
    }
    ASSERT_EQ(::symlink("data/agents.json", path.c_str()), 0);

    StderrCapture capture;
    storeCached(path, "new", std::nullopt);
    const std::vector<std::string> messages = logMessages(capture.finish());

    EXPECT_EQ(messages,
              std::vector<std::string>{"writing cache file: &{name:" + path + "}, 3 bytes"});
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
    EXPECT_EQ(readFile(path), "new");
    EXPECT_EQ(entriesOf(directory.path()), (std::vector<std::string>{"daemon.json", "data"}));
    if (c.targetExists) {
      EXPECT_EQ(readFile(data + "/agents.json"), "old");
    } else {
      EXPECT_TRUE(entriesOf(data).empty());
    }
  }
}

TEST(StoreCachedTest, CacheFileThatCannotBeOpenedForWritingIsLeftAlone) {
  const TemporaryDirectory directory;
  const std::string path = directory.path() + "/daemon.json";
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);

  StderrCapture capture;
  EXPECT_EQ(storeCached(path, "{}", std::nullopt), std::nullopt);
  const std::vector<std::string> messages = logMessages(capture.finish());

  EXPECT_EQ(messages, (std::vector<std::string>{"writing cache file: <nil>, 2 bytes",
                                                "unable to write cache file: invalid argument"}));
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_EQ(entriesOf(directory.path()), std::vector<std::string>{"daemon.json"});
}

TEST(StoreCachedTest, UnwritableDirectoryGivesANullHandle) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "root writes to any directory";
  }
  const TemporaryDirectory directory;
  const std::string path = directory.path() + "/daemon.json";
  ASSERT_EQ(::chmod(directory.path().c_str(), 0555), 0);

  StderrCapture capture;
  storeCached(path, "{}", std::nullopt);
  const std::vector<std::string> messages = logMessages(capture.finish());

  EXPECT_EQ(messages, (std::vector<std::string>{"writing cache file: <nil>, 2 bytes",
                                                "unable to write cache file: invalid argument"}));
  EXPECT_TRUE(entriesOf(directory.path()).empty());
}

TEST(AgentCacheTest, FreshFileTheRunMayNeitherReadNorWriteIsFetchedAndNotStored) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "root reads and writes any file";
  }
  const TemporaryDirectory directory;
  const std::string path = directory.path() + "/daemon.json";
  writeFile(path, "{}");
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);

  StderrCapture capture;
  const Result<std::string> cached = consultAndRead(path);
  storeCached(path, "{}", std::nullopt);
  const std::vector<std::string> messages = logMessages(capture.finish());

  ASSERT_FALSE(cached.ok());
  EXPECT_EQ(cached.error().description, "open " + path + ": permission denied");
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].rfind("using cached file: ", 0), 0u) << messages[0];
  EXPECT_EQ(messages[1], "writing cache file: <nil>, 2 bytes");
  EXPECT_EQ(messages[2], "unable to write cache file: invalid argument");
  EXPECT_EQ(entriesOf(directory.path()), std::vector<std::string>{"daemon.json"});
}

TEST(StoreCachedTest, FailedWriteKeepsThePreviousFileAndLeavesNoTemporaryFile) {
  const TemporaryDirectory directory;
  const std::string path = directory.path() + "/daemon.json";
  writeFile(path, "previous");
  const absl::Time modified = absl::Now() - absl::Hours(1);
  setModified(path, modified);

  // A file size limit makes the write fail part of the way through the body.
  struct rlimit limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
  const struct rlimit saved = limit;
  limit.rlim_cur = 10;
  const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  StderrCapture capture;
  EXPECT_EQ(storeCached(path, std::string(100, 'x'), std::nullopt), std::nullopt);
  const std::string captured = capture.finish();
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  std::signal(SIGXFSZ, previousHandler);

  EXPECT_EQ(
      logMessages(captured),
      (std::vector<std::string>{"writing cache file: &{name:" + path + "}, 100 bytes",
                                "unable to write cache file: write " + path + ": file too large"}));
  EXPECT_EQ(readFile(path), "previous");
  EXPECT_EQ(modifiedOf(path), modified);
  EXPECT_EQ(entriesOf(directory.path()), std::vector<std::string>{"daemon.json"});
}

}  // namespace

}  // namespace velmora
