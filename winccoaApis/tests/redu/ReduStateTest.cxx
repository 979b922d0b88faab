// The redundancy state machine of a project that is not redundant (the
// manager is not connected here, so the platform reports no redundancy).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/Clock.hxx"
#include "platform/Oa.hxx"
#include "redu/ReduManager.hxx"
#include "redu/SwitchOverTiming.hxx"

namespace {

// Drives the redundancy handler directly, with system messages or a preset field, and compares its
// answers, its printed lines and the transitions that Recorder collects. Each handler test builds
// its own pair of Recorder and ReduHandler. The first evaluation sets a silent baseline, so only
// later changes appear as old and new state. The remaining tests cover the switch-over timing:
// which texts are accepted, the defaults, and a pause run on a stepped clock.
struct Recorder : ReduCallback {
  void reduStateChanged(int oldState, int newState) override {
    changes.emplace_back(oldState, newState);
  }
  std::vector<std::pair<int, int>> changes;
};

// The same numbers appear in the recorded pairs, so {1, 0} reads as REDU ACTIVE to REDU PASSIVE.
TEST(ReduStateText, EveryState) {
  EXPECT_STREQ(reduStateText(-1), "UNDEFINED");
  EXPECT_STREQ(reduStateText(0), "REDU PASSIVE");
  EXPECT_STREQ(reduStateText(1), "REDU ACTIVE");
  EXPECT_STREQ(reduStateText(2), "SPLIT PASSIVE");
  EXPECT_STREQ(reduStateText(3), "SPLIT ACTIVE");
}

TEST(ReduHandlerState, NotRedundantIsActiveWithoutNotice) {
  Recorder r;
  ReduHandler h(&r);
  testing::internal::CaptureStdout();
  // Asked inside the capture, so a line printed by the first evaluation would fail the test.
  EXPECT_TRUE(h.isActive());
  EXPECT_TRUE(h.isReceiving());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(h.state.load(), ReduActive);
  EXPECT_TRUE(r.changes.empty());
}

TEST(ReduHandlerState, RedundancyMessagesChangeAndLogTheState) {
  Recorder r;
  ReduHandler h(&r);
  // Settles the state at REDU ACTIVE before any message; a first evaluation is not notified, and
  // the pair {1, 0} would be missing.
  ASSERT_TRUE(h.isActive());
  testing::internal::CaptureStdout();
  // Sub-code 2 makes the replica passive and 1 makes it active. Of the five messages only the
  // first and third change the state, hence two lines and two pairs.
  h.checkSystemMessage(SysMsg(SYS_MSG, 2, Manager::eventId));
  h.checkSystemMessage(SysMsg(SYS_MSG, 2, Manager::eventId));  // no change the second time
  h.checkSystemMessage(SysMsg(SYS_MSG, 1, Manager::eventId));
  h.checkSystemMessage(SysMsg(SYS_MSG, 9, Manager::eventId));               // other sub-code
  h.checkSystemMessage(SysMsg(SYS_MSG, 2, ManagerIdentifier(API_MAN, 3)));  // not the event manager
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "Redu Status changed: REDU ACTIVE -> REDU PASSIVE\n"
            "Redu Status changed: REDU PASSIVE -> REDU ACTIVE\n");
  EXPECT_EQ(r.changes, (std::vector<std::pair<int, int>>{{1, 0}, {0, 1}}));
  EXPECT_TRUE(h.isActive());
}

TEST(ReduHandlerState, PassiveNeitherActiveNorReceiving) {
  Recorder r;
  ReduHandler h(&r);
  h.replicaActive = 0;
  h.evaluateState();
  EXPECT_FALSE(h.isActive());
  EXPECT_FALSE(h.isReceiving());
  EXPECT_TRUE(r.changes.empty());  // the first evaluation is not notified
}

