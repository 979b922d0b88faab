#include <signal.h>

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
  EXPECT_NE(run({"/bin/ls", dir}).status, 0);
}

}  // namespace
}  // namespace testsupport
