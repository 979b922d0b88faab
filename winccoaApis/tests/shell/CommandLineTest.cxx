/*
 * Checks the scan of the bridge's start options, the report of unknown ones, the help and version
 * look-up and the decimal reader they are tested beside. The table tests turn a list of argument
 * strings into an argv with the program name in front, call the function under test and compare
 * its results with the expected columns. Helpers build that argv from pointers into the caller's
 * strings, so the strings have to outlive the call. Titles in the tables double as test names.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/CommandLine.hxx"

namespace {

// A case's test name: its title, with every character that may not stand in
// a name made '_'.
struct TitleName {
  template <typename Case>
  std::string operator()(const testing::TestParamInfo<Case>& info) const {
    // Google Test accepts letters, digits and underscores in a parameter name, and refuses
    // duplicates, so two titles of one table must still differ after the replacement. "port read
    // as %d" becomes "port_read_as__d".
    std::string name = info.param.title;
    for (char& ch : name) {
      // isalnum is undefined for negative values, which a plain char may hold, hence the cast.
      if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    }
    return name;
  }
};

struct Scan {
  bool ok;
  CommandLineOptions options;
  std::string error;
};

// Takes the arguments by value because it puts the program name in front of them; the caller lists
// just what follows it.
Scan scan(std::vector<std::string> args) {
  args.insert(args.begin(), "PVSS00tav");
  std::vector<const char*> argv;
  // Pointers are taken after the insert, which moves the strings and would leave earlier pointers
  // stale.
  for (auto& a : args) argv.push_back(a.c_str());
  Scan result;
  // The vector has no closing null pointer as the argv of main has, so the count is the bound the
  // scan has to keep to.
  result.ok = scanOptions(static_cast<int>(argv.size()), argv.data(), result.options, result.error);
  return result;
}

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
  // Stops the case here on a refusal, since comparing the values of a refused scan would only add
  // noise.
  ASSERT_TRUE(s.ok) << s.error;
  EXPECT_EQ(s.options.configFile, c.configFile);
  EXPECT_EQ(s.options.configDpName, c.configDp);
  EXPECT_EQ(s.options.dnsNode, c.node);
  EXPECT_EQ(s.options.dnsPort, c.port);
  EXPECT_EQ(s.options.ownSystemOnly, c.ownSystem);
  EXPECT_EQ(s.options.discardOldData, c.discard);
}

// The port rows pin how node and port interact. A single "host:6000" is split into node and port,
// and a later -tav_dns_port 7000 replaces the 6000, while "host:x" still yields the node but
// leaves an earlier 7000 alone. A text with a comma is a list: it is kept whole and does not touch
// the port, so "a:1,b:2" after "host:6000" leaves 6000. A value is also scanned as an option
// itself: "-own_system_only" after -tav_config sets both the file name and the flag.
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
        Case{"node list kept whole",
             {"-tav_dns_node", "a:6000,b:6001"},
             "",
             "",
             "a:6000,b:6001",
             0,
             false,
             false},
        Case{"node list with a port for entries without one",
             {"-tav_dns_port", "7000", "-tav_dns_node", "a,b:6001"},
             "",
             "",
             "a,b:6001",
             7000,
             false,
             false},
        Case{"node list after a single node",
             {"-tav_dns_node", "host:6000", "-tav_dns_node", "a:1,b:2"},
             "",
             "",
             "a:1,b:2",
             6000,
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
    TitleName());

// One character past the limit makes the whole scan fail with a message that names the option, and
// the value is neither stored nor cut short.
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

TEST(OptionScanLimits, ANodeListOf127CharactersIsTakenAndOneMoreRefused) {
  // The start text has 15 characters and each ",h" adds two, so 56 rounds reach 127 exactly. The
  // resize matters if the start text gets an even length: the loop would then stop at 128.
  std::string list = "127.0.0.1:15505";
  while (list.size() < 127) list += ",h";
  list.resize(127);
  Scan atLimit = scan({"-tav_dns_node", list});
  ASSERT_TRUE(atLimit.ok) << atLimit.error;
  EXPECT_EQ(atLimit.options.dnsNode, list);
  Scan over = scan({"-tav_dns_node", list + "x"});
  EXPECT_FALSE(over.ok);
  EXPECT_EQ(over.options.dnsNode, "");
}

// The limit applies to the value of an option, not to arguments in general; the scan passes over
// the long one and still finds the flag behind it.
TEST(OptionScanLimits, LongArgumentsThatAreNoValueAreIgnored) {
  Scan s = scan({std::string(300, 'x'), "-own_system_only"});
  EXPECT_TRUE(s.ok);
  EXPECT_TRUE(s.options.ownSystemOnly);
}

// The result points into args and owns no text, so args must not be a temporary that ends before
// the argv is used.
std::vector<const char*> argvOf(const std::vector<std::string>& args) {
  std::vector<const char*> argv = {"PVSS00tav"};
  for (const auto& a : args) argv.push_back(a.c_str());
  return argv;
}

struct UnknownCase {
  const char* title;
  std::vector<std::string> args;
  std::vector<std::string> unknown;
};

class UnknownOptions : public ::testing::TestWithParam<UnknownCase> {};

TEST_P(UnknownOptions, AreTheDashArgumentsThatAreNoOptionNorValue) {
  const UnknownCase& c = GetParam();
  std::vector<const char*> argv = argvOf(c.args);
  EXPECT_EQ(unknownOptions(static_cast<int>(argv.size()), argv.data()), c.unknown);
}

// Unlike the scan, this report skips the argument after a value option, so "-weird.cfg" and the
// port "-5" are not reported. A lone "-" counts as a plain argument, and a known value option at
// the end is not unknown merely because its value is absent.
INSTANTIATE_TEST_SUITE_P(
    Table, UnknownOptions,
    ::testing::Values(UnknownCase{"none", {}, {}},
                      UnknownCase{"every bridge option",
                                  {"-tav_config", "a", "-tav_dp_config", "b", "-tav_dns_node",
                                   "h:1,g:2", "-tav_dns_port", "7", "-own_system_only",
                                   "-discard_old_data", "-check", "-json"},
                                  {}},
                      UnknownCase{"misspelled", {"-tav_confg", "a.cfg"}, {"-tav_confg"}},
                      UnknownCase{
                          "several in order", {"-x", "-own_system_only", "--y"}, {"-x", "--y"}},
                      UnknownCase{"a value is not looked at", {"-tav_config", "-weird.cfg"}, {}},
                      UnknownCase{"a negative port value", {"-tav_dns_port", "-5"}, {}},
                      UnknownCase{"plain arguments are no options", {"x", "-"}, {}},
                      UnknownCase{"a value option last", {"-bad", "-tav_config"}, {"-bad"}}),
    TitleName());

// Words are compared whole and with their case, so "-helpme" and "-H" start a normal run. With
// both kinds present the earlier one decides.
TEST(StartRequest, HelpAndVersionWordsAnywhereAndTheFirstDecides) {
  struct Row {
    std::vector<std::string> args;
    StartRequest expected;
  };
  const std::vector<Row> rows = {
      {{}, StartRequest::Run},
      {{"-tav_config", "a.cfg"}, StartRequest::Run},
      {{"-help"}, StartRequest::Help},
      {{"--help"}, StartRequest::Help},
      {{"-h"}, StartRequest::Help},
      {{"-version"}, StartRequest::Version},
      {{"--version"}, StartRequest::Version},
      {{"-tav_config", "a.cfg", "--version"}, StartRequest::Version},
      {{"-h", "-version"}, StartRequest::Help},
      {{"-version", "--help"}, StartRequest::Version},
      {{"-helpme", "--versions", "-H"}, StartRequest::Run},
  };
  for (const Row& row : rows) {
    std::vector<const char*> argv = argvOf(row.args);
    EXPECT_EQ(startRequest(static_cast<int>(argv.size()), argv.data()), row.expected)
        << ::testing::PrintToString(row.args);
  }
}

TEST(StartRequest, VersionTextNamesTheProgram) {
  // rfind with start position 0 can match at index 0 alone, which makes it a prefix test; the size
  // check below then demands some text after the name.
  EXPECT_EQ(versionText().rfind("PVSS00tav ", 0), 0u) << versionText();
  EXPECT_GT(versionText().size(), std::string("PVSS00tav ").size());
}

TEST(ReadDecimal, ReadsLikePercentD) {
  int n = 5;
  EXPECT_TRUE(readDecimal("-42", n));
  EXPECT_EQ(n, -42);
  EXPECT_TRUE(readDecimal("+7x", n));
  EXPECT_EQ(n, 7);
  // Set to a known value so that the last check shows whether a failing call wrote to n. An empty
  // text, a sign without digits and a number too large for int all have to leave it at 5.
  n = 5;
  EXPECT_FALSE(readDecimal("", n));
  EXPECT_FALSE(readDecimal("-", n));
  EXPECT_FALSE(readDecimal("99999999999", n));
  EXPECT_EQ(n, 5);
}

}  // namespace
