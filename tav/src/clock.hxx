// Time as the library's state machines see it (heartbeats, time-outs,
// retries, timed re-delivery, user timers): what time it is, and one-shot
// timers whose handler runs on the network thread. A process runs on asio's
// steady timers (AsioTime); a test may install a clock it steps itself
// before the runtime starts, so that what happens after seconds is checked
// without waiting them.
#ifndef TAV_SRC_CLOCK_HXX
#define TAV_SRC_CLOCK_HXX

#include <asio.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace tav {

class Timer {
 public:
  using Duration = std::chrono::steady_clock::duration;
  virtual ~Timer() = default;
  // Runs onExpiry on the network thread once delay has passed, unless
  // cancel or another expireAfter comes first. Both on the network thread.
  virtual void expireAfter(Duration delay, std::function<void()> onExpiry) = 0;
  virtual void cancel() = 0;
};

class TimeSource {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~TimeSource() = default;
  // Any thread.
  virtual Clock::time_point now() = 0;
  virtual std::unique_ptr<Timer> timer() = 0;
};

class AsioTime final : public TimeSource {
 public:
  explicit AsioTime(asio::io_context& io) : io_(io) {}
  Clock::time_point now() override { return Clock::now(); }
  std::unique_ptr<Timer> timer() override;

 private:
  asio::io_context& io_;
};

}  // namespace tav

#endif
