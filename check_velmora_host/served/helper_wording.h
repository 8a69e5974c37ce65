#pragma once

// Every line the resident helper writes of its own, in one place: its usage text, why it does
// not start, its log lines, the reasons of the refusals it sends its plugins, and its status
// line. The lines of the runs it carries out are the check's own (run/wording).

#include <cstdint>
#include <string>
#include <string_view>

#include "check_velmora_host/served/helper_faults.h"
#include "check_velmora_host/served/helper_statistics.h"

namespace velmora {

// The usage text, for program.
std::string helperUsage(std::string_view program);

// What keeps the helper from starting: the message after "program: ".
std::string describe(const OptionFault& fault);
std::string describe(const SocketFault& fault);
std::string describe(const UserSwitchFault& fault);
std::string noCheckUserMessage(std::string_view checkUser);
std::string notTheCheckUserMessage(std::string_view checkUser);
std::string noHttpClientMessage();
std::string noTransferLoopMessage();

// The log's lines: the helper serves, it takes fewer runs than asked for want of descriptors,
// it ends (after idleSeconds without a connection, or at a signal), a connection of another
// user was closed, a run was handed back for why, and an event counted again count times in
// the last seconds.
std::string servingMessage(std::string_view checkUser, std::string_view listenPath,
                           std::size_t maxRuns, std::size_t budgetMiB);
std::string fewerRunsMessage(std::size_t maxRuns);
std::string endingMessage(bool stoppedBySignal, long idleSeconds);
std::string peerRefusedMessage();
std::string handedBackMessage(std::string_view why);
std::string countedAgainMessage(std::string_view what, std::uint64_t count, long seconds);

// The reason a refusal gives its plugin for each kind of hand-back; one that tells of a
// request the helper does not read says what is wrong with it.
std::string handBackReason(HandBackReason reason);
std::string describe(const RequestFault& fault);

// The plugin-style line of a status, with performance data, and the line of a helper that
// gave none.
std::string helperStatusLine(const HelperStatus& status);
std::string noStatusLine(std::string_view path, const StatusQueryFault& fault);

}  // namespace velmora
