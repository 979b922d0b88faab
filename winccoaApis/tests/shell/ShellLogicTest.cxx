// Logic of the manager shell that stands alone: the log prefixes and summary
// lines, the dispatch wait and the server name.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "dpaccess/ApiLibLog.hxx"
#include "shell/Globals.hxx"
#include "shell/Log.hxx"
#include "shell/TavManager.hxx"

namespace {

// Flushes before collecting, or text still in the stdio buffer would be missed. It takes a plain
// function pointer, so the lambdas passed in cannot capture anything.
std::string captured(void (*print)()) {
  testing::internal::CaptureStdout();
  print();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

TEST(LogPrefix, NamesManagerAndCtimeThenTab) {
  // The manager number is shared by the whole process, so the test sets it before each print and
  // puts it back to 0 for the tests after it.
  managerNumber.store(0);
  std::string before = captured([] { printLogPrefix(); });
  // ctime pads a one-digit day with a space, hence the choice of space or digit.
  EXPECT_TRUE(std::regex_match(
      before, std::regex(R"(PVSS00tav\(0\) - \w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}\n\t)")))
      << before;
  managerNumber.store(3);
  std::string after = captured([] { printLogPrefix(); });
  EXPECT_EQ(after.rfind("PVSS00tav(3) - ", 0), 0u) << after;
  // The 15 characters of the prefix, 24 of ctime without its line end, then the line end and tab:
  // 41.
  EXPECT_EQ(after.size(), std::string("PVSS00tav(3) - ").size() + 24 + 2);
  managerNumber.store(0);
  std::string apiLib = captured([] { printApiLibPrefix(); });
  EXPECT_TRUE(std::regex_match(
      apiLib, std::regex(R"(ApiLib - \w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}\n\t)")))
      << apiLib;
}

TEST(LogSummary, KindTextsAndSuffix) {
  // The position in this array is the kind number passed to printSummary().
  const char* expected[] = {" TAV Client Service(s)", " TAV Client Command(s)",
                            " TAV Server Service(s)", " TAV Server Command(s)",
                            " TAV Client RPC(s)",     " TAV Server RPC(s)"};
  for (int kind = 0; kind < 6; ++kind) {
    testing::internal::CaptureStdout();
    printSummary(kind, 12, " Set Up");
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    std::string line = std::string("\t*** 12") + expected[kind] + " Set Up\n";
    // Guards the subtraction below, which would wrap around on a shorter output. Only the tail is
    // compared exactly, because the prefix contains the current time.
    ASSERT_GE(out.size(), line.size());
    EXPECT_EQ(out.substr(out.size() - line.size()), line) << out;
    EXPECT_EQ(out.rfind("PVSS00tav(", 0), 0u);
  }
}

TEST(LogSummary, CountZeroPrintsNothing) {
  testing::internal::CaptureStdout();
  printSummary(2, 0, " Deleted");
  // Kind 9 is outside 0 to 5 and prints nothing although its count is 3.
  printSummary(9, 3, " Deleted");
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

struct WaitCase {
  int rate;
  long seconds, micro;
};

class DispatchWaitTable : public ::testing::TestWithParam<WaitCase> {};

TEST_P(DispatchWaitTable, SplitsIntoSecondsAndMicroseconds) {
  DispatchWait w = computeDispatchWait(GetParam().rate);
  EXPECT_EQ(w.seconds, GetParam().seconds);
  EXPECT_EQ(w.microseconds, GetParam().micro);
}

// The rate is in milliseconds: 2500 gives 2 s and 500000 µs. A negative rate means no wait. The
// largest int gives 2147483 s and 647000 µs, so the product must not be formed in an int before
// splitting.
INSTANTIATE_TEST_SUITE_P(Table, DispatchWaitTable,
                         ::testing::Values(WaitCase{100, 0, 100000}, WaitCase{0, 0, 0},
                                           WaitCase{999, 0, 999000}, WaitCase{1000, 1, 0},
                                           WaitCase{2500, 2, 500000}, WaitCase{-5, 0, 0},
                                           WaitCase{2147483647, 2147483, 647000}));

// The third argument decides whether the fourth shows: without redundancy the 1 is left out, with
// it the 2 becomes "_2".
TEST(ServerName, PlainAndRedundant) {
  EXPECT_EQ(buildServerName(1, 5, false, 1), "PVSSSys1Man5:TAVHandler");
  EXPECT_EQ(buildServerName(3, 12, true, 2), "PVSSSys3Man12_2:TAVHandler");
}

}  // namespace
