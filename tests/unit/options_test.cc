/*
 * Checks the option parser and the usage text against outcomes written out by hand. Each row of
 * the table goes through parseCommandLine, and the kind, the hostname and the standard error text
 * derived from the outcome are compared separately. The rows share one literal usage text, which
 * is itself checked against usageText first. The expected texts are spelled out rather than
 * computed, so a change of wording or spacing shows up as a failure.
 */
#include "check_velmora_host/run/options.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "tests/support/standard_error.h"

namespace velmora {

namespace {

using Kind = CommandLineOutcome::Kind;

// A full path rather than a bare name, so that a usage text that shortened the program to its last
// component would fail.
constexpr std::string_view kPluginProgram = "/usr/lib/nagios/plugins/check_velmora_host";
// Has to name the same path as kPluginProgram. The description line starts with four spaces and a
// tab, and every line ends with a line feed, so an error line can be put directly in front of this
// text.
const std::string kUsage =
    "Usage of /usr/lib/nagios/plugins/check_velmora_host:\n"
    "  -hostname string\n"
    "    \tHostname, f.ex host.example.com\n";

TEST(UsageText, NamesTheProgramAsGiven) {
  EXPECT_EQ(usageText(kPluginProgram), kUsage);
  // A second name shows that the program is filled in from the argument and that the rest of the
  // text stays the same.
  EXPECT_EQ(usageText("./check"),
            "Usage of ./check:\n  -hostname string\n    \tHostname, f.ex host.example.com\n");
}

// Arguments are read from left to right, and the first refusal settles the outcome. In "-hostname
// web1 -bogus -hostname web2" the parser takes web1, then refuses at -bogus; the hostname comes
// out empty and web2 plays no part.
TEST(ParseCommandLine, FollowsTheOptionRules) {
  const struct Case {
    // Views of string literals, which last for the whole program, so the rows need no storage of
    // their own for the arguments.
    std::vector<std::string_view> arguments;
    Kind wantKind;
    // Empty in every refused row, even where a valid hostname came first. It is also empty for a
    // run without the option and for "-hostname=", so the hostname alone does not tell these cases
    // apart.
    std::string wantHostname;
    // Empty for a run. A request for help expects the usage text alone; other refusals put one
    // error line before it. That line shows the name with a single hyphen however it was typed:
    // "--bogus=1=2" is reported as -bogus. Bad syntax is the exception and quotes the argument
    // whole.
    std::string wantStandardError;
  } kCases[] = {
      // Plain runs.
      {{}, Kind::kRun, "", ""},
      {{"-hostname", "web1.example.com"}, Kind::kRun, "web1.example.com", ""},
      {{"--hostname", "web1"}, Kind::kRun, "web1", ""},
      {{"-hostname=web1"}, Kind::kRun, "web1", ""},
      {{"--hostname=web1"}, Kind::kRun, "web1", ""},
      {{"-hostname=a=b=c"}, Kind::kRun, "a=b=c", ""},
      {{"-hostname="}, Kind::kRun, "", ""},
      {{"-hostname", ""}, Kind::kRun, "", ""},
      {{"-hostname", "  "}, Kind::kRun, "  ", ""},
      {{"-hostname=-h"}, Kind::kRun, "-h", ""},
      // The value is the next argument whatever it looks like.
      {{"-hostname", "-h"}, Kind::kRun, "-h", ""},
      {{"-hostname", "--"}, Kind::kRun, "--", ""},
      {{"-hostname", "-nope"}, Kind::kRun, "-nope", ""},
      {{"-hostname", "-hostname"}, Kind::kRun, "-hostname", ""},
      // The last one counts.
      {{"-hostname", "a", "--hostname=b"}, Kind::kRun, "b", ""},
      {{"-hostname=a", "-hostname="}, Kind::kRun, "", ""},
      // A non-option, "-" alone or an empty argument ends parsing; the rest is ignored.
      {{"web1", "-hostname", "web2"}, Kind::kRun, "", ""},
      {{"-hostname", "web1", "extra", "-bogus"}, Kind::kRun, "web1", ""},
      {{"-hostname", "web1", "-", "-hostname", "web2"}, Kind::kRun, "web1", ""},
      {{"", "-hostname", "web2"}, Kind::kRun, "", ""},
      {{"-hostname", "web1", "", "-bogus"}, Kind::kRun, "web1", ""},
      // "--" ends parsing and is dropped.
      {{"--"}, Kind::kRun, "", ""},
      {{"-hostname", "web1", "--", "-hostname", "web2", "-help"}, Kind::kRun, "web1", ""},
      {{"--", "-hostname", "web2"}, Kind::kRun, "", ""},
      // Requests for help: the usage text alone.
      {{"-h"}, Kind::kRefused, "", kUsage},
      {{"-help"}, Kind::kRefused, "", kUsage},
      {{"--h"}, Kind::kRefused, "", kUsage},
      {{"--help"}, Kind::kRefused, "", kUsage},
      {{"-h="}, Kind::kRefused, "", kUsage},
      {{"--help=yes"}, Kind::kRefused, "", kUsage},
      {{"-hostname", "web1", "-help", "-bogus"}, Kind::kRefused, "", kUsage},
      // Names that are not defined, compared byte for byte.
      {{"-bogus"}, Kind::kRefused, "", "flag provided but not defined: -bogus\n" + kUsage},
      {{"--bogus=1=2"}, Kind::kRefused, "", "flag provided but not defined: -bogus\n" + kUsage},
      {{"-Hostname", "web1"},
       Kind::kRefused,
       "",
       "flag provided but not defined: -Hostname\n" + kUsage},
      {{"-hostnames=web1"},
       Kind::kRefused,
       "",
       "flag provided but not defined: -hostnames\n" + kUsage},
      {{"-H"}, Kind::kRefused, "", "flag provided but not defined: -H\n" + kUsage},
      {{"-host"}, Kind::kRefused, "", "flag provided but not defined: -host\n" + kUsage},
      {{"-x%sy"}, Kind::kRefused, "", "flag provided but not defined: -x%sy\n" + kUsage},
      {{"-hostname", "web1", "-bogus", "-hostname", "web2"},
       Kind::kRefused,
       "",
       "flag provided but not defined: -bogus\n" + kUsage},
      // The first problem wins over later ones.
      {{"-bogus", "-help"}, Kind::kRefused, "", "flag provided but not defined: -bogus\n" + kUsage},
      {{"-help", "-bogus"}, Kind::kRefused, "", kUsage},
      // A missing value.
      {{"-hostname"}, Kind::kRefused, "", "flag needs an argument: -hostname\n" + kUsage},
      {{"--hostname"}, Kind::kRefused, "", "flag needs an argument: -hostname\n" + kUsage},
      {{"-hostname", "web1", "-hostname"},
       Kind::kRefused,
       "",
       "flag needs an argument: -hostname\n" + kUsage},
      // Bad syntax shows the whole argument.
      {{"---hostname", "web1"}, Kind::kRefused, "", "bad flag syntax: ---hostname\n" + kUsage},
      {{"-=web1"}, Kind::kRefused, "", "bad flag syntax: -=web1\n" + kUsage},
      {{"--=web1"}, Kind::kRefused, "", "bad flag syntax: --=web1\n" + kUsage},
      {{"-="}, Kind::kRefused, "", "bad flag syntax: -=\n" + kUsage},
      {{"---"}, Kind::kRefused, "", "bad flag syntax: ---\n" + kUsage},
      {{"-hostname=web1", "---x"}, Kind::kRefused, "", "bad flag syntax: ---x\n" + kUsage},
  };
  for (const auto& c : kCases) {
    std::string name;
    for (const auto argument : c.arguments) {
      // The brackets make empty arguments and blanks visible in a failure: "-hostname" followed by
      // an empty argument reads "[-hostname][]".
      name += "[" + std::string(argument) + "]";
    }
    SCOPED_TRACE(name);
    const CommandLineOutcome outcome = parseCommandLine(c.arguments);
    EXPECT_EQ(outcome.kind, c.wantKind);
    EXPECT_EQ(outcome.hostname, c.wantHostname);
    EXPECT_EQ(standardErrorOf(outcome, kPluginProgram), c.wantStandardError);
  }
}

}  // namespace

}  // namespace velmora
