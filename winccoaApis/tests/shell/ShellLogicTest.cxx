// Logic of the manager shell that stands alone: the log prefixes and summary
// lines, the dispatch wait and the server name.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/Globals.hxx"
#include "base/Log.hxx"
#include "config/Summary.hxx"
#include "shell/TavManager.hxx"

namespace {

// The capture works on the file descriptor, so text still in the stdio buffer has to be flushed
// before it is read back. The parameter is a plain function pointer, which lambdas without
// captures convert to.
std::string captured(void (*print)()) {
  testing::internal::CaptureStdout();
  print();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// The 24 characters of ctime without its newline; the day of the month is padded with a space,
// hence the [ \d].
const char* const kCtime = R"(\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4})";

TEST(LogPrefix, NamesManagerAndCtimeThenTab) {
  // The manager number is a global that the prefix reads at call time. It is put back to 0 further
  // down because patterns in later tests expect "PVSS00tav(0)".
  managerNumber.store(0);
  const std::string before = logPrefix();
  EXPECT_TRUE(
      std::regex_match(before, std::regex(std::string(R"(PVSS00tav\(0\) - )") + kCtime + "\n\t")))
      << before;
  managerNumber.store(3);
  const std::string after = logPrefix();
  EXPECT_EQ(after.rfind("PVSS00tav(3) - ", 0), 0u) << after;
  // 15 characters up to the time, 24 of ctime, then newline and tab: 41 in all.
  EXPECT_EQ(after.size(), std::string("PVSS00tav(3) - ").size() + 24 + 2);
  managerNumber.store(0);
  const std::string apiLib = apiLibPrefix();
  EXPECT_TRUE(std::regex_match(apiLib, std::regex(std::string("ApiLib - ") + kCtime + "\n\t")))
      << apiLib;
  // The pattern takes one to three digits after the point, so milliseconds without leading zeros
  // match too.
  const std::string millis = logPrefixMs();
  EXPECT_TRUE(std::regex_match(
      millis, std::regex(std::string(R"(PVSS00tav\(0\) - )") + kCtime + R"(\.\d{1,3}\n\t)")))
      << millis;
}

// One call, one report: prefix, text and line end.
TEST(LogReport, PrefixTextAndLineEndInOneCall) {
  struct ReportCase {
    void (*report)();
    const char* pattern;
  };
  const ReportCase cases[] = {
      {[] { logReport("*** Using TAV Config DP: %s", "qoTavDefaultConfig"); },
       R"(PVSS00tav\(0\) - CTIME\n\t\*\*\* Using TAV Config DP: qoTavDefaultConfig\n)"},
      {[] { logReportMs("Reading file: %s", "/tmp/x"); },
       R"(PVSS00tav\(0\) - CTIME\.\d{1,3}\n\tReading file: /tmp/x\n)"},
      {[] { apiLibReport("dpSet: %s Does Not Exist", "A.b:_original.._value"); },
       R"(ApiLib - CTIME\n\tdpSet: A\.b:_original\.\._value Does Not Exist\n)"},
      {[] { logLine("Redu Status changed: %s -> %s", "REDU ACTIVE", "REDU PASSIVE"); },
       R"(Redu Status changed: REDU ACTIVE -> REDU PASSIVE\n)"},
  };
  for (const ReportCase& c : cases) {
    const std::string out = captured(c.report);
    std::string pattern = c.pattern;
    // CTIME in a pattern is a placeholder for the time expression. The logLine pattern has none,
    // as that report carries no prefix, and is used unchanged.
    if (auto at = pattern.find("CTIME"); at != std::string::npos) pattern.replace(at, 5, kCtime);
    EXPECT_TRUE(std::regex_match(out, std::regex(pattern))) << out;
  }
}

// Reports of several threads at once come out whole, each line pair intact.
TEST(LogReport, ThreadsDoNotInterleave) {
  constexpr int kThreads = 8;
  constexpr int kReports = 200;
  testing::internal::CaptureStdout();
  {
    // The jthreads join when this block ends, so all reports are written before the flush and the
    // read of the capture.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int r = 0; r < kReports; ++r) logReport("thread %d report %d", t, r);
      });
    }
  }
  std::fflush(stdout);
  std::istringstream out(testing::internal::GetCapturedStdout());
  // A report spans two lines: the prefix ends with the newline and the text line begins with the
  // tab. The loop therefore reads lines in pairs, and 8 threads with 200 reports must give 1600
  // pairs.
  const std::regex prefix(std::string(R"(PVSS00tav\(\d+\) - )") + kCtime);
  const std::regex text(R"(\tthread \d report \d+)");
  std::string line;
  int reports = 0;
  while (std::getline(out, line)) {
    // Fatal on purpose: after one broken pair the lines would be out of step and the later ones
    // fail as well.
    ASSERT_TRUE(std::regex_match(line, prefix)) << line;
    ASSERT_TRUE(std::getline(out, line));
    ASSERT_TRUE(std::regex_match(line, text)) << line;
    ++reports;
  }
  EXPECT_EQ(reports, kThreads * kReports);
}

TEST(LogSummary, KindTextsAndSuffix) {
  const char* expected[] = {" TAV Client Service(s)", " TAV Client Command(s)",
                            " TAV Server Service(s)", " TAV Server Command(s)",
                            " TAV Client RPC(s)",     " TAV Server RPC(s)"};
  for (int kind = 0; kind < 6; ++kind) {
    testing::internal::CaptureStdout();
    printSummary(kind, 12, " Set Up");
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    std::string line = std::string("\t*** 12") + expected[kind] + " Set Up\n";
    // Guards the substr below: with a shorter output the unsigned subtraction would wrap and
    // substr would throw.
    ASSERT_GE(out.size(), line.size());
    // Compares the end of the output, since the time in front of it varies.
    EXPECT_EQ(out.substr(out.size() - line.size()), line) << out;
    EXPECT_EQ(out.rfind("PVSS00tav(", 0), 0u);
  }
}

TEST(LogSummary, CountZeroPrintsNothing) {
  testing::internal::CaptureStdout();
  printSummary(2, 0, " Deleted");
  // A kind outside 0 to 5 has no text and prints nothing, even with a count above zero.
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

// The rate is in milliseconds: 2500 gives 2 seconds and the remaining 500 times 1000 microseconds.
// A negative rate gives no wait, and the largest int splits into 2147483 and 647000 without
// overflow.
INSTANTIATE_TEST_SUITE_P(Table, DispatchWaitTable,
                         ::testing::Values(WaitCase{100, 0, 100000}, WaitCase{0, 0, 0},
                                           WaitCase{999, 0, 999000}, WaitCase{1000, 1, 0},
                                           WaitCase{2500, 2, 500000}, WaitCase{-5, 0, 0},
                                           WaitCase{2147483647, 2147483, 647000}));

// The last argument shows up, as "_2", just when the redundant flag is set; the first call passes
// 1 and gets no suffix.
TEST(ServerName, PlainAndRedundant) {
  EXPECT_EQ(buildServerName(1, 5, false, 1), "PVSSSys1Man5:TAVHandler");
  EXPECT_EQ(buildServerName(3, 12, true, 2), "PVSSSys3Man12_2:TAVHandler");
}

}  // namespace
