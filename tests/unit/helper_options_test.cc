// The helper's command line: where it listens, when it ends for want of work, how many runs it
// carries at once, and the errors of each.

#include "check_velmora_host/served/helper_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "check_velmora_host/served/helper_wording.h"

namespace velmora {

namespace {

// The first argument stands in the program's place and isn't read as an option. The idle time left
// unset depends on how the helper was started: 600 seconds without --listen, 0, meaning no end,
// with it.
TEST(HelperOptionsTest, SettingsAndTheirDefaults) {
  const struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::optional<std::string> listenPath;
    long idleSeconds;
    std::size_t maxChecks;
  } kCases[] = {
      {"socket activation", {"d"}, std::nullopt, 600, 128},
      {"by hand", {"d", "--listen", "/run/x.socket"}, "/run/x.socket", 0, 128},
      {"by hand, ending when idle",
       {"d", "--idle-exit", "30", "--listen", "/run/x.socket"},
       "/run/x.socket",
       30,
       128},
      {"activated, never ending", {"d", "--idle-exit", "0"}, std::nullopt, 0, 128},
      {"fewer runs at once", {"d", "--max-checks", "1"}, std::nullopt, 600, 1},
      {"a memory budget", {"d", "--memory-budget", "512"}, std::nullopt, 600, 128},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<HelperOptions, OptionFault> options = parseHelperOptions(c.arguments);
    ASSERT_TRUE(options.ok()) << describe(options.error());
    EXPECT_EQ(options.value().listenPath, c.listenPath);
    // In the row with both options, --idle-exit comes before --listen and its 30 must survive, so
    // the default of 0 that goes with --listen may not overwrite a value given earlier.
    EXPECT_EQ(options.value().idleExit.count(), c.idleSeconds);
    EXPECT_EQ(options.value().maxChecks, c.maxChecks);
    EXPECT_FALSE(options.value().help);
  }
  // The unknown option after --help isn't reported: a call for help succeeds whatever follows it.
  Result<HelperOptions, OptionFault> help = parseHelperOptions({"d", "--help", "--bogus"});
  ASSERT_TRUE(help.ok());
  EXPECT_TRUE(help.value().help);

  // --status can be combined with --listen, and the path is then kept beside the flag.
  Result<HelperOptions, OptionFault> status =
      parseHelperOptions({"d", "--status", "--listen", "/run/x"});
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(status.value().status);
  EXPECT_EQ(status.value().listenPath, "/run/x");
  Result<HelperOptions, OptionFault> budget = parseHelperOptions({"d", "--memory-budget", "512"});
  ASSERT_TRUE(budget.ok());
  // The number is kept in MiB as typed. Without the option the field stays empty rather than 0, so
  // a reader can tell that no budget was asked for.
  EXPECT_EQ(budget.value().memoryBudgetMiB, 512U);
  EXPECT_FALSE(parseHelperOptions({"d"}).value().memoryBudgetMiB.has_value());
}

// Each error names the option and, where there is one, quotes the refused value exactly as typed.
// "10s" shows that a number followed by other text is refused as a whole and not read as 10. The
// twenty nines exceed 64 bits and must be refused as out of range rather than wrap round to some
// smaller number.
TEST(HelperOptionsTest, ErrorsNameWhatIsWrong) {
  const struct Case {
    std::vector<std::string> arguments;
    const char* error;
  } kCases[] = {
      {{"d", "--bogus"}, "unknown option '--bogus'"},
      {{"d", "--listen"}, "option '--listen' needs a value"},
      {{"d", "--listen", "relative.socket"},
       "--listen needs an absolute path, not 'relative.socket'"},
      {{"d", "--idle-exit", "-1"},
       "--idle-exit needs a number of seconds from 0 to 86400, not '-1'"},
      {{"d", "--idle-exit", "10s"},
       "--idle-exit needs a number of seconds from 0 to 86400, not '10s'"},
      {{"d", "--max-checks", "0"}, "--max-checks needs a number from 1 to 4096, not '0'"},
      {{"d", "--max-checks", "99999999999999999999"},
       "--max-checks needs a number from 1 to 4096, not '99999999999999999999'"},
      {{"d", "--memory-budget", "8"},
       "--memory-budget needs a number of MiB from 16 to 1048576, not '8'"},
  };
  for (const Case& c : kCases) {
    // The rows have no names, so the expected message identifies the one that failed.
    SCOPED_TRACE(c.error);
    Result<HelperOptions, OptionFault> options = parseHelperOptions(c.arguments);
    ASSERT_FALSE(options.ok());
    EXPECT_EQ(describe(options.error()), c.error);
  }
}

}  // namespace

}  // namespace velmora
