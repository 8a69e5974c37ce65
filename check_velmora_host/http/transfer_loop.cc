#include "check_velmora_host/http/transfer_loop.h"

#include <algorithm>

namespace velmora {

namespace {

// How long the loop sleeps at most when no socket stirs; libcurl's own timers wake it earlier.
constexpr int kLongestPollMs = 1000;
// Connections kept open with no transfer on them, over both services and their redirects:
// about as many as runs overlap on a busy host.
constexpr long kMaxIdleConnections = 32;

}  // namespace

struct TransferLoop::Transfer {
  CURL* handle = nullptr;
  CURLcode result = CURLE_OK;
  bool done = false;
  std::condition_variable ended;
};

Result<std::unique_ptr<TransferLoop>> TransferLoop::start() {
  std::unique_ptr<TransferLoop> loop(new TransferLoop());
  loop->multi_ = curl_multi_init();
  loop->share_ = curl_share_init();
  if (loop->multi_ == nullptr || loop->share_ == nullptr) {
    return Error{"cannot create the HTTP client's transfer loop"};
  }
  // TLS sessions are kept per handle unless shared: each fetch has a handle of its own, so a
  // connection made anew resumes the session of an earlier one. Handles are set up on the
  // callers' threads, hence the lock.
  auto lock = [](CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<TransferLoop*>(user)->shareMutexes_.at(data).lock();
  };
  auto unlock = [](CURL*, curl_lock_data data, void* user) {
    static_cast<TransferLoop*>(user)->shareMutexes_.at(data).unlock();
  };
  if (curl_share_setopt(loop->share_, CURLSHOPT_USERDATA, loop.get()) != CURLSHE_OK ||
      curl_share_setopt(loop->share_, CURLSHOPT_LOCKFUNC, static_cast<curl_lock_function>(lock)) !=
          CURLSHE_OK ||
      curl_share_setopt(loop->share_, CURLSHOPT_UNLOCKFUNC,
                        static_cast<curl_unlock_function>(unlock)) != CURLSHE_OK ||
      curl_share_setopt(loop->share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK ||
      // One transfer per connection, as in a run of its own: on a shared HTTP/2 connection, one
      // run's answer that the client breaks off (too large, not 200) ended the connection with
      // every other run's stream on it.
      curl_multi_setopt(loop->multi_, CURLMOPT_PIPELINING, CURLPIPE_NOTHING) != CURLM_OK ||
      curl_multi_setopt(loop->multi_, CURLMOPT_MAXCONNECTS, kMaxIdleConnections) != CURLM_OK) {
    return Error{"cannot set up the HTTP client's transfer loop"};
  }
  loop->thread_ = std::thread([raw = loop.get()] { raw->run(); });
  return loop;
}

TransferLoop::~TransferLoop() {
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    thread_.join();
  }
  if (multi_ != nullptr) {
    curl_multi_cleanup(multi_);
  }
  if (share_ != nullptr) {
    curl_share_cleanup(share_);
  }
}

CURLcode TransferLoop::perform(CURL* handle) {
  Transfer transfer;
  transfer.handle = handle;
  if (curl_easy_setopt(handle, CURLOPT_SHARE, share_) != CURLE_OK ||
      curl_easy_setopt(handle, CURLOPT_PIPEWAIT, 0L) != CURLE_OK) {
    return CURLE_FAILED_INIT;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopping_) {
    return CURLE_ABORTED_BY_CALLBACK;
  }
  submitted_.push_back(&transfer);
  curl_multi_wakeup(multi_);
  transfer.ended.wait(lock, [&transfer] { return transfer.done; });
  lock.unlock();
  // The handle goes back to its owner as it came, shared with nothing.
  curl_easy_setopt(handle, CURLOPT_SHARE, static_cast<CURLSH*>(nullptr));
  return transfer.result;
}

void TransferLoop::run() {
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (stopping_) {
        break;
      }
    }
    addSubmitted();
    int active = 0;
    curl_multi_perform(multi_, &active);
    finishDone();
    curl_multi_poll(multi_, nullptr, 0, kLongestPollMs, nullptr);
  }
  std::lock_guard<std::mutex> guard(mutex_);
  for (Transfer* transfer : submitted_) {
    running_.push_back(transfer);
    curl_multi_add_handle(multi_, transfer->handle);
  }
  submitted_.clear();
  for (Transfer* transfer : running_) {
    curl_multi_remove_handle(multi_, transfer->handle);
    transfer->result = CURLE_ABORTED_BY_CALLBACK;
    transfer->done = true;
    transfer->ended.notify_one();
  }
  running_.clear();
}

void TransferLoop::addSubmitted() {
  std::lock_guard<std::mutex> guard(mutex_);
  for (Transfer* transfer : submitted_) {
    if (curl_multi_add_handle(multi_, transfer->handle) == CURLM_OK) {
      running_.push_back(transfer);
    } else {
      transfer->result = CURLE_FAILED_INIT;
      transfer->done = true;
      transfer->ended.notify_one();
    }
  }
  submitted_.clear();
}

void TransferLoop::finishDone() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) {
      continue;
    }
    CURL* handle = message->easy_handle;
    const CURLcode result = message->data.result;
    curl_multi_remove_handle(multi_, handle);
    auto found = std::find_if(running_.begin(), running_.end(),
                              [handle](const Transfer* t) { return t->handle == handle; });
    if (found == running_.end()) {
      continue;
    }
    Transfer* transfer = *found;
    running_.erase(found);
    std::lock_guard<std::mutex> guard(mutex_);
    transfer->result = result;
    transfer->done = true;
    transfer->ended.notify_one();
  }
}

}  // namespace velmora
