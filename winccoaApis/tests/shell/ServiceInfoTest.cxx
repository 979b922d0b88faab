// Reading the name server's service-information answers, and the wait after
// a switch-over for the other side's names.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include "base/Clock.hxx"
#include "shell/NameServerQueries.hxx"
#include "shell/ServiceInfo.hxx"

namespace {

// The format runs from the first bar to the next bar or comma; without such an end it takes the
// rest, line end included. An empty format is still an answer, while a text without a bar is none.
TEST(ServiceInfoAnswer, FormatOfALookup) {
  EXPECT_EQ(formatOf("svc/A|I:1;F:2|CMD\n"), "I:1;F:2");
  EXPECT_EQ(formatOf("rpc|C,I|RPC\n"), "C");
  EXPECT_EQ(formatOf("svc|I:1\n"), "I:1\n");
  EXPECT_EQ(formatOf("svc||\n"), "");
  EXPECT_EQ(formatOf("no bar here\n"), std::nullopt);
  EXPECT_EQ(formatOf(""), std::nullopt);
}

// A line counts once its line end is there, so the cut-off "c|F|" is dropped.
TEST(ServiceInfoAnswer, LinesOfASearch) {
  EXPECT_EQ(serviceListOf("a|C|\nb|I|CMD\nc|F|"), (std::vector<std::string>{"a|C|", "b|I|CMD"}));
  EXPECT_TRUE(serviceListOf("").empty());
  EXPECT_TRUE(serviceListOf("no line end").empty());
  EXPECT_EQ(serviceListOf("\n\n"), (std::vector<std::string>{"", ""}));
}

// The size limits the read even where no zero follows.
TEST(ServiceInfoAnswer, TextEndsAtTheFirstZeroOrTheSize) {
  const char data[] = {'a', 'b', '\0', 'c'};
  EXPECT_EQ(answerText(data, 4), "ab");
  EXPECT_EQ(answerText(data, 1), "a");
  EXPECT_EQ(answerText(data, 0), "");
  EXPECT_EQ(answerText(nullptr, 5), "");
}

// The wait pass on a clock that the test steps: its pauses are taken on the
// clock, so minutes of waiting are checked at once.
class ServiceRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    auto stepped = std::make_unique<SteppedClock>();
    clock = stepped.get();
    installClock(std::move(stepped));
  }
  void TearDown() override { installClock(nullptr); }

  // A name server that reports the name for the first `held` questions.
  ReleaseQuestion heldFor(int held) {
    return [this, held] { return ++asked <= held ? 1 : 0; };
  }
  std::chrono::milliseconds slept() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock->elapsed());
  }

  SteppedClock* clock = nullptr;
  int asked = 0;
};

TEST_F(ServiceRelease, NoRecentSwitchOverAsksNothing) {
  EXPECT_EQ(waitForServiceRelease(0, "PVSSSys1Man5:TAVHandler", 5000), 0);
  EXPECT_EQ(waitForRelease(wallSeconds() - kSwitchOverWindow - 1, 5000, heldFor(12)), 0);
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(slept().count(), 0);
}

TEST_F(ServiceRelease, AsksUntilTheNameIsGoneWithThePauseBetween) {
  struct ReleaseCase {
    int held;       // questions that still find the name
    int questions;  // questions asked
    int found;      // what the wait returns
  };
  const ReleaseCase cases[] = {{0, 1, 0},   {1, 2, 0},   {3, 4, 0},
                               {11, 12, 0}, {12, 12, 1}, {50, 12, 1}};
  for (const ReleaseCase& c : cases) {
    asked = 0;
    const auto before = slept();
    EXPECT_EQ(waitForRelease(wallSeconds(), 5000, heldFor(c.held)), c.found) << c.held;
    EXPECT_EQ(asked, c.questions) << c.held;
    // No pause after the last question.
    EXPECT_EQ((slept() - before).count(), 5000 * (c.questions - 1)) << c.held;
  }
}

TEST_F(ServiceRelease, TheWindowEndsAMinuteAfterTheSwitchOver) {
  const std::int64_t switchOverTime = wallSeconds();
  EXPECT_TRUE(withinSwitchOver(switchOverTime));
  clock->step(std::chrono::seconds(kSwitchOverWindow));
  EXPECT_TRUE(withinSwitchOver(switchOverTime));
  clock->step(std::chrono::seconds(1));
  EXPECT_FALSE(withinSwitchOver(switchOverTime));
  EXPECT_EQ(waitForRelease(switchOverTime, 5000, heldFor(12)), 0);
  EXPECT_EQ(asked, 0);
}

}  // namespace
