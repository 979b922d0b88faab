// A redundant pair as plants run it, all real processes on loopback: one
// tavdns, two oa-event replicas of one project and a PVSS00tav on each, with
// the same configuration file and the same configuration DP lists. The
// switch-over pause and the wait between name-server questions are
// shortened through the environment; everything else is as in a plant.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <testsupport/bridge_rig.hxx>
#include <utility>
#include <vector>

using namespace std::chrono_literals;
using testsupport::Process;

namespace {

const std::string kProject = testsupport::pumpProject("dp pump2 PUMP\ndp pump3 PUMP\n");

// Server entries of every kind from the file and from the DP, and a client
// service from another Tav server.
constexpr const char* kConfigFile = R"([TAV Client Services]
pump3.state, src/level, none, 0, 0
[TAV Server Services]
pump1, file/svc
[TAV Server Commands]
pump1, file/cmd
[TAV Server RPCs]
pump2.state, pump2.speed, file/rpc
)";
constexpr const char* kDpServerServices = R"(["pump2, dp/svc"])";
constexpr const char* kDpServerCommands = R"(["pump2, dp/cmd"])";
constexpr const char* kDpServerRpcs = R"(["pump1.state, pump1.speed, dp/rpc"])";

// Every server name of the configuration: services (published with the
// elements' first values), commands, and both halves of each RPC.
const std::set<std::string> kServerNames = {"file/svc",     "dp/svc",         "file/cmd",
                                            "dp/cmd",       "file/rpc/RpcIn", "file/rpc/RpcOut",
                                            "dp/rpc/RpcIn", "dp/rpc/RpcOut"};

const std::string kIdentity[3] = {"", "PVSSSys1Man5_1:TAVHandler", "PVSSSys1Man5_2:TAVHandler"};

// One replica: its event manager and its bridge.
struct Side {
  std::uint16_t port = 0;
  std::unique_ptr<Process> event;
  std::unique_ptr<Process> bridge;
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port); }
};

// name -> server, as "tav list" shows it.
using Holders = std::map<std::string, std::string>;

