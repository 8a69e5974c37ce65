#include "check_velmora_host/http/transfer_loop.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <string>

namespace velmora {

namespace {

// How long the loop sleeps at most when no socket stirs; libcurl's own timers wake it earlier.
constexpr int kLongestPollMs = 1000;
// Connections kept open with no transfer on them, over both services and their redirects:
// about as many as runs overlap on a busy host.
constexpr long kMaxIdleConnections = 32;
// The latest a caller waits, whatever it asks: beyond any run's time.
constexpr std::chrono::hours kLongestWait{24};

}  // namespace

struct TransferLoop::Transfer {
  TransferLoop* loop = nullptr;
  CURL* handle = nullptr;
  CURLcode result = CURLE_OK;
  bool done = false;       // the loop is through with the handle
  bool abandoned = false;  // the caller ended the transfer: the loop removes it
  CURLcode abandonedWith = CURLE_OK;
  bool refused = false;  // the budget refused body bytes that were to wait for the caller
  bool paused = false;   // the caller is behind: the loop takes no more of the body for now
  bool resume = false;   // the caller has caught up: the loop is to take the body again
  std::string waiting;   // body bytes received and not yet taken by the caller
  MemoryCharge waitingCharge;
  std::condition_variable changed;
};

std::unique_ptr<TransferLoop> TransferLoop::start(MemoryBudget* budget) {
  std::unique_ptr<TransferLoop> loop(new TransferLoop());
  loop->budget_ = budget;
  loop->multi_ = curl_multi_init();
  loop->share_ = curl_share_init();
  if (loop->multi_ == nullptr || loop->share_ == nullptr) {
    return nullptr;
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
    return nullptr;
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

std::uint64_t TransferLoop::connectionsOpen() const {
  const std::uint64_t closed = socketsClosed_.load(std::memory_order_relaxed);
  const std::uint64_t made = socketsMade_.load(std::memory_order_relaxed);
  return made > closed ? made - closed : 0;
}

std::size_t TransferLoop::onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  std::lock_guard<std::mutex> guard(transfer.loop->mutex_);
  if (transfer.abandoned) {
    return 0;
  }
  // A caller that reads its body as it arrives may take it more slowly than it comes: the
  // transfer waits for it (libcurl hands this piece over again) rather than pile it up here.
  if (transfer.waiting.size() >= kMostWaitingBytes) {
    transfer.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  // Only copied here, and charged: the caller's thread inflates, bounds and keeps it.
  if (!transfer.waitingCharge.resize(transfer.waitingCharge.bytes() + length)) {
    transfer.refused = true;
    return 0;
  }
  try {
    transfer.waiting.append(data, length);
  } catch (const std::bad_alloc&) {
    transfer.refused = true;
    return 0;
  }
  transfer.changed.notify_one();
  return length;
}

int TransferLoop::onSocketMade(void* user, curl_socket_t /*socket*/, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) {
    static_cast<TransferLoop*>(user)->socketsMade_.fetch_add(1, std::memory_order_relaxed);
  }
  return CURL_SOCKOPT_OK;
}

int TransferLoop::onCloseSocket(void* user, curl_socket_t socket) {
  static_cast<TransferLoop*>(user)->socketsClosed_.fetch_add(1, std::memory_order_relaxed);
  return ::close(socket);
}

CURLcode TransferLoop::perform(CURL* handle, const BodyConsumer& consume,
                               RunClock::time_point giveUpAt) {
  Transfer transfer;
  transfer.loop = this;
  transfer.handle = handle;
  transfer.waitingCharge = MemoryCharge(budget_);
  // Connections outlive the transfer that made them: what closes them counts on the loop.
  if (curl_easy_setopt(handle, CURLOPT_SHARE, share_) != CURLE_OK ||
      curl_easy_setopt(handle, CURLOPT_PIPEWAIT, 0L) != CURLE_OK ||
      curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &TransferLoop::onBody) != CURLE_OK ||
      curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer) != CURLE_OK ||
      curl_easy_setopt(handle, CURLOPT_SOCKOPTFUNCTION, &TransferLoop::onSocketMade) != CURLE_OK ||
      curl_easy_setopt(handle, CURLOPT_SOCKOPTDATA, this) != CURLE_OK ||
      curl_easy_setopt(handle, CURLOPT_CLOSESOCKETFUNCTION, &TransferLoop::onCloseSocket) !=
          CURLE_OK ||
      curl_easy_setopt(handle, CURLOPT_CLOSESOCKETDATA, this) != CURLE_OK) {
    return CURLE_FAILED_INIT;
  }
  giveUpAt = std::min(giveUpAt, RunClock::now() + kLongestWait);
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopping_) {
    return CURLE_ABORTED_BY_CALLBACK;
  }
  submitted_.push_back(&transfer);
  curl_multi_wakeup(multi_);
  auto abandon = [&](CURLcode code) {
    if (!transfer.abandoned && !transfer.done) {
      transfer.abandoned = true;
      transfer.abandonedWith = code;
      curl_multi_wakeup(multi_);
    }
  };
  bool consuming = true;
  std::string taken;
  for (;;) {
    transfer.changed.wait_until(lock, giveUpAt,
                                [&] { return transfer.done || !transfer.waiting.empty(); });
    if (!transfer.waiting.empty()) {
      taken.swap(transfer.waiting);
      lock.unlock();
      // A consumer that said no takes no more; what still arrives is dropped.
      consuming = consuming && !transfer.abandoned && consume(taken);
      const std::size_t consumed = taken.size();
      taken.clear();
      lock.lock();
      static_cast<void>(transfer.waitingCharge.resize(transfer.waitingCharge.bytes() - consumed));
      if (transfer.paused && !transfer.resume) {
        transfer.resume = true;
        curl_multi_wakeup(multi_);
      }
      if (!consuming) {
        abandon(CURLE_WRITE_ERROR);
      }
      continue;
    }
    if (transfer.done) {
      break;
    }
    if (RunClock::now() >= giveUpAt) {
      abandon(CURLE_OPERATION_TIMEDOUT);
      transfer.changed.wait(lock, [&] { return transfer.done; });
    }
  }
  lock.unlock();
  // The handle goes back to its owner as it came, shared with nothing.
  curl_easy_setopt(handle, CURLOPT_SHARE, static_cast<CURLSH*>(nullptr));
  if (transfer.refused) {
    return CURLE_OUT_OF_MEMORY;
  }
  // A body refused after its transfer had ended is refused all the same.
  return consuming ? transfer.result : CURLE_WRITE_ERROR;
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
    removeAbandoned();
    resumeCaughtUp();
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
    transfer->changed.notify_one();
  }
  running_.clear();
}

