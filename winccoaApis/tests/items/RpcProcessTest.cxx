// Server commands and both RPC pairs through the bridge across real
// processes: tavdns, oa-event and PVSS00tav, callers as `tav rpc` / `tav
// send` processes or this process's own Tav client, and a responder that is
// this process as a platform manager (it watches the request DP and writes
// the answer DP, as a plant's script would). The ends of a server RPC's
// waits (the answer wait, the grace period) are checked on a stepped clock
// in items_out_test; here the answers come within them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <testsupport/bridge_project.hxx>
#include <vector>

#include "BridgeRig.hxx"
#include "DiagnosticsWatch.hxx"

namespace {

using namespace std::chrono_literals;
using bridgerig::Rig;
using bridgerig::Set;
using bridgerig::Subscriber;
using testsupport::binaryPath;
using testsupport::Process;

const std::string kProject =
    std::string("system System1 1\n") + testsupport::kTavConfigType + R"(type CALL
  i int
  f float
  s string
dp qoTavDefaultConfig TavConfig
dp sc CALL
dp rq CALL
dp an CALL
dp cq CALL
dp ca CALL
)";

// The platform side of a server RPC: every change of the request element is
// a request; answered at once with twice its value when automatic, else
// when the test says.
class Responder : public HotLinkWaitForAnswer {
 public:
  Responder(Rig& rig, const std::string& request, std::string answer, bool automatic)
      : rig_(rig), answer_(std::move(answer)), automatic_(automatic) {
    EXPECT_TRUE(Manager::getId((request + ":_online.._value").c_str(), id_));
    EXPECT_TRUE(Manager::dpConnect(id_, this, false));
  }
  ~Responder() override { Manager::dpDisconnect(id_, Manager::eventId); }
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  void answerCallBack(DpMsgAnswer&) override {}  // the current value is no request

  void hotLinkCallBack(DpHLGroup& group) override {
    for (const DpVCItem& item : group.items()) {
      const auto* value = dynamic_cast<const IntegerVar*>(item.getValuePtr());
      if (value != nullptr) requests.push_back(value->getValue());
    }
  }

  // Runs the platform dispatch for `time`, answering new requests when
  // automatic.
  void serve(std::chrono::milliseconds time) {
    const auto end = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < end) {
      Manager::dispatch(0, 5000);
      while (automatic_ && answered_ < requests.size()) answer(2 * requests[answered_++]);
    }
  }

  // Serves until `count` requests have come, at most 10 s.
  bool awaitRequests(std::size_t count) {
    return testsupport::eventually([&] {
      serve(5ms);
      return requests.size() >= count;
    });
  }

  void answer(int value) { rig_.set({{answer_, std::make_shared<IntegerVar>(value)}}); }

  std::vector<int> requests;

 private:
  Rig& rig_;
  DpIdentifier id_;
  std::string answer_;
  bool automatic_;
  std::size_t answered_ = 0;
};

