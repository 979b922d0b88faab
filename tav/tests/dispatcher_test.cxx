// The dispatcher's bound counts every queued job, not only the bytes it
// carries: a flood of empty deliveries stops the readers like a flood of
// large ones.
#include <gtest/gtest.h>
#include <tav/tav.hxx>

#include <atomic>
#include <chrono>
#include <testsupport/process.hxx>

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

}  // namespace
}  // namespace tav
