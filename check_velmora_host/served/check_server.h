#pragma once

// The helper's service: it accepts plugins' connections on a listening socket and carries out
// each one's run of the check on a thread of its own, as a standalone run would, with the
// fetches going through one transfer loop.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "absl/time/time.h"
#include "check_velmora_host/base/posix_io.h"
#include "check_velmora_host/http/transfer_loop.h"
#include "check_velmora_host/run/run.h"

namespace velmora {

struct CheckServerSettings {
  uid_t checkUser = 0;                  // besides root, the one user whose processes may connect
  std::chrono::seconds idleExit{0};     // zero: never end for want of connections
  std::size_t maxChecksInFlight = 128;  // connections beyond are refused: their plugins run alone
  std::chrono::milliseconds requestTimeout{2000};  // a client silent this long is dropped
  std::chrono::milliseconds answerTimeout{5000};   // a client not reading this long is dropped
};

class CheckServer {
 public:
  CheckServer(CheckServerSettings settings, RunServices services);

  // Serves connections on listening until the idle time passes with none; returns when the
  // last run has ended.
  void serve(const FileDescriptor& listening);

 private:
  void admit(FileDescriptor connection);
  void serveConnection(int connection, uid_t peer);
  void sendWorkingBytes();
  Result<absl::TimeZone> timeZoneNamed(const std::string& name);

  const CheckServerSettings settings_;
  const RunServices services_;

  std::mutex mutex_;
  std::condition_variable changed_;  // a run ended
  std::condition_variable stopped_;  // the service ends: the ticker too
  std::size_t inFlight_ = 0;         // guarded by mutex_
  std::set<int> running_;            // connections whose run is under way; guarded by mutex_
  bool stopping_ = false;            // guarded by mutex_
  std::map<std::string, absl::TimeZone> zones_;  // guarded by mutex_
};

}  // namespace velmora
