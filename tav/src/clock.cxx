/*
 * Puts one-shot timers on asio's steady timer, so that an expiry handler runs as a completion
 * handler of the io_context.
 */
#include "clock.hxx"

namespace tav {

namespace {

class AsioTimer final : public Timer {
 public:
  explicit AsioTimer(asio::io_context& io) : timer_(io) {}
  void expireAfter(Duration delay, std::function<void()> onExpiry) override {
    timer_.expires_after(delay);
    timer_.async_wait([onExpiry = std::move(onExpiry)](const std::error_code& error) {
      // Cancelling or re-arming completes a pending wait with an error, which must not count as an
      // expiry.
      if (!error) onExpiry();
    });
  }
  void cancel() override { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

}  // namespace

std::unique_ptr<Timer> AsioTime::timer() { return std::make_unique<AsioTimer>(io_); }

}  // namespace tav
