#include "check_velmora_host/status_sources.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "absl/time/clock.h"
#include "tests/unit/stderr_capture.h"
#include "tests/unit/temporary_directory.h"

namespace {

constexpr char kUrl[] = "https://agents.test/clients/";
const std::string kCachedBody = R"({"group":{"a":{"status":"from the cache"}}})";
const std::string kFetchedBody = R"({"group":{"a":{"status":"from the network"}}})";
const std::string kOtherRunsBody = R"({"group":{"a":{"status":"from another run"}}})";

// What the cache directory holds when the run starts.
enum class CacheFile {
  kNone,              // no cache file yet
  kNoDirectory,       // not even the directory: nothing can be stored
  kFresh,             // kCachedBody, written a moment ago
  kStale,             // kCachedBody, two minutes old
  kFreshUndecodable,  // an empty file, written a moment ago
  kDirectory,         // a fresh directory where the file should be: it cannot be read or replaced
};

// What another run does with the refresh lock while this one waits for it.
enum class OtherRun {
  kNone,              // no other run: the lock is free
  kStoresAnswer,      // holds the lock and stores kOtherRunsBody before letting go
  kFailsToStore,      // holds the lock and lets go without storing
  kHoldsLockTooLong,  // still holds it when the wait runs out
};

// The outcome of getResult as the agent status of "a", or the failure report.
struct Outcome {
  bool ok;
  std::string text;
  bool operator==(const Outcome&) const = default;
};

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void setAge(const std::string& path, absl::Duration age) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, absl::ToTimespec(absl::Now() - age)};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// The cache file as a test compares it: its content, or what stands in its place.
std::string cacheFileState(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (!fs::exists(status)) {
    return "<none>";
  }
  if (fs::is_directory(status)) {
    return "<directory>";
  }
  return readFile(path);
}

// The log messages with the two rendered times of a consult and the cache file's path taken out.
std::vector<std::string> logShapes(const std::string& captured, const std::string& path) {
  std::vector<std::string> shapes;
  for (std::string message : logMessages(captured)) {
    if (message.starts_with("using cached file: ")) {
      message = "using cached file: ...";
    }
    for (std::size_t at; (at = message.find(path)) != std::string::npos;) {
      message.replace(at, path.size(), "PATH");
    }
    shapes.push_back(message);
  }
  return shapes;
}

const Outcome kFromNetwork{true, "from the network"};
const std::string kStoredFetched =
    "writing cache file: &{name:PATH}, " + std::to_string(kFetchedBody.size()) + " bytes";
const std::string kNoCacheFile = "could not use cached file: stat PATH: no such file or directory";
const std::string kNullHandle =
    "writing cache file: <nil>, " + std::to_string(kFetchedBody.size()) + " bytes";
const std::string kInvalidArgument = "unable to write cache file: invalid argument";

