// Large received values on their way into the platform, across real
// processes: the name server, the event manager and the bridge, with this
// process as the Tav peer (sender of server commands, publisher of a client
// service) and as a platform manager that reads what the bridge wrote. What
// is watched is the bridge's life and its peak memory (VmHWM).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <testsupport/bridge_project.hxx>
#include <testsupport/process.hxx>
#include <vector>

#include "../items/BridgeRig.hxx"
#include "../items/DiagnosticsWatch.hxx"

using namespace std::chrono_literals;
using testsupport::Process;

namespace {

const std::string kProject = std::string("system System1 1\n") + testsupport::kTavConfigType +
                             R"(type BIG
  over dyn_float
  n int
  a dyn_float
  b dyn_float
  ints dyn_int
dp big1 BIG
dp qoTavDefaultConfig TavConfig
)";

// The peak a bridge may reach in these cases: what its bounds allow (the
// received values and the batch, 64 MiB together; the Tav library's own
// input bound; one set message in flight) with room for a sanitizer's
// bookkeeping. Unbounded, the cases below pass it within seconds.
constexpr long kPeakLimitKiB = 1024 * 1024;

long peakKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// A one-shot read of this process's platform manager.
class Read : public WaitForAnswer {
 public:
  void answerCallBack(DpMsgAnswer& answer) override {
    for (auto& group : answer.groups()) {
      for (auto& item : group.items()) value = item.getValuePtr()->clone();
    }
    done = true;
  }
  std::unique_ptr<Variable> value;
  bool done = false;
};

template <typename T>
void append(std::vector<std::uint8_t>& bytes, T value, std::size_t count) {
  const std::size_t at = bytes.size();
  bytes.resize(at + count * sizeof value);
  for (std::size_t i = 0; i < count; ++i)
    std::memcpy(bytes.data() + at + i * sizeof value, &value, sizeof value);
}

class BatchBound : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rig = std::make_unique<bridgerig::Rig>();
    ASSERT_TRUE(rig->start(kProject)) << rig->error;
    // The publisher of the client service, 1 MB of ints per update.
    ints.assign(kInts, 0);
    service = std::make_unique<TavService>("big/ints", "I", ints.data(),
                                           static_cast<int>(ints.size() * sizeof(std::int32_t)));
    TavServer::start("BIGPUB");
  }
  static void TearDownTestSuite() {
    {
      TavLock lock;
      service.reset();
    }
    rig.reset();
  }

  // PVSS00tav with the configuration; waits until `name` is on the network.
  std::unique_ptr<Process> startBridge(const std::string& config, const std::string& name) {
    auto bridge = rig->BridgeRig::startBridge(5, config);
    EXPECT_TRUE(rig->listed(name)) << name << " not on the network\n" << bridge->out();
    return bridge;
  }

  static std::unique_ptr<Variable> valueOf(const std::string& element) {
    DpIdentifier id;
    if (!Manager::getId((element + ":_online.._value").c_str(), id)) return nullptr;
    Read read;
    if (!Manager::dpGet(id, &read, false)) return nullptr;
    testsupport::eventually([&] {
      Manager::dispatch(0, 5000);
      return read.done;
    });
    return std::move(read.value);
  }

  // True once the dyn element holds `length` entries, the first `first`.
  static bool holds(const std::string& element, std::size_t length, const std::string& first,
                    std::chrono::milliseconds timeout = 20s) {
    return testsupport::eventually(
        [&] {
          auto value = valueOf(element);
          if (!value || value->isA() != DYN_VAR) return false;
          const auto& dyn = static_cast<const DynVar&>(*value);
          return dyn.getArrayLength() == length && dyn.getAt(0)->formatValue() == first;
        },
        timeout);
  }

  static constexpr std::size_t kInts = 250000;
  static std::unique_ptr<bridgerig::Rig> rig;
  static std::unique_ptr<TavService> service;
  static std::vector<std::int32_t> ints;
};

std::unique_ptr<bridgerig::Rig> BatchBound::rig;
std::unique_ptr<TavService> BatchBound::service;
std::vector<std::int32_t> BatchBound::ints;

