#pragma once

// The helper's service: it accepts plugins' connections on a listening socket and carries out
// each one's run of the check on a thread of its own, as a standalone run would, with the
// fetches going through one transfer loop. A run that meets the helper's own trouble (memory,
// descriptors, threads) is handed back to its plugin, which runs the check itself: what the
// plugin prints comes only from the services and the cache.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "check_velmora_host/base/posix_io.h"
#include "check_velmora_host/http/transfer_loop.h"
#include "check_velmora_host/run/run.h"
#include "check_velmora_host/served/helper_log.h"
#include "check_velmora_host/served/helper_statistics.h"
#include "check_velmora_host/served/time_zones.h"

namespace velmora {

struct CheckServerSettings {
  uid_t checkUser = 0;                  // besides root, the one user whose processes may connect
  std::chrono::seconds idleExit{0};     // zero: never end for want of connections
  std::size_t maxChecksInFlight = 128;  // connections beyond are refused: their plugins run alone
  std::chrono::milliseconds requestTimeout{2000};  // a client silent this long is dropped
  std::chrono::milliseconds answerTimeout{5000};   // a client not reading this long is dropped
  std::chrono::seconds statusEvery{5};             // how often statusChanged hears the counters
  int stopSignals = -1;  // a descriptor readable once the process is to stop (signalfd), if any
};

// The most runs at once that the process's descriptor limit leaves room for, up to asked: each
// run holds a few descriptors (its plugin's connection, the cache's files, its transfer's socket
// and name lookup), beside what the helper holds of its own and its kept connections.
std::size_t runsTheDescriptorsAllow(std::size_t asked);

// Why serve() returned.
enum class ServeEnd { kIdle, kStopped };

// Where the server finds what it reports beyond its own counters, and whom it tells; each may
// be missing.
struct CheckServerReporting {
  const TransferLoop* transfers = nullptr;  // connections kept and made
  const MemoryBudget* memory = nullptr;     // what the runs' answers hold
  const RunCounters* runs = nullptr;        // decodes
  HelperLog* log = nullptr;                 // faults and refusals, counted
  // Hears the status line now and then (systemd's STATUS=).
  std::function<void(const std::string& line)> statusChanged;
};

class CheckServer {
 public:
  CheckServer(CheckServerSettings settings, RunServices services,
              CheckServerReporting reporting = {});

  // Serves connections on listening until the idle time passes with none, or the process is
  // asked to stop; returns when the last run has ended.
  ServeEnd serve(const FileDescriptor& listening);

  // The counters now, with what the reporting sources add.
  HelperStatus status() const;

 private:
  void admit(FileDescriptor connection);
  void serveConnection(int connection, uid_t peer);
  // Tells the plugin at connection to run the check itself, and why (the reason's words where
  // why is empty); counts and logs it. On the thread that accepts connections
  // (onAcceptingThread) it waits for the plugin only a moment.
  void handBack(int connection, HandBackReason reason, bool started, bool onAcceptingThread = false,
                std::string why = {});
  void tick();

  const CheckServerSettings settings_;
  const RunServices services_;
  const CheckServerReporting reporting_;
  HelperStatistics statistics_;
  TimeZones zones_;
  FileDescriptor spare_;  // given up for a moment to refuse a connection when out of descriptors

  std::mutex mutex_;
  std::condition_variable changed_;  // a run ended
  std::condition_variable stopped_;  // the service ends: the ticker too
  std::size_t inFlight_ = 0;         // connections being served; guarded by mutex_
  std::size_t runsInFlight_ = 0;     // of them, runs under way; guarded by mutex_
  std::set<int> running_;            // connections whose run is under way; guarded by mutex_
  bool stopping_ = false;            // guarded by mutex_
};

}  // namespace velmora
