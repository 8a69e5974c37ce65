#include "check_velmora_host/run/verdict.h"

#include <cstddef>
#include <string>
#include <string_view>

#include "check_velmora_host/base/ascii.h"

namespace velmora {

namespace {

struct VerdictRow {
  std::string_view format;  // "%s" certname, "%s" agent status, "%d" update age, in that order
  int exitStatus;
};

constexpr VerdictRow kDownEverywhere{
    "CRITICAL: %s is DOWN/UNREACHABLE on both platform, Agent status: %s, "
    "VORK last update: %d Minutes",
    kExitCritical};
constexpr VerdictRow kUpdatesLate{
    "OK: %s is not reachable to VORK service, Agent status: %s, VORK last update: %d Minutes",
    kExitOk};
constexpr VerdictRow kAgentDisconnected{
    "OK: %s is not reachable to Velmora Daemon, Agent status: %s, VORK last update: %d Minutes",
    kExitOk};
constexpr VerdictRow kReachableEverywhere{
    "OK: %s is OK/REACHABLE reachable on both platform, Agent status: %s, "
    "VORK last update: %d Minutes",
    kExitOk};
constexpr VerdictRow kStatusUnknown{
    "UNKNOWN: %s is not reachable, Agent status: %s, VORK last update: %d Minutes", kExitUnknown};

// Fills the placeholders by hand: the certname and the status are never read as a format, so
// a "%" in them is printed like any other character.
std::string fillFormat(std::string_view format, std::string_view certname,
                       std::string_view agentStatus, std::int64_t updateAge) {
  std::string line;
  bool certnameUsed = false;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size()) {
      if (format[i + 1] == 's') {
        line += certnameUsed ? agentStatus : certname;
        certnameUsed = true;
        ++i;
        continue;
      }
      if (format[i + 1] == 'd') {
        line += std::to_string(updateAge);
        ++i;
        continue;
      }
    }
    line += format[i];
  }
  return line;
}

const VerdictRow& pickRow(bool stale, std::string_view agentStatus) {
  if (agentStatus == "disconnected") {
    return stale ? kDownEverywhere : kAgentDisconnected;
  }
  if (agentStatus == "connected") {
    return stale ? kUpdatesLate : kReachableEverywhere;
  }
  return kStatusUnknown;
}

}  // namespace

Verdict decideVerdict(std::string_view certname, std::int64_t updateAge,
                      std::string_view agentStatus) {
  const bool stale = updateAge > kStaleThresholdMinutes;
  const VerdictRow& row = pickRow(stale, agentStatus);
  // The status comes from the registry: a line feed in it must not start a second line.
  return {fillFormat(row.format, certname, withControlBytesEscaped(agentStatus), updateAge),
          row.exitStatus};
}

}  // namespace velmora
