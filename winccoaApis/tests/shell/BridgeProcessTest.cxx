// The bridge as a process among real ones: name server, event manager and
// PVSS00tav on free loopback ports.
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <testsupport/bridge_rig.hxx>
#include <utility>
#include <vector>

using namespace std::chrono_literals;
using testsupport::Process;

namespace {

// A second configuration DP that already holds an exit value when a bridge connects. The 9 differs
// from the 3 that the exit test sets later, so the exit status tells which of the two the bridge
// obeyed.
const std::string kProject = testsupport::pumpProject(R"(dp otherConfig TavConfig
set otherConfig.ApiParams.exit 9
)");

// Gives each test its own name server and event manager; gtest builds a new fixture per test, so
// DP values and registered names do not carry over. The bridge is left to the test, since its
// options differ. Tests judge it from outside: through its output and exit status, through DPs
// read and written with oa, and through names and values asked for with tav.
class Bridge : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test runs against a half-started
  // rig.
  void SetUp() override {
    ASSERT_TRUE(rig.startNameServer()) << rig.error;
    startEventManager({});
  }

  // Tests of redundancy call this again with --replica, and do so before they start a bridge. It
  // returns void because the ASSERT macros leave a function with a plain return.
  void startEventManager(const std::vector<std::string>& extra) {
    ASSERT_TRUE(rig.startEventManager(kProject, extra)) << rig.error;
  }

  // The manager number 5 shows up in what the tests look for: the log prefix PVSS00tav(5), the DP
  // PVSS00tav_5 and the service PVSSSys1Man5:TAVHandler. An extra "-num 6" overrides it. The
  // caller owns the process and has to keep it for as long as the bridge is needed.
  std::unique_ptr<Process> startBridge(const std::vector<std::string>& extra = {}) {
    return rig.startBridge(5, "", extra);
  }

  testsupport::RunResult oa(std::vector<std::string> args) { return rig.oa(std::move(args)); }
  testsupport::RunResult tav(std::vector<std::string> args) { return rig.tav(std::move(args)); }

  // What "tav get" prints for the service once it is served (within 15 s),
  // or nothing when it never is.
  std::optional<std::string> servedValue(const std::string& name) {
    // Declared outside the lambda so that the output of the attempt that succeeded is still there
    // to return.
    testsupport::RunResult got;
    bool served = testsupport::eventually(
        [&] {
          got = tav({"get", name, "--timeout", "2"});
          return got.status == 0;
        },
        15s);
    if (!served) return std::nullopt;
    return got.out;
  }

  // A bridge started on the project serves its identity service under the
  // name, holding the name itself.
  void expectIdentityServed(const std::string& identity) {
    auto bridge = startBridge();
    ASSERT_TRUE(bridge->waitFor("*** Using TAV Config DP: "));
    auto value = servedValue(identity);
    ASSERT_TRUE(value) << bridge->out();
    // The value is printed as a list of one string, so for PVSSSys1Man5:TAVHandler the text looked
    // for is ["PVSSSys1Man5:TAVHandler"]. The brackets and quotes rule out a longer name that
    // merely contains this one.
    EXPECT_NE(value->find("[\"" + identity + "\"]"), std::string::npos) << *value;
  }

  // Tests also reach through it to the processes they end themselves, rig.event and rig.dns.
  testsupport::BridgeRig rig;
};

TEST_F(Bridge, LogsItsPrefixAndConfigDpAndWritesManagerInfo) {
  auto bridge = startBridge();
  ASSERT_TRUE(bridge->waitFor("\t*** Using TAV Config DP: qoTavDefaultConfig\n")) << bridge->out();
  std::string out = bridge->out();
  // Position 0, not merely found: the prefix has to open the very first line.
  EXPECT_EQ(out.find("PVSS00tav(5) - "), 0u) << out;
  ASSERT_TRUE(testsupport::eventually([&] {
    auto r =
        oa({"get", "qoTavDefaultConfig.ApiInfo.manState", "qoTavDefaultConfig.ApiInfo.manNum"});
    return r.out.find("manState true") != std::string::npos &&
           r.out.find("manNum 5") != std::string::npos;
  }));
  // The first periodic step writes heartbeat 1 at once.
  ASSERT_TRUE(testsupport::eventually([&] {
    // The newline after the 1 keeps a later count such as 10 or 12 from passing as the first
    // heartbeat.
    return oa({"get", "PVSS00tav_5.heart_beat"}).out.find("heart_beat 1\n") != std::string::npos;
  }));
}