TEST(GetResultTest, TakesEachWayThroughTheCacheTheLockAndTheNetwork) {
  const struct Case {
    const char* name;
    CacheFile cache;
    OtherRun other = OtherRun::kNone;
    CachePolicy policy = CachePolicy::kAgentCache;
    FetchOutcome network = kFetchedBody;  // the answer of the fetch, where the run fetches
    bool fetches = true;
    Outcome want = kFromNetwork;
    std::string fileAfter = {};
    std::vector<std::string> logs = {};
  } kCases[] = {
      {.name = "a fresh file is used and nothing is fetched",
       .cache = CacheFile::kFresh,
       .fetches = false,
       .want = {true, "from the cache"},
       .fileAfter = kCachedBody,
       .logs = {"using cached file: ..."}},
      {.name = "a stale file is fetched again and replaced",
       .cache = CacheFile::kStale,
       .fileAfter = kFetchedBody,
       .logs = {kStoredFetched}},
      {.name = "a missing file is fetched and stored",
       .cache = CacheFile::kNone,
       .fileAfter = kFetchedBody,
       .logs = {kNoCacheFile, kStoredFetched}},
      {.name = "a fresh file that cannot be read is fetched; the store fails too",
       .cache = CacheFile::kDirectory,
       .fileAfter = "<directory>",
       .logs = {"using cached file: ...", kNullHandle, kInvalidArgument}},
      {.name = "a store that fails still answers from the fetched body",
       .cache = CacheFile::kNoDirectory,
       .fileAfter = "<none>",
       .logs = {kNoCacheFile, kNullHandle, kInvalidArgument}},
      {.name = "another run that stores while this one waits saves the fetch",
       .cache = CacheFile::kStale,
       .other = OtherRun::kStoresAnswer,
       .fetches = false,
       .want = {true, "from another run"},
       .fileAfter = kOtherRunsBody,
       .logs = {"using cached file: ..."}},
      {.name = "another run that fails to store leaves the fetch to this one",
       .cache = CacheFile::kStale,
       .other = OtherRun::kFailsToStore,
       .fileAfter = kFetchedBody,
       .logs = {kStoredFetched}},
      {.name = "a wait for another run that runs out ends in a fetch of its own",
       .cache = CacheFile::kStale,
       .other = OtherRun::kHoldsLockTooLong,
       .fileAfter = kFetchedBody,
       .logs = {kStoredFetched}},
      {.name = "a fetched body that does not decode is stored, then reported",
       .cache = CacheFile::kNone,
       .network = std::string("[]"),
       .want = {false, "UNKNOWN: cannot decode an array into a status document"},
       .fileAfter = "[]",
       .logs = {kNoCacheFile, "writing cache file: &{name:PATH}, 2 bytes"}},
      {.name = "a fresh file that does not decode is reported without a fetch",
       .cache = CacheFile::kFreshUndecodable,
       .fetches = false,
       .want = {false, "UNKNOWN: unexpected end of JSON input"},
       .fileAfter = "",
       .logs = {"using cached file: ..."}},
      {.name = "an answer other than 200 is reported and the stale file kept",
       .cache = CacheFile::kStale,
       .network = FetchFailure{FetchFailure::Step::kStatus, "503 Service Unavailable"},
       .want = {false,
                "UNKNOWN: check_velmora_host is unable to fetch json from velmora-daemon, "
                "Status: 503 Service Unavailable"},
       .fileAfter = kCachedBody},
      {.name = "a failed exchange is reported and nothing stored",
       .cache = CacheFile::kNone,
       .network = FetchFailure{FetchFailure::Step::kExchange,
                               std::string("Get ") + kUrl + ": Connection refused"},
       .want = {false, std::string("UNKNOWN: Get ") + kUrl + ": Connection refused"},
       .fileAfter = "<none>",
       .logs = {kNoCacheFile}},
      {.name = "without the cache a fresh file is neither read nor written",
       .cache = CacheFile::kFresh,
       .policy = CachePolicy::kNetworkOnly,
       .fileAfter = kCachedBody},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const TemporaryDirectory directory;
    const std::string cacheDirectory =
        directory.path() + (c.cache == CacheFile::kNoDirectory ? "/missing/" : "/");
    const std::string path = cacheDirectory + "daemon.json";
    const std::string lockPath = path + ".lock";
    switch (c.cache) {
      case CacheFile::kNone:
      case CacheFile::kNoDirectory:
        break;
      case CacheFile::kFresh:
        writeFile(path, kCachedBody);
        break;
      case CacheFile::kStale:
        writeFile(path, kCachedBody);
        setAge(path, absl::Minutes(2));
        break;
      case CacheFile::kFreshUndecodable:
        writeFile(path, "");
        break;
      case CacheFile::kDirectory:
        ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
        break;
    }

    DocumentSources sources = networkSources(cacheDirectory);
    int fetches = 0;
    sources.fetch = [&](const std::string& url) {
      EXPECT_EQ(url, kUrl);
      ++fetches;
      return c.network;
    };
    sources.lockRefresh = [&](const std::string& lock, absl::Duration wait) {
      EXPECT_EQ(lock, lockPath);
      switch (c.other) {
        case OtherRun::kStoresAnswer:
          writeFile(path, kOtherRunsBody);
          break;
        case OtherRun::kHoldsLockTooLong:
          return std::optional<RefreshLock>();
        case OtherRun::kNone:
        case OtherRun::kFailsToStore:
          break;
      }
      return acquireRefreshLock(lock, wait);
    };

    StderrCapture capture;
    const Result<StatusDocument> document = getResult(kUrl, c.policy, sources);
    const std::vector<std::string> logs = logShapes(capture.finish(), path);

    Outcome got{document.ok(), document.ok() ? "" : document.error().description};
    if (document.ok()) {
      const Result<std::string> status = agentStatusOf(document.value(), "a");
      ASSERT_TRUE(status.ok()) << status.error().description;
      got.text = status.value();
    }
    EXPECT_EQ(got.ok, c.want.ok);
    EXPECT_EQ(got.text, c.want.text);
    EXPECT_EQ(fetches, c.fetches ? 1 : 0);
    EXPECT_EQ(cacheFileState(path), c.fileAfter);
    EXPECT_EQ(logs, c.logs);
    if (c.cache != CacheFile::kNoDirectory) {
      EXPECT_TRUE(acquireRefreshLock(lockPath, absl::ZeroDuration()).has_value())
          << "the refresh lock must be released on every path";
    }
  }
}

}  // namespace
