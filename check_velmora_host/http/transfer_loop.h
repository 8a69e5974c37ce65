#pragma once

// One thread that carries out the transfers of many fetches on a shared set of connections: a
// process serving many runs keeps its connections to both services open between runs, and
// resumes its TLS sessions where it opens a new one. The loop's thread only moves bytes: what a
// fetch does with its answer's body (inflating, bounding, storing it) runs on the fetch's own
// thread, so that one run's answer costs that run and never holds up the others.

#include <curl/curl.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "check_velmora_host/base/memory_budget.h"
#include "check_velmora_host/base/run_clock.h"

namespace velmora {

// Takes the next piece of a transfer's body; false ends the transfer (CURLE_WRITE_ERROR).
using BodyConsumer = std::function<bool(std::string_view piece)>;

class TransferLoop {
 public:
  // Starts the loop's thread; the HTTP client must have been prepared for the process. The body
  // bytes that wait for their fetch's thread are charged to budget, where one is given. Null
  // where libcurl could not make or set up its multi and share handles.
  static std::unique_ptr<TransferLoop> start(MemoryBudget* budget = nullptr);

  TransferLoop(const TransferLoop&) = delete;
  TransferLoop& operator=(const TransferLoop&) = delete;
  // Ends the transfers still under way (each reports CURLE_ABORTED_BY_CALLBACK) and the thread.
  ~TransferLoop();

  // Carries out the transfer that handle is set up for, from any thread, and returns its result
  // once it has ended. The handle's header callbacks run on the loop's thread; its body goes to
  // consume on the calling thread, piece by piece. A transfer still going at giveUpAt is ended
  // with CURLE_OPERATION_TIMEDOUT, and one whose waiting body the budget refuses with
  // CURLE_OUT_OF_MEMORY.
  CURLcode perform(CURL* handle, const BodyConsumer& consume, RunClock::time_point giveUpAt);

  // Connections made so far (each a TLS handshake, full or resumed, but for plain http), and
  // how many are open now, kept between transfers or in use.
  std::uint64_t connectionsMade() const { return made_.load(std::memory_order_relaxed); }
  std::uint64_t connectionsOpen() const;

 private:
  struct Transfer;

  // Body bytes that wait for a transfer's caller, beyond which the transfer waits for it.
  static constexpr std::size_t kMostWaitingBytes = std::size_t{1} << 20;

  TransferLoop() = default;
  void run();
  void addSubmitted();
  void removeAbandoned();
  // Takes the body of transfers whose callers have caught up again.
  void resumeCaughtUp();
  void finishDone();
  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user);
  static int onSocketMade(void* user, curl_socket_t socket, curlsocktype purpose);
  static int onCloseSocket(void* user, curl_socket_t socket);

  MemoryBudget* budget_ = nullptr;
  CURLM* multi_ = nullptr;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> shareMutexes_;  // one per kind of data
  std::mutex mutex_;
  std::vector<Transfer*> submitted_;  // guarded by mutex_
  bool stopping_ = false;             // guarded by mutex_
  std::vector<Transfer*> running_;    // guarded by mutex_; added and removed by the loop only
  std::thread thread_;
  std::atomic<std::uint64_t> made_{0};
  std::atomic<std::uint64_t> socketsMade_{0};
  std::atomic<std::uint64_t> socketsClosed_{0};
};

}  // namespace velmora
