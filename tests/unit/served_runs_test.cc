// The helper's service in one process: many plugins' runs at once over its socket, each
// answered with its own run's output; a run beyond the limit refused; a silent client dropped.
// Built with the thread sanitizer, this also shows that the served runs share no unguarded
// state.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "check_velmora_host/run/process_setup.h"
#include "check_velmora_host/served/check_request.h"
#include "check_velmora_host/served/check_server.h"
#include "check_velmora_host/served/helper_wording.h"
#include "check_velmora_host/served/listener.h"
#include "tests/support/fake_services.h"
#include "tests/support/plugin_requests.h"
#include "tests/unit/temporary_directory.h"

namespace velmora {

namespace {

using std::chrono::milliseconds;

// Sends request to the socket at path (and, with endSending, no more) and returns all it
// answers, up to its close.
std::string askHelper(const std::string& path, const std::string& request, bool endSending = true) {
  const FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return "no connection";
  }
  // The helper may refuse before it reads: what it did not read is not the test's concern.
  ignoreFailure(static_cast<int>(::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL)));
  if (endSending) {
    ignoreFailure(::shutdown(fd.get(), SHUT_WR));
  }
  std::string answer;
  char chunk[4096];
  for (ssize_t got; (got = ::read(fd.get(), chunk, sizeof chunk)) > 0;) {
    answer.append(chunk, static_cast<std::size_t>(got));
  }
  return answer;
}

// The answer without the working bytes sent ahead of it.
std::string withoutWorkingBytes(const std::string& answer) {
  return answer.substr(std::min(answer.find_first_not_of('.'), answer.size()));
}

std::string requestFor(const std::string& certname) {
  const auto started = std::chrono::steady_clock::now().time_since_epoch();
  return pluginRequest({"check_velmora_host", "-hostname", certname},
                       static_cast<std::uint64_t>(
                           std::chrono::duration_cast<std::chrono::nanoseconds>(started).count()),
                       "UTC")
      .value();
}

class ServedRunsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(prepareProcess());
    ASSERT_FALSE(scratch_.path().empty());
    socketPath_ = scratch_.path() + "/helper.socket";
    services_.openCacheDirectory =
        cacheDirectoryAt(scratch_.path() + "/cache/check/", "nobody-here");
    settings_.checkUser = ::getuid();
    settings_.idleExit = std::chrono::seconds(1);
  }

  // Serves on a thread until it has been idle for a second; joined by the test's end.
  void startServing() {
    Result<FileDescriptor, SocketFault> listening = listenAt(socketPath_);
    ASSERT_TRUE(listening.ok()) << describe(listening.error());
    server_ = std::make_unique<CheckServer>(settings_, services_);
    serving_ = std::thread([this, fd = std::move(listening).value()] { server_->serve(fd); });
  }

  void TearDown() override {
    if (serving_.joinable()) {
      serving_.join();
    }
  }

  TemporaryDirectory scratch_;
  std::string socketPath_;
  RunServices services_;
  CheckServerSettings settings_;
  std::unique_ptr<CheckServer> server_;
  std::thread serving_;
};

// A registry where certnames ending in an even digit are connected, odd ones disconnected.
TEST_F(ServedRunsTest, EachConnectionGetsItsOwnRunsOutput) {
  constexpr int kClients = 24;
  std::string registry = R"({"clients": {)";
  for (int i = 0; i < kClients; ++i) {
    registry += (i == 0 ? "\"" : ",\"") + std::to_string(i) + R"(.example": {"status": ")" +
                (i % 2 == 0 ? "connected" : "disconnected") + "\"}";
  }
  registry += "}}";
  std::atomic<int> registryRequests = 0;
  // The update service has no entries: ten minutes old.
  services_.fetch = servicesAnswering(registry, "{}", registryRequests);
  startServing();

  std::vector<std::string> answers(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      answers[static_cast<std::size_t>(i)] =
          askHelper(socketPath_, requestFor(std::to_string(i) + ".example"));
    });
  }
  for (std::thread& client : clients) {
    client.join();
  }
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    const std::string answer = withoutWorkingBytes(answers[static_cast<std::size_t>(i)]);
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(answer.front(), 'A');
    const std::string certname = std::to_string(i) + ".example";
    const std::string status = i % 2 == 0 ? "connected" : "disconnected";
    EXPECT_NE(answer.find(": " + certname + " is "), std::string::npos) << answer;
    EXPECT_NE(answer.find("Agent status: " + status + ","), std::string::npos) << answer;
  }
  EXPECT_LE(registryRequests.load(), 2);
}

TEST_F(ServedRunsTest, RunsBeyondTheLimitAndBadRequestsAreRefused) {
  settings_.maxChecksInFlight = 1;
  settings_.requestTimeout = milliseconds(300);
  std::mutex mutex;
  std::condition_variable changed;
  bool fetching = false;
  bool released = false;
  services_.fetch = [&](const std::string&, std::size_t, RunClock::time_point,
                        BodySink*) -> FetchOutcome {
    std::unique_lock<std::mutex> lock(mutex);
    fetching = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
    return FetchFailure{FetchFailure::Step::kStatus, "https://x/",
                        fetchCause(FetchCause::Kind::kStatusText, "503 Service Unavailable"),
                        OwnTrouble::kNone};
  };
  startServing();

  std::string held;
  std::thread holder([&] { held = askHelper(socketPath_, requestFor("held.example")); });
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return fetching; });
  }
  EXPECT_EQ(askHelper(socketPath_, requestFor("beyond.example")), encodeRefusal("busy"));
  {
    std::lock_guard<std::mutex> guard(mutex);
    released = true;
  }
  changed.notify_all();
  holder.join();
  EXPECT_EQ(withoutWorkingBytes(held).substr(0, 1), "A");

  // With the one run ended there is room again, for requests that get their refusals.
  EXPECT_EQ(askHelper(socketPath_, "GET / HTTP/1.1\r\n\r\n"), encodeRefusal("not a check request"));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(askHelper(socketPath_, "VMH1", false), "") << "a request cut short, then silence";
  EXPECT_GE(std::chrono::steady_clock::now() - before, settings_.requestTimeout);
}

}  // namespace

}  // namespace velmora
