/*
 * Crosses a stale or recent update age with the agent status to pick one row, then maps that row
 * to an exit status.
 */
#include "check_velmora_host/run/verdict.h"

namespace velmora {

VerdictRow decideVerdict(std::int64_t updateAge, std::string_view agentStatus) {
  // Exactly 6 minutes still counts as recent and 7 is stale; a negative age is recent too.
  const bool stale = updateAge > kStaleThresholdMinutes;
  if (agentStatus == "disconnected") {
    return stale ? VerdictRow::kDownEverywhere : VerdictRow::kAgentDisconnected;
  }
  if (agentStatus == "connected") {
    return stale ? VerdictRow::kUpdatesLate : VerdictRow::kReachableEverywhere;
  }
  return VerdictRow::kStatusUnknown;
}

int exitStatusOf(VerdictRow row) {
  switch (row) {
    case VerdictRow::kDownEverywhere:
      return kExitCritical;
    case VerdictRow::kUpdatesLate:
    case VerdictRow::kAgentDisconnected:
    case VerdictRow::kReachableEverywhere:
      return kExitOk;
    case VerdictRow::kStatusUnknown:
      break;
  }
  return kExitUnknown;
}

}  // namespace velmora
