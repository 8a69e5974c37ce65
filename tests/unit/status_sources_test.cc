#include "check_velmora_host/run/status_sources.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "absl/time/clock.h"
#include "check_velmora_host/cache/real_cache_directory.h"
#include "check_velmora_host/documents/registry.h"
#include "check_velmora_host/run/probe_failure.h"
#include "check_velmora_host/run/run_log.h"
#include "check_velmora_host/run/wording.h"
#include "tests/support/first_format_index.h"
#include "tests/support/log_messages.h"
#include "tests/support/padded_text.h"
#include "tests/unit/file_contents.h"
#include "tests/unit/opened_directory.h"
#include "tests/unit/temporary_directory.h"

namespace velmora {

namespace {

constexpr char kUrl[] = "https://agents.test/clients/";
const std::string kCachedBody = R"({"group":{"a":{"status":"from the cache"}}})";
const std::string kFetchedBody = R"({"group":{"a":{"status":"from the network"}}})";
const std::string kOtherRunsBody = R"({"group":{"a":{"status":"from another run"}}})";
const std::string kIndexedStatus = "from the index";

// What the cache directory holds when the run starts.
enum class CacheFile {
  kNone,              // no cache file yet
  kNoDirectory,       // not even the directory: nothing can be stored
  kFresh,             // kCachedBody, written a moment ago
  kStale,             // kCachedBody, two minutes old
  kFreshUndecodable,  // an empty file, written a moment ago
  kDirectory,         // a fresh directory where the file should be: it cannot be read or replaced
};

// What the index beside the cache file holds when the run starts.
enum class IndexFile {
  kNone,
  kOfThisFile,             // built for the cache file as it is, saying kIndexedStatus
  kOfAnotherFile,          // built for another version of the file, saying kIndexedStatus
  kOfTheFileBeforeAnEdit,  // built before an edit in place that put size and mtime back
  kFirstFormat,  // built for the file as it is, saying kIndexedStatus, in the first format
  kDamaged,      // bytes that are no index
};

// What another run does with the refresh lock while this one waits for it.
enum class OtherRun {
  kNone,              // no other run: the lock is free
  kStoresAnswer,      // holds the lock and stores kOtherRunsBody before letting go
  kFailsToStore,      // holds the lock and lets go without storing
  kHoldsLockTooLong,  // still holds it when the wait runs out
  kIndexesTheFile,    // indexes the fresh file this run found without its index, then lets go
  kIndexesTooLong,    // still indexes that file when the wait runs out: this run only decodes
};

// The outcome of a run as the agent status of "a", or the failure report.
struct Outcome {
  bool ok;
  std::string text;
  bool operator==(const Outcome&) const = default;
};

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

FileIdentity identityOfFile(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return identityOf(info);
}

// Writes the index of an answer that gives "a" kIndexedStatus, for the cache file with
// identity; with firstFormat, as the first index format wrote it.
void writeIndex(CacheDirectory& cache, const FileIdentity& identity, bool firstFormat = false) {
  std::optional<FileReplacement> file = cache.newIndexFile();
  ASSERT_TRUE(file.has_value());
  if (firstFormat) {
    ASSERT_TRUE(writeFirstFormatIndex(file->fd(), identity, "a", kIndexedStatus));
  } else {
    const PaddedBuffer answer =
        paddedCopyOf(R"({"group":{"a":{"status":")" + kIndexedStatus + "\"}}}").value();
    ASSERT_TRUE(resolveAgentStatus(answer, "a", IndexOutput{file->fd(), identity}).indexComplete);
  }
  ASSERT_TRUE(file->putInPlace().ok());
}

// What the index says of "a" for the cache file as it now is, as a test compares it.
std::string indexState(CacheDirectory& cache, const std::string& cachePath) {
  struct stat info {};
  if (::stat(cachePath.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return "<no cache file>";
  }
  std::optional<FileDescriptor> indexFile = cache.openIndexFile();
  if (!indexFile) {
    return "<none>";
  }
  const std::optional<AgentStatus> found =
      lookUpAgentStatus(indexFile->get(), identityOf(info), "a");
  if (!found) {
    return "<none>";
  }
  return found->ok() ? found->value() : "failure: " + describe(found->error());
}

// The real cache directory, but for the refresh lock, which the test hands out as other runs
// would leave it.
class DirectoryWithOtherRuns final : public CacheDirectory {
 public:
  using LockRefresh = std::function<std::optional<RefreshLock>(absl::Duration wait)>;

  DirectoryWithOtherRuns(CacheDirectory& real, LockRefresh lockRefresh)
      : real_(real), lockRefresh_(std::move(lockRefresh)) {}

  Result<std::optional<FreshCacheFile>, FileFailure> openFreshCacheFile(absl::Duration maxAge,
                                                                        ConsultLogging logging,
                                                                        CacheLog& log) override {
    return real_.openFreshCacheFile(maxAge, logging, log);
  }
  StatusOf<FileFailure> readCacheFileInPieces(
      const FreshCacheFile& cached, absl::FunctionRef<void(std::string_view)> take) override {
    if (onRead) {
      onRead();
    }
    return real_.readCacheFileInPieces(cached, take);
  }
  std::optional<FileIdentity> storeCacheFile(std::string_view body, CacheLog& log) override {
    return real_.storeCacheFile(body, log);
  }
  // A directory that stores whole answers only makes no new cache file to fill.
  std::optional<NewCacheFile> startCacheFile() override {
    if (wholeAnswersOnly) {
      return std::nullopt;
    }
    std::optional<NewCacheFile> file = real_.startCacheFile();
    if (file && unwritableNewCacheFile) {
      // The same file, open for reading only: every write fails.
      const int fd = file->file.fd();
      const FileDescriptor readOnly(
          ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC));
      EXPECT_EQ(::dup3(readOnly.get(), fd, O_CLOEXEC), fd);
    }
    return file;
  }
  std::optional<FileIdentity> storeStartedCacheFile(NewCacheFile& file, std::size_t size,
                                                    int writeError, CacheLog& log) override {
    return real_.storeStartedCacheFile(file, size, writeError, log);
  }
  std::optional<RefreshLock> lockRefresh(absl::Duration wait) override {
    return lockRefresh_(wait);
  }
  std::optional<FileDescriptor> openIndexFile() override { return real_.openIndexFile(); }
  std::optional<FileReplacement> newIndexFile() override { return real_.newIndexFile(); }
  void removeAbandonedFiles() override { real_.removeAbandonedFiles(); }

  std::function<void()> onRead;         // called at each read of the cache file, where set
  bool wholeAnswersOnly = false;        // the answer is stored once it is all there
  bool unwritableNewCacheFile = false;  // a new cache file takes no writes

 private:
  CacheDirectory& real_;
  LockRefresh lockRefresh_;
};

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

// Each of cases, once with false and once with true.
template <typename Case, std::size_t N>
std::vector<std::pair<Case, bool>> withEachWayOfStoring(const Case (&cases)[N]) {
  std::vector<std::pair<Case, bool>> both;
  for (const Case& c : cases) {
    both.emplace_back(c, false);
    both.emplace_back(c, true);
  }
  return both;
}

TEST(GetCachedStatusTest, TakesEachWayThroughTheCacheTheLockAndTheNetwork) {
  const struct Case {
    const char* name;
    CacheFile cache;
    IndexFile index = IndexFile::kNone;
    OtherRun other = OtherRun::kNone;
    std::variant<std::string, FetchFailure> network = kFetchedBody;  // where the run fetches
    bool fetches = true;
    Outcome want = kFromNetwork;
    std::string fileAfter = {};
    std::vector<std::string> logs = {};
    std::string indexAfter = "<none>";  // what the index says of "a" for the file after
  } kCases[] = {
      {.name = "a fresh file is used and nothing is fetched; the run indexes it",
       .cache = CacheFile::kFresh,
       .fetches = false,
       .want = {true, "from the cache"},
       .fileAfter = kCachedBody,
       .logs = {"using cached file: ..."},
       .indexAfter = "from the cache"},
      {.name = "a fresh file indexed as it is is answered by its index alone",
       .cache = CacheFile::kFreshUndecodable,
       .index = IndexFile::kOfThisFile,
       .fetches = false,
       .want = {true, kIndexedStatus},
       .fileAfter = "",
       .logs = {"using cached file: ..."},
       .indexAfter = kIndexedStatus},
      {.name = "an index of another version of the file is not trusted, and replaced",
       .cache = CacheFile::kFresh,
       .index = IndexFile::kOfAnotherFile,
       .fetches = false,
       .want = {true, "from the cache"},
       .fileAfter = kCachedBody,
       .logs = {"using cached file: ..."},
       .indexAfter = "from the cache"},
      {.name = "an index of the file before an edit in place is not trusted, and replaced",
       .cache = CacheFile::kFresh,
       .index = IndexFile::kOfTheFileBeforeAnEdit,
       .fetches = false,
       .want = {true, "from the cache"},
       .fileAfter = kCachedBody,
       .logs = {"using cached file: ..."},
       .indexAfter = "from the cache"},
      {.name = "an index of the first format is not used, and replaced",
       .cache = CacheFile::kFresh,
       .index = IndexFile::kFirstFormat,
       .fetches = false,
       .want = {true, "from the cache"},
       .fileAfter = kCachedBody,
       .logs = {"using cached file: ..."},
       .indexAfter = "from the cache"},
      {.name = "a damaged index is not used, and replaced",
       .cache = CacheFile::kFresh,
       .index = IndexFile::kDamaged,
       .fetches = false,
       .want = {true, "from the cache"},
       .fileAfter = kCachedBody,
       .logs = {"using cached file: ..."},
       .indexAfter = "from the cache"},
      {.name =
           "a run that finds another indexing the file waits for the index, and decodes nothing",
       .cache = CacheFile::kFresh,
       .other = OtherRun::kIndexesTheFile,
       .fetches = false,
       .want = {true, kIndexedStatus},
       .fileAfter = kCachedBody,
       .logs = {"using cached file: ..."},
       .indexAfter = kIndexedStatus},
      {.name = "a run whose wait for another's index runs out decodes by itself, indexing nothing",
       .cache = CacheFile::kFresh,
       .other = OtherRun::kIndexesTooLong,
       .fetches = false,
       .want = {true, "from the cache"},
       .fileAfter = kCachedBody,
       .logs = {"using cached file: ..."}},
      {.name = "a stale file is fetched again, replaced and indexed",
       .cache = CacheFile::kStale,
       .index = IndexFile::kOfThisFile,
       .fileAfter = kFetchedBody,
       .logs = {kStoredFetched},
       .indexAfter = "from the network"},
      {.name = "a missing file is fetched, stored and indexed",
       .cache = CacheFile::kNone,
       .fileAfter = kFetchedBody,
       .logs = {kNoCacheFile, kStoredFetched},
       .indexAfter = "from the network"},
      {.name = "a fresh file that cannot be read is fetched; the store fails too",
       .cache = CacheFile::kDirectory,
       .fileAfter = "<directory>",
       .logs = {"using cached file: ...", kNullHandle, kInvalidArgument},
       .indexAfter = "<no cache file>"},
      {.name = "a store that fails still answers from the fetched body",
       .cache = CacheFile::kNoDirectory,
       .fileAfter = "<none>",
       .logs = {kNoCacheFile, kNullHandle, kInvalidArgument},
       .indexAfter = "<no cache file>"},
      {.name = "another run that stores while this one waits saves the fetch",
       .cache = CacheFile::kStale,
       .other = OtherRun::kStoresAnswer,
       .fetches = false,
       .want = {true, "from another run"},
       .fileAfter = kOtherRunsBody,
       .logs = {"using cached file: ..."},
       .indexAfter = "from another run"},
      {.name = "another run that fails to store leaves the fetch to this one",
       .cache = CacheFile::kStale,
       .other = OtherRun::kFailsToStore,
       .fileAfter = kFetchedBody,
       .logs = {kStoredFetched},
       .indexAfter = "from the network"},
      {.name = "a wait for another run that runs out ends in a fetch, stored but not indexed",
       .cache = CacheFile::kStale,
       .other = OtherRun::kHoldsLockTooLong,
       .fileAfter = kFetchedBody,
       .logs = {kStoredFetched}},
      {.name = "a fetched body that does not decode is stored, indexed as such, then reported",
       .cache = CacheFile::kNone,
       .network = "[]",
       .want = {false, "UNKNOWN: cannot decode an array into a status document"},
       .fileAfter = "[]",
       .logs = {kNoCacheFile, "writing cache file: &{name:PATH}, 2 bytes"},
       .indexAfter = "failure: cannot decode an array into a status document"},
      {.name = "a fresh file that does not decode is reported without a fetch",
       .cache = CacheFile::kFreshUndecodable,
       .fetches = false,
       .want = {false, "UNKNOWN: unexpected end of JSON input"},
       .fileAfter = "",
       .logs = {"using cached file: ..."},
       .indexAfter = "failure: unexpected end of JSON input"},
      {.name = "an answer other than 200 is reported and the stale file kept",
       .cache = CacheFile::kStale,
       .network = FetchFailure{FetchFailure::Step::kStatus, kUrl,
                               fetchCause(FetchCause::Kind::kStatusText, "503 Service Unavailable"),
                               OwnTrouble::kNone},
       .want = {false,
                "UNKNOWN: check_velmora_host is unable to fetch json from velmora-daemon, "
                "Status: 503 Service Unavailable"},
       .fileAfter = kCachedBody},
      {.name = "a failed exchange is reported and nothing stored",
       .cache = CacheFile::kNone,
       .network = FetchFailure{FetchFailure::Step::kExchange, kUrl,
                               fetchCause(FetchCause::Kind::kLibraryText, "Connection refused"),
                               OwnTrouble::kNone},
       .want = {false, std::string("UNKNOWN: Get ") + kUrl + ": Connection refused"},
       .fileAfter = "<none>",
       .logs = {kNoCacheFile},
       .indexAfter = "<no cache file>"},
  };
  // Each way as the answer is stored while it arrives, and as a directory stores it whole: the
  // same outcome, files and log lines.
  for (const auto& [eachCase, eachWay] : withEachWayOfStoring(kCases)) {
    // Named again: a lambda may not take a structured binding by reference.
    const auto& c = eachCase;
    const bool wholeAnswersOnly = eachWay;
    SCOPED_TRACE(std::string(c.name) + (wholeAnswersOnly ? ", stored whole" : ""));
    const TemporaryDirectory directory;
    const std::string cacheDirectory = directory.path() + "/cache/";
    RealCacheDirectory real = openedDirectory(cacheDirectory);
    const std::string path = cacheDirectory + "daemon.json";
    const std::string lockPath = path + ".lock";
    switch (c.cache) {
      case CacheFile::kNone:
        break;
      case CacheFile::kNoDirectory:
        // Removed after the run opened it: nothing can be made in it.
        ASSERT_EQ(::rmdir(cacheDirectory.c_str()), 0);
        break;
      case CacheFile::kFresh:
        writeFile(path, kCachedBody);
        break;
      case CacheFile::kStale:
        writeFile(path, kCachedBody);
        setModified(path, absl::Now() - absl::Minutes(2));
        break;
      case CacheFile::kFreshUndecodable:
        writeFile(path, "");
        break;
      case CacheFile::kDirectory:
        ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
        break;
    }

    const std::string indexPath = cacheDirectory + "daemon.json.index";
    switch (c.index) {
      case IndexFile::kNone:
        break;
      case IndexFile::kOfThisFile:
        writeIndex(real, identityOfFile(path));
        break;
      case IndexFile::kOfAnotherFile: {
        FileIdentity other = identityOfFile(path);
        other.modifiedNanoseconds = (other.modifiedNanoseconds + 1) % 1000000000;
        writeIndex(real, other);
        break;
      }
      case IndexFile::kOfTheFileBeforeAnEdit: {
        // Only the change time tells the versions apart: the edit kept the size, and its
        // author set the modification time back.
        FileIdentity before = identityOfFile(path);
        before.changedNanoseconds = (before.changedNanoseconds + 1) % 1000000000;
        writeIndex(real, before);
        break;
      }
      case IndexFile::kFirstFormat: {
        writeIndex(real, identityOfFile(path), true);
        break;
      }
      case IndexFile::kDamaged:
        writeFile(indexPath, std::string(4096, '\xff'));
        break;
    }

    const RunClock::time_point started = RunClock::now();
    const RunClock::time_point waitsEnd = waitsEndBefore(started + kRunTimeLimit);
    DirectoryWithOtherRuns cache(real, [&](absl::Duration wait) {
      EXPECT_LE(wait, absl::FromChrono(waitsEnd - started))
          << "the wait for another run ends within the run's time limit";
      switch (c.other) {
        case OtherRun::kStoresAnswer:
          writeFile(path, kOtherRunsBody);
          break;
        case OtherRun::kHoldsLockTooLong:
        case OtherRun::kIndexesTooLong:
          return std::optional<RefreshLock>();
        case OtherRun::kIndexesTheFile:
          // Held when this run first asks; indexed and let go while it waits.
          if (wait == absl::ZeroDuration()) {
            return std::optional<RefreshLock>();
          }
          writeIndex(real, identityOfFile(path));
          break;
        case OtherRun::kNone:
        case OtherRun::kFailsToStore:
          break;
      }
      std::optional<RefreshLock> lock = real.lockRefresh(wait);
      if (lock) {
        EXPECT_TRUE(std::filesystem::is_regular_file(lockPath)) << "the lock is the cache's own";
      }
      return lock;
    });
    cache.wholeAnswersOnly = wholeAnswersOnly;
    RunLog log(absl::LocalTimeZone());
    DocumentSources sources = networkSources(cache, log, started + kRunTimeLimit);
    int fetches = 0;
    sources.fetch = [&](const std::string& url, std::size_t, RunClock::time_point deadline,
                        BodySink*) -> FetchOutcome {
      EXPECT_EQ(url, kUrl);
      EXPECT_EQ(deadline, waitsEnd) << "every fetch ends within the run's time limit";
      ++fetches;
      if (const auto* failure = std::get_if<FetchFailure>(&c.network)) {
        return *failure;
      }
      return paddedCopyOf(std::get<std::string>(c.network)).value();
    };
    const Result<std::string, ProbeFailure> status = getCachedStatus(kUrl, "a", sources);
    const Outcome got{status.ok(), status.ok() ? status.value() : failureLine(status.error()).line};
    const std::vector<std::string> logs = logShapes(log.text(), path);

    EXPECT_EQ(got.ok, c.want.ok);
    EXPECT_EQ(got.text, c.want.text);
    EXPECT_EQ(fetches, c.fetches ? 1 : 0);
    EXPECT_EQ(cacheFileState(path), c.fileAfter);
    EXPECT_EQ(logs, c.logs);
    EXPECT_EQ(indexState(real, path), c.indexAfter);
    if (c.cache != CacheFile::kNoDirectory) {
      EXPECT_TRUE(real.lockRefresh(absl::ZeroDuration()).has_value())
          << "the refresh lock must be released on every path";
    }
  }
}

// A new cache file that takes no writes (a full disk, say): the answer goes on into memory, with
// what the file took read back, and where it must be read again (here, for a top-level key
// listed twice) it is read from there; the store fails as a whole store would.
TEST(GetCachedStatusTest, AnAnswerTheCacheFileDoesNotTakeIsKeptInMemory) {
  const TemporaryDirectory directory;
  RealCacheDirectory real = openedDirectory(directory.path() + "/");
  const std::string path = directory.path() + "/daemon.json";
  DirectoryWithOtherRuns cache(real, [&](absl::Duration wait) { return real.lockRefresh(wait); });
  cache.unwritableNewCacheFile = true;
  RunLog log(absl::LocalTimeZone());
  DocumentSources sources = networkSources(cache, log, RunClock::now() + kRunTimeLimit);
  const std::string body = R"({"group":{"a":{"status":"from the network"}},"x":1,"x":2})";
  sources.fetch = [&](const std::string&, std::size_t, RunClock::time_point,
                      BodySink*) -> FetchOutcome { return paddedCopyOf(body).value(); };
  const Result<std::string, ProbeFailure> status = getCachedStatus(kUrl, "a", sources);
  ASSERT_TRUE(status.ok()) << failureLine(status.error()).line;
  EXPECT_EQ(status.value(), "from the network");
  EXPECT_EQ(cacheFileState(path), "<none>");
  EXPECT_EQ(logShapes(log.text(), path),
            (std::vector<std::string>{
                kNoCacheFile,
                "writing cache file: &{name:PATH}, " + std::to_string(body.size()) + " bytes",
                "unable to write cache file: write PATH: bad file descriptor"}));
  for (const auto& entry : std::filesystem::directory_iterator(directory.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".daemon.json."))
        << "left behind: " << entry.path();
  }
}

