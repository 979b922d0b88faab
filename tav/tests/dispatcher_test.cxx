// The dispatcher's bound counts every queued job, not only the bytes it
// carries: a flood of empty deliveries stops the readers like a flood of
// large ones.
#include <gtest/gtest.h>
#include <tav/tav.hxx>

#include <atomic>
#include <chrono>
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
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ran.load() < jobs && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(ran.load(), jobs);
  EXPECT_FALSE(dispatcher.overloaded());
  EXPECT_EQ(dispatcher.queuedCost(), 0u);
}

}  // namespace
}  // namespace tav
