#include "input_guard.hxx"

#include <utility>

namespace tav {

namespace {

std::string seconds(std::chrono::milliseconds span) {
  // Tenths are cut off, not rounded: 1550 ms gives "1.5 s" and 2000 ms gives "2 s".
  auto tenths = span.count() / 100;
  return std::to_string(tenths / 10) + (tenths % 10 ? "." + std::to_string(tenths % 10) : "") +
         " s";
}

}  // namespace

std::size_t InputBudget::held() const {
  std::lock_guard<std::mutex> g(mu_);
  return held_;
}

bool InputBudget::take(std::size_t bytes) {
  std::lock_guard<std::mutex> g(mu_);
  if (!waiters_.empty() || held_ + bytes > limit_) return false;
  held_ += bytes;
  return true;
}

void InputBudget::force(std::size_t bytes) {
  std::lock_guard<std::mutex> g(mu_);
  held_ += bytes;
}

void InputBudget::give(std::size_t bytes) {
  std::deque<Waiter> admitted;
  {
    std::lock_guard<std::mutex> g(mu_);
    held_ -= bytes;
    admitted = admitLocked();
  }
  notify(admitted);
}

void InputBudget::wait(std::size_t bytes, std::function<bool()> granted) {
  std::deque<Waiter> admitted;
  {
    std::lock_guard<std::mutex> g(mu_);
    waiters_.push_back(Waiter{bytes, std::move(granted)});
    admitted = admitLocked();
  }
  notify(admitted);
}

// First come, first served: a large frame waiting is not overtaken by the
// small ones behind it, so it gets its turn however busy the others are.
std::deque<InputBudget::Waiter> InputBudget::admitLocked() {
  std::deque<Waiter> admitted;
  while (!waiters_.empty() && held_ + waiters_.front().bytes <= limit_) {
    held_ += waiters_.front().bytes;
    admitted.push_back(std::move(waiters_.front()));
    waiters_.pop_front();
  }
  return admitted;
}

// Outside the lock: a waiter that is gone gives its bytes back, which may
// admit the next ones.
void InputBudget::notify(const std::deque<Waiter>& admitted) {
  for (const Waiter& waiter : admitted)
    if (!waiter.granted()) give(waiter.bytes);
}

InputCharge::InputCharge(std::shared_ptr<InputBudget> budget, std::size_t bytes)
    : budget_(std::move(budget)), bytes_(bytes) {
  if (budget_) budget_->force(bytes_);
}

InputCharge::~InputCharge() {
  if (budget_) budget_->give(bytes_);
}

std::size_t InputGuard::start(const InputLimits& limits, Clock::time_point now) {
  limits_ = limits;
  identified_ = limits_.identifyWithin.count() == 0;
  startedAt_ = now;
  return identified_ ? limits_.maxFrameIdentified : limits_.maxFrame;
}

std::size_t InputGuard::identified() {
  identified_ = true;
  return limits_.maxFrameIdentified;
}

std::string InputGuard::afterFeed(std::size_t buffered, std::size_t frameSize, std::uint64_t frames,
                                  Clock::time_point now, std::optional<std::size_t>& wait) {
  // A frame still incomplete after others completed began at this read.
  if (buffered == 0) {
    partial_ = false;
  } else if (!partial_ || frames != frames_) {
    partial_ = true;
    frameSince_ = now;
  }
  frames_ = frames;
  if (!limits_.budget) return {};
  InputBudget& budget = *limits_.budget;
  if (frameSize <= counted_) {
    budget.give(counted_ - frameSize);
    counted_ = frameSize;
    // The frames this read completed may have taken it over the limit:
    // no more is read until they are handled.
    if (limits_.waitForBudget && budget.held() > budget.limit()) wait = 0;
    return {};
  }
  std::size_t more = frameSize - counted_;
  if (budget.take(more)) {
    counted_ = frameSize;
    return {};
  }
  if (limits_.waitForBudget && more <= budget.limit()) {
    wait = more;
    return {};
  }
  return "incomplete frames of all connections over " + std::to_string(budget.limit()) +
         " bytes (input budget)";
}

void InputGuard::waitForBudget(std::size_t bytes, std::function<bool()> granted) {
  waiting_ = true;
  limits_.budget->wait(bytes, std::move(granted));
}

void InputGuard::granted(std::size_t bytes, Clock::time_point now) {
  waiting_ = false;
  counted_ += bytes;
  if (partial_) frameSince_ = now;
}

std::string InputGuard::check(Clock::time_point now) const {
  if (!identified_ && now - startedAt_ > limits_.identifyWithin)
    return "did not identify itself within " + seconds(limits_.identifyWithin) +
           " (handshake time-out)";
  if (partial_ && !waiting_ && limits_.frameWithin.count() > 0 &&
      now - frameSince_ > limits_.frameWithin)
    return "frame incomplete for " + seconds(limits_.frameWithin) + " (frame time-out)";
  return {};
}

void InputGuard::release() {
  if (limits_.budget && counted_ > 0) limits_.budget->give(counted_);
  counted_ = 0;
}

}  // namespace tav
