// A configuration file read by a running PVSS00tav: the log shows the
// summaries and the reports, and the server commands appear on the Tav
// network.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <testsupport/bridge_rig.hxx>
#include <utility>

namespace {

using namespace std::chrono_literals;
using testsupport::Process;

const char* const kConfigFile = R"(# every kind, with entries that are dropped
[TAV Client Services]
c1, remote/svc, none, 0, 1
pump1,no/fields
[TAV Client Commands]
pump2.speed, remote/cmd
[TAV Server Services]
pump1, pump/all
pump1.limits, pump/limits, F:1;F:1
nosuchdp, missing
c1;nosuch2, partial
lt1, lang
[TAV Bogus Section]
pump2, pump2/svc
[TAV Server Commands]
pump2, pump2/cmd
  #tagged, c1, c1/cmd, I:1
[TAV Client RPCs]
pump1.state, pump1.speed, ask
[TAV Server RPCs]
pump2.state, pump2.speed, calc
)";

class BridgeConfigTest : public ::testing::Test {
 protected:
  // Starts name server, event manager (with extra options) and the bridge
  // reading the configuration text.
  void start(const std::string& configText, const std::vector<std::string>& eventOptions = {}) {
    startWith(std::string(PROJECT_SOURCE_ROOT) + "/winccoaApis/tests/config/bridge.proj",
              rig.configFile(configText), eventOptions);
  }

  // The same with a project file and a configuration file of their own.
  void startWith(const std::string& project, const std::string& config,
                 const std::vector<std::string>& eventOptions = {}) {
    ASSERT_TRUE(rig.startNameServer()) << rig.error;
    ASSERT_TRUE(rig.serveProject(project, eventOptions)) << rig.error;
    bridge = rig.startBridge(4, "", {"-tav_config", config});
    ASSERT_TRUE(bridge->waitFor("*** Using TAV Config DP: qoTavDefaultConfig", 20s))
        << bridge->out();
  }

  void TearDown() override {
    if (!bridge) return;
    if (bridge->running()) bridge->signal(SIGTERM);
    EXPECT_EQ(bridge->waitExit(10s), 0) << bridge->out();
    bridge->waitDrained();
    // A sanitizer build reports what it found on standard error.
    EXPECT_EQ(bridge->err().find("Sanitizer"), std::string::npos) << bridge->err();
  }

  std::string tavList() { return tav({"list"}).out; }
  // True once the name server's list holds every text; list keeps the last.
  bool tavListsAll(const std::vector<std::string>& texts, std::string& list) {
    return testsupport::eventually(
        [&] {
          list = tavList();
          return std::all_of(texts.begin(), texts.end(), [&](const std::string& text) {
            return list.find(text) != std::string::npos;
          });
        },
        20s);
  }

  testsupport::RunResult tav(std::vector<std::string> args) { return rig.tav(std::move(args)); }
  testsupport::RunResult oa(std::vector<std::string> args) { return rig.oa(std::move(args)); }

  testsupport::BridgeRig rig;
  std::unique_ptr<Process> bridge;
};

TEST_F(BridgeConfigTest, TheLogShowsTheReportsAndSummaries) {
  start(kConfigFile);
  const std::string out = bridge->out();
  const std::vector<std::string> lines = {
      "PVSS00tav(4) - ",
      "\t*** Using TAV Config File: ",
      "\t*** DP nosuchdp Does Not Exist\n",
      "\t*** DP nosuch2 Does Not Exist\n",
      "\t*** DP lt1 Type Not Supported\n",
      "\t*** Entry Not Valid (no default text after the name): pump1,no/fields\n",
      "\t*** 2 TAV Client Service(s) Set Up\n",
      "\t*** 1 TAV Client Command(s) Set Up\n",
      "\t*** 6 TAV Server Service(s) Set Up\n",
      "\t*** 2 TAV Server Command(s) Set Up\n",
      "\t*** 1 TAV Client RPC(s) Set Up\n",
      "\t*** 1 TAV Server RPC(s) Set Up\n",
  };
  for (const auto& line : lines) EXPECT_NE(out.find(line), std::string::npos) << line << out;
  // Each report once: the dropped entries create nothing and say so once.
  EXPECT_EQ(bridge->count("Type Not Supported"), 1);
  EXPECT_EQ(bridge->count("Entry Not Valid"), 1);
  // The summaries follow the kind order.
  EXPECT_LT(out.find("Client Service(s) Set Up"), out.find("Client Command(s) Set Up"));
  EXPECT_LT(out.find("Server Command(s) Set Up"), out.find("Client RPC(s) Set Up"));
  EXPECT_LT(out.find("Client RPC(s) Set Up"), out.find("Server RPC(s) Set Up"));
}

