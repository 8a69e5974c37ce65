// Many runs of the check at once in one process, as a resident server would carry them out:
// each on its own thread, sharing one cache directory and the services, each with its own
// output. Built with the thread sanitizer, this shows the runs share no unguarded state.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/clock.h"
#include "build_settings.h"
#include "check_velmora_host/run/process_setup.h"
#include "check_velmora_host/run/run.h"
#include "tests/support/fake_services.h"
#include "tests/support/log_messages.h"
#include "tests/unit/temporary_directory.h"

namespace velmora {

namespace {

constexpr int kThreads = 8;
constexpr int kRunsPerThread = 6;

// The certname of one run; its status in the registry tells the runs apart.
std::string certnameOf(int thread, int run) {
  return "web" + std::to_string(thread) + "-" + std::to_string(run) + ".example";
}

std::string statusOf(int thread) { return thread % 2 == 0 ? "connected" : "maintenance"; }

std::string registryAnswer() {
  std::string answer = R"({"clients": {)";
  for (int thread = 0; thread < kThreads; ++thread) {
    for (int run = 0; run < kRunsPerThread; ++run) {
      answer += (thread + run == 0 ? "\"" : ",\"") + certnameOf(thread, run) +
                R"(": {"status": ")" + statusOf(thread) + "\"}";
    }
  }
  return answer + "}}";
}

// An update answer of a minute and a half ago, in the zone the service writes.
std::string updateAnswer() {
  absl::TimeZone copenhagen;
  EXPECT_TRUE(absl::LoadTimeZone("Europe/Copenhagen", &copenhagen));
  const std::string timestamp =
      absl::FormatTime("%Y-%m-%d %H:%M:%S", absl::Now() - absl::Seconds(90), copenhagen);
  return R"({"updated": ")" + timestamp + "\"}";
}

TEST(ConcurrentRunsTest, EachRunGetsItsOwnRightAnswer) {
  ASSERT_TRUE(prepareProcess());
  const TemporaryDirectory scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string registry = registryAnswer();
  const std::string update = updateAnswer();
  std::atomic<int> registryRequests = 0;

  RunServices services;
  services.openCacheDirectory = cacheDirectoryAt(scratch.path() + "/cache/check/", kCheckUser);
  services.fetch = servicesAnswering(registry, update, registryRequests);
  absl::TimeZone zone;
  ASSERT_TRUE(absl::LoadTimeZone("UTC", &zone));

  std::vector<std::vector<RunOutput>> outputs(kThreads);
  std::vector<std::thread> threads;
  for (int thread = 0; thread < kThreads; ++thread) {
    threads.emplace_back([&, thread] {
      for (int run = 0; run < kRunsPerThread; ++run) {
        const RunRequest request =
            runRequest({"check_velmora_host", "-hostname", certnameOf(thread, run)}, zone);
        outputs[thread].push_back(runCheck(request, services));
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }

  for (int thread = 0; thread < kThreads; ++thread) {
    for (int run = 0; run < kRunsPerThread; ++run) {
      SCOPED_TRACE(certnameOf(thread, run));
      const RunOutput& output = outputs[thread][run];
      const std::string certname = certnameOf(thread, run);
      const std::string want =
          thread % 2 == 0
              ? "OK: " + certname + " is OK/REACHABLE reachable on both platform, Agent status: " +
                    "connected, VORK last update: 1 Minutes\n"
              : "UNKNOWN: " + certname + " is not reachable, Agent status: maintenance, VORK " +
                    "last update: 1 Minutes\n";
      EXPECT_EQ(output.standardOutput, want);
      EXPECT_EQ(output.exitStatus, thread % 2 == 0 ? 0 : kUnknownExitStatus);
      // Its own log lines alone: each a whole line about the cache, none of another run's.
      for (const std::string& message : logMessages(output.standardError)) {
        EXPECT_TRUE(message.starts_with("could not use cached file: ") ||
                    message.starts_with("using cached file: ") ||
                    message.starts_with("writing cache file: "))
            << message;
      }
      EXPECT_TRUE(output.standardError.ends_with("\n"));
    }
  }
  // The runs that found no fresh file waited for the one refreshing it.
  EXPECT_GE(registryRequests.load(), 1);
  EXPECT_LE(registryRequests.load(), 2);
}

}  // namespace

}  // namespace velmora