TEST(GetCachedStatusTest, WaitsForAnotherRunOnlyAsLongAsTheRunHasTime) {
  const TemporaryDirectory directory;
  RealCacheDirectory cache = openedDirectory(directory.path() + "/");
  RunLog log(absl::LocalTimeZone());
  DocumentSources sources = networkSources(cache, log, RunClock::now() + kRunTimeLimit);
  // Another run holds the refresh lock all along; this run has a fifth of a second left.
  const std::optional<RefreshLock> other = cache.lockRefresh(absl::ZeroDuration());
  ASSERT_TRUE(other.has_value());
  sources.deadline = RunClock::now() + std::chrono::milliseconds(200) + kTimeAfterTheWaits;
  std::optional<RunClock::time_point> fetchDeadline;
  sources.fetch = [&](const std::string&, std::size_t, RunClock::time_point deadline,
                      BodySink*) -> FetchOutcome {
    fetchDeadline = deadline;
    return paddedCopyOf(kFetchedBody).value();
  };

  const RunClock::time_point before = RunClock::now();
  const Result<std::string, ProbeFailure> status = getCachedStatus(kUrl, "a", sources);
  const RunClock::duration took = RunClock::now() - before;

  ASSERT_TRUE(status.ok()) << failureLine(status.error()).line;
  EXPECT_EQ(status.value(), "from the network");
  EXPECT_LT(took, std::chrono::seconds(5)) << "the 25 s wait for the lock was not cut short";
  EXPECT_EQ(fetchDeadline, waitsEndBefore(sources.deadline));
}

