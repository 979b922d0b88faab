// Tav data into DP elements across real processes: a name server, an event
// manager with a project, the bridge with a configuration file and a Tav
// server (the tav tool's serve) publishing the services.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <testsupport/bridge_rig.hxx>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

using namespace std::chrono_literals;
using testsupport::binaryPath;
using testsupport::Process;

namespace {

const std::string kProject =
    testsupport::bridgeProject(testsupport::kAllType + std::string(R"(dp all1 ALL
dp q1 ALL
dp r1 ALL
dp qoTavDefaultConfig TavConfig
set q1.i 11
set r1.i 3
set r1.i:_original.._exp_inv true
)"));

struct Served {
  std::string name, format, values;
};

class Receive : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(rig.startNameServer()) << rig.error; }

  void startEventManager(const std::vector<std::string>& extra = {}) {
    ASSERT_TRUE(rig.startEventManager(kProject, extra)) << rig.error;
  }

  // The bridge with the client-service entries as its configuration file.
  void startBridge(const std::string& entries, const std::vector<std::string>& extra = {}) {
    if (!rig.event) startEventManager();
    bridge = rig.startConnectedBridge(5, "[TAV Client Services]\n" + entries, extra);
    ASSERT_TRUE(bridge) << rig.error;
  }

  std::unique_ptr<Process> serve(const std::vector<Served>& services,
                                 const std::string& server = "RS") {
    std::vector<std::string> argv = {binaryPath("tav"), "serve", "--server", server};
    for (const Served& s : services)
      argv.insert(argv.end(), {"--service", s.name, s.format, s.values});
    auto process = std::make_unique<Process>(argv, rig.tavEnv());
    EXPECT_TRUE(process->waitFor("ready")) << process->err() << process->out();
    return process;
  }

  std::string endpoint() const { return rig.eventEndpoint(); }

  testsupport::RunResult oa(std::vector<std::string> args) { return rig.oa(std::move(args)); }

  // What oa prints for one element or attribute: its value text.
  std::string valueOf(const std::string& name) {
    const std::string out = oa({"get", name}).out;
    const std::size_t space = out.find(' ');
    if (space == std::string::npos) return "";
    return out.substr(space + 1, out.size() - space - 2);
  }

  bool becomes(const std::string& name, const std::string& value,
               std::chrono::milliseconds timeout = 10s) {
    return testsupport::eventually([&] { return valueOf(name) == value; }, timeout);
  }

  // A watcher of one element: the current value first, then each write.
  std::unique_ptr<Process> watch(const std::string& name, bool json = false) {
    std::vector<std::string> argv = {binaryPath("oa"), "--event", endpoint()};
    if (json) argv.push_back("--json");
    argv.insert(argv.end(), {"watch", name});
    auto process = std::make_unique<Process>(argv);
    EXPECT_TRUE(process->waitFor("\n")) << process->err();
    return process;
  }

  // A subscriber of the service beside the bridge that is never held: once
  // it has shown a value, the publisher has sent that update to every
  // subscriber, so it waits in the held bridge's socket too.
  std::unique_ptr<Process> witness(const std::string& service) {
    auto process = rig.startTav({"watch", service});
    EXPECT_TRUE(process->waitFor(service + " [")) << process->err();
    return process;
  }

  // A burst of 200 updates that arrives while the bridge is held; the lines
  // a watcher of the element printed until the last value arrived.
  std::vector<std::string> watchBurst(const std::vector<std::string>& bridgeOptions) {
    auto server = serve({{"b/svc", "I:1", "[0]"}});
    startBridge("q1.i, b/svc, , 0, 0\n", bridgeOptions);
    EXPECT_TRUE(becomes("q1.i", "0")) << bridge->out();
    auto values = watch("q1.i");
    auto sent = witness("b/svc");
    bridge->signal(SIGSTOP);
    std::string burst;
    for (int i = 1; i <= 200; ++i) burst += "b/svc [" + std::to_string(i) + "]\n";
    server->writeStdin(burst);
    EXPECT_TRUE(sent->waitFor("b/svc [200]\n")) << sent->out();
    bridge->signal(SIGCONT);
    EXPECT_TRUE(values->waitFor(" 200\n")) << values->out();
    return linesOf(values->out());
  }