// A value that no set message carries (3 000 000 floats, 36 MB as the
// platform sends them) is dropped, counted and told once; what came with it
// is written, and so are two values that fit a message each but not one
// together (3 MB and 15.6 MB in one flush).
TEST_F(BatchBound, AValueNoMessageCarriesIsDroppedAndTheRestIsWritten) {
  auto bridge = startBridge(
      "[TAV Server Commands]\n"
      "big1.over;big1.n, big/over, F:3000000;I:1\n"
      "big1.a;big1.b, big/split, F:250000;F:1300000\n",
      "big/split");
  bridgerig::DiagnosticsWatch diagnostics("PVSSSys1Man5:TAVHandler");
  for (std::int32_t n : {7, 8}) {
    std::vector<std::uint8_t> over;
    append(over, 1.5f, 3000000);
    append(over, n, 1);
    ASSERT_EQ(TavClient::sendCommandNB("big/over", over.data(), static_cast<int>(over.size())), 1);
  }
  std::vector<std::uint8_t> split;
  append(split, 2.5f, 250000);
  append(split, 3.5f, 1300000);
  ASSERT_EQ(TavClient::sendCommandNB("big/split", split.data(), static_cast<int>(split.size())), 1);

  EXPECT_TRUE(holds("big1.a", 250000, "2.5")) << bridge->out();
  EXPECT_TRUE(holds("big1.b", 1300000, "3.5")) << bridge->out();
  EXPECT_TRUE(testsupport::eventually([&] {
    auto n = valueOf("big1.n");
    return n && n->formatValue() == "8";
  })) << bridge->out();
  EXPECT_TRUE(testsupport::eventually([&] {
    rig->pump(20ms);
    return diagnostics.counter("big/over", "drops") == 2u;
  })) << bridge->out();
  EXPECT_EQ(bridge->count("System1:big1.over: value of 36000032 bytes dropped, one set message "
                          "carries at most 16777190"),
            1)
      << bridge->out();
  EXPECT_EQ(bridge->count("PVSS_FALSE"), 0) << bridge->out();
  EXPECT_TRUE(bridge->running());
  EXPECT_LT(peakKiB(bridge->pid()), kPeakLimitKiB);
  RecordProperty("bridge_peak_kib", std::to_string(peakKiB(bridge->pid())));
}

// A publisher of 1 MB int arrays into one dyn_int element, as fast as the
// network takes them: the bridge writes far fewer than arrive, and what
// waits (in the element's queue and in the write batch) stays within one
// bound; the newest value still arrives.
TEST_F(BatchBound, ReceivedValuesAndTheWriteBatchShareOneBound) {
  auto bridge = startBridge("[TAV Client Services]\nbig1.ints, big/ints, , 0, 0\n",
                            "PVSSSys1Man5:TAVHandler");
  EXPECT_TRUE(holds("big1.ints", kInts, "0")) << bridge->out();
  const auto end = std::chrono::steady_clock::now() + 8s;
  long peak = 0;
  for (std::int32_t round = 1; std::chrono::steady_clock::now() < end; ++round) {
    ints[0] = round;
    service->updateService(ints.data(), static_cast<int>(ints.size() * sizeof(std::int32_t)));
    if (round % 16 != 0) continue;
    peak = peakKiB(bridge->pid());
    if (peak >= kPeakLimitKiB || !bridge->running()) break;
  }
  ints[0] = -1;
  service->updateService(ints.data(), static_cast<int>(ints.size() * sizeof(std::int32_t)));
  EXPECT_TRUE(holds("big1.ints", kInts, "-1", 60s)) << bridge->out().substr(0, 4096);
  EXPECT_TRUE(bridge->running());
  peak = std::max(peak, peakKiB(bridge->pid()));
  EXPECT_LT(peak, kPeakLimitKiB);
  RecordProperty("bridge_peak_kib", std::to_string(peak));
  EXPECT_EQ(bridge->count("PVSS_FALSE"), 0) << bridge->out().substr(0, 4096);
}

}  // namespace