TEST_F(Bridge, AliveTimeIsRewrittenAtTheAliveRate) {
  auto bridge = startBridge();
  ASSERT_TRUE(bridge->waitFor("*** Using TAV Config DP: "));
  auto lastUpdate = [&] { return oa({"get", "qoTavDefaultConfig.ApiInfo.lastUpdate"}).out; };
  // Read before the rate changes, as the base against which the first rewrite is recognised.
  std::string unset = lastUpdate();
  ASSERT_EQ(oa({"set", "qoTavDefaultConfig.ApiParams.aliveRate", "1"}).status, 0);
  std::string first;
  // Each attempt stores what it read, so after success `first` holds the new time that the last
  // check compares against.
  ASSERT_TRUE(testsupport::eventually([&] {
    first = lastUpdate();
    return first != unset;
  })) << bridge->out();
  // More than one second later the next write follows (the rate of 10 s that
  // a value of 0 gives would take longer).
  EXPECT_TRUE(testsupport::eventually([&] { return lastUpdate() != first; }, 5s)) << first;
}

TEST_F(Bridge, SearchTextGivesTheServiceList) {
  auto bridge = startBridge();
  ASSERT_TRUE(bridge->waitFor("*** Using TAV Config DP: "));
  // The identity service has to be on the name server before the search, because it is the entry
  // expected in the result.
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        return tav({"get", "PVSSSys1Man5:TAVHandler", "--timeout", "2"}).status == 0;
      },
      15s));
  // The value the connect delivers is skipped as a left-over; manState is
  // written after the connects, so once the event manager holds it, a new
  // search text reaches the bridge behind that first value.
  ASSERT_TRUE(testsupport::eventually([&] {
    return oa({"get", "qoTavDefaultConfig.ApiInfo.manState"}).out.find("true") != std::string::npos;
  }));
  // The pattern matches the bridge's own identity service, so the test needs no other server on
  // the network.
  ASSERT_EQ(oa({"set", "qoTavDefaultConfig.DnsInfo.searchString", "PVSS*"}).status, 0);
  testsupport::RunResult got;
  EXPECT_TRUE(testsupport::eventually([&] {
    got = oa({"get", "qoTavDefaultConfig.DnsInfo.serviceList"});
    return got.out.find("PVSSSys1Man5:TAVHandler|C|") != std::string::npos;
  })) << got.out
      << got.err;
}

// Follows one list through three states. The first has three entries but two distinct ones, so 2
// are set up; the second shares only b/cmd with it, so a/cmd is deleted and c/cmd set up; the
// empty list deletes the remaining 2.
TEST_F(Bridge, ConfigDpListsApplyAsDifferences) {
  auto bridge = startBridge();
  ASSERT_TRUE(testsupport::eventually([&] {
    return oa({"get", "qoTavDefaultConfig.ApiInfo.manState"}).out.find("true") != std::string::npos;
  }));
  // The tab has to follow the name directly, so a longer name that starts the same way does not
  // count as listed.
  auto listed = [&](const std::string& name) {
    return tav({"list", "*/cmd"}).out.find(name + "\t") != std::string::npos;
  };
  ASSERT_EQ(oa({"set", "qoTavDefaultConfig.serverCommands",
                R"(["pump1, a/cmd", "pump1, b/cmd", "pump1, b/cmd"])"})
                .status,
            0);
  ASSERT_TRUE(bridge->waitFor("\t*** 2 TAV Server Command(s) Set Up\n")) << bridge->out();
  // The log line and the name server's answer are separate events, so the names are polled for
  // even after the bridge has reported the set-up.
  EXPECT_TRUE(testsupport::eventually([&] { return listed("a/cmd") && listed("b/cmd"); }, 15s));

  ASSERT_EQ(oa({"set", "qoTavDefaultConfig.serverCommands", R"(["pump1, b/cmd", "pump1, c/cmd"])"})
                .status,
            0);
  ASSERT_TRUE(bridge->waitFor("\t*** 1 TAV Server Command(s) Deleted\n")) << bridge->out();
  ASSERT_TRUE(bridge->waitFor("\t*** 1 TAV Server Command(s) Set Up\n")) << bridge->out();
  EXPECT_TRUE(testsupport::eventually([&] { return listed("c/cmd") && !listed("a/cmd"); }, 15s));

  ASSERT_EQ(oa({"set", "qoTavDefaultConfig.serverCommands", "[]"}).status, 0);
  ASSERT_TRUE(bridge->waitFor("\t*** 2 TAV Server Command(s) Deleted\n")) << bridge->out();
  // Two reports for three lists: b/cmd was not set up again, and the empty list adds no set-up
  // line of its own.
  EXPECT_EQ(bridge->count(" Set Up\n"), 2) << bridge->out();
}

