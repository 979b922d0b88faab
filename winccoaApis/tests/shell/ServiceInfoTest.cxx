// Reading the name server's service-information answers, and the wait after
// a switch-over when none is recent.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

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

TEST(ServiceRelease, NoRecentSwitchOverReturnsAtOnce) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(waitForServiceRelease(0, "PVSSSys1Man5:TAVHandler"), 0);
  // A switch-over 61 seconds back is no longer recent, so there is nothing to wait for.
  EXPECT_EQ(waitForServiceRelease(std::time(nullptr) - 61, "any"), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

}  // namespace
