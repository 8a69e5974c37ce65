// What the helper reports of itself: the counters as its threads add to them, their round trip
// over the wire, the monitoring verdict's thresholds and the status line an admin reads.

#include <gtest/gtest.h>

#include <string>

#include "check_velmora_host/served/helper_statistics.h"
#include "check_velmora_host/served/helper_wording.h"

namespace velmora {

namespace {

// Three runs start, but five are counted in the end: two served and three handed back, of which
// two never counted as started.
TEST(HelperStatisticsTest, CountsRunsAndTheLastMinutesHandBacks) {
  HelperStatistics statistics(128);
  for (int i = 0; i < 3; ++i) {
    statistics.runStarted();
  }
  statistics.runServed();
  statistics.runServed();
  // The flag tells whether the run had been counted by runStarted. Three starts less two served
  // and this one leave 0 in flight; the two calls with false must not lower the figure, or it
  // would fall below zero.
  statistics.runHandedBack(HandBackReason::kMemory, true);
  statistics.runHandedBack(HandBackReason::kRootRun, false);
  statistics.runHandedBack(HandBackReason::kBusy, false);
  statistics.peerRefused();

  const HelperStatus status = statistics.snapshot();
  EXPECT_EQ(status.served, 2U);
  EXPECT_EQ(status.handedBack[static_cast<std::size_t>(HandBackReason::kMemory)], 1U);
  EXPECT_EQ(status.handedBack[static_cast<std::size_t>(HandBackReason::kRootRun)], 1U);
  EXPECT_EQ(status.handedBack[static_cast<std::size_t>(HandBackReason::kBusy)], 1U);
  EXPECT_EQ(status.peersRefused, 1U);
  EXPECT_EQ(status.inFlight, 0U) << "every run that started has ended";
  // The peak stays at 3 after all the runs have ended.
  EXPECT_EQ(status.inFlightPeak, 3U);
  EXPECT_EQ(status.maxInFlight, 128U);
  // Two served and three handed back make five. The refused peer has a counter of its own and
  // isn't a run.
  EXPECT_EQ(status.minuteRuns, 5U);
  EXPECT_EQ(status.minuteOwnHandBacks, 2U) << "memory and busy are the helper's; root's is not";
}

TEST(HelperStatusTest, TravelsAsNamedNumbers) {
  HelperStatus status;
  status.served = 12345;
  status.handedBack[static_cast<std::size_t>(HandBackReason::kDescriptors)] = 7;
  // Two to the power of 40 doesn't fit in 32 bits, so a figure narrowed on the way would not come
  // back equal.
  status.memoryBudget = std::uint64_t{1} << 40;
  status.uptimeSeconds = 99;
  HelperStatus read;
  ASSERT_TRUE(decodeHelperStatus(encodeHelperStatus(status), read));
  EXPECT_EQ(read, status);

  // A newer helper's figures are passed over; anything else that is no list of figures is not
  // taken.
  ASSERT_TRUE(decodeHelperStatus("served=3\nfuture_figure=9\n", read));
  EXPECT_EQ(read.served, 3U);
  // In turn: no line end after the last figure, a minus sign, no digits, no equals sign, a letter
  // after the number, and a number beyond 64 bits. A text without its last line end may have been
  // cut within a number, so it can't be taken as it stands.
  for (const char* text : {"served=3", "served=-3\n", "served=\n", "served 3\n", "served=3x\n",
                           "served=99999999999999999999999\n"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(decodeHelperStatus(text, read));
  }
}

// The limits are shares of the minute's runs, and a share exactly at a limit still gets the milder
// verdict: 10 of 1000 is 1% and fine, 11 is a warning; 100 is 10% and still a warning, 101 is
// critical. A minute without runs counts as healthy, so no share may be computed by dividing by 0.
// The exit statuses 0, 1 and 2 are those of the monitoring plugin convention.
TEST(HelperStatusTest, JudgesTheShareOfTheLastMinutesOwnHandBacks) {
  const struct Case {
    std::uint64_t runs;
    std::uint64_t ownHandBacks;
    HelperHealth health;
    int exitStatus;
  } kCases[] = {
      {0, 0, HelperHealth::kOk, 0},
      {1000, 10, HelperHealth::kOk, 0},
      {1000, 11, HelperHealth::kWarning, 1},
      {1000, 100, HelperHealth::kWarning, 1},
      {1000, 101, HelperHealth::kCritical, 2},
      {3, 3, HelperHealth::kCritical, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.ownHandBacks) + " of " + std::to_string(c.runs));
    HelperStatus status;
    status.minuteRuns = c.runs;
    status.minuteOwnHandBacks = c.ownHandBacks;
    EXPECT_EQ(healthOf(status), c.health);
    EXPECT_EQ(exitStatusOf(healthOf(status)), c.exitStatus);
  }
}

// One of 20 is 5%, between the two limits, hence the WARNING at the front.
TEST(HelperStatusTest, LineSaysItInWordsThenInPerformanceData) {
  HelperStatus status;
  status.served = 40;
  status.minuteRuns = 20;
  status.minuteOwnHandBacks = 1;
  status.inFlight = 2;
  status.keptConnections = 3;
  // Shifting by 20 turns MiB into bytes. The same figure is expected twice in the line: as "5 MiB"
  // in the words and as 5242880B in the performance data.
  status.memoryCharged = std::uint64_t{5} << 20;
  status.memoryBudget = std::uint64_t{1024} << 20;
  const std::string line = helperStatusLine(status);
  EXPECT_EQ(line.substr(0, line.find(" | ")),
            "WARNING: check_velmora_hostd has served 40 runs; in the last minute 1 of 20 went "
            "back to their plugins for the helper's own trouble; 2 in flight, 3 connections "
            "kept, 5 MiB of 1024 MiB charged");
  // The fragment begins with the separator, so these figures must come first and in this order;
  // what follows them isn't fixed here.
  EXPECT_NE(line.find(" | served=40c handed_back_busy=0c handed_back_memory=0c "),
            std::string::npos)
      << line;
  EXPECT_NE(line.find(" memory_charged=5242880B memory_budget=1073741824B "), std::string::npos)
      << line;
  // The caller gets the line without a line end. A break inside it would split the words from the
  // figures.
  EXPECT_EQ(line.find('\n'), std::string::npos);
}

// Only 1 takes the singular; 0 takes the plural as 2 does. Runs and connections are counted alike
// in each row, so both words are tried with every number.
TEST(HelperStatusTest, CountsTakeTheSingularForOne) {
  const struct Case {
    std::uint64_t served, kept;
    const char* words;
  } kCases[] = {
      {1, 1,
       "has served 1 run; in the last minute 0 of 0 went back to their plugins for the "
       "helper's own trouble; 0 in flight, 1 connection kept,"},
      {0, 0,
       "has served 0 runs; in the last minute 0 of 0 went back to their plugins for the "
       "helper's own trouble; 0 in flight, 0 connections kept,"},
      {2, 2,
       "has served 2 runs; in the last minute 0 of 0 went back to their plugins for the "
       "helper's own trouble; 0 in flight, 2 connections kept,"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.words);
    HelperStatus status;
    status.served = c.served;
    status.keptConnections = c.kept;
    // The words looked for start after the verdict and the program's name and stop before the
    // memory figures, so this test doesn't depend on either.
    EXPECT_NE(helperStatusLine(status).find(c.words), std::string::npos)
        << helperStatusLine(status);
  }
}

}  // namespace

}  // namespace velmora