TEST_F(Bridge, ServerItemsMoveWithTheActiveSide) {
  startEventManager({"--replica", "1"});
  // One command comes from the file and one from the configuration DP, so the test shows that
  // items of both sources leave and return.
  std::string config = rig.dir.write("tav.cfg", "[TAV Server Commands]\npump1, file/cmd\n");
  auto bridge = startBridge({"-tav_config", config});
  auto listed = [&](const std::string& name) {
    return tav({"list", "*/cmd"}).out.find(name + "\t") != std::string::npos;
  };
  ASSERT_TRUE(testsupport::eventually([&] { return listed("file/cmd"); }, 15s)) << bridge->out();
  ASSERT_EQ(oa({"set", "qoTavDefaultConfig.serverCommands", R"(["pump1, dp/cmd"])"}).status, 0);
  ASSERT_TRUE(testsupport::eventually([&] { return listed("dp/cmd"); }, 15s)) << bridge->out();

  ASSERT_EQ(oa({"redu", "passive"}).status, 0);
  ASSERT_TRUE(bridge->waitFor("Redu Status changed: REDU ACTIVE -> REDU PASSIVE\n"))
      << bridge->out();
  EXPECT_TRUE(
      testsupport::eventually([&] { return !listed("file/cmd") && !listed("dp/cmd"); }, 15s));

  ASSERT_EQ(oa({"redu", "active"}).status, 0);
  ASSERT_TRUE(bridge->waitFor("Redu Status changed: REDU PASSIVE -> REDU ACTIVE\n"))
      << bridge->out();
  // Longer than the other waits because the bridge pauses, 5 s by default, before it rebuilds its
  // server items; 15 s remain for the rest.
  EXPECT_TRUE(testsupport::eventually([&] { return listed("file/cmd") && listed("dp/cmd"); }, 20s))
      << bridge->out();
}

TEST_F(Bridge, MissingHeartbeatDpIsNoNews) {
  auto bridge = startBridge({"-num", "6"});
  ASSERT_TRUE(bridge->waitFor("*** Using TAV Config DP: "));
  ASSERT_TRUE(testsupport::eventually([&] {
    return oa({"get", "qoTavDefaultConfig.ApiInfo.manNum"}).out.find("manNum 6") !=
           std::string::npos;
  }));
  // The bridge is ended before its output is searched, so the check below also covers what it
  // prints while shutting down.
  bridge->signal(SIGTERM);
  EXPECT_EQ(bridge->waitExit(10s), std::optional<int>(0));
  EXPECT_EQ(bridge->out().find("heart_beat"), std::string::npos) << bridge->out();
}

TEST_F(Bridge, IdentityServiceHoldsItsOwnName) { expectIdentityServed("PVSSSys1Man5:TAVHandler"); }

TEST_F(Bridge, RedundantProjectNamesTheReplica) {
  // The event manager from SetUp runs without a replica number, which gives the plain name
  // PVSSSys1Man5. With replica 2 the name gains "_2" before the colon.
  startEventManager({"--replica", "2", "--active"});
  expectIdentityServed("PVSSSys1Man5_2:TAVHandler");
}

TEST_F(Bridge, TavKillEndsTheBridge) {
  auto bridge = startBridge();
  ASSERT_TRUE(bridge->waitFor("*** Using TAV Config DP: "));
  // tav kill addresses the bridge by this service name, so the name has to be reachable first.
  ASSERT_TRUE(servedValue("PVSSSys1Man5:TAVHandler")) << bridge->out();
  EXPECT_EQ(tav({"kill", "PVSSSys1Man5:TAVHandler"}).status, 0);
  EXPECT_EQ(bridge->waitExit(10s), std::optional<int>(0));
  // Exactly one line: the kill and the shutdown it sets off must not both announce the end.
  EXPECT_EQ(bridge->count("Exiting... "), 1) << bridge->out();
}

