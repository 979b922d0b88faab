// The write queue with its per-key delays and the flush at 5000 values. The
// manager is not connected here, so a flush that reaches the platform is
// refused: that shows the refusal path, the connected path is covered by the
// tests with a running event manager.
#include <gtest/gtest.h>

#include "TestManager.hxx"
#include "dpaccess/BatchBytes.hxx"

namespace {

class Batch : public ::testing::Test {
 protected:
  void TearDown() override {
    // Leave the shared manager's queue empty for the next case.
    ApiManager& m = testManager();
    for (int guard = 0; m.pendingValues.size() > 0 && guard < 10000; ++guard) {
      m.openBatch();
      m.fillBatch();
      m.batchList.reset();
      m.purgePending();
    }
    m.batchList.reset();
    m.exitRequested.store(0);
  }
  DpIdentifier id(int element) { return DpIdentifier(1, 1, element); }
  // One flush without the platform: what would be sent.
  std::vector<std::string> flushContents() {
    ApiManager& m = testManager();
    m.openBatch();
    m.fillBatch();
    std::vector<std::string> out;
    for (const auto& item : m.batchList->items()) {
      out.push_back(std::to_string(item.getDpIdentifier().getElement()) + "=" +
                    item.getValuePtr()->formatValue());
    }
    m.batchList.reset();
    m.purgePending();
    return out;
  }
};

TEST_F(Batch, ValuesOfOneKeyLeaveOnePerFlushInOrder) {
  ApiManager& m = testManager();
  m.queueWrite(id(1), IntegerVar(1), "k");
  m.queueWrite(id(1), IntegerVar(2), "k");
  m.queueWrite(id(1), IntegerVar(3), "k");
  EXPECT_EQ(flushContents(), (std::vector<std::string>{"1=1"}));
  EXPECT_EQ(flushContents(), (std::vector<std::string>{"1=2"}));
  EXPECT_EQ(flushContents(), (std::vector<std::string>{"1=3"}));
  EXPECT_TRUE(flushContents().empty());
}

TEST_F(Batch, TenKeysLeaveInOneFlush) {
  ApiManager& m = testManager();
  for (int i = 0; i < 10; ++i) {
    m.queueWrite(id(i), IntegerVar(i), ("elem" + std::to_string(i)).c_str());
  }
  EXPECT_EQ(flushContents().size(), 10u);
  EXPECT_EQ(m.pendingValues.size(), 0);
}

TEST_F(Batch, NameKeyAndElementKeyOfOneElementShareAFlush) {
  ApiManager& m = testManager();
  m.queueWrite(id(1), IntegerVar(1), "System1:p.v:_original.._value");
  m.queueWrite(id(1), IntegerVar(2), "System1:p.v");
  EXPECT_EQ(flushContents().size(), 2u);
}

TEST_F(Batch, NothingDueSendsNothingAndKeepsTheBatchOpen) {
  ApiManager& m = testManager();
  m.openBatch();
  EXPECT_FALSE(m.dpSetMultiple());
  EXPECT_TRUE(m.batchOpen());
  EXPECT_EQ(testManager().exitRequested.load(), 0);
}

TEST_F(Batch, TheFiveThousandthValueFlushesAtOnceAndReopens) {
  ApiManager& m = testManager();
  m.openBatch();
  for (int i = 0; i < kBatchLimit - 1; ++i) {
    m.queueWrite(id(i), IntegerVar(i), ("e" + std::to_string(i)).c_str());
  }
  EXPECT_EQ(m.pendingValues.size(), kBatchLimit - 1);
  testing::internal::CaptureStdout();
  m.queueWrite(id(1), IntegerVar(1), "e0");  // a second value under e0 makes 5000
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("dpSetMultiple: returned PVSS_FALSE"), std::string::npos) << out;
  EXPECT_EQ(m.pendingValues.size(), 1);  // only the delayed second value of e0 waits
  EXPECT_TRUE(m.batchOpen());
  EXPECT_EQ(testManager().exitRequested.load(), 1);  // refused: no event manager here
}

// A dyn of n entries of one kind.
template <typename V>
DynVar dynOf(std::size_t n) {
  DynVar dyn;
  for (std::size_t i = 0; i < n; ++i) dyn.append(V(1));
  return dyn;
}

int refusals(const std::string& out) {
  int n = 0;
  for (std::size_t at = out.find("PVSS_FALSE"); at != std::string::npos;
       at = out.find("PVSS_FALSE", at + 1))
    ++n;
  return n;
}

TEST_F(Batch, ValuesHoldingSixteenMebibytesFlushAtOnce) {
  ApiManager& m = testManager();
  m.openBatch();
  m.queueWrite(id(1), dynOf<IntegerVar>(200000), "a");  // some 11 MB as the platform holds it
  EXPECT_GT(batchedBytes(), 10u << 20);
  EXPECT_LT(batchedBytes(), kMaxBatchBytes);
  EXPECT_EQ(m.pendingValues.size(), 1);
  testing::internal::CaptureStdout();
  m.queueWrite(id(2), dynOf<IntegerVar>(200000), "b");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(refusals(out), 1) << out;  // one message (refused: no event manager here)
  EXPECT_EQ(m.pendingValues.size(), 0);
  EXPECT_EQ(batchedBytes(), 0u);
  EXPECT_TRUE(m.batchOpen());
}

TEST_F(Batch, AFlushLargerThanOneSetMessageGoesAsSeveral) {
  ApiManager& m = testManager();
  m.openBatch();
  // 3 MB and 15.6 MB as the platform sends them: each fits a message, the
  // two together do not. The second reaches the held bound and flushes.
  const DynVar small = dynOf<FloatVar>(250000), large = dynOf<FloatVar>(1300000);
  ASSERT_LE(Manager::setItemBytes(id(1), large), Manager::setMessageRoom());
  ASSERT_GT(Manager::setItemBytes(id(1), small) + Manager::setItemBytes(id(2), large),
            Manager::setMessageRoom());
  m.queueWrite(id(1), small, "a");
  testing::internal::CaptureStdout();
  m.queueWrite(id(2), large, "b");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(refusals(out), 2) << out;  // two messages
  EXPECT_EQ(m.pendingValues.size(), 0);
}

TEST_F(Batch, RefusedFlushReportsAndRequestsExit) {
  ApiManager& m = testManager();
  m.openBatch();
  m.queueWrite(id(1), IntegerVar(1), "k");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(m.dpSetMultiple());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("ApiLib - "), std::string::npos);
  EXPECT_NE(out.find("\n\tdpSetMultiple: returned PVSS_FALSE, Exiting...\n"), std::string::npos);
  EXPECT_EQ(testManager().exitRequested.load(), 1);
  EXPECT_FALSE(m.batchOpen());
  EXPECT_EQ(m.pendingValues.size(), 0);  // what it carried is dropped
}

}  // namespace
