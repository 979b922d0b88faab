/*
 * Runs the option scan on made-up command lines and compares the options it stores with the
 * expected ones. A helper puts the program name in front, builds the argument array and hands back
 * result, options and error text together. A table drives the accepted command lines through one
 * parameterized test, while separate tests cover the length limit and the number reader. The tests
 * share no state, so they may run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/CommandLine.hxx"

namespace {

struct Scan {
  bool ok;
  CommandLineOptions options;
  std::string error;
};

// Takes the arguments by value because it inserts the program name, and because argv points into
// these strings, which therefore live until scanOptions() returns.
Scan scan(std::vector<std::string> args) {
  args.insert(args.begin(), "PVSS00tav");
  std::vector<const char*> argv;
  for (auto& a : args) argv.push_back(a.c_str());
  Scan result;
  result.ok = scanOptions(static_cast<int>(argv.size()), argv.data(), result.options, result.error);
  return result;
}

// One accepted command line with the options expected from it; an option that is not given is
// expected as "", 0 or false.
struct Case {
  const char* title;
  std::vector<std::string> args;
  std::string configFile, configDp, node;
  int port;
  bool ownSystem, discard;
};

class OptionScan : public ::testing::TestWithParam<Case> {};

TEST_P(OptionScan, TakesTheValues) {
  const Case& c = GetParam();
  Scan s = scan(c.args);
  // Stops here on a refused scan, so the error text is shown instead of six misleading mismatches.
  ASSERT_TRUE(s.ok) << s.error;
  EXPECT_EQ(s.options.configFile, c.configFile);
  EXPECT_EQ(s.options.configDpName, c.configDp);
  EXPECT_EQ(s.options.dnsNode, c.node);
  EXPECT_EQ(s.options.dnsPort, c.port);
  EXPECT_EQ(s.options.ownSystemOnly, c.ownSystem);
  EXPECT_EQ(s.options.discardOldData, c.discard);
}

// The rows pin the less obvious rules. "host:6000" is split into node and port, and whichever port
// comes last counts. "host:x" sets the node but leaves an earlier 7000 in place. A value is also
// scanned as an option itself: "-tav_config -own_system_only" stores that text as the file name
// and sets the flag too. An option at the very end without a value is no error.
INSTANTIATE_TEST_SUITE_P(
    Table, OptionScan,
    ::testing::Values(
        Case{"none", {}, "", "", "", 0, false, false},
        Case{"all",
             {"-tav_config", "a.cfg", "-tav_dp_config", "cfgDp", "-tav_dns_node", "h",
              "-tav_dns_port", "77", "-own_system_only", "-discard_old_data"},
             "a.cfg",
             "cfgDp",
             "h",
             77,
             true,
             true},
        Case{"node with port", {"-tav_dns_node", "host:6000"}, "", "", "host", 6000, false, false},
        Case{"later port wins",
             {"-tav_dns_node", "host:6000", "-tav_dns_port", "7000"},
             "",
             "",
             "host",
             7000,
             false,
             false},
        Case{"port before node",
             {"-tav_dns_port", "7000", "-tav_dns_node", "host"},
             "",
             "",
             "host",
             7000,
             false,
             false},
        Case{"port part not a number keeps port",
             {"-tav_dns_port", "7000", "-tav_dns_node", "host:x"},
             "",
             "",
             "host",
             7000,
             false,
             false},
        Case{"port text not a number", {"-tav_dns_port", "abc"}, "", "", "", 0, false, false},
        Case{"port read as %d", {"-tav_dns_port", " 12abc"}, "", "", "", 12, false, false},
        Case{"port alone", {"-tav_dns_port", "7000"}, "", "", "", 7000, false, false},
        Case{"value scanned as option",
             {"-tav_config", "-own_system_only"},
             "-own_system_only",
             "",
             "",
             0,
             true,
             false},
        Case{"last one wins",
             {"-tav_config", "a", "-tav_config", "b"},
             "b",
             "",
             "",
             0,
             false,
             false},
        Case{"option last has no value",
             {"-tav_dp_config", "x", "-tav_config"},
             "",
             "x",
             "",
             0,
             false,
             false},
        Case{"others ignored", {"-foo", "bar", "x"}, "", "", "", 0, false, false},
        Case{"value at the limit",
             {"-tav_config", std::string(127, 'p')},
             std::string(127, 'p'),
             "",
             "",
             0,
             false,
             false}),
    [](const auto& testInfo) {
      // Google Test accepts just letters, digits and underscores in a test name: "port read as %d"
      // becomes "port_read_as__d". Titles must still differ after this replacement, since
      // duplicate names are rejected.
      std::string name = testInfo.param.title;
      for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

// 128 is the first refused length; the table's last row shows that 127 still passes. The error
// must name the option, and the overlong text must not be stored, not even cut short.
TEST(OptionScanLimits, RefusesValuesPastThe127CharacterLimit) {
  for (const char* option : {"-tav_config", "-tav_dp_config", "-tav_dns_node"}) {
    Scan s = scan({option, std::string(128, 'x')});
    EXPECT_FALSE(s.ok) << option;
    EXPECT_NE(s.error.find(option), std::string::npos) << s.error;
    EXPECT_EQ(s.options.configFile, "");
    EXPECT_EQ(s.options.configDpName, "");
    EXPECT_EQ(s.options.dnsNode, "");
  }
}

// The limit applies to the values of known options, so a 300 character stray argument neither
// fails the scan nor stops it before the flag that follows.
TEST(OptionScanLimits, LongArgumentsThatAreNoValueAreIgnored) {
  Scan s = scan({std::string(300, 'x'), "-own_system_only"});
  EXPECT_TRUE(s.ok);
  EXPECT_TRUE(s.options.ownSystemOnly);
}

TEST(ReadDecimal, ReadsLikePercentD) {
  int n = 5;
  EXPECT_TRUE(readDecimal("-42", n));
  EXPECT_EQ(n, -42);
  EXPECT_TRUE(readDecimal("+7x", n));
  EXPECT_EQ(n, 7);
  // Set back to 5 so that the last check proves that a failed read leaves the target alone. The
  // third text has digits only but does not fit an int.
  n = 5;
  EXPECT_FALSE(readDecimal("", n));
  EXPECT_FALSE(readDecimal("-", n));
  EXPECT_FALSE(readDecimal("99999999999", n));
  EXPECT_EQ(n, 5);
}

}  // namespace