class RpcProcess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rig = std::make_unique<Rig>();
    ASSERT_TRUE(rig->start(kProject)) << rig->error;
  }
  static void TearDownTestSuite() { rig.reset(); }

  // PVSS00tav -num 5 with the configuration and the bridge's environment;
  // waits until `name` is registered at the name server.
  std::unique_ptr<Process> startBridge(const std::string& config, const std::string& name,
                                       const std::map<std::string, std::string>& env = {}) {
    auto bridge = std::make_unique<Process>(rig->bridgeArgv(5, config), env);
    EXPECT_TRUE(rig->listed(name)) << name << " not on the network\n" << bridge->out();
    return bridge;
  }

  std::map<std::string, std::string> tavEnv() const { return rig->tavEnv(); }

  // `tav rpc NAME --hex HEX --json --timeout SECONDS` as a process of its own
  // (a client of its own at the bridge's server).
  std::unique_ptr<Process> call(const std::string& name, const std::string& hex, int timeout) {
    return std::make_unique<Process>(
        std::vector<std::string>{binaryPath("tav"), "--json", "rpc", name, "--hex", hex,
                                 "--timeout", std::to_string(timeout)},
        tavEnv());
  }

  // The answer a caller printed, once it has ended (responder served meanwhile).
  nlohmann::json answerOf(Process& caller, Responder& responder) {
    EXPECT_TRUE(testsupport::eventually([&] {
      responder.serve(5ms);
      return !caller.running();
    })) << caller.err();
    return nlohmann::json::parse(caller.out(), nullptr, false);
  }

  void sendFromHere(const std::string& command, const std::string& hex) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    sendFromHere(command, bytes);
  }
  void sendFromHere(const std::string& command, const std::vector<std::uint8_t>& bytes) {
    ASSERT_EQ(
        TavClient::sendCommandNB(command.c_str(), bytes.data(), static_cast<int>(bytes.size())), 1);
  }

  // What oa prints for one element: its value text.
  std::string valueOf(const std::string& element) {
    const std::string out = rig->oa({"get", element}).out;
    const std::size_t space = out.find(' ');
    if (space == std::string::npos) return "";
    return out.substr(space + 1, out.size() - space - 2);
  }

  bool becomes(const std::string& element, const std::string& value) {
    return testsupport::eventually([&] {
      rig->pump(5ms);
      return valueOf(element) == value;
    });
  }

  // The current value of the answer service as a new subscriber gets it.
  std::string currentHex(const std::string& service) {
    const auto got =
        testsupport::run({binaryPath("tav"), "--json", "get", service}, 20s, "", tavEnv());
    const auto json = nlohmann::json::parse(got.out, nullptr, false);
    return json.is_object() ? json.value("hex", "") : "";
  }

  // True once the diagnostics show the item's drops at `drops` (responder
  // served meanwhile).
  static bool dropsBecome(bridgerig::DiagnosticsWatch& diagnostics, const std::string& item,
                          std::uint64_t drops, Responder& responder) {
    return testsupport::eventually([&] {
      responder.serve(20ms);
      return diagnostics.counter(item, "drops") == drops;
    });
  }

  static std::unique_ptr<Rig> rig;
};

std::unique_ptr<Rig> RpcProcess::rig;

TEST_F(RpcProcess, AServerCommandWritesEachCommandIntoItsDps) {
  auto bridge = startBridge("[TAV Server Commands]\nsc.i;sc.f;sc.s, cmd/write\n", "cmd/write");
  struct Written {
    std::string hex;  // what is sent
    std::string i;    // what the three DPs then hold
    std::string f;
    std::string s;
  };
  // 7, 2.5 and "hello" with its terminator: 4 + 4 + 6 bytes; the next
  // command decodes from the start of its format again.
  const Written commands[] = {{"07000000"
                               "00002040"
                               "68656c6c6f00",
                               "7", "2.5", "hello"},
                              {"08000000"
                               "00006040"
                               "686900",
                               "8", "3.5", "hi"}};
  for (const auto& c : commands) {
    sendFromHere("cmd/write", c.hex);
    EXPECT_TRUE(becomes("sc.s", c.s)) << bridge->out();
    EXPECT_EQ(valueOf("sc.i"), c.i);
    EXPECT_EQ(valueOf("sc.f"), c.f);
  }
}

TEST_F(RpcProcess, TwoCallersAtOnceEachGetTheirOwnAnswer) {
  auto bridge = startBridge("[TAV Server RPCs]\nrq.i, an.i, calc\n", "calc/RpcOut");
  Responder responder(*rig, "rq.i", "an.i", true);
  auto first = call("calc", "03000000", 10);
  auto second = call("calc", "05000000", 10);
  const nlohmann::json a = answerOf(*first, responder);
  const nlohmann::json b = answerOf(*second, responder);
  ASSERT_TRUE(a.is_object() && b.is_object()) << first->out() << second->out() << bridge->out();
  EXPECT_EQ(a.value("hex", ""), "06000000");
  EXPECT_EQ(b.value("hex", ""), "0a000000");
  EXPECT_EQ(a.value("quality", 0), 1);
  EXPECT_EQ(b.value("quality", 0), 1);
  EXPECT_EQ(responder.requests.size(), 2u) << "one request each, the second after the first";
}