// The sample shipped for users: every entry of its six kinds is set up,
// nothing is reported, and the bridge's diagnostics list each of them.
TEST_F(BridgeConfigTest, ThePlantSampleSetsUpEveryEntry) {
  const std::string examples = std::string(PROJECT_SOURCE_ROOT) + "/winccoaApis/examples/";
  startWith(examples + "plant.proj", examples + "plant.cfg");
  ASSERT_TRUE(bridge->waitFor("\t*** 1 TAV Server RPC(s) Set Up\n", 20s)) << bridge->out();
  const std::string out = bridge->out();
  for (const char* kind : {"Client Service", "Client Command", "Server Service", "Server Command",
                           "Client RPC", "Server RPC"})
    EXPECT_NE(out.find(std::string("\t*** 1 TAV ") + kind + "(s) Set Up\n"), std::string::npos)
        << kind << "\n"
        << out;
  for (const char* report : {"Does Not Exist", "Not Supported", "Not Valid", "Already Served"})
    EXPECT_EQ(out.find(report), std::string::npos) << report << "\n" << out;

  const std::map<std::string, std::string> expected = {
      {"client service", "plant/tank1/temperature"},
      {"client command", "plant/valve1/open"},
      {"server service", "plant/pump1"},
      {"server command", "plant/pump2/cmd"},
      {"client RPC", "plant/mixer/recipe/RpcIn"},
      {"server RPC", "plant/tank1/level/RpcIn"}};
  std::map<std::string, std::string> listed;
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        const nlohmann::json document = rig.diagnostics("PVSSSys1Man4:TAVHandler");
        if (document.is_null()) return false;
        listed.clear();
        for (const auto& item : document["items"]) listed[item["kind"]] = item["name"];
        return listed == expected;
      },
      20s))
      << ::testing::PrintToString(listed) << bridge->out();

  // What the bridge serves is on the network.
  std::string list;
  EXPECT_TRUE(
      tavListsAll({"plant/pump1\tI:1;F:1\t\t", "plant/pump2/cmd\tI:1;F:1;C;F:1;F:1\tCMD",
                   "plant/tank1/level/RpcIn\tI:1\tCMD", "plant/tank1/level/RpcOut\tF:1\t\t"},
                  list))
      << list;

  // The dry run of the same bridge finds no error: only the services and
  // commands of the plant's own servers, which do not run here, are warned of.
  const auto checked =
      testsupport::run(rig.bridgeArgv(4, "", {"-tav_config", examples + "plant.cfg", "-check"}),
                       30s, "", rig.tavEnv());
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  EXPECT_EQ(checked.out.find("error:"), std::string::npos) << checked.out;
  EXPECT_NE(checked.out.find("0 error(s)"), std::string::npos) << checked.out;
}

TEST_F(BridgeConfigTest, AnInvalidListEntryIsReportedOnOneLine) {
  start("");
  // Only the text before the line feed is the entry; the rest must not reach
  // the log as a line of its own.
  const auto set =
      oa({"set", "qoTavDefaultConfig.clientCommands", R"(["pump1\nPVSS00tav(9) - forged"])"});
  ASSERT_EQ(set.status, 0) << set.err;
  ASSERT_TRUE(bridge->waitFor("\t*** Entry Not Valid (no name after the DP list): pump1\n", 20s))
      << bridge->out();
  EXPECT_EQ(bridge->count("forged"), 0) << bridge->out();
}

