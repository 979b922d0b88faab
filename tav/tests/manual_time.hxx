// A clock that moves only when the test moves it, installed as the library's
// time source before the runtime starts. Whatever the library would do after
// seconds (heartbeats, time-outs, retries, timers) happens in an advance, at
// once: timers that fall due run on the network thread one at a time, in the
// order of their times, each with the clock standing at its time; a timer
// one of them arms runs in the same advance when it falls due within it.
#ifndef TAV_TESTS_MANUAL_TIME_HXX
#define TAV_TESTS_MANUAL_TIME_HXX

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "clock.hxx"
#include "runtime.hxx"

namespace tavtest {

class ManualTime final : public tav::TimeSource {
 public:
  // Installs a manual clock as the time source of this process's runtime;
  // before the runtime's first use.
  static ManualTime& install() {
    auto time = std::make_unique<ManualTime>();
    ManualTime& installed = *time;
    tav::installTimeSource(std::move(time));
    return installed;
  }

  Clock::time_point now() override {
    std::lock_guard<std::mutex> g(schedule_->mu);
    return schedule_->now;
  }
  std::unique_ptr<tav::Timer> timer() override { return std::make_unique<ManualTimer>(schedule_); }

  // Runs fn on the network thread and returns its result once it has run.
  template <class F>
  static auto onNetwork(F fn) {
    std::promise<decltype(fn())> done;
    auto result = done.get_future();
    asio::post(tav::runtime().io(), [&] {
      if constexpr (std::is_void_v<decltype(fn())>) {
        fn();
        done.set_value();
      } else {
        done.set_value(fn());
      }
    });
    return result.get();
  }

  // Moves the clock on by span. From a test thread, never the network thread.
  void advance(Clock::duration span) {
    Clock::time_point target;
    {
      std::lock_guard<std::mutex> g(schedule_->mu);
      target = schedule_->now + span;
    }
    while (onNetwork([this, target] { return fireNext(target); })) {
    }
    std::lock_guard<std::mutex> g(schedule_->mu);
    if (schedule_->now < target) schedule_->now = target;
  }

 private:
  // Due times in the order timers were armed at the same time.
  using Key = std::pair<Clock::time_point, std::uint64_t>;
  struct Schedule {
    std::mutex mu;
    Clock::time_point now = Clock::now();
    std::uint64_t armed = 0;
    std::map<Key, std::function<void()>> due;
  };

  class ManualTimer final : public tav::Timer {
   public:
    explicit ManualTimer(std::shared_ptr<Schedule> schedule) : schedule_(std::move(schedule)) {}
    ~ManualTimer() override { cancel(); }
    void expireAfter(Duration delay, std::function<void()> onExpiry) override {
      std::function<void()> replaced;
      std::lock_guard<std::mutex> g(schedule_->mu);
      replaced = takeLocked();
      key_ = Key{schedule_->now + delay, ++schedule_->armed};
      schedule_->due[*key_] = std::move(onExpiry);
    }
    // What a cancelled handler holds is released outside the lock: it may
    // hold the last reference to another timer.
    void cancel() override {
      std::function<void()> cancelled;
      std::lock_guard<std::mutex> g(schedule_->mu);
      cancelled = takeLocked();
    }

   private:
    std::function<void()> takeLocked() {
      std::function<void()> taken;
      if (!key_) return taken;
      auto found = schedule_->due.find(*key_);
      if (found != schedule_->due.end()) {
        taken = std::move(found->second);
        schedule_->due.erase(found);
      }
      key_.reset();
      return taken;
    }
    std::shared_ptr<Schedule> schedule_;
    std::optional<Key> key_;  // set while armed (and not yet fired)
  };

  // On the network thread: runs the first timer due by target, if any.
  bool fireNext(Clock::time_point target) {
    std::function<void()> handler;
    {
      std::lock_guard<std::mutex> g(schedule_->mu);
      auto first = schedule_->due.begin();
      if (first == schedule_->due.end() || first->first.first > target) return false;
      schedule_->now = first->first.first;
      handler = std::move(first->second);
      schedule_->due.erase(first);
    }
    handler();
    return true;
  }

  std::shared_ptr<Schedule> schedule_ = std::make_shared<Schedule>();
};

// The one manual clock of a test program, installed on first use (which
// must come before anything starts the runtime).
inline ManualTime& manualClock() {
  static ManualTime& time = ManualTime::install();
  return time;
}

inline void advance(std::chrono::milliseconds span) { manualClock().advance(span); }

// The network thread and then the dispatcher have done what was queued.
inline void settle() {
  ManualTime::onNetwork([] {});
  std::promise<void> done;
  tav::runtime().dispatcher().post([&done] { done.set_value(); });
  done.get_future().wait();
}

}  // namespace tavtest

#endif