TEST_F(RpcProcess, TheClientBeingAnsweredRepeatingItsRequestIsIgnored) {
  auto bridge = startBridge("[TAV Server RPCs]\nrq.i, an.i, calc2\n", "calc2/RpcOut");
  Responder responder(*rig, "rq.i", "an.i", false);
  Subscriber answers("calc2/RpcOut", true);
  rig->pump(200ms);
  sendFromHere("calc2/RpcIn", "04000000");
  sendFromHere("calc2/RpcIn", "09000000");
  ASSERT_TRUE(responder.awaitRequests(1)) << bridge->out();
  responder.serve(300ms);
  EXPECT_EQ(responder.requests, std::vector<int>{4});
  responder.answer(40);
  ASSERT_TRUE(testsupport::eventually([&] {
    responder.serve(5ms);
    return !answers.deliveries().empty();
  })) << bridge->out();
  EXPECT_EQ(answers.deliveries().front().hex, "28000000");
  EXPECT_EQ(answers.deliveries().front().quality, 1);
  responder.serve(300ms);
  EXPECT_EQ(responder.requests, std::vector<int>{4}) << "the repeat was not kept for later";
}

// A caller with a 1-second time-out: the answer that comes after it has
// stopped waiting is sent to nobody, but closes the request, and the request
// that waited meanwhile is answered next.
TEST_F(RpcProcess, AnAnswerAfterTheCallersTimeOutIsNotSent) {
  auto bridge = startBridge("[TAV Server RPCs]\nrq.i, an.i, calc3\n", "calc3/RpcOut");
  Responder responder(*rig, "rq.i", "an.i", false);
  const std::string before = currentHex("calc3/RpcOut");
  auto late = call("calc3", "05000000", 1);
  ASSERT_TRUE(responder.awaitRequests(1)) << bridge->out();
  EXPECT_FALSE(answerOf(*late, responder).is_object()) << "no answer within its time-out";
  EXPECT_EQ(late->waitExit(), 1);
  auto waiting = call("calc3", "06000000", 10);
  responder.serve(300ms);
  responder.answer(50);
  ASSERT_TRUE(responder.awaitRequests(2)) << bridge->out();
  EXPECT_EQ(responder.requests, (std::vector<int>{5, 6}));
  EXPECT_EQ(currentHex("calc3/RpcOut"), before) << "the late answer was not sent";
  responder.answer(12);
  const nlohmann::json answer = answerOf(*waiting, responder);
  ASSERT_TRUE(answer.is_object()) << waiting->err() << bridge->out();
  EXPECT_EQ(answer.value("hex", ""), "0c000000");
}

TEST_F(RpcProcess, RequestsOverTheBoundAreRefusedWithOneLine) {
  auto bridge = startBridge("[TAV Server RPCs]\nrq.i, an.i, calc5\n", "calc5/RpcIn",
                            {{"PVSS00TAV_RPC_MAX_WAITING", "1"}});
  bridgerig::DiagnosticsWatch diagnostics("PVSSSys1Man5:TAVHandler");
  Responder responder(*rig, "rq.i", "an.i", false);
  sendFromHere("calc5/RpcIn", "01000000");
  ASSERT_TRUE(responder.awaitRequests(1)) << bridge->out();
  for (const char* hex : {"02000000", "03000000", "04000000"}) {
    const auto sent = testsupport::run({binaryPath("tav"), "send", "calc5/RpcIn", "--hex", hex},
                                       20s, "", tavEnv());
    EXPECT_EQ(sent.status, 0) << sent.err;
  }
  ASSERT_TRUE(bridge->waitFor("RPC requests wait")) << bridge->out();
  EXPECT_TRUE(dropsBecome(diagnostics, "calc5/RpcIn", 2, responder)) << "each refusal is a drop";
  responder.answer(2);
  ASSERT_TRUE(responder.awaitRequests(2)) << bridge->out();
  responder.serve(300ms);
  EXPECT_EQ(responder.requests, (std::vector<int>{1, 2})) << "only the one that could wait";
  EXPECT_EQ(bridge->count("RPC requests wait"), 1) << bridge->out();
  EXPECT_EQ(diagnostics.counter("calc5/RpcIn", "drops"), 2u) << "the answered one is no drop";
  EXPECT_TRUE(bridge->running());
}