  static std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  testsupport::BridgeRig rig;
  std::unique_ptr<Process> bridge;
};

struct TypeRow {
  const char* elements;
  const char* format;
  const char* values;
  std::vector<std::pair<const char*, const char*>> expected;
};

TEST_F(Receive, EveryTypeCodeArrivesInItsElement) {
  const std::vector<TypeRow> rows = {
      {"all1.i;all1.f;all1.s",
       "I:1;F:1;C",
       R"([7, 2.5, "hey"])",
       {{"all1.i", "7"}, {"all1.f", "2.5"}, {"all1.s", "hey"}}},
      {"all1.di;all1.df",
       "I:3;F",
       "[1, 2, 3, 1.5, 2.5]",
       {{"all1.di", "[1, 2, 3]"}, {"all1.df", "[1.5, 2.5]"}}},
      {"all1.ds", "C", R"(["a\nb"])", {{"all1.ds", "[a, b]"}}},
      {"all1.b;all1.db",
       "S:1;S:3",
       "[1, 1, 0, 1]",
       {{"all1.b", "true"}, {"all1.db", "[true, false, true]"}}},
      {"all1.bf;all1.dbf", "I:1;I:2", "[5, 6, 7]", {{"all1.bf", "5"}, {"all1.dbf", "[6, 7]"}}},
      {"all1.c;all1.dc",
       "C:1;C",
       R"(["z", "xy"])",
       {{"all1.c", "122"}, {"all1.dc", "[120, 121, 0]"}}},
      {"all1.u;all1.du", "S:1;I", "[-1, 8, 9]", {{"all1.u", "4294967295"}, {"all1.du", "[8, 9]"}}},
      {"all1.t;all1.dt",
       "I:3",
       "[86400, 0, 60]",
       {{"all1.t", "1970-01-02T00:00:00.000Z"},
        {"all1.dt", "[1970-01-01T00:00:00.000Z, 1970-01-01T00:01:00.000Z]"}}},
      {"all1.l;all1.ul", "X:2", "[-5, 7]", {{"all1.l", "-5"}, {"all1.ul", "7"}}},
      {"all1.dl;all1.dul", "S:2;X:1", "[-1, 2, 9]", {{"all1.dl", "[-1, 2]"}, {"all1.dul", "[9]"}}},
      {"all1.b64;all1.db64",
       "I:1;X",
       "[-1, 3, 4]",
       {{"all1.b64", "4294967295"}, {"all1.db64", "[3, 4]"}}},
  };
  std::string entries;
  std::vector<Served> services;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string name = "types/" + std::to_string(i);
    entries += std::string(rows[i].elements) + ", " + name + ", , 0, 0\n";
    services.push_back({name, rows[i].format, rows[i].values});
  }
  auto server = serve(services);
  startBridge(entries);
  for (const TypeRow& row : rows) {
    for (const auto& [element, value] : row.expected) {
      EXPECT_TRUE(becomes(element, value))
          << element << " is " << valueOf(element) << ", not " << value << "\n"
          << bridge->out();
    }
  }
}