void TransferLoop::resumeCaughtUp() {
  std::vector<CURL*> resumed;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    for (Transfer* transfer : running_) {
      if (transfer->resume) {
        transfer->resume = false;
        transfer->paused = false;
        resumed.push_back(transfer->handle);
      }
    }
  }
  // Unpausing hands over the piece held back at once, to onBody, which takes the lock.
  for (CURL* handle : resumed) {
    curl_easy_pause(handle, CURLPAUSE_CONT);
  }
}

void TransferLoop::addSubmitted() {
  std::lock_guard<std::mutex> guard(mutex_);
  for (Transfer* transfer : submitted_) {
    if (curl_multi_add_handle(multi_, transfer->handle) == CURLM_OK) {
      running_.push_back(transfer);
    } else {
      transfer->result = CURLE_FAILED_INIT;
      transfer->done = true;
      transfer->changed.notify_one();
    }
  }
  submitted_.clear();
}

void TransferLoop::removeAbandoned() {
  std::vector<Transfer*> ended;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto it = running_.begin(); it != running_.end();) {
      if ((*it)->abandoned) {
        ended.push_back(*it);
        it = running_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Outside the lock: removing a handle may close its connection, which calls back.
  for (Transfer* transfer : ended) {
    curl_multi_remove_handle(multi_, transfer->handle);
  }
  std::lock_guard<std::mutex> guard(mutex_);
  for (Transfer* transfer : ended) {
    transfer->result = transfer->abandonedWith;
    transfer->done = true;
    transfer->changed.notify_one();
  }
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
    long connects = 0;
    if (curl_easy_getinfo(handle, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK && connects > 0) {
      made_.fetch_add(static_cast<std::uint64_t>(connects), std::memory_order_relaxed);
    }
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = std::find_if(running_.begin(), running_.end(),
                              [handle](const Transfer* t) { return t->handle == handle; });
    if (found == running_.end()) {
      continue;
    }
    Transfer* transfer = *found;
    running_.erase(found);
    transfer->result = result;
    transfer->done = true;
    transfer->changed.notify_one();
  }
}

}  // namespace velmora