TEST_F(Bridge, SigtermEndsWithOneExitingAndStatusZero) {
  auto bridge = startBridge();
  ASSERT_TRUE(bridge->waitFor("*** Using TAV Config DP: "));
  bridge->signal(SIGTERM);
  // Kept in a variable so that a bridge that never ends is reported apart from one that ends with
  // the wrong status.
  auto status = bridge->waitExit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(bridge->count("\tExiting... \n"), 1) << bridge->out();
}

TEST_F(Bridge, SigintEndsItToo) {
  auto bridge = startBridge();
  ASSERT_TRUE(bridge->waitFor("*** Using TAV Config DP: "));
  bridge->signal(SIGINT);
  EXPECT_EQ(bridge->waitExit(10s), std::optional<int>(0));
  EXPECT_EQ(bridge->count("Exiting... "), 1);
}

TEST_F(Bridge, LostEventConnectionEndsIt) {
  auto bridge = startBridge();
  ASSERT_TRUE(bridge->waitFor("*** Using TAV Config DP: "));
  // The event manager must have seen the bridge before it is stopped, or there would be no
  // connection to lose.
  ASSERT_TRUE(rig.event->waitFor("manager 8/5"));
  rig.event->signal(SIGTERM);
  EXPECT_EQ(bridge->waitExit(10s), std::optional<int>(0));
  EXPECT_EQ(bridge->count("Exiting... "), 1) << bridge->out();
}

TEST_F(Bridge, ExitRequestThroughTheConfigDpUsesItsCode) {
  // The exit value left in the DP from before (9) is not acted on.
  auto bridge = startBridge({"-tav_dp_config", "otherConfig"});
  ASSERT_TRUE(bridge->waitFor("*** Using TAV Config DP: otherConfig"));
  // A true manState means the connects are done and the stored 9 has been delivered. A set sent
  // earlier could be taken for that left-over value.
  ASSERT_TRUE(testsupport::eventually([&] {
    return oa({"get", "otherConfig.ApiInfo.manState"}).out.find("true") != std::string::npos;
  }));
  EXPECT_TRUE(bridge->running());
  ASSERT_EQ(oa({"set", "otherConfig.ApiParams.exit", "3"}).status, 0);
  EXPECT_EQ(bridge->waitExit(10s), std::optional<int>(3));
  EXPECT_EQ(bridge->count("Exiting... "), 1);
  // The bridge withdraws its state on the way out. One read is enough, as the process has already
  // ended.
  EXPECT_NE(oa({"get", "otherConfig.ApiInfo.manState"}).out.find("false"), std::string::npos);
}

TEST_F(Bridge, ValueLongerThan127CharactersIsRefused) {
  // 128 characters is the shortest length that is refused. The bridge ends by itself with status
  // 2, so there is no start-up line to wait for.
  auto bridge = startBridge({"-tav_config", std::string(128, 'f')});
  EXPECT_EQ(bridge->waitExit(10s), std::optional<int>(2));
  EXPECT_NE(bridge->err().find("-tav_config is longer than 127 characters"), std::string::npos)
      << bridge->err();
}

// The second rig supplies only a name server; the event manager stays that of the fixture. The
// identity has to be on the first server and absent from the second, and to appear on the second
// once the first is gone.
TEST_F(Bridge, ANameServerListFailsOverToTheSecond) {
  testsupport::BridgeRig second;
  ASSERT_TRUE(second.startNameServer()) << second.error;
  const std::string identity = "PVSSSys1Man5:TAVHandler";
  auto bridge = startBridge({"-tav_dns_node", rig.dnsNode() + "," + second.dnsNode()});
  ASSERT_TRUE(servedValue(identity)) << bridge->out() << bridge->err();
  // The first of the list is the one it registers with.
  EXPECT_EQ(second.tav({"list"}).out.find(identity), std::string::npos);

  // SIGKILL leaves the name server no chance to close down in order, so the bridge has to notice
  // the loss by itself.
  rig.dns->signal(SIGKILL);
  EXPECT_TRUE(testsupport::eventually(
      [&] {
        // Asks the second rig's name server; servedValue would ask the first, which is dead by
        // now.
        return second.tav({"get", identity, "--timeout", "2"}).status == 0;
      },
      15s))
      << bridge->out() << bridge->err();
}