// Quality 5 has bits 0 and 2: userbit1 and userbit3 true, the others false,
// the element valid but bad.
TEST_F(Receive, QualityBitsAreWrittenOncePerChange) {
  auto server = serve({{"q/svc", "I:1", "[1]"}});
  startBridge("q1.i, q/svc, , 0, 3\n");
  ASSERT_TRUE(becomes("q1.i", "1")) << bridge->out();
  server->writeStdin("@quality q/svc 5\nq/svc [2]\n");
  ASSERT_TRUE(becomes("q1.i:_original.._bad", "true")) << bridge->out();
  EXPECT_EQ(valueOf("q1.i"), "2");
  EXPECT_EQ(valueOf("q1.i:_original.._userbit1"), "true");
  EXPECT_EQ(valueOf("q1.i:_original.._userbit2"), "false");
  EXPECT_EQ(valueOf("q1.i:_original.._userbit3"), "true");
  EXPECT_EQ(valueOf("q1.i:_original.._userbit4"), "false");
  EXPECT_EQ(valueOf("q1.i:_original.._exp_inv"), "false");

  // Every write notifies the watcher, also one of an unchanged value: the
  // same quality again must write nothing, so the next line is the change
  // to quality 0.
  auto bits = watch("q1.i:_original.._userbit1");
  server->writeStdin("q/svc [3]\n");
  ASSERT_TRUE(becomes("q1.i", "3"));
  server->writeStdin("@quality q/svc 0x15\nq/svc [4]\n");
  ASSERT_TRUE(becomes("q1.i", "4"));
  server->writeStdin("@quality q/svc 0\nq/svc [5]\n");
  ASSERT_TRUE(bits->waitForCount("\n", 2)) << bits->out();
  EXPECT_EQ(linesOf(bits->out()),
            (std::vector<std::string>{"System1:q1.i:_original.._userbit1 true",
                                      "System1:q1.i:_original.._userbit1 false"}));
  ASSERT_TRUE(becomes("q1.i:_original.._bad", "false"));
}

// With stamp mode 2 each value carries the source time of its own update,
// also when several wait for the same write turn (the bridge is stopped
// while they arrive).
TEST_F(Receive, EachValueIsWrittenWithItsOwnSourceTime) {
  auto server = serve({{"st/svc", "I:1", "[0]"}});
  startBridge("q1.i, st/svc, , 0, 2\n");
  ASSERT_TRUE(becomes("q1.i", "0")) << bridge->out();
  auto values = watch("q1.i", true);
  auto sent = witness("st/svc");
  bridge->signal(SIGSTOP);
  server->writeStdin("st/svc [1]\n");
  // The time between the two updates is what their source times must show.
  std::this_thread::sleep_for(700ms);
  server->writeStdin("st/svc [2]\n");
  ASSERT_TRUE(sent->waitFor("st/svc [2]\n")) << sent->out();
  bridge->signal(SIGCONT);
  ASSERT_TRUE(values->waitForCount("\n", 3)) << values->out();
  std::vector<std::string> lines = linesOf(values->out());
  auto first = nlohmann::json::parse(lines[1]);
  auto second = nlohmann::json::parse(lines[2]);
  EXPECT_EQ(first["value"], 1);
  EXPECT_EQ(second["value"], 2);
  // 700 ms apart, as the two updates were made; not the time of the write.
  const std::int64_t t1 = first["epoch_ms"], t2 = second["epoch_ms"];
  EXPECT_GE(t2 - t1, 500) << lines[1] << "\n" << lines[2];
}

