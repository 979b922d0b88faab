// Bounds on what a peer may make a connection hold on the input side, for
// connections a daemon accepted: the largest frame (smaller until the peer
// has identified itself), a deadline for identifying itself, a deadline for
// completing a frame once begun (so that trickling a byte now and then does
// not hold a partial frame for ever) and a budget for the input of all such
// connections together.
#ifndef TAV_SRC_INPUT_GUARD_HXX
#define TAV_SRC_INPUT_GUARD_HXX

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "wire.hxx"

namespace tav {

// Bytes of input held by every connection that shares it: each frame being
// received, at its full size from its header on (so a frame that fits when
// it begins still fits when it is complete), and each completed frame that
// waits to be handled. Any thread may call it.
class InputBudget {
 public:
  explicit InputBudget(std::size_t limit) : limit_(limit) {}
  InputBudget(const InputBudget&) = delete;
  InputBudget& operator=(const InputBudget&) = delete;

  std::size_t limit() const { return limit_; }
  std::size_t held() const;
  // Takes bytes when they fit and nobody waits for room; else false.
  bool take(std::size_t bytes);
  // Takes bytes whatever the limit: what was received already.
  void force(std::size_t bytes);
  // Gives bytes back; waiters they make room for are granted, in turn.
  void give(std::size_t bytes);
  // Queues a waiter for bytes (0: for the budget to be within its limit):
  // once they fit, after every waiter before it, they are taken for it and
  // granted runs, on the thread that made the room (or on this one when they
  // fit at once). granted returns false when the waiter is gone: the bytes
  // are given back.
  void wait(std::size_t bytes, std::function<bool()> granted);

 private:
  struct Waiter {
    std::size_t bytes;
    std::function<bool()> granted;
  };
  // Takes the bytes of the waiters that fit now, in turn; under mu_.
  std::deque<Waiter> admitLocked();
  void notify(const std::deque<Waiter>& admitted);

  const std::size_t limit_;
  mutable std::mutex mu_;
  std::size_t held_ = 0;
  std::deque<Waiter> waiters_;
};

// Completed frame bytes, counted in a budget for as long as this lives (the
// handler's job that carries them).
class InputCharge {
 public:
  InputCharge(std::shared_ptr<InputBudget> budget, std::size_t bytes);
  ~InputCharge();
  InputCharge(const InputCharge&) = delete;
  InputCharge& operator=(const InputCharge&) = delete;

 private:
  std::shared_ptr<InputBudget> budget_;
  std::size_t bytes_;
};

struct InputLimits {
  // Largest frame before and after the peer identified itself.
  std::size_t maxFrame = wire::kMaxPayload;
  std::size_t maxFrameIdentified = wire::kMaxPayload;
  // 0: no deadline.
  std::chrono::milliseconds identifyWithin{0};
  std::chrono::milliseconds frameWithin{0};
  std::shared_ptr<InputBudget> budget;  // null: none
  // A connection that would take the budget over its limit waits for room
  // (true) or is closed (false: a daemon that sheds such peers).
  bool waitForBudget = false;
};

// The input bookkeeping of one connection; network thread only.
class InputGuard {
 public:
  using Clock = std::chrono::steady_clock;
  InputGuard() = default;
  ~InputGuard() { release(); }
  InputGuard(const InputGuard&) = delete;
  InputGuard& operator=(const InputGuard&) = delete;

  // Starts the deadlines; returns the frame limit to apply now.
  std::size_t start(const InputLimits& limits, Clock::time_point now);
  // The peer identified itself: the deadline ends; returns the frame limit.
  std::size_t identified();
  // After a read: what the decoder holds now, the full size of the frame it
  // is receiving (what it holds while the header is incomplete) and how many
  // frames it has completed so far. Empty, or why the connection must close.
  // When the connection is to stop reading until the budget has room, wait
  // is set to the bytes to wait for (see waitForBudget).
  std::string afterFeed(std::size_t buffered, std::size_t frameSize, std::uint64_t frames,
                        Clock::time_point now, std::optional<std::size_t>& wait);
  // Waits for the bytes; granted runs as InputBudget::wait says.
  void waitForBudget(std::size_t bytes, std::function<bool()> granted);
  // The bytes waited for are this connection's now; its frame's deadline
  // starts again (the wait was not the peer's doing).
  void granted(std::size_t bytes, Clock::time_point now);
  // Every tick: empty, or why the connection must close.
  std::string check(Clock::time_point now) const;
  // Gives back what the budget counts for this connection.
  void release();

 private:
  InputLimits limits_;
  bool identified_ = true;
  Clock::time_point startedAt_;
  Clock::time_point frameSince_;  // when the incomplete frame began (or the last one completed)
  bool partial_ = false;
  bool waiting_ = false;  // for room in the budget
  std::uint64_t frames_ = 0;
  std::size_t counted_ = 0;  // what this connection holds in the budget
};

}  // namespace tav

#endif
