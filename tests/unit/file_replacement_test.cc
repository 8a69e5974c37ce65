/*
 * Checks how files of the cache are replaced: a new file is written under a temporary name, takes
 * its target's name only on request, and is swept away later if it was left behind. The tests that
 * touch the disk each open a RealCacheDirectory over a temporary directory of their own, let it
 * act, and compare the sorted names that remain with those expected. Ages are set through
 * modification times, so no test has to wait for a file to grow old.
 */
#include "check_velmora_host/cache/file_replacement.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "absl/time/clock.h"
#include "check_velmora_host/cache/real_cache_directory.h"
#include "tests/unit/file_contents.h"
#include "tests/unit/opened_directory.h"
#include "tests/unit/temporary_directory.h"

namespace velmora {

namespace {

namespace fs = std::filesystem;

// The unnamed stream is closed at the end of its statement, so the text is on file before the time
// is set; a later flush would make the file new again. Only the modification time is moved back,
// by the given age.
void makeFile(const std::string& path, absl::Duration age) {
  std::ofstream(path) << "partial";
  const struct timespec times[2] = {{0, UTIME_OMIT}, absl::ToTimespec(absl::Now() - age)};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A directory is listed in no particular order, so the names are sorted to compare as a whole.
// Links and subdirectories are listed too.
std::vector<std::string> namesIn(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The name of one target is the beginning of the other's, so a plain prefix comparison would take
// a temporary file of daemon.json.index for one of daemon.json. The text after the target's name
// has to be checked as well.
TEST(TemporaryNameTest, NamesANewFileOfThisProcessThatOnlyItsTargetOwns) {
  const std::string name = newTemporaryNameFor("daemon.json");
  EXPECT_TRUE(isTemporaryNameFor("daemon.json", name)) << name;
  EXPECT_FALSE(isTemporaryNameFor("daemon.json.index", name)) << name;
  // Searching backwards from position 0 can match only at the very start, so this asks whether the
  // name begins with the target and the process id: for process 4321, ".daemon.json.4321.".
  EXPECT_EQ(name.rfind(".daemon.json." + std::to_string(::getpid()) + ".", 0), 0u) << name;
  EXPECT_NE(newTemporaryNameFor("daemon.json"), name) << "every new file has a name of its own";
}

TEST(RemoveAbandonedFilesTest, RemovesOnlyTheOldTemporaryFilesOfTheCache) {
  const TemporaryDirectory directory;
  RealCacheDirectory cache = openedDirectory(directory.path());
  const std::string target = directory.path() + "/daemon.json";
  // Eleven minutes is old enough to be removed and nine is not, so the age limit must lie between
  // the two. The margin of a minute or so on each side keeps a slow test run from changing the
  // outcome.
  const absl::Duration old = absl::Minutes(11);
  const struct Case {
    const char* name;
    absl::Duration age;
    bool removed;
  } kCases[] = {
      {".daemon.json.123.0123456789abcdef.tmp", old, true},
      {".daemon.json.index.1.0123456789abcdef.tmp", old, true},
      {".daemon.json.4.00000000000000ff.tmp", absl::Minutes(9), false},
      {".daemon.json.index.4.00000000000000ff.tmp", absl::Minutes(9), false},
      {".daemon.json.123.0123456789ABCDEF.tmp", old, false},
      {".daemon.json.123.0123456789abcde.tmp", old, false},
      {".daemon.json.x.0123456789abcdef.tmp", old, false},
      {".daemon.json.other.1.0123456789abcdef.tmp", old, false},
      {".daemon.json.lock.1.0123456789abcdef.tmp", old, false},
      {".daemon.json.123.0123456789abcdef.tmp.old", old, false},
      {"daemon.json", old, false},
  };
  // The old names that must stay are near misses: capital hex digits, fifteen digits in place of
  // sixteen, a process id that is no number, another target, and a further ending after ".tmp".
  for (const auto& c : kCases) {
    makeFile(directory.path() + "/" + c.name, c.age);
  }
  // Links and directories with the name of a temporary file are not files to remove.
  const std::string link = directory.path() + "/.daemon.json.9.0123456789abcdef.tmp";
  ASSERT_EQ(::symlink("daemon.json", link.c_str()), 0);
  // The second entry is the modification time, here the start of 1970. Without AT_SYMLINK_NOFOLLOW
  // the call below would age daemon.json and leave the link itself new.
  const struct timespec longAgo[2] = {{0, UTIME_OMIT}, {0, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, link.c_str(), longAgo, AT_SYMLINK_NOFOLLOW), 0);
  ASSERT_EQ(::mkdir((directory.path() + "/.daemon.json.8.0123456789abcdef.tmp").c_str(), 0755), 0);

  cache.removeAbandonedFiles();

  // The directory and the link aren't in the table, so they are put in first; the rows marked as
  // kept are added to them. Comparing whole lists catches a file removed too many as well as one
  // left over.
  std::vector<std::string> want = {".daemon.json.8.0123456789abcdef.tmp",
                                   ".daemon.json.9.0123456789abcdef.tmp"};
  for (const auto& c : kCases) {
    if (!c.removed) {
      want.push_back(c.name);
    }
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(namesIn(directory.path()), want);
  EXPECT_TRUE(fs::exists(target)) << "the link's target stays";
}

TEST(FileReplacementTest, TakesTheTargetsPlaceOnlyWhenPutInPlace) {
  const struct Case {
    const char* name;
    bool putInPlace;
    std::vector<std::string> namesAfter;
    std::string indexAfter;
  } kCases[] = {
      {"put in place", true, {"daemon.json.index"}, "new"},
      {"given up", false, {"daemon.json.index"}, "old"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const TemporaryDirectory directory;
    RealCacheDirectory cache = openedDirectory(directory.path());
    const std::string index = directory.path() + "/daemon.json.index";
    writeFile(index, "old");
    {
      // The inner block matters: the replacement is destroyed at its end, and in the "given up"
      // case that alone must get rid of the temporary file before the names are listed below.
      std::optional<FileReplacement> replacement = cache.newIndexFile();
      ASSERT_TRUE(replacement.has_value());
      ASSERT_EQ(writeAll(replacement->fd(), "new"), 0);
      EXPECT_EQ(readFile(index), "old") << "the target stays until the new file is complete";
      if (c.putInPlace) {
        const StatusOf<FileFailure> placed = replacement->putInPlace();
        EXPECT_TRUE(placed.ok());
      }
    }
    // Both cases expect the same single name. The temporary file is gone either way, renamed over
    // the target or deleted, and only the content tells which.
    EXPECT_EQ(namesIn(directory.path()), c.namesAfter);
    EXPECT_EQ(readFile(index), c.indexAfter);
  }
}

}  // namespace

}  // namespace velmora