// A value that comes without a source time (no-link data, a publisher that
// gives none) keeps its place among the stamped ones: with both stamp modes
// that take the time, the burst 1 (stamped), 2 (time 0), 3 (stamped) is
// written in that order and the element ends on 3.
TEST_F(Receive, AValueWithoutSourceTimeKeepsItsPlaceAmongStampedOnes) {
  const std::vector<std::pair<std::string, std::string>> cases = {{"st/two", "q1.i"},
                                                                  {"st/three", "q1.u"}};
  auto server = serve({{"st/two", "I:1", "[0]"}, {"st/three", "I:1", "[0]"}});
  startBridge("q1.i, st/two, , 0, 2\nq1.u, st/three, , 0, 3\n");
  std::vector<std::unique_ptr<Process>> watchers;
  for (const auto& [service, element] : cases) {
    ASSERT_TRUE(becomes(element, "0")) << bridge->out();
    watchers.push_back(watch(element));
  }
  std::vector<std::unique_ptr<Process>> sent;
  for (const auto& [service, element] : cases) sent.push_back(witness(service));
  bridge->signal(SIGSTOP);
  std::string burst;
  for (const auto& [service, element] : cases) {
    burst += service + " [1]\n@time " + service + " 0 0\n" + service + " [2]\n@time " + service +
             " -1 0\n" + service + " [3]\n";
  }
  server->writeStdin(burst);
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_TRUE(sent[i]->waitFor(cases[i].first + " [3]\n")) << sent[i]->out();
  bridge->signal(SIGCONT);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string& element = cases[i].second;
    ASSERT_TRUE(watchers[i]->waitForCount("\n", 4)) << watchers[i]->out();
    EXPECT_EQ(linesOf(watchers[i]->out()),
              (std::vector<std::string>{"System1:" + element + " 0", "System1:" + element + " 1",
                                        "System1:" + element + " 2", "System1:" + element + " 3"}));
    EXPECT_EQ(valueOf(element), "3");
  }
}

TEST_F(Receive, LostServerMarksInvalidAndComesBackValid) {
  auto server = serve({{"l/svc", "I:1", "[1]"}, {"l/def", "I:1", "[1]"}});
  startBridge("q1.i, l/svc, , 0, 1\nq1.u, l/def, 42, 0, 1\n");
  ASSERT_TRUE(becomes("q1.i", "1")) << bridge->out();
  ASSERT_TRUE(becomes("q1.u", "1"));
  server->writeStdin("l/svc [2]\n");
  ASSERT_TRUE(becomes("q1.i", "2"));
  server->signal(SIGKILL);
  ASSERT_TRUE(becomes("q1.i:_original.._exp_inv", "true")) << bridge->out();
  EXPECT_EQ(valueOf("q1.i:_original.._bad"), "true");
  EXPECT_EQ(valueOf("q1.i"), "2");  // the value stays
  // A numeric default text is written on loss, and flagged invalid.
  ASSERT_TRUE(becomes("q1.u", "42"));
  EXPECT_EQ(valueOf("q1.u:_original.._exp_inv"), "true");

  server = serve({{"l/svc", "I:1", "[9]"}, {"l/def", "I:1", "[42]"}});
  ASSERT_TRUE(becomes("q1.i", "9")) << bridge->out();
  EXPECT_TRUE(becomes("q1.i:_original.._exp_inv", "false"));
  EXPECT_EQ(valueOf("q1.i:_original.._bad"), "false");
  // Data equal to the default are data: valid.
  EXPECT_TRUE(becomes("q1.u:_original.._exp_inv", "false"));
  EXPECT_EQ(valueOf("q1.u"), "42");
}

// The diagnostics document's item of that name (null while none lists it).
// A link that breaks after data flowed and comes back is counted per entry
// and told once per server link, whether the server went away or the bridge
// itself was held past the peers' silence limit and cut.
struct LinkLoss {
  const char* name;
  bool holdBridge;  // else the server is killed and started again
};

class LinkLosses : public Receive, public ::testing::WithParamInterface<LinkLoss> {};

