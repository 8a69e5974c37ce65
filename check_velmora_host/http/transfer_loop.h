#pragma once

// One thread that carries out the transfers of many fetches on a shared set of connections: a
// process serving many runs keeps its connections to both services open between runs, and
// resumes its TLS sessions where it opens a new one.

#include <curl/curl.h>

#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "check_velmora_host/base/result.h"

namespace velmora {

class TransferLoop {
 public:
  // Starts the loop's thread; the HTTP client must have been prepared for the process.
  static Result<std::unique_ptr<TransferLoop>> start();

  TransferLoop(const TransferLoop&) = delete;
  TransferLoop& operator=(const TransferLoop&) = delete;
  // Ends the transfers still under way (each reports CURLE_ABORTED_BY_CALLBACK) and the thread.
  ~TransferLoop();

  // Carries out the transfer that handle is set up for, from any thread, and returns its result
  // once it has ended. The handle is the loop's until then: the caller's callbacks run on the
  // loop's thread.
  CURLcode perform(CURL* handle);

 private:
  struct Transfer;

  TransferLoop() = default;
  void run();
  void addSubmitted();
  void finishDone();

  CURLM* multi_ = nullptr;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> shareMutexes_;  // one per kind of data
  std::mutex mutex_;
  std::vector<Transfer*> submitted_;  // guarded by mutex_
  bool stopping_ = false;             // guarded by mutex_
  std::vector<Transfer*> running_;    // the loop thread's own
  std::thread thread_;
};

}  // namespace velmora