TEST_F(BridgeConfigTest, ListItemsThatDifferOnlyInTheirTagAreTwoEntries) {
  start("");
  const auto set = oa({"set", "qoTavDefaultConfig.clientCommands",
                       R"(["#a, pump2.speed, remote/cmd", "#b, pump2.speed, remote/cmd"])"});
  ASSERT_EQ(set.status, 0) << set.err;
  ASSERT_TRUE(bridge->waitFor("\t*** 2 TAV Client Command(s) Set Up\n", 20s)) << bridge->out();
}

TEST_F(BridgeConfigTest, ServerCommandsAppearOnTheTavNetwork) {
  start(kConfigFile);
  std::string list;
  ASSERT_TRUE(tavListsAll({"calc/RpcIn", "pump2/cmd", "c1/cmd"}, list)) << list << bridge->out();
  EXPECT_NE(list.find("pump2/cmd\tI:1;F:1;C;F:1;F:1;F\tCMD\tPVSSSys1Man4:TAVHandler"),
            std::string::npos)
      << list;
  EXPECT_NE(list.find("c1/cmd\tI:1\tCMD"), std::string::npos) << list;
  EXPECT_NE(list.find("calc/RpcIn\tI:1\tCMD"), std::string::npos) << list;
  // The client RPC's command half and server services before their first
  // publish register nothing.
  EXPECT_EQ(list.find("ask/RpcIn"), std::string::npos) << list;
}

// Two entries that would serve the same name: the first holds it, the
// second is refused with a log line, and the name stays served for as long as
// its holder exists; once the holder is gone the second may take it.
struct SharedNameCase {
  const char* label;
  const char* file;        // configuration file
  const char* list;        // then qoTavDefaultConfig.serverCommands
  const char* refused;     // the log line of the refused entry
  const char* servedLine;  // the name as `tav list` shows it while both exist
  const char* laterList;   // the list changed again
  const char* laterLine;   // the name as `tav list` shows it then
};

const SharedNameCase kSharedNames[] = {
    {"tags differ in the list", "", R"(["#a, pump2, dup/cmd", "#b, c1, dup/cmd"])",
     "#b, c1, dup/cmd", "dup/cmd\tI:1;F:1;C;F:1;F:1;F\tCMD",
     R"(["#b, c1, dup/cmd", "pump1, marker/cmd"])", "dup/cmd\tI:1\tCMD"},
    {"one in the file, one in the list", "[TAV Server Commands]\npump2, dup/cmd\n",
     R"(["c1, dup/cmd"])", "c1, dup/cmd", "dup/cmd\tI:1;F:1;C;F:1;F:1;F\tCMD",
     R"(["pump1, marker/cmd"])", "dup/cmd\tI:1;F:1;C;F:1;F:1;F\tCMD"},
    {"a command named like a file RPC's request",
     "[TAV Server RPCs]\npump2.state, pump2.speed, calc\n", R"(["pump2, calc/RpcIn"])",
     "pump2, calc/RpcIn", "calc/RpcIn\tI:1\tCMD", R"(["pump1, marker/cmd"])",
     "calc/RpcIn\tI:1\tCMD"},
};

TEST_F(BridgeConfigTest, ASecondEntryServingAHeldNameIsRefusedAndTheNameStays) {
  for (const auto& c : kSharedNames) {
    SCOPED_TRACE(c.label);
    start(c.file);
    auto set = oa({"set", "qoTavDefaultConfig.serverCommands", c.list});
    ASSERT_EQ(set.status, 0) << set.err;
    const std::string name =
        std::string(c.servedLine).substr(0, std::string(c.servedLine).find('\t'));
    ASSERT_TRUE(bridge->waitFor(
        "\t*** Name " + name + " Already Served, Entry Not Set Up: " + c.refused + "\n", 20s))
        << bridge->out();
    std::string list;
    ASSERT_TRUE(tavListsAll({c.servedLine}, list)) << list << bridge->out();

    set = oa({"set", "qoTavDefaultConfig.serverCommands", c.laterList});
    ASSERT_EQ(set.status, 0) << set.err;
    // The bridge's name-server requests are handled in order: once the
    // marker (set up last) is listed, a withdrawal of the held name would be
    // too.
    ASSERT_TRUE(tavListsAll({"marker/cmd"}, list)) << list << bridge->out();
    EXPECT_NE(list.find(c.laterLine), std::string::npos) << list << bridge->out();
    EXPECT_EQ(bridge->count("Already Served"), 1) << bridge->out();
    TearDown();
    bridge.reset();
    rig.event.reset();
    rig.dns.reset();
  }
}

TEST_F(BridgeConfigTest, APassiveReplicaSetsUpOnlyTheClientKinds) {
  start(
      "[TAV Server Services]\npump1, s1\npump2, s2\nc1, s3\n"
      "[TAV Client Services]\nc1, remote/a, none, 0, 1\npump1.state, remote/b, none, 0, 1\n",
      {"--replica", "1", "--passive"});
  EXPECT_EQ(bridge->count(" Set Up"), 1) << bridge->out();
  EXPECT_EQ(bridge->count("*** 2 TAV Client Service(s) Set Up"), 1) << bridge->out();
}

}  // namespace
