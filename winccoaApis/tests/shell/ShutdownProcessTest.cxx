// The bridge ends cleanly while Tav updates pour in: SIGTERM during a flood of
// small updates and during one of 1 MB updates, several rounds each, ends it
// with one "Exiting... " and status 0, not with a signal of its own. This
// process publishes the services; tavdns, oa-event and PVSS00tav are real
// processes (the rig of the items' process tests).
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <testsupport/bridge_project.hxx>
#include <thread>
#include <vector>

#include "../items/BridgeRig.hxx"

namespace {

using namespace std::chrono_literals;
using bridgerig::Rig;

const std::string kProject = std::string("system System1 1\n") + testsupport::kTavConfigType +
                             R"(type SMALL
  i int
type LARGE
  s string
dp small SMALL
dp large LARGE
dp qoTavDefaultConfig TavConfig
)";

const std::string kConfig =
    "[TAV Client Services]\n"
    "small.i, shutdown/small, , 0, 0\n"
    "large.s, shutdown/large, , 0, 0\n";

// Publishes updates of one service as fast as it can on a thread of its own,
// counting those that reached a subscriber.
class Flood {
 public:
  Flood(TavService& service, std::size_t size) : service_(service), data_(size, 'x') {
    data_.back() = 0;  // a text, for the large one
    thread_ = std::thread([this] { run(); });
  }
  ~Flood() {
    stop_ = true;
    thread_.join();
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;
  std::uint64_t reached() const { return reached_.load(); }

 private:
  void run() {
    std::uint32_t n = 0;
    while (!stop_) {
      data_[0] = static_cast<char>('a' + n++ % 26);
      if (service_.updateService(data_.data(), static_cast<int>(data_.size())) > 0) ++reached_;
    }
  }
  TavService& service_;
  std::vector<char> data_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> reached_{0};
  std::thread thread_;
};

// Keeps this process, and so every process and thread it starts after, on
// two of the cores it may use. With few cores the bridge's dispatcher, busy
// with the flood, and its main loop meet on the Tav lock; on many cores each
// has one of its own and a bridge that cannot get the lock goes unnoticed.
void keepToTwoCores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    CPU_SET(cpu, &two);
    ++kept;
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
}

class Shutdown : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keepToTwoCores();
    rig = std::make_unique<Rig>();
    ASSERT_TRUE(rig->start(kProject)) << rig->error;
    ASSERT_EQ(TavServer::start("SHUTDOWNTEST"), 1);
  }
  static void TearDownTestSuite() { rig.reset(); }

  static std::unique_ptr<Rig> rig;
};

std::unique_ptr<Rig> Shutdown::rig;

struct FloodCase {
  const char* what;
  const char* service;
  std::size_t size;
  std::uint64_t before;  // updates the bridge gets before the signal
};

TEST_F(Shutdown, SigtermWhileUpdatesPourInEndsWithExitingAndStatusZero) {
  TavService small("shutdown/small", "I:1", "\0\0\0\0", 4);
  std::vector<char> start(1u << 20, 'x');
  start.back() = 0;
  TavService large("shutdown/large", "C", start.data(), static_cast<int>(start.size()));
  ASSERT_EQ(TavServer::waitRegistered(10000), 1);
  const FloodCase cases[] = {
      {"small updates", "shutdown/small", 4, 20000},
      {"1 MB updates", "shutdown/large", 1u << 20, 30},
  };
  constexpr int kRounds = 3;
  for (const FloodCase& c : cases) {
    TavService& service = c.size == 4 ? small : large;
    for (int round = 1; round <= kRounds; ++round) {
      SCOPED_TRACE(std::string(c.what) + ", round " + std::to_string(round));
      auto bridge = rig->startBridge(kConfig);
      ASSERT_TRUE(testsupport::eventually([&] { return service.getClientCount() > 0; }))
          << bridge->out();
      Flood flood(service, c.size);
      ASSERT_TRUE(testsupport::eventually([&] { return flood.reached() >= c.before; }, 30s));
      bridge->signal(SIGTERM);
      // The turn in hand finishes first: under a thread checker, writing the
      // 1 MB values queued by then takes tens of seconds.
      const std::optional<int> status = bridge->waitExit(90s);
      ASSERT_TRUE(status.has_value()) << bridge->out();
      EXPECT_EQ(*status, 0) << bridge->err().substr(0, 3000);
      EXPECT_EQ(bridge->count("\tExiting... \n"), 1) << bridge->out().substr(0, 3000);
    }
  }
}

}  // namespace
