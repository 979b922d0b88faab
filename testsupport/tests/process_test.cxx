/*
 * Exercises Process, run(), freePort() and TempDir against real system programs. One case starts
 * this test program again in a helper mode, to see what happens to children when a whole program
 * ends.
 */
#include <signal.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "testsupport/process.hxx"

namespace testsupport {
namespace {

TEST(Process, CapturesBothStreamsAndStatus) {
  auto r = run({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
}

TEST(Process, FeedsStandardInput) {
  auto r = run({"/bin/cat"}, 5s, "line one\nline two\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "line one\nline two\n");
}

TEST(Process, WaitsForOutputAndReportsSignals) {
  // exec replaces the shell, so the signal reaches sleep itself and no second process holds the
  // streams.
  Process p({"/bin/sh", "-c", "echo ready; exec sleep 30"});
  ASSERT_TRUE(p.waitFor("ready"));
  EXPECT_FALSE(p.waitFor("never printed", 50ms));
  p.signal(SIGTERM);
  EXPECT_EQ(p.waitExit(), 128 + SIGTERM);
}

TEST(Process, CountsRepeatedLines) {
  Process p({"/bin/sh", "-c", "echo tick; echo tick; echo tick"});
  ASSERT_TRUE(p.waitForCount("tick", 3));
  EXPECT_EQ(p.count("tick"), 3);
  EXPECT_EQ(p.waitExit(), 0);
}

TEST(Process, RefusesMissingProgram) {
  EXPECT_THROW(Process({"/nonexistent/program"}), std::runtime_error);
}

// Helper mode of the case below: leaks a running child, prints its pid and
// lets the program end.
TEST(Process, LeakedChildOfAnEndingProgram) {
  if (std::getenv("TESTSUPPORT_LEAK_CHILD") == nullptr) GTEST_SKIP() << "helper mode only";
  // Only the registry's destructor can end this child, which is what the calling case checks.
  static Process* leaked = new Process({"/bin/sleep", "60"});  // never destroyed
  std::printf("leaked pid %d\n", static_cast<int>(leaked->pid()));
}

bool gone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pidField, name, state;
  // The fields are the pid, the name in parentheses and the state. A zombie, "Z", has ended but is
  // not reaped yet, so it counts as gone.
  return !(stat >> pidField >> name >> state) || state == "Z";
}

TEST(Process, ChildrenStillRunningAreKilledWhenTheProgramEnds) {
  // /proc/self/exe is resolved in the child before exec and so names this test program.
  auto r = run({"/proc/self/exe", "--gtest_filter=Process.LeakedChildOfAnEndingProgram"}, 20s, "",
               {{"TESTSUPPORT_LEAK_CHILD", "1"}});
  ASSERT_EQ(r.status, 0) << r.out;
  auto at = r.out.find("leaked pid ");
  ASSERT_NE(at, std::string::npos) << r.out;
  // "leaked pid " has 11 characters; the number follows directly.
  int pid = std::atoi(r.out.c_str() + at + 11);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(eventually([&] { return gone(pid); }, 5s));
}

TEST(FreePort, GivesDistinctPorts) {
  auto a = freePort();
  auto b = freePort();
  EXPECT_NE(a, 0);
  EXPECT_NE(a, b);
}

TEST(TempDir, WritesFilesAndCleansUp) {
  std::string dir;
  {
    TempDir t;
    dir = t.path();
    auto file = t.write("sub/a.txt", "hello");
    EXPECT_EQ(run({"/bin/cat", file}).out, "hello");
  }
  // ls exits non-zero for a missing directory, which shows that the destructor removed it.
  EXPECT_NE(run({"/bin/ls", dir}).status, 0);
}

}  // namespace
}  // namespace testsupport