// What the bridge says at start about what it does not do, and how it ends.
struct StartUpCase {
  // Becomes part of the gtest name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* title;
  std::vector<std::string> args;
  bool eventManager;              // false: nothing listens where the bridge would connect
  std::optional<int> exitStatus;  // nullopt: it runs until SIGTERM ends it
  // Each of outLines has to occur in the standard output and each of errLines in the error output;
  // absent texts may occur in neither. They are plain substrings, and their order is not checked.
  std::vector<std::string> outLines, errLines, absent;
};

// gtest finds this through the argument's namespace and then shows the title instead of the raw
// bytes of the struct.
void PrintTo(const StartUpCase& c, std::ostream* os) { *os << c.title; }

class StartUp : public Bridge, public ::testing::WithParamInterface<StartUpCase> {};

TEST_P(StartUp, SaysWhatItDoesNotDoAndEndsAsItShould) {
  const StartUpCase& c = GetParam();
  // A free port has no listener, so a case without an event manager shows that the bridge answers
  // without needing a connection.
  const std::string eventAt =
      c.eventManager ? rig.eventEndpoint() : "127.0.0.1:" + std::to_string(testsupport::freePort());
  Process bridge(rig.bridgeArgvAt(eventAt, 5, "", c.args));
  // Cases with an exit status are waited for first, so their output is complete when it is
  // searched below.
  if (c.exitStatus) {
    EXPECT_EQ(bridge.waitExit(10s), c.exitStatus) << bridge.out() << bridge.err();
  } else {
    ASSERT_TRUE(bridge.waitFor("\t*** Using TAV Config DP: ")) << bridge.out() << bridge.err();
    // Still running after its start-up: the identity service is served.
    EXPECT_TRUE(servedValue("PVSSSys1Man5:TAVHandler")) << bridge.out();
  }
  for (const std::string& line : c.outLines)
    EXPECT_NE(bridge.out().find(line), std::string::npos) << line << "\n" << bridge.out();
  for (const std::string& line : c.errLines)
    EXPECT_NE(bridge.err().find(line), std::string::npos) << line << "\n" << bridge.err();
  for (const std::string& text : c.absent) {
    EXPECT_EQ(bridge.out().find(text), std::string::npos) << text << "\n" << bridge.out();
    EXPECT_EQ(bridge.err().find(text), std::string::npos) << text << "\n" << bridge.err();
  }
  if (!c.exitStatus) {
    // Stopped only after the texts were checked, so shutdown messages play no part in them.
    bridge.signal(SIGTERM);
    EXPECT_EQ(bridge.waitExit(10s), std::optional<int>(0));
  }
}

// The help word alone has to print the options and end with 0 before any attempt to reach the
// event manager.
StartUpCase helpCase(const char* title, const char* word) {
  return {title,
          {word},
          false,
          0,
          {"  -tav_config FILE ", "  -tav_dns_node HOST[:PORT][,HOST[:PORT]]...",
           "platform options:\n"},
          {},
          {"waiting for the event manager", "Using TAV"}};
}

// The absent word "options" tells the version answer from the help text.
StartUpCase versionCase(const char* title, const char* word) {
  return {
      title, {word}, false, 0, {"PVSS00tav "}, {}, {"waiting for the event manager", "options"}};
}

// The folder does not exist either, so opening the file fails with "No such file or directory",
// the reason the cases expect in the log.
const char* const kNoFile = "/nonexistent/plant.cfg";