// Another decode holds the process's one turn while a run finds a fresh file without its
// index: the run reads nothing of the file until its turn comes, and where that decode indexed
// the file meanwhile, takes its answer from the index; where the turn does not come in time,
// the run ends as the process's own trouble with memory, having read nothing.
TEST(GetCachedStatusTest, DecodesOneAnswerAtATimeReadingTheFileOnlyInItsTurn) {
  const struct Case {
    const char* name;
    bool otherDecodeIndexesAndEnds;
    Outcome want;
  } kCases[] = {
      {"the other decode indexes the file and ends", true, {true, kIndexedStatus}},
      {"the other decode outlasts the run's waits", false, {false, "UNKNOWN: out of memory"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const TemporaryDirectory directory;
    RealCacheDirectory real = openedDirectory(directory.path() + "/");
    const std::string path = directory.path() + "/daemon.json";
    writeFile(path, kCachedBody);
    int reads = 0;
    DirectoryWithOtherRuns cache(real, [&](absl::Duration wait) { return real.lockRefresh(wait); });
    cache.onRead = [&] { ++reads; };
    RunLog log(absl::LocalTimeZone());
    DocumentSources sources = networkSources(cache, log, RunClock::now() + kRunTimeLimit);
    sources.deadline = RunClock::now() + std::chrono::milliseconds(300) + kTimeAfterTheWaits;
    sources.fetch = [](const std::string&, std::size_t, RunClock::time_point,
                       BodySink*) -> FetchOutcome {
      ADD_FAILURE() << "a fresh file is not fetched again";
      return paddedCopyOf(kFetchedBody).value();
    };
    RunCounters counters;
    sources.counters = &counters;
    DecodeGate gate;
    sources.decodeGate = &gate;
    std::optional<DecodeGate::Turn> otherDecode = gate.wait(RunClock::now());
    ASSERT_TRUE(otherDecode.has_value());
    std::thread other;
    if (c.otherDecodeIndexesAndEnds) {
      other = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        writeIndex(real, identityOfFile(path));
        otherDecode.reset();
      });
    }

    const Result<std::string, ProbeFailure> status = getCachedStatus(kUrl, "a", sources);
    if (other.joinable()) {
      other.join();
    }
    const Outcome got{status.ok(), status.ok() ? status.value() : failureLine(status.error()).line};
    EXPECT_EQ(got, c.want);
    if (!status.ok()) {
      EXPECT_EQ(ownTroubleIn(status.error()), OwnTrouble::kMemory);
    }
    EXPECT_EQ(reads, 0) << "the file was read outside the run's turn, or needlessly";
    EXPECT_EQ(counters.registryDecodes.load(), 0U);
  }
}

}  // namespace

}  // namespace velmora
