/*
 * Turns the helper's faults, events and counters into English text and returns it as strings;
 * nothing here writes to a log or ends the process. A caller passes a fault, the switch on its
 * kind picks the sentence, and the small functions at the top add quotes, system error text,
 * plurals, MiB and unit suffixes. Except in noStatusLine, one case of each switch breaks out to
 * the return after it, so a value without a case gets that last text too. The functions keep no
 * state of their own and can be called in any order.
 */
#include "check_velmora_host/served/helper_wording.h"

#include "check_velmora_host/base/posix_io.h"
#include "check_velmora_host/served/wire_format.h"

namespace velmora {

namespace {

// An empty value shows as '', so the reader can still see that one was given.
std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// "what: the system's words for error".
std::string failed(const std::string& what, int error) {
  // error is the errno value saved in the fault, not errno itself, which later calls may have
  // changed by now.
  return what + ": " + systemErrorText(error);
}

// n and the noun that goes with it: "1 run", "2 runs".
std::string counted(std::uint64_t n, std::string_view one, std::string_view many) {
  // Only 1 takes the singular, so 0 gives "0 runs".
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

std::string mebibytes(std::uint64_t bytes) {
  // Adding half a MiB (2^19) before the shift rounds to the nearest MiB: 1572864 bytes (1.5 MiB)
  // give "2 MiB", 524287 bytes give "0 MiB".
  return std::to_string((bytes + (std::uint64_t{1} << 19)) >> 20) + " MiB";
}

// The unit that performance data carries right after a value; a gauge is a plain number and goes
// without one.
std::string_view unitSuffix(StatusFigure::Unit unit) {
  switch (unit) {
    case StatusFigure::Unit::kCount:
      return "c";
    case StatusFigure::Unit::kBytes:
      return "B";
    case StatusFigure::Unit::kSeconds:
      return "s";
    case StatusFigure::Unit::kGauge:
      break;
  }
  return "";
}

// CRITICAL stands after the switch, so a health without a case is reported as the worst one, not
// as OK.
std::string_view verdictOf(HelperHealth health) {
  switch (health) {
    case HelperHealth::kOk:
      return "OK";
    case HelperHealth::kWarning:
      return "WARNING";
    case HelperHealth::kCritical:
      break;
  }
  return "CRITICAL";
}

}  // namespace

// The defaults in this text (600 s, 128 runs, 3/4 of the cgroup's memory or 1024 MiB) are written
// out as literals, so a change to the real ones has to be made here as well.
std::string helperUsage(std::string_view program) {
  const std::string name(program);
  // The seven spaces before the second form line it up under the first, after "Usage: ".
  return "Usage: " + name +
         " [--listen PATH] [--idle-exit SECONDS] [--max-checks COUNT] [--memory-budget MIB]\n"
         "       " +
         name +
         " --status [--listen PATH]\n"
         "Serves check_velmora_host runs of the check user on a Unix socket, on connections\n"
         "kept open to both services. Started by systemd, it takes the socket systemd passes\n"
         "it and ends after 600 idle seconds; with --listen it makes the socket PATH itself\n"
         "and runs until it is stopped, or until --idle-exit SECONDS pass without a\n"
         "connection. Started as root, it makes the socket (root's, for the check user's\n"
         "group, in a directory only root may write to) and then serves as the check user.\n"
         "At most --max-checks COUNT runs (default 128) are served at once, and their\n"
         "answers hold at most --memory-budget MIB (default 3/4 of the memory its cgroup may\n"
         "use, else 1024): a plugin beyond them runs its check itself.\n"
         "--status prints the counters of the helper at PATH (default the plugin's socket)\n"
         "as one line for a monitoring check: exit status 0 OK, 1 WARNING, 2 CRITICAL.\n";
}

// value is read only for a bad path or a number out of range, and low and high only for the
// latter.
std::string describe(const OptionFault& fault) {
  switch (fault.kind) {
    case OptionFault::Kind::kUnknown:
      return "unknown option " + quoted(fault.option);
    case OptionFault::Kind::kNeedsValue:
      return "option " + quoted(fault.option) + " needs a value";
    case OptionFault::Kind::kNotAbsolute:
      return fault.option + " needs an absolute path, not " + quoted(fault.value);
    case OptionFault::Kind::kOutOfRange:
      break;
  }
  // With option --idle-exit, low 1, high 9 and value 12, the result is "--idle-exit needs a number
  // of seconds from 1 to 9, not '12'".
  const std::string range = std::to_string(fault.low) + " to " + std::to_string(fault.high);
  // The option's spelling chooses the unit, so these names must match what the fault carries; a
  // numeric option without a branch here gets the last text, which names no unit.
  if (fault.option == "--idle-exit") {
    return fault.option + " needs a number of seconds from " + range + ", not " +
           quoted(fault.value);
  }
  if (fault.option == "--memory-budget") {
    return fault.option + " needs a number of MiB from " + range + ", not " + quoted(fault.value);
  }
  return fault.option + " needs a number from " + range + ", not " + quoted(fault.value);
}

// What path holds depends on the kind: the two directory kinds carry the socket's directory, the
// others that print it carry the path of the socket itself.
std::string describe(const SocketFault& fault) {
  switch (fault.kind) {
    case SocketFault::Kind::kPathTooLong:
      return "socket path " + fault.path + " is too long";
    // The listener reports the whole directory even where the step that failed was at one of its
    // parents.
    case SocketFault::Kind::kDirectoryUnseen:
      return failed("cannot look at the socket's directory " + fault.path, fault.error);
    // The mode 0755 in the command clears the write bits for group and others that openDirectoryOf
    // refuses. A relative path ends here too when root's directories are required.
    case SocketFault::Kind::kDirectoryNotRootsAlone:
      return "the socket's directory " + fault.path +
             " must be a directory of root's that only root may write to: "
             "install -d -m 0755 -o root -g root " +
             fault.path;
    // The listener can also give this kind for a path whose last part is empty, "." or "..", as
    // that names a directory.
    case SocketFault::Kind::kNotASocket:
      return fault.path + " exists and is not a socket";
    // Given when a trial connection to the existing socket succeeds; a socket that refuses it is
    // removed and replaced instead.
    case SocketFault::Kind::kAlreadyServed:
      return "a helper already listens at " + fault.path;
    case SocketFault::Kind::kOldNotRemoved:
      return failed("cannot remove the old socket " + fault.path, fault.error);
    case SocketFault::Kind::kNoSocket:
      return failed("cannot make a socket", fault.error);
    case SocketFault::Kind::kNotBound:
      return failed("cannot bind " + fault.path, fault.error);
    case SocketFault::Kind::kNotListening:
      return failed("cannot listen at " + fault.path, fault.error);
    // Arises only where listenAt was given a group, from the change of group that follows the
    // bind.
    case SocketFault::Kind::kNotGiven:
      return failed("cannot give " + fault.path + " to its group", fault.error);
    // sd_listen_fds returns a negative errno; the listener has already turned it positive for this
    // text.
    case SocketFault::Kind::kSystemdUnread:
      return failed("cannot take the sockets systemd passed", fault.error);
    // A count of 0 is what a start outside systemd without --listen gives, hence the hint; two or
    // more sockets are refused in the same way.
    case SocketFault::Kind::kSystemdCount:
      return "systemd passed " + std::to_string(fault.count) +
             " sockets, not one: start with --listen PATH outside systemd";
    case SocketFault::Kind::kSystemdNotAStream:
      break;
  }
  return "the socket systemd passed is not a listening Unix stream socket";
}

// Where a call failed, the text names that call, so the log shows which step stopped the start.
// kIdsKept and kRootAgain print no system error, because they report a state that was found, not a
// call that failed.
std::string describe(const UserSwitchFault& fault) {
  switch (fault.kind) {
    case UserSwitchFault::Kind::kGroups:
      return failed("cannot drop root: initgroups", fault.error);
    case UserSwitchFault::Kind::kGroup:
      return failed("cannot drop root: setresgid", fault.error);
    case UserSwitchFault::Kind::kUser:
      return failed("cannot drop root: setresuid", fault.error);
    case UserSwitchFault::Kind::kIdsKept:
      return "cannot drop root: the process's ids are not the user's after the change";
    case UserSwitchFault::Kind::kBoundingSet:
      return failed("cannot drop root: PR_CAPBSET_DROP", fault.error);
    case UserSwitchFault::Kind::kAmbientSet:
      return failed("cannot drop root: PR_CAP_AMBIENT_CLEAR_ALL", fault.error);
    case UserSwitchFault::Kind::kNewPrivileges:
      return failed("cannot drop root: PR_SET_NO_NEW_PRIVS", fault.error);
    case UserSwitchFault::Kind::kDescriptors:
      return failed("cannot close the descriptors it inherited: close_range", fault.error);
    case UserSwitchFault::Kind::kRootAgain:
      break;
  }
  return "cannot drop root: the process could become root again";
}

std::string noCheckUserMessage(std::string_view checkUser) {
  return "there is no user " + std::string(checkUser) + " to serve runs as";
}

std::string notTheCheckUserMessage(std::string_view checkUser) {
  return "must run as root or as the user " + std::string(checkUser) +
         ", who owns the cache directory";
}

std::string noHttpClientMessage() { return "cannot initialise libcurl"; }

std::string noTransferLoopMessage() { return "cannot start the HTTP client's transfer loop"; }

std::string servingMessage(std::string_view checkUser, std::string_view listenPath,
                           std::size_t maxRuns, std::size_t budgetMiB) {
  // An empty listenPath means that the socket came from systemd, so there is no path to show.
  const std::string where = listenPath.empty() ? std::string("on the socket systemd passed")
                                               : "on " + std::string(listenPath);
  return "serving the runs of " + std::string(checkUser) + " " + where + ", at most " +
         std::to_string(maxRuns) + " at once, their answers within " + std::to_string(budgetMiB) +
         " MiB";
}

// maxRuns is the lowered number that the open file limit allows, not the one asked for.
std::string fewerRunsMessage(std::size_t maxRuns) {
  return "at most " + std::to_string(maxRuns) +
         " runs at once: the limit of open files leaves room for no more (raise it with "
         "ulimit -n, or systemd's LimitNOFILE=)";
}

// A signal takes precedence: idleSeconds is then ignored.
std::string endingMessage(bool stoppedBySignal, long idleSeconds) {
  if (stoppedBySignal) {
    return "stopped by a signal: ending";
  }
  return "no connection for " + std::to_string(idleSeconds) + " s: ending";
}

std::string peerRefusedMessage() {
  return "closed a connection of a user other than root and the check user, unanswered";
}

// why is finished text, such as handBackReason or describe of a RequestFault returns.
std::string handedBackMessage(std::string_view why) {
  return "handed a run back to its plugin, which ran it itself: " + std::string(why);
}

// For what "busy", count 12 and seconds 60 this gives "busy (12 times in the last 60 s)".
std::string countedAgainMessage(std::string_view what, std::uint64_t count, long seconds) {
  return std::string(what) + " (" + std::to_string(count) + " times in the last " +
         std::to_string(seconds) + " s)";
}

// kBadRequest gets only general words here; describe of a RequestFault tells which part of the
// request was wrong.
std::string handBackReason(HandBackReason reason) {
  switch (reason) {
    case HandBackReason::kBusy:
      return "busy";
    case HandBackReason::kMemory:
      return "out of memory";
    case HandBackReason::kDescriptors:
      return "out of descriptors";
    case HandBackReason::kThreads:
      return "no thread to spare";
    case HandBackReason::kCacheDirectory:
      return "the cache directory did not open";
    // The helper serves as the check user, so a run that root starts has to stay in root's own
    // process.
    case HandBackReason::kRootRun:
      return "a run as root runs as root";
    case HandBackReason::kTimeZone:
      return "a time zone the helper does not take";
    case HandBackReason::kBadRequest:
      break;
  }
  return "malformed request";
}

// number changes its meaning with the kind: bytes for kTooLong, arguments for kArgumentCount, and
// not read for the others.
std::string describe(const RequestFault& fault) {
  switch (fault.kind) {
    case RequestFault::Kind::kNotARequest:
      return "not a check request";
    case RequestFault::Kind::kTooLong:
      return "request of " + std::to_string(fault.number) + " bytes is over the limit of " +
             std::to_string(VELMORA_MAX_REQUEST_BYTES);
    case RequestFault::Kind::kMalformed:
      return "malformed request";
    case RequestFault::Kind::kArgumentCount:
      return "malformed request: " + std::to_string(fault.number) + " arguments";
    case RequestFault::Kind::kBytesAfterward:
      break;
  }
  return "malformed request: bytes after the arguments";
}

std::string helperStatusLine(const HelperStatus& status) {
  // The verdict comes from healthOf, which askHelperStatus also uses for the exit status, so the
  // word and the code agree. The bar at the end separates the text for people from the performance
  // data.
  std::string line =
      std::string(verdictOf(healthOf(status))) + ": check_velmora_hostd has served " +
      counted(status.served, "run", "runs") + "; in the last minute " +
      std::to_string(status.minuteOwnHandBacks) + " of " + std::to_string(status.minuteRuns) +
      " went back to their plugins for the helper's own trouble; " +
      std::to_string(status.inFlight) + " in flight, " +
      counted(status.keptConnections, "connection", "connections") + " kept, " +
      mebibytes(status.memoryCharged) + " of " + mebibytes(status.memoryBudget) + " charged |";
  // Each figure brings its own leading space: name "a", value 5 and unit kCount add " a=5c".
  for (const StatusFigure& figure : figuresOf(status)) {
    line += " " + figure.name + "=" + std::to_string(figure.value);
    line += unitSuffix(figure.unit);
  }
  return line;
}

// The word is CRITICAL whatever the fault, to match the exit status 2 that noHelper returns with
// this line.
std::string noStatusLine(std::string_view path, const StatusQueryFault& fault) {
  std::string why;
  switch (fault.kind) {
    case StatusQueryFault::Kind::kPathTooLong:
      why = "the path is too long";
      break;
    // Both kinds come from a failed system call, socket or connect, so the system's own words say
    // why.
    case StatusQueryFault::Kind::kNoSocket:
    case StatusQueryFault::Kind::kNoHelper:
      why = systemErrorText(fault.error);
      break;
    case StatusQueryFault::Kind::kNotTaken:
      why = "it did not take the request";
      break;
    // seconds is the time the query allowed, so the text follows kAnswerTime in the status query.
    case StatusQueryFault::Kind::kSilent:
      why = "no answer within " + std::to_string(fault.seconds) + " s";
      break;
    case StatusQueryFault::Kind::kNotAHelper:
      why = "what answered is no helper of this version";
      break;
    // One text for two checks: the directories on the way to the socket ("where") and the user at
    // its other end ("whose").
    case StatusQueryFault::Kind::kUntrusted:
      why = "its socket is not where, or not whose, a helper that root starts makes it";
      break;
  }
  return "CRITICAL: no check_velmora_hostd answers at " + std::string(path) + ": " + why;
}

}  // namespace velmora