// The cases draw the line between what is reported and what is fatal: an unreadable file or a
// misspelt option leaves the bridge running, a missing configuration DP ends it with 1. With both
// missing, the file is reported first and the DP still decides the status. In unknown_option the
// value after -tav_confg is dropped too, so no file is announced.
INSTANTIATE_TEST_SUITE_P(
    Table, StartUp,
    ::testing::Values(
        StartUpCase{"missing_file",
                    {"-tav_config", kNoFile},
                    true,
                    std::nullopt,
                    {std::string("\t*** Using TAV Config File: ") + kNoFile + "\n",
                     std::string("\t*** TAV Config File Not Read (No such file or directory): ") +
                         kNoFile + "\n",
                     "\t*** Using TAV Config DP: qoTavDefaultConfig\n"},
                    {},
                    {"Set Up"}},
        StartUpCase{"folder_as_file",
                    {"-tav_config", "/"},
                    true,
                    std::nullopt,
                    {"\t*** TAV Config File Not Read (Is a directory): /\n"},
                    {},
                    {}},
        StartUpCase{"unknown_option",
                    {"-tav_confg", "plant.cfg", "-own_system_only"},
                    true,
                    std::nullopt,
                    {},
                    {"PVSS00tav: Unknown option -tav_confg ignored\n"},
                    {"Using TAV Config File", "Unknown option -own_system_only"}},
        helpCase("help", "-help"), helpCase("double_dash_help", "--help"), helpCase("h", "-h"),
        versionCase("version", "-version"), versionCase("double_dash_version", "--version"),
        StartUpCase{"missing_config_dp",
                    {"-tav_dp_config", "noSuchConfig"},
                    true,
                    1,
                    {"\t*** Using TAV Config DP: noSuchConfig\n",
                     "\nConfig DP does not exist, exiting...\n"},
                    {},
                    {"Exiting... "}},
        StartUpCase{"missing_file_and_config_dp",
                    {"-tav_config", kNoFile, "-tav_dp_config", "noSuchConfig"},
                    true,
                    1,
                    {"\t*** TAV Config File Not Read (No such file or directory): ",
                     "\nConfig DP does not exist, exiting...\n"},
                    {},
                    {}}),
    [](const auto& testInfo) { return std::string(testInfo.param.title); });

}  // namespace

namespace {

constexpr const char* kIdentity = "PVSSSys1Man5:TAVHandler";

// True of a diagnostics document that lists `count` items.
auto itemsListed(std::size_t count) {
  // The count is captured by value because the lambda outlives this call. The key is tested first,
  // since reading a missing key of a const document is not allowed; a document without it simply
  // counts as not ready.
  return [count](const nlohmann::json& document) {
    return document.contains("items") && document["items"].size() == count;
  };
}

TEST_F(Bridge, DiagnosticsServiceListsEveryItemWithItsState) {
  // One item of each kind, three in all, which is the count awaited below.
  std::string config = rig.dir.write("tav.cfg",
                                     "[TAV Client Services]\n"
                                     "pump1.speed, diag/absent, none, 0, 1\n"
                                     "[TAV Server Services]\n"
                                     "pump1.state, diag/state, I:1\n"
                                     "[TAV Server Commands]\n"
                                     "pump1.speed, diag/cmd, F:1\n");
  auto bridge = startBridge({"-tav_config", config});
  nlohmann::json document;
  ASSERT_TRUE(rig.diagnosticsUntil(kIdentity, itemsListed(3), document))
      << bridge->out() << bridge->err();
  EXPECT_EQ(document["server"], "PVSSSys1Man5:TAVHandler");
  EXPECT_EQ(document["item_count"], 3);
  EXPECT_EQ(document["truncated"], false);
  std::map<std::string, nlohmann::json> byName;
  // Indexed by name so that the checks do not depend on the order of the items in the document.
  for (const auto& item : document["items"]) byName[item["name"]] = item;
  ASSERT_EQ(byName.count("diag/absent"), 1u);
  EXPECT_EQ(byName["diag/absent"]["kind"], "client service");
  // Nobody serves it: no link once subscribed.
  EXPECT_NE(byName["diag/absent"]["link"], "linked");
  // The file says pump1.speed; the document gives the DP with its system name in front.
  EXPECT_EQ(byName["diag/absent"]["dps"], nlohmann::json::parse(R"(["System1:pump1.speed"])"))
      << byName["diag/absent"];
  EXPECT_EQ(byName["diag/state"]["kind"], "server service");
  EXPECT_EQ(byName["diag/state"]["format"], "I:1");
  EXPECT_EQ(byName["diag/cmd"]["kind"], "server command");
  EXPECT_EQ(byName["diag/cmd"]["link"], "served");
  // The parser gives whole numbers from zero up the unsigned type, so a negative, fractional or
  // quoted counter fails.
  for (const auto& [name, item] : byName)
    for (const char* counter : {"updates", "writes", "drops", "type_errors"})
      EXPECT_TRUE(item[counter].is_number_unsigned()) << name << " " << counter;

  // The document follows the configuration within a refresh or two.
  ASSERT_EQ(oa({"set", "qoTavDefaultConfig.serverCommands", R"(["pump1, diag/dp/cmd"])"}).status,
            0);
  // The DP's command joins the three items of the file instead of replacing diag/cmd, hence 4.
  EXPECT_TRUE(rig.diagnosticsUntil(kIdentity, itemsListed(4), document)) << document.dump();
}

}  // namespace
