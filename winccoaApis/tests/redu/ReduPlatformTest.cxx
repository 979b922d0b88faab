// The redundancy state of a manager in a redundant project, fed by a running
// event manager: redundancy system messages and the split-mode elements.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <testsupport/bridge_rig.hxx>
#include <testsupport/manager_args.hxx>
#include <utility>
#include <vector>

#include "../items/PlatformSession.hxx"
#include "dpaccess/ApiManager.hxx"
#include "redu/ReduManager.hxx"
#include "redu/SplitModeListener.hxx"

using namespace std::chrono_literals;

namespace {

struct Recorder : ReduCallback {
  void reduStateChanged(int oldState, int newState) override {
    changes.emplace_back(oldState, newState);
  }
  // Not cleared between steps, so the counts given to step are running totals.
  std::vector<std::pair<int, int>> changes;
};

// The supervision on the process's one platform manager, as the bridge holds
// them.
struct Supervised {
  std::atomic<int> exitFlag{0};
  ApiManager api{exitFlag};
  Recorder recorder;
  ReduManager redu{api, &recorder};
  std::vector<std::pair<int, int>>& changes = recorder.changes;
};

class Redundancy : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rig = std::make_unique<testsupport::BridgeRig>();
    ASSERT_TRUE(
        rig->startEventManager("system System1 1\ntype T\n  v int\ndp d T\n", {"--replica", "1"}))
        << rig->error;
    testsupport::ManagerArgs args("test", 4, endpoint());
    Resources::init(args.argc(), args.argv());
    // The one manager of the process lives to its end: the wait objects the
    // platform holds point back into it.
    manager = new Supervised();  // NOLINT(cppcoreguidelines-owning-memory)
    ASSERT_TRUE(platformsession::connectToRun());
  }

  static void TearDownTestSuite() { rig.reset(); }

  static std::string endpoint() { return rig->eventEndpoint(); }

  // The condition is tested before the deadline and before any dispatch, so one that already holds
  // returns true at once, without handling further messages.
  static bool pump(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      Manager::dispatch(0, 10000);
    }
    return true;
  }

  static void oa(std::vector<std::string> args) {
    auto result = rig->oa(std::move(args));
    ASSERT_EQ(result.status, 0) << result.err;
  }

  // Runs the tool and dispatches until the manager saw `changes` changes.
  static void step(std::vector<std::string> args, std::size_t changes) {
    oa(std::move(args));
    // More changes than asked for also end the wait; the comparison of the whole list at the end
    // of the test catches a surplus one.
    EXPECT_TRUE(pump([&] { return manager->changes.size() >= changes; }, 5s))
        << manager->changes.size();
  }

  // Sets .SplitMode and .SplitActive of replica 1 to on in one message.
  static bool setBoth(bool on) {
    DpIdValueList list;
    for (const char* element : {".SplitMode", ".SplitActive"}) {
      DpIdentifier id;
      const std::string name = std::string("_ReduManager") + element + ":_original.._value";
      if (!Manager::getId(name.c_str(), id)) return false;
      list.appendItem(DpVCItem(id, BitVar(on)));
    }
    return Manager::dpSet(list, Manager::eventId, nullptr, true);
  }

  static std::unique_ptr<testsupport::BridgeRig> rig;
  static Supervised* manager;
};

std::unique_ptr<testsupport::BridgeRig> Redundancy::rig;
Supervised* Redundancy::manager = nullptr;

TEST_F(Redundancy, FollowsReplicaAndSplitMode) {
  ASSERT_TRUE(Resources::isRedundant());
  ASSERT_EQ(Resources::getReplica(), 1);
  manager->redu.initializeRedu();
  ReduHandler& h = *manager->redu.reduHandler;
  ASSERT_NE(h.splitListener, nullptr);
  EXPECT_EQ(h.splitListener->reduDpName, std::string("_ReduManager"));
  // Connected through the access layer's callback table, like every DP.
  for (const char* element : {".SplitMode", ".SplitActive"}) {
    const std::string name = std::string("System1:_ReduManager") + element + ":_online.._value";
    EXPECT_EQ(manager->api.countCallbacks(name.c_str()), 1) << name;
  }
  testing::internal::CaptureStdout();
  // The connect answer gives the first evaluation, which is not notified.
  ASSERT_TRUE(pump([&] { return h.splitListener->splitMode != -1; }));
  EXPECT_EQ(h.state.load(), ReduActive);
  EXPECT_TRUE(h.isActive());

  // splitActive while the split mode is off changes nothing.
  oa({"set", "_ReduManager.SplitActive", "true"});
  ASSERT_TRUE(pump([&] { return h.splitListener->splitActive == 1; }));
  EXPECT_TRUE(manager->changes.empty());

  step({"set", "_ReduManager.SplitMode", "true"}, 1);
  EXPECT_EQ(h.state.load(), SplitActive);
  step({"set", "_ReduManager.SplitActive", "false"}, 2);
  EXPECT_EQ(h.state.load(), SplitPassive);
  EXPECT_FALSE(h.isActive());
  EXPECT_TRUE(h.isReceiving());
  step({"set", "_ReduManager.SplitMode", "false"}, 3);
  step({"redu", "passive"}, 4);
  EXPECT_FALSE(h.isReceiving());
  step({"redu", "active"}, 5);
  // Both elements changed in one message: one evaluation at its end, straight
  // to SPLIT ACTIVE, not through SPLIT PASSIVE on the way.
  ASSERT_TRUE(setBoth(true));
  EXPECT_TRUE(pump([&] { return manager->changes.size() >= 6; }, 5s));
  std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(manager->changes,
            (std::vector<std::pair<int, int>>{{1, 3}, {3, 2}, {2, 1}, {1, 0}, {0, 1}, {1, 3}}));
  EXPECT_EQ(out,
            "Redu Status changed: REDU ACTIVE -> SPLIT ACTIVE\n"
            "Redu Status changed: SPLIT ACTIVE -> SPLIT PASSIVE\n"
            "Redu Status changed: SPLIT PASSIVE -> REDU ACTIVE\n"
            "Redu Status changed: REDU ACTIVE -> REDU PASSIVE\n"
            "Redu Status changed: REDU PASSIVE -> REDU ACTIVE\n"
            "Redu Status changed: REDU ACTIVE -> SPLIT ACTIVE\n");
}

}  // namespace
