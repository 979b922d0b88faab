#include "base/Clock.hxx"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace {

class SystemClock final : public Clock {
 public:
  Wall::time_point wallNow() override { return Wall::now(); }
  Steady::time_point now() override { return Steady::now(); }
  void sleepFor(Steady::duration delay) override { std::this_thread::sleep_for(delay); }
};

SystemClock systemClock;
std::atomic<Clock*> current{&systemClock};

}  // namespace

Clock& bridgeClock() { return *current.load(std::memory_order_acquire); }

void installClock(std::unique_ptr<Clock> clock) {
  // Installed clocks are kept to the end of the process: a thread may still
  // hold a reference to one it read before the next was installed.
  static std::mutex lock;
  static std::vector<std::unique_ptr<Clock>> installed;
  const std::lock_guard<std::mutex> hold(lock);
  Clock* next = clock ? clock.get() : &systemClock;
  if (clock) installed.push_back(std::move(clock));
  current.store(next, std::memory_order_release);
}

std::int64_t wallSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             bridgeClock().wallNow().time_since_epoch())
      .count();
}

std::int64_t wallMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             bridgeClock().wallNow().time_since_epoch())
      .count();
}

Clock::Wall::time_point SteppedClock::wallNow() {
  return wallStart_ + std::chrono::duration_cast<Wall::duration>(elapsed());
}

Clock::Steady::time_point SteppedClock::now() { return steadyStart_ + elapsed(); }

void SteppedClock::step(Steady::duration by) { elapsed_.fetch_add(by.count()); }

Clock::Steady::duration SteppedClock::elapsed() const { return Steady::duration(elapsed_.load()); }
