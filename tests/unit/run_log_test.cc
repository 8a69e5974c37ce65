/*
 * Triggers one cache event at a time on a new RunLog and compares the message it leaves, word for
 * word, with the expected line. Each case holds its event as a function, so the loop can create
 * the log first, pass it in as a CacheLog and read its text afterwards.
 */
#include "check_velmora_host/run/run_log.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "absl/time/civil_time.h"
#include "tests/support/log_messages.h"

namespace velmora {

namespace {

TEST(RunLogTest, WordsEachEventAsTheLineTheCheckAlwaysLogged) {
  // The zone comes from the system's time zone data and is asserted, because in another zone the
  // expected offsets would be wrong.
  absl::TimeZone copenhagen;
  ASSERT_TRUE(absl::LoadTimeZone("Europe/Copenhagen", &copenhagen));
  const absl::TimeZone utc = absl::UTCTimeZone();
  // The times are set in UTC so that the conversion shows: 08:04:03 becomes 09:04:03 +0100, and
  // 22:30 on 1 July becomes 00:30 +0200 on 2 July.
  const absl::Time winter =
      absl::FromCivil(absl::CivilSecond(2024, 1, 5, 8, 4, 3), utc) + absl::Nanoseconds(123456789);
  const absl::Time summer = absl::FromCivil(absl::CivilSecond(2024, 7, 1, 22, 30, 0), utc);
  const std::string path = "/var/cache/velmora/check_velmora_host/daemon.json";
  // A failure is worded as operation, path and cause; with the first two empty, only the cause is
  // left.
  const struct Case {
    const char* name;
    std::function<void(CacheLog&)> event;
    std::string want;
  } kCases[] = {
      {"no cache file yet",
       [&](CacheLog& log) {
         log.couldNotUseCachedFile({"stat", path, ENOENT});
       },
       "could not use cached file: stat " + path + ": no such file or directory"},
      {"a directory that may not be searched",
       [&](CacheLog& log) {
         log.couldNotUseCachedFile({"stat", path, EACCES});
       },
       "could not use cached file: stat " + path + ": permission denied"},
      {"a fresh file, in winter time and in summer time",
       [&](CacheLog& log) { log.usingCachedFile(winter, summer); },
       "using cached file: 2024-01-05 09:04:03.123456789 +0100 CET is newer than "
       "2024-07-02 00:30:00 +0200 CEST"},
      {"a store that opened its file", [&](CacheLog& log) { log.writingCacheFile(path, 1234); },
       "writing cache file: &{name:" + path + "}, 1234 bytes"},
      {"a store of an empty body", [&](CacheLog& log) { log.writingCacheFile(path, 0); },
       "writing cache file: &{name:" + path + "}, 0 bytes"},
      {"a store that opened nothing", [&](CacheLog& log) { log.writingCacheFile(std::nullopt, 2); },
       "writing cache file: <nil>, 2 bytes"},
      {"a write through the null handle",
       [&](CacheLog& log) {
         log.unableToWriteCacheFile({"", "", EINVAL});
       },
       "unable to write cache file: invalid argument"},
      {"a write that failed",
       [&](CacheLog& log) {
         log.unableToWriteCacheFile({"write", path, ENOSPC});
       },
       "unable to write cache file: write " + path + ": no space left on device"},
      {"a rename that failed",
       [&](CacheLog& log) {
         log.unableToWriteCacheFile({"rename", path, EROFS});
       },
       "unable to write cache file: rename " + path + ": read-only file system"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RunLog log(copenhagen);
    c.event(log);
    // Comparing with a list of one also rules out extra messages.
    EXPECT_EQ(logMessages(log.text()), std::vector<std::string>{c.want});
  }
}

}  // namespace

}  // namespace velmora
