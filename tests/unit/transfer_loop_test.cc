// The transfer loop that a process serving many runs shares among them: it only moves bytes,
// and what a transfer's owner does with its body happens on the owner's thread, so that one
// run's slow answer holds up no other; a transfer still going at its time ends, and one whose
// waiting bytes the memory budget refuses ends too.

#include "check_velmora_host/http/transfer_loop.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "check_velmora_host/run/process_setup.h"
#include "tests/support/local_http_server.h"

namespace velmora {

namespace {

using std::chrono::milliseconds;

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

Easy handleFor(const std::string& url) {
  Easy handle(curl_easy_init());
  EXPECT_EQ(curl_easy_setopt(handle.get(), CURLOPT_URL, url.c_str()), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(handle.get(), CURLOPT_NOSIGNAL, 1L), CURLE_OK);
  return handle;
}

class TransferLoopTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(prepareProcess()); }

  static std::unique_ptr<TransferLoop> startLoop(MemoryBudget* budget = nullptr) {
    std::unique_ptr<TransferLoop> loop = TransferLoop::start(budget);
    EXPECT_TRUE(loop);
    return loop;
  }
};

TEST_F(TransferLoopTest, ABodyIsTakenOnItsOwnersThreadAndHoldsUpNoOtherTransfer) {
  const LocalHttpServer server(std::string(1 << 20, 'x'));
  ASSERT_FALSE(server.url().empty());
  const std::unique_ptr<TransferLoop> loop = startLoop();
  ASSERT_TRUE(loop);

  // The first transfer's owner takes its body slowly: it waits for the second transfer.
  std::promise<void> secondDone;
  std::shared_future<void> second = secondDone.get_future().share();
  std::thread::id firstTakenOn;
  std::size_t firstBytes = 0;
  const std::thread::id firstOwner = std::this_thread::get_id();
  std::future<CURLcode> first = std::async(std::launch::async, [&] {
    Easy handle = handleFor(server.url("/slow"));
    return loop->perform(
        handle.get(),
        [&](std::string_view piece) {
          firstTakenOn = std::this_thread::get_id();
          firstBytes += piece.size();
          second.wait_for(std::chrono::seconds(10));
          return true;
        },
        RunClock::now() + std::chrono::seconds(30));
  });
  const auto started = RunClock::now();
  Easy handle = handleFor(server.url("/quick"));
  std::size_t secondBytes = 0;
  const CURLcode code = loop->perform(
      handle.get(),
      [&](std::string_view piece) {
        secondBytes += piece.size();
        return true;
      },
      RunClock::now() + std::chrono::seconds(30));
  const auto took = RunClock::now() - started;
  secondDone.set_value();

  EXPECT_EQ(code, CURLE_OK);
  EXPECT_EQ(secondBytes, std::size_t{1} << 20);
  EXPECT_LT(took, std::chrono::seconds(5)) << "the first transfer's owner held up the second";
  EXPECT_EQ(first.get(), CURLE_OK);
  EXPECT_EQ(firstBytes, std::size_t{1} << 20);
  EXPECT_NE(firstTakenOn, firstOwner) << "taken on the async owner's thread, not this one";
  EXPECT_NE(firstTakenOn, std::thread::id());
}

TEST_F(TransferLoopTest, ATransferEndsWhenItsOwnerSaysNoItsTimeRunsOutOrTheBudgetRefuses) {
  const std::string body(1 << 20, 'x');
  const LocalHttpServer whole(body);
  const LocalHttpServer stalled(body, 1000);
  ASSERT_FALSE(whole.url().empty());
  ASSERT_FALSE(stalled.url().empty());

  const std::unique_ptr<TransferLoop> loop = startLoop();
  ASSERT_TRUE(loop);
  Easy refused = handleFor(whole.url());
  EXPECT_EQ(loop->perform(
                refused.get(), [](std::string_view) { return false; },
                RunClock::now() + std::chrono::seconds(30)),
            CURLE_WRITE_ERROR);

  Easy late = handleFor(stalled.url());
  const auto started = RunClock::now();
  EXPECT_EQ(loop->perform(
                late.get(), [](std::string_view) { return true; }, started + milliseconds(300)),
            CURLE_OPERATION_TIMEDOUT);
  EXPECT_LT(RunClock::now() - started, std::chrono::seconds(3));

  // Bytes that wait for a slow owner are charged: a budget far below the body refuses them.
  MemoryBudget budget(16 << 10);
  const std::unique_ptr<TransferLoop> budgeted = startLoop(&budget);
  ASSERT_TRUE(budgeted);
  Easy large = handleFor(whole.url());
  EXPECT_EQ(budgeted->perform(
                large.get(),
                [](std::string_view) {
                  std::this_thread::sleep_for(milliseconds(100));
                  return true;
                },
                RunClock::now() + std::chrono::seconds(30)),
            CURLE_OUT_OF_MEMORY);
  EXPECT_EQ(budget.charged(), 0U) << "every charge given back";
  EXPECT_LE(budget.peak(), budget.limit());
}

// An owner that takes its body more slowly than it comes: the transfer waits for it, with at
// most about a megabyte waiting beside what the owner takes, and every byte arrives once and in
// order.
TEST_F(TransferLoopTest, ATransferWaitsForAnOwnerThatFallsBehind) {
  std::string body(16 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) {
    body[i] = static_cast<char>('a' + i * 7 % 26);
  }
  const LocalHttpServer server(body);
  ASSERT_FALSE(server.url().empty());
  MemoryBudget budget(std::size_t{64} << 20);
  const std::unique_ptr<TransferLoop> loop = startLoop(&budget);
  ASSERT_TRUE(loop);
  Easy handle = handleFor(server.url());
  std::string taken;
  const CURLcode code = loop->perform(
      handle.get(),
      [&](std::string_view piece) {
        if (taken.empty()) {
          std::this_thread::sleep_for(milliseconds(300));  // the rest piles up meanwhile
        }
        taken.append(piece);
        return true;
      },
      RunClock::now() + std::chrono::seconds(30));
  EXPECT_EQ(code, CURLE_OK);
  EXPECT_TRUE(taken == body) << taken.size() << " bytes taken of " << body.size();
  // What the owner is taking, and a megabyte at most beside it.
  EXPECT_LE(budget.peak(), std::size_t{5} << 19) << "bytes piled up for the owner";
  EXPECT_EQ(budget.charged(), 0U);
}

}  // namespace

}  // namespace velmora