TEST_P(LinkLosses, AreCountedPerEntryAndToldOncePerServerLink) {
  const std::vector<Served> services = {{"ll/a", "I:1", "[1]"}, {"ll/b", "I:1", "[1]"}};
  auto server = serve(services, "LLS");
  startBridge("q1.i, ll/a, , 0, 0\nq1.u, ll/b, , 0, 0\n");
  ASSERT_TRUE(becomes("q1.i", "1")) << bridge->out();
  ASSERT_TRUE(becomes("q1.u", "1")) << bridge->out();
  if (GetParam().holdBridge) {
    bridge->signal(SIGSTOP);
    const bool cut = server->waitFor("disconnected", 20s, testsupport::Stream::Err);
    bridge->signal(SIGCONT);
    ASSERT_TRUE(cut) << server->err();
    server->writeStdin("ll/a [2]\nll/b [2]\n");
  } else {
    server->signal(SIGKILL);
    ASSERT_TRUE(becomes("q1.i:_original.._exp_inv", "true")) << bridge->out();
    server = serve({{"ll/a", "I:1", "[2]"}, {"ll/b", "I:1", "[2]"}}, "LLS");
  }
  ASSERT_TRUE(becomes("q1.i", "2")) << bridge->out() << bridge->err();
  ASSERT_TRUE(becomes("q1.u", "2"));
  EXPECT_TRUE(
      bridge->waitFor("subscriptions carried; their updates until the link is back are "
                      "unknown",
                      10s, testsupport::Stream::Err))
      << bridge->err();
  EXPECT_EQ(bridge->count("tav: link to server LLS (", testsupport::Stream::Err), 1)
      << bridge->err();
  EXPECT_EQ(bridge->count(": 2 subscriptions carried", testsupport::Stream::Err), 1)
      << bridge->err();
  nlohmann::json item;
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        item = testsupport::diagnosticsItem(rig.diagnostics("PVSSSys1Man5:TAVHandler"), "ll/a");
        return item.is_object() && item.value("relinks", 0) == 1;
      },
      15s))
      << item.dump();
  EXPECT_GT(item.value("last_loss_epoch_ms", std::int64_t{0}), 0);
  EXPECT_TRUE(item["last_loss"].is_string());
  EXPECT_EQ(item.value("drops", 1), 0);
}

