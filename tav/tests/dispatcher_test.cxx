// The dispatcher's bound counts every queued job, not only the bytes it
// carries: a flood of empty deliveries stops the readers like a flood of
// large ones. A thread waiting for tav_lock gets it after the job in hand,
// however much work is queued behind that job.
#include <gtest/gtest.h>
#include <tav/tav.hxx>

#include <atomic>
#include <chrono>
#include <testsupport/process.hxx>
#include <thread>

#include "runtime.hxx"

namespace tav {
namespace {

TEST(Dispatcher, EmptyJobsCountTowardsTheBound) {
  Dispatcher& dispatcher = runtime().dispatcher();
  std::atomic<std::size_t> ran{0};
  const std::size_t jobs = Dispatcher::kHighWater / Dispatcher::kEntryCost + 1;
  tav_lock();  // the dispatcher waits for the lock: nothing drains meanwhile
  for (std::size_t i = 0; i < jobs; ++i) dispatcher.post([&ran] { ++ran; });
  EXPECT_TRUE(dispatcher.overloaded());
  EXPECT_GE(dispatcher.queuedCost(), jobs * Dispatcher::kEntryCost);
  tav_unlock();
  EXPECT_TRUE(testsupport::eventually([&] { return ran.load() == jobs; }, std::chrono::seconds(60)))
      << ran.load() << " of " << jobs;
  EXPECT_FALSE(dispatcher.overloaded());
  EXPECT_EQ(dispatcher.queuedCost(), 0u);
}

TEST(Dispatcher, LetsAWaitingThreadTakeTheLockBetweenTwoJobs) {
  Dispatcher& dispatcher = runtime().dispatcher();
  std::atomic<bool> bothPosted{false}, firstRunning{false}, waiterIn{false};
  std::atomic<int> secondSawWaiterIn{-1};
  // Holds the dispatcher until the two jobs below are queued, so that they
  // run as one batch.
  dispatcher.post([&] {
    testsupport::eventually([&] { return bothPosted.load(); }, std::chrono::seconds(30));
  });
  dispatcher.post([&] {
    firstRunning = true;
    testsupport::eventually([] { return runtime().lock().contended(); }, std::chrono::seconds(30));
  });
  dispatcher.post([&] { secondSawWaiterIn = waiterIn.load() ? 1 : 0; });
  bothPosted = true;
  std::thread waiter([&] {
    testsupport::eventually([&] { return firstRunning.load(); }, std::chrono::seconds(30));
    tav_lock();
    waiterIn = true;
    tav_unlock();
  });
  waiter.join();
  EXPECT_TRUE(testsupport::eventually([&] { return secondSawWaiterIn.load() >= 0; }));
  EXPECT_EQ(secondSawWaiterIn.load(), 1);
}

}  // namespace
}  // namespace tav
