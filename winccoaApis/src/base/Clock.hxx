#pragma once
// Time as the bridge reads it: the wall clock (alive time, the items' update
// and loss times, arrival stamps, the switch-over time, the log prefixes),
// the steady clock of its waits, and the sleeping of those waits. A process
// runs on the system's clocks; a test installs a clock it steps itself, so
// that a pause of seconds is checked without waiting it.
//
// Thread contract: bridgeClock() and the clock's operations from any thread;
// installClock before the threads that read the clock run, or while none does.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

class Clock {
 public:
  using Steady = std::chrono::steady_clock;
  using Wall = std::chrono::system_clock;
  virtual ~Clock() = default;
  virtual Wall::time_point wallNow() = 0;
  virtual Steady::time_point now() = 0;
  // Blocks the calling thread for delay (a stepped clock moves on instead).
  virtual void sleepFor(Steady::duration delay) = 0;
};

// The clock of this process.
Clock& bridgeClock();

// From now on the bridge reads clock; null returns it to the system's clocks.
void installClock(std::unique_ptr<Clock> clock);

// The wall clock's seconds and milliseconds since 1970-01-01 UTC.
std::int64_t wallSeconds();
std::int64_t wallMillis();

// A clock that moves only when stepped or slept on, for tests: sleepFor
// steps it by the delay and returns at once. Starts at the system's time.
class SteppedClock final : public Clock {
 public:
  Wall::time_point wallNow() override;
  Steady::time_point now() override;
  void sleepFor(Steady::duration delay) override { step(delay); }
  void step(Steady::duration by);
  // The time slept and stepped in all.
  Steady::duration elapsed() const;

 private:
  const Wall::time_point wallStart_ = Wall::now();
  const Steady::time_point steadyStart_ = Steady::now();
  std::atomic<Steady::rep> elapsed_{0};
};