INSTANTIATE_TEST_SUITE_P(Receive, LinkLosses,
                         ::testing::Values(LinkLoss{"ServerRestarted", false},
                                           LinkLoss{"BridgeHeldPastSilence", true}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(Receive, OnlyChangesAreWrittenWithTheFilter) {
  auto server = serve({{"oc/svc", "I:1", "[0]"}});
  startBridge("q1.i, oc/svc, , -2, 0\n");
  ASSERT_TRUE(becomes("q1.i", "0")) << bridge->out();
  auto values = watch("q1.i");
  server->writeStdin("oc/svc [1]\noc/svc [1]\noc/svc [1]\noc/svc [2]\n");
  ASSERT_TRUE(values->waitFor(" 2\n")) << values->out();
  EXPECT_EQ(linesOf(values->out()),
            (std::vector<std::string>{"System1:q1.i 0", "System1:q1.i 1", "System1:q1.i 2"}));
}

TEST_F(Receive, EveryValueOfABurstIsWrittenInOrder) {
  const std::vector<std::string> lines = watchBurst({});
  ASSERT_EQ(lines.size(), 201u);
  for (int i = 0; i <= 200; ++i) EXPECT_EQ(lines[i], "System1:q1.i " + std::to_string(i));
}

// With the option a backlog collapses to the newest value.
TEST_F(Receive, DiscardOldDataCollapsesABurst) {
  const std::vector<std::string> lines = watchBurst({"-discard_old_data"});
  EXPECT_LT(lines.size(), 100u);
  EXPECT_EQ(lines.back(), "System1:q1.i 200");
}

// Updates that the publisher's flow control replaces while the bridge is held
// count as dropped and are told once; the newest value arrives.
TEST_F(Receive, UpdatesSkippedOnTheNetworkAreToldOnce) {
#if defined(__SANITIZE_THREAD__)
  // Publishing is so slow there that the held bridge is cut as silent (6 s)
  // before its window is full.
  GTEST_SKIP() << "needs a publisher faster than the ThreadSanitizer build's";
#endif
  auto server = serve({{"k/svc", "C", R"(["start"])"}});
  startBridge("q1.s, k/svc, , 0, 0\n");
  ASSERT_TRUE(becomes("q1.s", "start")) << bridge->out();
  bridge->signal(SIGSTOP);
  // Updates until the publisher says the held bridge's window is full.
  const std::string filler(16000, 'x');
  std::string batch;
  for (int i = 0; i < 100; ++i) batch += "k/svc [\"" + filler + "\"]\n";
  bool conflating = false;
  for (int round = 0; round < 20 && !conflating; ++round) {
    server->writeStdin(batch);
    conflating = server->waitFor("reads slower than updates come", 100ms, testsupport::Stream::Err);
  }
  ASSERT_TRUE(conflating) << server->err();
  server->writeStdin("k/svc [\"last\"]\n");
  bridge->signal(SIGCONT);
  EXPECT_TRUE(becomes("q1.s", "last", 20s)) << bridge->out();
  EXPECT_EQ(bridge->count(" updates replaced by newer ones on the network"), 1) << bridge->out();
}

TEST_F(Receive, APassiveReplicaReceivesNothing) {
  startEventManager({"--replica", "2"});
  auto server = serve({{"p/svc", "I:1", "[5]"}});
  startBridge("q1.i, p/svc, , 0, 0\n");
  // Subscribed, but the value delivered on subscribing is dropped.
  ASSERT_TRUE(server->waitFor("subscribed p/svc")) << bridge->out();
  server->writeStdin("p/svc [6]\n");
  EXPECT_FALSE(becomes("q1.i", "6", 1500ms));
  EXPECT_EQ(valueOf("q1.i"), "11");
  ASSERT_EQ(oa({"redu", "active"}).status, 0);
  ASSERT_TRUE(bridge->waitFor("-> REDU ACTIVE")) << bridge->out();
  server->writeStdin("p/svc [7]\n");
  EXPECT_TRUE(becomes("q1.i", "7")) << bridge->out();
}

TEST_F(Receive, TypeErrorsArePrintedOncePerElement) {
  auto server = serve({{"te/svc", "F:1;I:1;I:1", "[1.5, 2, 3]"}});
  startBridge("q1.i;q1.b, te/svc, , 0, 0\n");
  const std::string wrong = "System1:q1.i: Wrong type, expected Int received 'F'\n";
  ASSERT_TRUE(bridge->waitFor(wrong)) << bridge->out();
  ASSERT_TRUE(bridge->waitFor("System1:q1.b: PVSS Size/Type Mismatch (Bool)\n")) << bridge->out();
  ASSERT_TRUE(becomes("q1.b", "true"));
  server->writeStdin("te/svc [2.5, 1, 0]\nte/svc [3.5, 0, 0]\n");
  ASSERT_TRUE(becomes("q1.b", "false"));
  EXPECT_EQ(bridge->count(wrong), 1) << bridge->out();
  EXPECT_EQ(bridge->count("Size/Type Mismatch"), 1) << bridge->out();
}

// The answer half of a client RPC: the value its server holds when the
// bridge subscribes answers no request; nothing is written, and the
// elements are marked valid. The answer to a request is written.
TEST_F(Receive, AClientRpcWritesTheAnswerToItsRequestOnly) {
  std::vector<std::string> argv = {binaryPath("tav"), "serve", "--server", "RP",
                                   "--rpc",           "calc",  "I:1",      "I:1"};
  auto server = std::make_unique<Process>(argv, rig.tavEnv());
  ASSERT_TRUE(server->waitFor("ready")) << server->err();
  startEventManager();
  bridge = rig.startBridge(5, "[TAV Client RPCs]\nq1.u, r1.i, calc\n");
  ASSERT_TRUE(becomes("r1.i:_original.._exp_inv", "false")) << bridge->out();
  EXPECT_EQ(valueOf("r1.i"), "3");
  // The server echoes the request.
  ASSERT_EQ(oa({"set", "q1.u", "5"}).status, 0);
  EXPECT_TRUE(becomes("r1.i", "5")) << bridge->out();
  ASSERT_EQ(oa({"set", "q1.u", "6"}).status, 0);
  EXPECT_TRUE(becomes("r1.i", "6")) << bridge->out();
}

}  // namespace