// A few large requests take the waiting data past its bound long before
// their count reaches the count bound; one request of any size may wait
// when none does.
TEST_F(RpcProcess, WaitingRequestsOverTheByteBoundAreRefusedWithOneLine) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  struct Case {
    const char* rpc;
    std::vector<std::size_t> sizes;  // of the requests sent while the first is in hand
    const char* line;
    std::vector<int> served;
    std::uint64_t drops;
  };
  const std::vector<Case> cases = {
      {"calc8",
       {3 * kMiB / 2, 3 * kMiB / 2, 3 * kMiB / 2, 3 * kMiB / 2},
       "2 RPC requests wait (3145728 bytes)",
       {1, 2, 3},
       2},
      {"calc9", {5 * kMiB, 4}, "1 RPC requests wait (5242880 bytes)", {1, 2}, 1},
  };
  for (const Case& c : cases) {
    const std::string in = std::string(c.rpc) + "/RpcIn";
    auto bridge = startBridge("[TAV Server RPCs]\nrq.i, an.i, " + std::string(c.rpc) + "\n", in);
    bridgerig::DiagnosticsWatch diagnostics("PVSSSys1Man5:TAVHandler");
    Responder responder(*rig, "rq.i", "an.i", false);
    // The request in hand comes from another client: this process's
    // requests then wait behind it.
    const auto sent =
        testsupport::run({binaryPath("tav"), "send", in, "--hex", "01000000"}, 20s, "", tavEnv());
    ASSERT_EQ(sent.status, 0) << sent.err;
    ASSERT_TRUE(responder.awaitRequests(1)) << bridge->out();
    // Each request's first four bytes are its number.
    std::int32_t number = 1;
    for (std::size_t size : c.sizes) {
      std::vector<std::uint8_t> request(size);
      ++number;
      std::memcpy(request.data(), &number, sizeof number);
      sendFromHere(in, request);
    }
    const std::string line = in + ": " + c.line + ", request of client ";
    ASSERT_TRUE(bridge->waitFor(line)) << bridge->out();
    EXPECT_TRUE(dropsBecome(diagnostics, in, c.drops, responder)) << c.rpc;
    for (std::size_t answered = 1; answered < c.served.size(); ++answered) {
      responder.answer(0);
      ASSERT_TRUE(responder.awaitRequests(answered + 1)) << c.rpc << "\n" << bridge->out();
    }
    responder.serve(300ms);
    EXPECT_EQ(responder.requests, c.served) << c.rpc << ": only those within the bound";
    EXPECT_EQ(bridge->count("RPC requests wait"), 1) << bridge->out();
    EXPECT_EQ(diagnostics.counter(in, "drops"), c.drops) << c.rpc;
    EXPECT_TRUE(bridge->running());
  }
}

TEST_F(RpcProcess, AClientRpcWritesTheAnswerIntoItsAnswerDps) {
  Process server({binaryPath("tav"), "serve", "--server", "RP", "--rpc", "calc6", "I:1", "I:1"},
                 tavEnv());
  ASSERT_TRUE(server.waitFor("ready")) << server.err();
  auto bridge = startBridge("[TAV Client RPCs]\ncq.i, ca.i, calc6\n", "PVSSSys1Man5:TAVHandler");
  // Written until the bridge has connected the request element: the value
  // delivered by the connect itself sends nothing.
  int value = 20;
  EXPECT_TRUE(testsupport::eventually([&] {
    rig->set({{"cq.i", std::make_shared<IntegerVar>(++value)}});
    rig->pump(50ms);
    return valueOf("ca.i") == std::to_string(value);
  })) << bridge->out();
  EXPECT_EQ(valueOf("ca.i:_original.._exp_inv"), "false");
}

}  // namespace
