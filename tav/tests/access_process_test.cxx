// Access files across real processes: a name server with --access, a server
// with TAV_ACCESS_FILE (`tav serve`, the bridge) and the tool as client, on
// plain links and on TLS links whose certificates (made by the test) give
// each process its identity. Each refusal reaches the refused tool (exit 1,
// one line), is logged once by the refusing side, and leaves its data
// untouched. A plain link carries no identity, so under an access file it is
// allowed nothing.
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <testsupport/bridge_rig.hxx>
#include <testsupport/certs.hxx>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testsupport::Process;

// What a plant's file might say; none of it is for a plain link.
constexpr const char* kRules = R"(# plant rules
register bridge1 PVSSSys1Man5:TAVHandler PVSSSys1Man5:TAVHandler/* plant/*
register * S1 S1/*
kill     admin   *
command  operator plant/*/set S1/cmd
rpc      operator S1/calc
subscribe *      plant/* PVSSSys1Man5:TAVHandler*
subscribe operator S1/*
)";

// The DPs of the bridge tests: one pump whose speed a command may set.
constexpr const char* kPumpDps = R"(type PUMP
  speed float
dp qoTavDefaultConfig TavConfig
dp pump1 PUMP
set pump1.speed 2.5
)";

class AccessTest : public ::testing::Test {
 protected:
  void startNameServer(const std::vector<std::string>& extra) {
    rig.dnsPort = testsupport::freePort();
    std::vector<std::string> argv = {testsupport::binaryPath("tavdns"), "--port",
                                     std::to_string(rig.dnsPort), "--bind", "127.0.0.1"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    rig.dns = std::make_unique<Process>(argv, rig.tavSettings);
    ASSERT_TRUE(rig.dns->waitFor("listening")) << rig.dns->err();
  }
  std::unique_ptr<Process> serve(const std::map<std::string, std::string>& env) {
    std::vector<std::string> argv = {testsupport::binaryPath("tav"),
                                     "serve",
                                     "--server",
                                     "S1",
                                     "--service",
                                     "S1/value",
                                     "I:1",
                                     "[7]",
                                     "--command",
                                     "S1/cmd",
                                     "I:1",
                                     "--rpc",
                                     "S1/calc",
                                     "I:1",
                                     "I:1"};
    std::map<std::string, std::string> all = rig.tavEnv();
    for (const auto& [key, value] : env) all[key] = value;
    return std::make_unique<Process>(argv, all);
  }
  // The bridge under the access file, serving pump1.speed as the command
  // plant/pump1/set.
  std::unique_ptr<Process> startPumpBridge() {
    return rig.startConnectedBridge(5, "[TAV Server Commands]\npump1.speed, plant/pump1/set\n", {},
                                    {{"TAV_ACCESS_FILE", rig.dir.write("access", kRules)}});
  }
  testsupport::RunResult tav(std::vector<std::string> args) { return rig.tav(std::move(args)); }
  // The tool with the identity of these TLS files.
  testsupport::RunResult as(const testsupport::TlsFiles& who, std::vector<std::string> args) {
    args.insert(args.begin(), testsupport::binaryPath("tav"));
    std::map<std::string, std::string> env = rig.tavEnv();
    for (const auto& [key, value] : who.env()) env[key] = value;
    return testsupport::run(args, 20s, "", env);
  }

  testsupport::BridgeRig rig;
};

using AccessOverPlainLinks = AccessTest;

TEST_F(AccessOverPlainLinks, TheNameServerRefusesRegistrationAndKill) {
  startNameServer({"--access", rig.dir.write("access", kRules)});
  auto server = serve({});
  ASSERT_TRUE(server->waitExit(20s).has_value()) << server->out();
  EXPECT_EQ(server->waitExit(1s), 1);
  EXPECT_NE(server->err().find("tav serve: register server of S1 refused by the name server: no "
                               "register right: the link carries no identity"),
            std::string::npos)
      << server->err();
  EXPECT_EQ(server->out().find("ready"), std::string::npos) << server->out();
  EXPECT_EQ(tav({"list", "S1*"}).out, "");  // nothing of S1 was registered

  // No plain link may stop a server, registered or not.
  auto killed = tav({"kill", "S1"});
  EXPECT_EQ(killed.status, 1) << killed.out;
  EXPECT_NE(killed.err.find("kill of S1 refused by the name server: no kill right"),
            std::string::npos)
      << killed.err;
  for (const char* refused : {"refused register of S1 from ", "refused kill of S1 from "})
    EXPECT_TRUE(rig.dns->waitFor(refused)) << rig.dns->out();
  // Once per identity and name, however often it is asked.
  EXPECT_EQ(tav({"kill", "S1"}).status, 1);
  EXPECT_EQ(rig.dns->count("refused kill of S1"), 1) << rig.dns->out();
}

TEST_F(AccessOverPlainLinks, AServerRefusesCommandsRpcsAndSubscriptions) {
  startNameServer({});
  auto server = serve({{"TAV_ACCESS_FILE", rig.dir.write("access", kRules)}});
  ASSERT_TRUE(server->waitFor("ready", 20s)) << server->err();
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {{"get", "S1/value"}, "subscribe of S1/value refused by server S1: no subscribe right"},
      {{"send", "S1/cmd", "--values", "[5]"}, "command of S1/cmd refused by server S1"},
      {{"rpc", "S1/calc", "--values", "[5]"}, "rpc of S1/calc refused by server S1"},
  };
  for (const Case& c : cases) {
    auto result = tav(c.args);
    EXPECT_EQ(result.status, 1) << c.args[0] << ": " << result.out << result.err;
    EXPECT_NE(result.err.find(c.line), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "") << c.args[0];
  }
  // The command never reached the server's handler; each refusal is logged
  // once (a second send adds none).
  EXPECT_EQ(tav({"send", "S1/cmd", "--values", "[6]"}).status, 1);
  EXPECT_TRUE(server->waitFor("refused command of S1/cmd from ", 10s, testsupport::Stream::Err))
      << server->err();
  EXPECT_EQ(server->count("S1/cmd client="), 0) << server->out();
  EXPECT_EQ(server->count("refused command of S1/cmd", testsupport::Stream::Err), 1)
      << server->err();
  EXPECT_EQ(server->count("refused subscribe of S1/value", testsupport::Stream::Err), 1);
}

TEST_F(AccessOverPlainLinks, AMalformedFileStopsEveryStart) {
  const std::string bad = rig.dir.write("bad", "subscribe * S1/*\nwrite op S1/*\n");
  auto dns = testsupport::run({testsupport::binaryPath("tavdns"), "--port",
                               std::to_string(testsupport::freePort()), "--access", bad});
  EXPECT_EQ(dns.status, 2);
  EXPECT_EQ(dns.err, "tavdns: access file " + bad +
                         " line 2: unknown right \"write\" (register, command, rpc, subscribe "
                         "or kill)\n");
  startNameServer({});
  auto server = serve({{"TAV_ACCESS_FILE", bad}});
  EXPECT_EQ(server->waitExit(20s), 1);
  EXPECT_NE(server->err().find("server S1 not started: access file " + bad + " line 2"),
            std::string::npos)
      << server->err();
}

// The bridge under an access file: a refused command is not written into
// its DP and is logged once.
TEST_F(AccessOverPlainLinks, TheBridgeWritesNoRefusedCommand) {
  const std::string project = testsupport::bridgeProject(kPumpDps);
  ASSERT_TRUE(rig.start(project)) << rig.error;
  auto bridge = startPumpBridge();
  ASSERT_TRUE(bridge) << rig.error;
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        return tav({"list", "plant/pump1/set"}).out.find("plant/pump1/set") == 0;
      },
      20s))
      << bridge->out();
  for (int i = 0; i < 2; ++i) {
    auto sent = tav({"send", "plant/pump1/set", "--values", "[99]"});
    EXPECT_EQ(sent.status, 1) << sent.err;
  }
  EXPECT_TRUE(bridge->waitFor("plant/pump1/set: command from a plain link (no identity) refused"))
      << bridge->out();
  EXPECT_EQ(rig.oa({"get", "pump1.speed"}).out, "System1:pump1.speed 2.5\n");
  EXPECT_EQ(bridge->count("plant/pump1/set: command from a plain link (no identity) refused"), 1)
      << bridge->out();
  // Its diagnostics are refused too: they are a service of the bridge's
  // server, and a plain link may subscribe to none.
  auto diagnostics = tav({"get", "PVSSSys1Man5:TAVHandler/Diagnostics"});
  EXPECT_EQ(diagnostics.status, 1);
  EXPECT_NE(diagnostics.err.find("subscribe of PVSSSys1Man5:TAVHandler/Diagnostics refused"),
            std::string::npos)
      << diagnostics.err;
  bridge->signal(SIGTERM);
  EXPECT_EQ(bridge->waitExit(10s), 0);
}

}  // namespace

namespace {

// Every link TLS, each process with a certificate of its own.
class AccessByIdentity : public AccessTest {
 protected:
  void SetUp() override { rig.tavSettings = certs.issue("tavdns").env(); }

  testsupport::TestCerts certs;
  const testsupport::TlsFiles s1 = certs.issue("S1");
  const testsupport::TlsFiles operatorFiles = certs.issue("operator");
  const testsupport::TlsFiles viewer = certs.issue("viewer");
};

TEST_F(AccessByIdentity, RegistrationsAndKillsFollowTheIdentity) {
  startNameServer({"--access", rig.dir.write("access", kRules)});
  // Any authenticated server may be S1 with S1's names; plant/* is bridge1's.
  std::map<std::string, std::string> env = rig.tavEnv();
  for (const auto& [key, value] : s1.env()) env[key] = value;
  Process server({testsupport::binaryPath("tav"), "serve", "--server", "S1", "--service",
                  "S1/value", "I:1", "[7]", "--service", "plant/taken", "I:1", "[1]"},
                 env);
  ASSERT_TRUE(server.waitFor("ready", 20s)) << server.err();
  EXPECT_TRUE(
      server.waitFor("register of plant/taken refused by the name server: no register "
                     "right for identity S1; not registered",
                     10s, testsupport::Stream::Err))
      << server.err();
  EXPECT_NE(as(viewer, {"list", "S1/value"}).out.find("S1/value"), std::string::npos);
  EXPECT_EQ(as(viewer, {"list", "plant/*"}).out, "");

  auto refused = as(viewer, {"kill", "S1"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("kill of S1 refused by the name server: no kill right for identity "
                             "viewer"),
            std::string::npos)
      << refused.err;
  EXPECT_TRUE(server.running());
  EXPECT_TRUE(rig.dns->waitFor("refused kill of S1 from ")) << rig.dns->out();
  auto killed = as(certs.issue("admin"), {"kill", "S1"});
  EXPECT_EQ(killed.status, 0) << killed.err;
  EXPECT_EQ(server.waitExit(10s), 0);
}

TEST_F(AccessByIdentity, AServerGivesEachIdentityItsRights) {
  startNameServer({});
  std::map<std::string, std::string> env = rig.tavEnv();
  for (const auto& [key, value] : s1.env()) env[key] = value;
  env["TAV_ACCESS_FILE"] = rig.dir.write("access", kRules);
  Process server(
      {testsupport::binaryPath("tav"), "serve", "--server", "S1", "--service", "S1/value", "I:1",
       "[7]", "--command", "S1/cmd", "I:1", "--rpc", "S1/calc", "I:1", "I:1"},
      env);
  ASSERT_TRUE(server.waitFor("ready", 20s)) << server.err();
  struct Case {
    const testsupport::TlsFiles* who;
    std::vector<std::string> args;
    int status;
    std::string seen;  // in the tool's output when allowed, in its error line when refused
  };
  const Case cases[] = {
      {&operatorFiles, {"get", "S1/value"}, 0, "S1/value [7]"},
      {&viewer,
       {"get", "S1/value"},
       1,
       "subscribe of S1/value refused by server S1: no "
       "subscribe right for identity viewer"},
      {&operatorFiles, {"send", "S1/cmd", "--values", "[5]"}, 0, ""},
      {&viewer, {"send", "S1/cmd", "--values", "[666]"}, 1, "command of S1/cmd refused"},
      {&operatorFiles, {"rpc", "S1/calc", "--values", "[9]"}, 0, "S1/calc [9]"},
      {&viewer, {"rpc", "S1/calc", "--values", "[9]"}, 1, "rpc of S1/calc refused"},
  };
  for (const Case& c : cases) {
    auto result = as(*c.who, c.args);
    EXPECT_EQ(result.status, c.status) << c.args[0] << ": " << result.out << result.err;
    EXPECT_NE((c.status == 0 ? result.out : result.err).find(c.seen), std::string::npos)
        << c.args[0] << ": " << result.out << result.err;
  }
  EXPECT_TRUE(server.waitFor("S1/cmd client=")) << server.out();
  EXPECT_EQ(server.count("S1/cmd client="), 1) << server.out();
  EXPECT_EQ(server.out().find("666"), std::string::npos) << server.out();
  EXPECT_TRUE(server.waitFor("refused command of S1/cmd from ", 10s, testsupport::Stream::Err));
  EXPECT_NE(server.err().find("no command right for identity viewer"), std::string::npos)
      << server.err();
}

// The bridge over TLS: the viewer's command is not written and is counted in
// the entry's `refused`; the operator's is written.
TEST_F(AccessByIdentity, TheBridgeCountsARefusedCommandAndLeavesTheDp) {
  const std::string project = testsupport::bridgeProject(kPumpDps);
  startNameServer({"--access", rig.dir.write("access", kRules)});
  ASSERT_TRUE(rig.startEventManager(project)) << rig.error;
  rig.tavSettings = certs.issue("bridge1").env();  // the bridge, and the rig's tools
  auto bridge = startPumpBridge();
  ASSERT_TRUE(bridge) << rig.error;
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        return as(viewer, {"list", "plant/pump1/set"}).out.find("plant/pump1/set") == 0;
      },
      20s))
      << bridge->out();
  auto refused = as(viewer, {"send", "plant/pump1/set", "--values", "[99]"});
  EXPECT_EQ(refused.status, 1) << refused.err;
  nlohmann::json document;
  EXPECT_TRUE(rig.diagnosticsUntil(
      "PVSSSys1Man5:TAVHandler",
      [](const nlohmann::json& d) {
        return testsupport::diagnosticsItem(d, "plant/pump1/set").value("refused", 0) == 1;
      },
      document))
      << document.dump();
  EXPECT_EQ(testsupport::diagnosticsItem(document, "plant/pump1/set").value("writes", -1), 0);
  EXPECT_EQ(rig.oa({"get", "pump1.speed"}).out, "System1:pump1.speed 2.5\n");
  EXPECT_TRUE(bridge->waitFor("plant/pump1/set: command from identity viewer refused"))
      << bridge->out();

  auto allowed = as(operatorFiles, {"send", "plant/pump1/set", "--values", "[42]"});
  EXPECT_EQ(allowed.status, 0) << allowed.err;
  EXPECT_TRUE(testsupport::eventually([&] {
    return rig.oa({"get", "pump1.speed"}).out == "System1:pump1.speed 42\n";
  })) << bridge->out();
  bridge->signal(SIGTERM);
  EXPECT_EQ(bridge->waitExit(10s), 0);
}

}  // namespace
