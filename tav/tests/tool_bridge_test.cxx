// The tool against a running bridge: the format the bridge builds for a DP
// whose text element stands in the middle is sent and read by `tav` as the
// bridge lays it out, across real processes (name server, event manager,
// bridge).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <testsupport/bridge_rig.hxx>
#include <testsupport/certs.hxx>
#include <utility>

namespace {

using namespace std::chrono_literals;
using testsupport::Process;

// int, float, string, float, float: the format I:1;F:1;C;F:1;F:1.
const std::string kProject = testsupport::bridgeProject(std::string(R"(type TavHeartbeat
  heart_beat int
)") + testsupport::kPumpType + R"(dp qoTavDefaultConfig TavConfig
dp PVSS00tav_5 TavHeartbeat
dp pump1 PUMP
dp pump2 PUMP
set pump1.state 3
set pump1.speed 2.5
set pump1.label "main pump"
set pump1.limits.lo 0.5
set pump1.limits.hi 10
)");

constexpr const char* kConfig = R"([TAV Server Commands]
pump2, fmt/pump2/cmd
pump1.state;pump1.label;pump1.speed, fmt/mixed/cmd
[TAV Server Services]
pump1, fmt/pump1
)";

constexpr const char* kFormat = "I:1;F:1;C;F:1;F:1";

class ToolAndBridge : public ::testing::Test {
 protected:
  void SetUp() override { startAll(); }
  void startAll() {
    ASSERT_TRUE(rig.start(kProject)) << rig.error;
    bridge = rig.startBridge(5, kConfig, {}, bridgeSettings);
  }

  testsupport::RunResult tav(std::vector<std::string> args) { return rig.tav(std::move(args)); }
  testsupport::RunResult oa(std::vector<std::string> args) { return rig.oa(std::move(args)); }

  // True once the name server lists the name with the format.
  bool listed(const std::string& name) {
    return testsupport::eventually(
        [&] {
          return tav({"list", name}).out.find(name + "\t" + kFormat) != std::string::npos;
        },
        20s);
  }

  // True once `tav get` of pump1 prints the line; shown keeps the last answer.
  bool pump1Shows(const std::string& line, std::string& shown) {
    return testsupport::eventually(
        [&] {
          shown = tav({"get", "fmt/pump1", "--timeout", "2"}).out;
          return shown == line;
        },
        20s);
  }

  testsupport::BridgeRig rig;
  std::map<std::string, std::string> bridgeSettings;
  std::unique_ptr<Process> bridge;
};

// The same network with every link TLS: the name server and the tool with
// the plant's certificate, the bridge with its own.
class ToolAndBridgeOverTls : public ToolAndBridge {
 protected:
  void SetUp() override {
    rig.tavSettings = certs.issue("plant").env();
    bridgeSettings = certs.issue("bridge").env();
    startAll();
  }
  testsupport::TestCerts certs;
};

TEST_F(ToolAndBridge, SendsValuesToACommandWithATextInTheMiddle) {
  ASSERT_TRUE(listed("fmt/pump2/cmd")) << bridge->out();
  auto sent = tav({"send", "fmt/pump2/cmd", "--values", R"([7, 2.5, "hello", 0.5, 10])"});
  ASSERT_EQ(sent.status, 0) << sent.err;
  const std::string expected =
      "System1:pump2.state 7\nSystem1:pump2.speed 2.5\nSystem1:pump2.label hello\n"
      "System1:pump2.limits.lo 0.5\nSystem1:pump2.limits.hi 10\n";
  std::string got;
  EXPECT_TRUE(testsupport::eventually([&] {
    got = oa({"get", "pump2"}).out;
    return got == expected;
  })) << got
      << bridge->out();
  EXPECT_EQ(bridge->out().find("Wrong type"), std::string::npos) << bridge->out();
}

// The text's item is followed by another letter: each element still gets the
// item of its own field (the float is not read by the text's letter).
TEST_F(ToolAndBridge, ACommandReadsTheItemAfterAMiddleText) {
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        return tav({"list", "fmt/mixed/cmd"}).out.find("fmt/mixed/cmd\tI:1;C;F:1") !=
               std::string::npos;
      },
      20s))
      << bridge->out();
  auto sent = tav({"send", "fmt/mixed/cmd", "--values", R"([4, "mid", 1.5])"});
  ASSERT_EQ(sent.status, 0) << sent.err;
  std::string got;
  EXPECT_TRUE(testsupport::eventually([&] {
    got = oa({"get", "pump1.state", "pump1.label", "pump1.speed"}).out;
    return got == "System1:pump1.state 4\nSystem1:pump1.label mid\nSystem1:pump1.speed 1.5\n";
  })) << got
      << bridge->out();
  EXPECT_EQ(bridge->out().find("Wrong type"), std::string::npos) << bridge->out();
}