class Pair : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig.startNameServer()) << rig.error;
    source = rig.startTav({"serve", "--server", "Source", "--service", "src/level", "I:1", "[7]"});
    ASSERT_TRUE(source->waitFor("ready")) << source->err();
  }

  // Starts both event managers (replica 1 active) and both bridges with the
  // file and, when lists is set, the DP's server lists.
  void startPair(const std::string& configFile, bool lists,
                 const std::map<std::string, std::string>& timing = {
                     {"PVSS00TAV_SWITCH_PAUSE_MS", "300"}, {"PVSS00TAV_RELEASE_RETRY_MS", "200"}}) {
    std::string project = rig.dir.write("pair.proj", kProject);
    std::string config = rig.configFile(configFile);
    for (int replica = 1; replica <= 2; ++replica) {
      Side& s = side[replica];
      s.port = testsupport::freePort();
      s.event =
          testsupport::startEventManager(project, s.port, {"--replica", std::to_string(replica)});
      ASSERT_TRUE(s.event->waitFor(testsupport::kEventListening)) << s.event->err();
      if (lists) setServerLists(replica);
    }
    for (int replica = 1; replica <= 2; ++replica) {
      Side& s = side[replica];
      s.bridge = std::make_unique<Process>(
          rig.bridgeArgvAt(s.endpoint(), 5, "", {"-tav_config", config}), timing);
      ASSERT_TRUE(s.bridge->waitFor(testsupport::kConfigDpLine)) << s.bridge->out();
    }
    ASSERT_TRUE(testsupport::eventually([&] { return identitiesListed(); }, 15s));
  }

  void setServerLists(int replica) {
    set(replica, "qoTavDefaultConfig.serverServices", kDpServerServices);
    set(replica, "qoTavDefaultConfig.serverCommands", kDpServerCommands);
    set(replica, "qoTavDefaultConfig.serverRPCs", kDpServerRpcs);
  }
  testsupport::RunResult oa(int replica, std::vector<std::string> args) {
    return rig.oa(std::move(args), side[replica].endpoint());
  }
  void set(int replica, const std::string& name, const std::string& value) {
    auto r = oa(replica, {"set", name, value});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  void redu(int replica, const char* state) {
    auto r = oa(replica, {"redu", state});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  testsupport::RunResult tav(std::vector<std::string> args) { return rig.tav(std::move(args)); }

  Holders list() {
    Holders holders;
    std::istringstream lines(tav({"list"}).out);
    std::string line;
    while (std::getline(lines, line)) {
      // name, format, kind, server, separated by tabs.
      std::vector<std::string> fields;
      std::istringstream cells(line);
      std::string cell;
      while (std::getline(cells, cell, '\t')) fields.push_back(cell);
      if (fields.size() == 4) holders[fields[0]] = fields[3];
    }
    return holders;
  }

  bool identitiesListed() {
    Holders h = list();
    return h.count(kIdentity[1]) == 1 && h.count(kIdentity[2]) == 1;
  }

  // True when every name of `names` is held by the bridge of `replica`.
  static bool allHeldBy(const Holders& h, const std::set<std::string>& names, int replica) {
    for (const auto& name : names) {
      auto found = h.find(name);
      if (found == h.end() || found->second != kIdentity[replica]) return false;
    }
    return true;
  }

  // Samples "tav list" until the names are all held by `replica` (or the
  // deadline passes). At no sample may a server name be held by a bridge
  // other than the one that held it before or the one that takes over, nor
  // may an identity service be missing: the client side never moves.
  bool namesMoveTo(int replica, const std::set<std::string>& names,
                   std::chrono::milliseconds timeout = 20s) {
    return testsupport::eventually(
        [&] {
          Holders h = list();
          EXPECT_EQ(h.count(kIdentity[1]), 1u);
          EXPECT_EQ(h.count(kIdentity[2]), 1u);
          for (const auto& [name, server] : h) {
            if (names.count(name) == 0) continue;
            EXPECT_TRUE(server == kIdentity[1] || server == kIdentity[2]) << name << " " << server;
          }
          return allHeldBy(h, names, replica);
        },
        timeout);
  }

  // The name server refuses a name that another server holds: a refusal is
  // a moment at which two bridges served one name.
  void expectNoRefusal() { EXPECT_EQ(rig.dns->count("refused "), 0) << rig.dns->out(); }

  void expectStateLine(int replica, const std::string& from, const std::string& to) {
    std::string line = "Redu Status changed: " + from + " -> " + to + "\n";
    EXPECT_TRUE(side[replica].bridge->waitFor(line)) << side[replica].bridge->out();
  }

  testsupport::BridgeRig rig;
  std::unique_ptr<Process> source;
  Side side[3];
};

TEST_F(Pair, ServerItemsLiveOnTheActiveSideOnly) {
  startPair(kConfigFile, true);
  ASSERT_TRUE(namesMoveTo(1, kServerNames)) << side[1].bridge->out();
  // The passive side set up only its client entries.
  EXPECT_TRUE(side[2].bridge->waitFor("\t*** 1 TAV Client Service(s) Set Up\n"));
  EXPECT_EQ(side[2].bridge->count("TAV Server"), 0) << side[2].bridge->out();
  expectNoRefusal();
}

// The ways a pair changes its active side. In each, replica 1 starts active
// and replica 2 ends active; the steps run in order.
struct Step {
  int replica;
  std::vector<std::string> oaArgs;
  // A state change that the replica's bridge prints before the next step
  // (none when empty).
  const char* from = "";
  const char* to = "";
};

struct Move {
  const char* name;
  std::vector<Step> steps;
};

class PairMove : public Pair, public ::testing::WithParamInterface<Move> {};

TEST_P(PairMove, EveryServerNameHasOneHolderAtEveryMoment) {
  // No pause: the wait passes alone keep the names from being doubled.
  startPair(kConfigFile, true,
            {{"PVSS00TAV_SWITCH_PAUSE_MS", "0"}, {"PVSS00TAV_RELEASE_RETRY_MS", "200"}});
  ASSERT_TRUE(namesMoveTo(1, kServerNames)) << side[1].bridge->out();
  // Subscribers of a server service from the file and one from the DP,
  // subscribed through the old active side.
  auto watchFile = rig.startTav({"watch", "file/svc"});
  auto watchDp = rig.startTav({"watch", "dp/svc"});
  ASSERT_TRUE(watchFile->waitFor("file/svc [")) << watchFile->out() << watchFile->err();
  ASSERT_TRUE(watchDp->waitFor("dp/svc [")) << watchDp->out() << watchDp->err();
  for (const Step& step : GetParam().steps) {
    auto r = oa(step.replica, step.oaArgs);
    ASSERT_EQ(r.status, 0) << r.err;
    if (*step.from != '\0') expectStateLine(step.replica, step.from, step.to);
  }
  EXPECT_TRUE(namesMoveTo(2, kServerNames))
      << side[1].bridge->out() << side[2].bridge->out() << rig.dns->out();
  expectNoRefusal();
  // The subscribers saw the loss and resumed on the new active side by
  // themselves: its values reach them.
  set(2, "pump1.state", "4242");
  set(2, "pump2.state", "4343");
  EXPECT_TRUE(watchFile->waitFor("file/svc [4242,")) << watchFile->out();
  EXPECT_TRUE(watchDp->waitFor("dp/svc [4343,")) << watchDp->out();
  EXPECT_GE(watchFile->count("file/svc no link\n"), 1) << watchFile->out();
  // One report of where the rebuild spent its time per source: the file and
  // the three server lists.
  EXPECT_TRUE(side[2].bridge->waitForCount("\t*** Switch-over: ", 4)) << side[2].bridge->out();
  EXPECT_EQ(side[2].bridge->count("\t*** Switch-over: TAV Config File waited "), 1);
  EXPECT_EQ(side[1].bridge->count("*** Switch-over: "), 0) << side[1].bridge->out();
  // Client entries were never touched by the switch.
  for (int replica = 1; replica <= 2; ++replica) {
    EXPECT_EQ(side[replica].bridge->count("TAV Client Service(s) Deleted"), 0);
    EXPECT_EQ(side[replica].bridge->count("\t*** 1 TAV Client Service(s) Set Up\n"), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Switches, PairMove,
    ::testing::Values(
        // The old side leaves first: the new one finds the names free.
        Move{"PassiveThenActive",
             {{1, {"redu", "passive"}, "REDU ACTIVE", "REDU PASSIVE"},
              {2, {"redu", "active"}, "REDU PASSIVE", "REDU ACTIVE"}}},
        // The new side rebuilds while the old one still holds the names: its
        // wait passes hold each set-up until the name is released.
        Move{"ActiveThenPassive",
             {{2, {"redu", "active"}, "REDU PASSIVE", "REDU ACTIVE"},
              {1, {"redu", "passive"}, "REDU ACTIVE", "REDU PASSIVE"}}},
        // Split mode: replica 1 the active side of the split, then replica 2.
        Move{"ThroughSplitMode",
             {{1, {"set", "_ReduManager.SplitActive", "true"}},
              {1, {"set", "_ReduManager.SplitMode", "true"}, "REDU ACTIVE", "SPLIT ACTIVE"},
              {2, {"set", "_ReduManager_2.SplitMode", "true"}, "REDU PASSIVE", "SPLIT PASSIVE"},
              {2, {"set", "_ReduManager_2.SplitActive", "true"}, "SPLIT PASSIVE", "SPLIT ACTIVE"},
              {1, {"set", "_ReduManager.SplitActive", "false"}, "SPLIT ACTIVE", "SPLIT PASSIVE"}}}),
    [](const ::testing::TestParamInfo<Move>& move) { return std::string(move.param.name); });

TEST_F(Pair, LeavingSplitModeGivesTheNamesBackToTheActiveReplica) {
  startPair(kConfigFile, true);
  ASSERT_TRUE(namesMoveTo(1, kServerNames)) << side[1].bridge->out();
  // Replica 2 the active side of the split.
  set(2, "_ReduManager_2.SplitActive", "true");
  set(2, "_ReduManager_2.SplitMode", "true");
  set(1, "_ReduManager.SplitMode", "true");
  ASSERT_TRUE(namesMoveTo(2, kServerNames)) << side[1].bridge->out() << side[2].bridge->out();
  // Split mode ends: replica 2 is still the passive replica, 1 the active.
  set(2, "_ReduManager_2.SplitMode", "false");
  set(1, "_ReduManager.SplitMode", "false");
  EXPECT_TRUE(namesMoveTo(1, kServerNames)) << side[1].bridge->out() << side[2].bridge->out();
  expectStateLine(2, "SPLIT ACTIVE", "REDU PASSIVE");
  expectStateLine(1, "SPLIT PASSIVE", "REDU ACTIVE");
  expectNoRefusal();
}

TEST_F(Pair, APassiveSideTakesUpServerListsWhenItBecomesActive) {
  startPair(kConfigFile, false);
  ASSERT_TRUE(namesMoveTo(1, {"file/cmd"}));
  // A list written while passive is not applied ...
  set(2, "qoTavDefaultConfig.serverCommands", R"(["pump2, late/cmd"])");
  set(1, "qoTavDefaultConfig.serverCommands", R"(["pump2, late/cmd"])");
  ASSERT_TRUE(namesMoveTo(1, {"late/cmd"}));
  // ... while the same list on the passive side's client kinds is.
  set(2, "qoTavDefaultConfig.clientCommands", R"(["pump3.speed, src/speed/set, 0, F:1"])");
  ASSERT_TRUE(side[2].bridge->waitFor("\t*** 1 TAV Client Command(s) Set Up\n"))
      << side[2].bridge->out();
  EXPECT_EQ(side[2].bridge->count("TAV Server Command(s)"), 0) << side[2].bridge->out();

  redu(1, "passive");
  redu(2, "active");
  EXPECT_TRUE(namesMoveTo(2, {"file/cmd", "late/cmd"})) << side[2].bridge->out();
  expectNoRefusal();
}

// Client entries run on both sides and no switch touches them: a client
// service's data are written on the receiving side (the active one, or
// either side of a split) and not on a REDU PASSIVE one.
TEST_F(Pair, AClientServiceKeepsWritingOnTheReceivingSide) {
  startPair(kConfigFile, true);
  auto levelIs = [&](int replica, const char* value) {
    return oa(replica, {"get", "pump3.state"}).out.find(std::string(".state ") + value + "\n") !=
           std::string::npos;
  };
  // The source's first value (7) reaches the active side only.
  ASSERT_TRUE(testsupport::eventually([&] { return levelIs(1, "7"); })) << side[1].bridge->out();
  EXPECT_TRUE(levelIs(2, "0"));

  redu(1, "passive");
  redu(2, "active");
  ASSERT_TRUE(namesMoveTo(2, kServerNames));
  source->writeStdin("src/level [8]\n");
  EXPECT_TRUE(testsupport::eventually([&] { return levelIs(2, "8"); })) << side[2].bridge->out();
  EXPECT_TRUE(levelIs(1, "7"));

  // A split with replica 2 its active side: both sides receive.
  set(2, "_ReduManager_2.SplitActive", "true");
  set(2, "_ReduManager_2.SplitMode", "true");
  set(1, "_ReduManager.SplitMode", "true");
  expectStateLine(1, "REDU PASSIVE", "SPLIT PASSIVE");
  expectStateLine(2, "REDU ACTIVE", "SPLIT ACTIVE");
  source->writeStdin("src/level [9]\n");
  EXPECT_TRUE(testsupport::eventually([&] { return levelIs(1, "9") && levelIs(2, "9"); }));
  for (int replica = 1; replica <= 2; ++replica) {
    EXPECT_EQ(side[replica].bridge->count("TAV Client Service(s) Deleted"), 0);
    EXPECT_EQ(side[replica].bridge->count("TAV Client Service(s) Set Up"), 1);
  }
}

// The wait pass of a configuration DP list runs inside the list's hotlink,
// with the Tav lock held. When the other side never gives a name up (here
// it stays active), the pass asks all twelve times; meanwhile the bridge's
// identity service is answered and its heartbeat goes on, and at the end the
// entry is set up all the same (the name server then refuses the name).
TEST_F(Pair, AWaitThatNeverEndsKeepsTheBridgeAnswering) {
  // Eleven pauses of 2 s: the wait outlasts the 15 s heartbeat period by far.
  startPair("", false,
            {{"PVSS00TAV_SWITCH_PAUSE_MS", "0"}, {"PVSS00TAV_RELEASE_RETRY_MS", "2000"}});
  // One list only: each server list of the DP has a wait pass of its own.
  set(1, "qoTavDefaultConfig.serverCommands", kDpServerCommands);
  set(2, "qoTavDefaultConfig.serverCommands", kDpServerCommands);
  ASSERT_TRUE(namesMoveTo(1, {"dp/cmd"}));
  auto heartbeatIs = [&](const char* value) {
    return oa(2, {"get", "PVSS00tav_5.heart_beat"})
               .out.find(std::string("heart_beat ") + value + "\n") != std::string::npos;
  };
  ASSERT_TRUE(testsupport::eventually([&] { return heartbeatIs("1"); }));
  Process& bridge = *side[2].bridge;
  int setUps = bridge.count("TAV Server Command(s) Set Up");
  redu(2, "active");
  ASSERT_TRUE(bridge.waitFor("Redu Status changed: REDU PASSIVE -> REDU ACTIVE\n"));

  EXPECT_TRUE(tav({"get", kIdentity[2], "--timeout", "2"}).status == 0);
  EXPECT_EQ(bridge.count("TAV Server Command(s) Set Up"), setUps) << "the wait ended early";
  EXPECT_TRUE(testsupport::eventually([&] { return heartbeatIs("2"); }, 20s));
  EXPECT_EQ(bridge.count("TAV Server Command(s) Set Up"), setUps)
      << "the wait ended before heartbeat 2\n"
      << bridge.out();
  EXPECT_TRUE(tav({"get", kIdentity[2], "--timeout", "2"}).status == 0);

  ASSERT_TRUE(bridge.waitForCount("TAV Server Command(s) Set Up", setUps + 1, 20s)) << bridge.out();
  EXPECT_TRUE(rig.dns->waitFor("refused dp/cmd for " + kIdentity[2] + ": held by " + kIdentity[1]))
      << rig.dns->out();
}

}  // namespace
