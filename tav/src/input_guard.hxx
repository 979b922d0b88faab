// Bounds on what a peer may make a connection hold on the input side, for
// connections a daemon accepted: the largest frame (smaller until the peer
// has identified itself), a deadline for identifying itself, a deadline for
// completing a frame once begun (so that trickling a byte now and then does
// not hold a partial frame for ever) and a budget for the partial frames of
// all such connections together.
#ifndef TAV_SRC_INPUT_GUARD_HXX
#define TAV_SRC_INPUT_GUARD_HXX

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "wire.hxx"

namespace tav {

// Bytes of incomplete frames held by every connection that shares it.
struct InputBudget {
  explicit InputBudget(std::size_t bound) : limit(bound) {}
  const std::size_t limit;
  std::atomic<std::size_t> held{0};
};

struct InputLimits {
  // Largest frame before and after the peer identified itself.
  std::size_t maxFrame = wire::kMaxPayload;
  std::size_t maxFrameIdentified = wire::kMaxPayload;
  // 0: no deadline.
  std::chrono::milliseconds identifyWithin{0};
  std::chrono::milliseconds frameWithin{0};
  std::shared_ptr<InputBudget> budget;  // null: none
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
  // After a read: what the decoder holds now and how many frames it has
  // completed so far. Empty, or why the connection must close.
  std::string afterFeed(std::size_t buffered, std::uint64_t frames, Clock::time_point now);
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
  std::uint64_t frames_ = 0;
  std::size_t counted_ = 0;  // what this connection holds in the budget
};

}  // namespace tav

#endif