TEST_F(ToolAndBridge, GetsTheValuesOfAServiceWithATextInTheMiddle) {
  ASSERT_TRUE(listed("fmt/pump1")) << bridge->out();
  nlohmann::json delivery;
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        auto got = tav({"--json", "get", "fmt/pump1", "--timeout", "2"});
        if (got.status != 0) return false;
        delivery = nlohmann::json::parse(got.out, nullptr, false);
        return !delivery.is_discarded();
      },
      20s));
  EXPECT_EQ(delivery["format"], kFormat);
  EXPECT_EQ(delivery["values"], nlohmann::json::parse(R"([3, 2.5, "main pump", 0.5, 10.0])"))
      << delivery.dump();

  // A change of the text moves the fields after it; they still read back.
  ASSERT_EQ(oa({"set", "pump1.label", "a longer label"}).status, 0);
  std::string shown;
  EXPECT_TRUE(pump1Shows("fmt/pump1 [3,2.5,\"a longer label\",0.5,10.0]\n", shown)) << shown;
}

TEST_F(ToolAndBridgeOverTls, CommandsAndValuesFlowOverTls) {
  ASSERT_TRUE(listed("fmt/pump2/cmd")) << bridge->out() << bridge->err();
  auto sent = tav({"send", "fmt/pump2/cmd", "--values", R"([8, 1.5, "tls", 0.25, 4])"});
  ASSERT_EQ(sent.status, 0) << sent.err;
  std::string got;
  EXPECT_TRUE(testsupport::eventually([&] {
    got = oa({"get", "pump2.state", "pump2.label"}).out;
    return got == "System1:pump2.state 8\nSystem1:pump2.label tls\n";
  })) << got
      << bridge->out();
  ASSERT_EQ(oa({"set", "pump1.state", "9"}).status, 0);
  std::string shown;
  EXPECT_TRUE(pump1Shows("fmt/pump1 [9,2.5,\"main pump\",0.5,10.0]\n", shown)) << shown;
  // A plain tool on this network is refused, and says so.
  rig.tavSettings.clear();
  auto plain = tav({"get", "fmt/pump1", "--timeout", "2"});
  EXPECT_EQ(plain.status, 1);
  EXPECT_NE(plain.err.find("the peer speaks TLS and this process is plain"), std::string::npos)
      << plain.err;
}

// A bridge does not start on TLS settings it cannot use.
TEST_F(ToolAndBridgeOverTls, TheBridgeDoesNotStartOnUnusableSettings) {
  auto broken = rig.startBridge(6, kConfig, {}, {{"TAV_TLS_KEY", rig.dir.path() + "/none.key"}});
  ASSERT_NE(broken->waitExit(10s), std::optional<int>(0));
  EXPECT_NE(broken->err().find("PVSS00tav: TLS settings: TAV_TLS_KEY"), std::string::npos)
      << broken->err();
  EXPECT_EQ(broken->out().find(testsupport::kConfigDpLine), std::string::npos);
}

}  // namespace
