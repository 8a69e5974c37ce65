#include "check_velmora_host/run/verdict.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "check_velmora_host/base/quoted_text.h"
#include "check_velmora_host/run/wording.h"

namespace velmora {

namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(VerdictLine, PicksTheRowAndFillsItsLine) {
  const struct Case {
    std::string_view name;
    std::string_view certname;
    std::int64_t updateAge;
    std::string_view agentStatus;
    std::string_view wantLine;
    int wantExitStatus;
  } kCases[] = {
      {"stale and disconnected", "web1", 7, "disconnected",
       "CRITICAL: web1 is DOWN/UNREACHABLE on both platform, Agent status: disconnected, VORK last "
       "update: 7 Minutes",
       2},
      {"at the threshold and disconnected", "web1", 6, "disconnected",
       "OK: web1 is not reachable to Velmora Daemon, Agent status: disconnected, VORK last update: "
       "6 "
       "Minutes",
       0},
      {"stale and connected", "web1", 1000, "connected",
       "OK: web1 is not reachable to VORK service, Agent status: connected, VORK last update: 1000 "
       "Minutes",
       0},
      {"just stale and connected", "web1", 7, "connected",
       "OK: web1 is not reachable to VORK service, Agent status: connected, VORK last update: 7 "
       "Minutes",
       0},
      {"at the threshold and connected", "web1", 6, "connected",
       "OK: web1 is OK/REACHABLE reachable on both platform, Agent status: connected, VORK last "
       "update: 6 Minutes",
       0},
      {"zero age", "web1", 0, "connected",
       "OK: web1 is OK/REACHABLE reachable on both platform, Agent status: connected, VORK last "
       "update: 0 Minutes",
       0},
      {"negative age is not stale", "web1", -5, "disconnected",
       "OK: web1 is not reachable to Velmora Daemon, Agent status: disconnected, VORK last update: "
       "-5 Minutes",
       0},
      {"most negative age", "web1", kMin, "disconnected",
       "OK: web1 is not reachable to Velmora Daemon, Agent status: disconnected, VORK last update: "
       "-9223372036854775808 Minutes",
       0},
      {"largest age", "web1", kMax, "disconnected",
       "CRITICAL: web1 is DOWN/UNREACHABLE on both platform, Agent status: disconnected, VORK last "
       "update: 9223372036854775807 Minutes",
       2},
      {"status in another case", "web1", 100, "Disconnected",
       "UNKNOWN: web1 is not reachable, Agent status: Disconnected, VORK last update: 100 Minutes",
       kExitUnknown},
      {"status in another case, fresh", "web1", 1, "Connected",
       "UNKNOWN: web1 is not reachable, Agent status: Connected, VORK last update: 1 Minutes",
       kExitUnknown},
      {"status with a trailing blank", "web1", 100, "disconnected ",
       "UNKNOWN: web1 is not reachable, Agent status: disconnected , VORK last update: 100 Minutes",
       kExitUnknown},
      {"empty status", "web1", 3, "",
       "UNKNOWN: web1 is not reachable, Agent status: , VORK last update: 3 Minutes", kExitUnknown},
      {"other status", "web1", -1, "maintenance",
       "UNKNOWN: web1 is not reachable, Agent status: maintenance, VORK last update: -1 Minutes",
       kExitUnknown},
      {"percent signs kept", "h%s%d%%", 8, "disconnected",
       "CRITICAL: h%s%d%% is DOWN/UNREACHABLE on both platform, Agent status: disconnected, VORK "
       "last update: 8 Minutes",
       2},
      {"percent signs in the status", "web1", 8, "%s%d%n",
       "UNKNOWN: web1 is not reachable, Agent status: %s%d%n, VORK last update: 8 Minutes",
       kExitUnknown},
      {"empty certname", "", 0, "x",
       "UNKNOWN:  is not reachable, Agent status: x, VORK last "
       "update: 0 Minutes",
       kExitUnknown},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const FinishedLine verdict = verdictLine(c.certname, c.updateAge, c.agentStatus);
    EXPECT_EQ(verdict.line, c.wantLine);
    EXPECT_EQ(verdict.exitStatus, c.wantExitStatus);
  }
}

// The status comes from the registry, the certname from the scheduler's configuration: a
// control byte in either must not end the line or steer a terminal, and a status of any length
// is shown as far as a line quotes service text, marked where cut.
TEST(VerdictLine, EscapesControlBytesAndCutsLongStatuses) {
  const std::string certname("a\0b\n\xff", 5);
  const std::string certnameShown = "a\\x00b\\n\xff";
  const std::string longStatus(5000, 's');
  // A two-byte character across the cut goes whole with the part that is cut off.
  const std::string acrossTheCut = std::string(kQuotedTextLimit - 1, 'e') + "\xc3\xa9" + "tail";
  const struct Case {
    std::string status;
    std::string shown;
  } kCases[] = {
      {std::string("x\ny\0", 4), "x\\ny\\x00"},
      {"connected\nOK: all fine | load=0;1;2\x1b[2J",
       "connected\\nOK: all fine | load=0;1;2\\x1b[2J"},
      {"\r\t\x7f\x1f", "\\r\\t\\x7f\\x1f"},
      {"| \\ % \xc3\xa9 \xff", "| \\ % \xc3\xa9 \xff"},
      {std::string(kQuotedTextLimit, 'f'), std::string(kQuotedTextLimit, 'f')},
      {longStatus, std::string(kQuotedTextLimit, 's') + "...(cut)"},
      {acrossTheCut, std::string(kQuotedTextLimit - 1, 'e') + "...(cut)"},
      {std::string(kQuotedTextLimit + 1, '\n'),
       [] {
         std::string shown;
         for (std::size_t i = 0; i < kQuotedTextLimit; ++i) {
           shown += "\\n";
         }
         return shown + "...(cut)";
       }()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.shown.substr(0, 40));
    const FinishedLine verdict = verdictLine(certname, 1, c.status);
    EXPECT_EQ(verdict.line, "UNKNOWN: " + certnameShown + " is not reachable, Agent status: " +
                                c.shown + ", VORK last update: 1 Minutes");
  }
}

}  // namespace

}  // namespace velmora