TEST(ReduHandlerState, ReceivingMayBeAskedFromAnotherThreadDuringMessages) {
  Recorder r;
  ReduHandler h(&r);
  ASSERT_TRUE(h.isReceiving());  // the state is known before other threads ask
  std::atomic<bool> stop{false};
  std::atomic<int> answers{0};
  std::thread asker([&] {
    while (!stop.load()) {
      // The answer is dropped because either value can be right while the messages alternate.
      h.isReceiving();
      answers.fetch_add(1);
    }
  });
  // Keeps the 200 change lines out of the test output. The wait for 100 answers ensures that the
  // asker is running before the first message.
  testing::internal::CaptureStdout();
  while (answers.load() < 100) std::this_thread::yield();
  for (int i = 0; i < 200; ++i) {
    // Starting active, even i sends passive and odd i active, so every message is a change:
    // exactly 200, and i = 199 ends active.
    h.checkSystemMessage(SysMsg(SYS_MSG, i % 2 == 0 ? 2 : 1, Manager::eventId));
  }
  stop.store(true);
  asker.join();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(r.changes.size(), 200u);
  EXPECT_TRUE(h.isReceiving());
}

}  // namespace

namespace {

struct TimingCase {
  const char* text;
  std::optional<int> ms;
};

class TimingText : public ::testing::TestWithParam<TimingCase> {};

TEST_P(TimingText, ReadsWholeMillisecondsWithinTheLimit) {
  EXPECT_EQ(parseTimingMs(GetParam().text), GetParam().ms) << GetParam().text;
}

// The limit is inclusive: 600000 passes and 600001 does not. A sign, fraction, unit or leading
// space rejects the whole text, as does a null pointer.
INSTANTIATE_TEST_SUITE_P(
    SwitchOverTiming, TimingText,
    ::testing::Values(TimingCase{"0", 0}, TimingCase{"250", 250}, TimingCase{"5000", 5000},
                      TimingCase{"600000", 600000}, TimingCase{"600001", std::nullopt},
                      TimingCase{"9999999", std::nullopt}, TimingCase{"", std::nullopt},
                      TimingCase{"-1", std::nullopt}, TimingCase{"1.5", std::nullopt},
                      TimingCase{"20ms", std::nullopt}, TimingCase{" 20", std::nullopt},
                      TimingCase{nullptr, std::nullopt}));

TEST(SwitchOverTiming, DefaultsAreFiveSecondsEach) {
  // The test environment sets neither variable.
  EXPECT_EQ(readSwitchOverTiming().pauseMs, 5000);
  EXPECT_EQ(readSwitchOverTiming().retryMs, 5000);
}

// The switch-over pause on a clock that the test steps: the whole pause is
// taken on the clock, in slices with a beat before each and one at the end.
TEST(SwitchOverPause, RunsOnTheClockWithABeatPerSlice) {
  struct PauseCase {
    int ms;
    int beats;
  };
  // Beats are the slices, rounded up, plus one: 1001 ms takes slices of 1000 and 1, with beats at
  // 0, 1000 and 1001.
  const PauseCase cases[] = {{0, 1}, {1, 2}, {999, 2}, {1000, 2}, {1001, 3}, {5000, 6}};
  for (const PauseCase& c : cases) {
    auto stepped = std::make_unique<SteppedClock>();
    // Taken before the move, which leaves stepped empty; the beat callback reads the time through
    // it.
    SteppedClock& clock = *stepped;
    installClock(std::move(stepped));
    std::vector<std::int64_t> beatsAt;
    pauseWithBeats(c.ms, [&] {
      beatsAt.push_back(
          std::chrono::duration_cast<std::chrono::milliseconds>(clock.elapsed()).count());
    });
    installClock(nullptr);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(clock.elapsed()).count(), c.ms)
        << c.ms;
    // Must stop the test on a mismatch, since back() below needs at least one beat.
    ASSERT_EQ(static_cast<int>(beatsAt.size()), c.beats) << c.ms;
    // Leaves out the last beat, which marks the end of the pause and need not fall on a slice
    // boundary.
    for (std::size_t i = 0; i + 1 < beatsAt.size(); ++i) {
      EXPECT_EQ(beatsAt[i], static_cast<std::int64_t>(i) * kPauseSliceMs) << c.ms;
    }
    EXPECT_EQ(beatsAt.back(), c.ms);
  }
}

}  // namespace
