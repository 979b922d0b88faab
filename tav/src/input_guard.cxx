/*
 * Tracks one connection's deadlines and its share of a budget that several connections may use
 * together. start comes first, afterFeed follows each read and check runs on a timer; a non-empty
 * text from either of the last two is the reason to close.
 */
#include "input_guard.hxx"

namespace tav {

namespace {

std::string seconds(std::chrono::milliseconds span) {
  // Tenths are cut off, not rounded: 1550 ms gives "1.5 s" and 2000 ms gives "2 s".
  auto tenths = span.count() / 100;
  return std::to_string(tenths / 10) + (tenths % 10 ? "." + std::to_string(tenths % 10) : "") +
         " s";
}

}  // namespace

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

std::string InputGuard::afterFeed(std::size_t buffered, std::uint64_t frames,
                                  Clock::time_point now) {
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
  if (buffered > counted_) {
    std::size_t more = buffered - counted_;
    // Adding before comparing makes the reservation one atomic step, so two connections cannot
    // both take the last bytes. On refusal counted_ keeps its old value, which is what release
    // must still give back.
    if (budget.held.fetch_add(more) + more > budget.limit) {
      budget.held.fetch_sub(more);
      return "incomplete frames of all connections over " + std::to_string(budget.limit) +
             " bytes (input budget)";
    }
  } else {
    budget.held.fetch_sub(counted_ - buffered);
  }
  counted_ = buffered;
  return {};
}

std::string InputGuard::check(Clock::time_point now) const {
  // A zero identifyWithin needs no test here because start already set identified_ for it.
  if (!identified_ && now - startedAt_ > limits_.identifyWithin)
    return "did not identify itself within " + seconds(limits_.identifyWithin) +
           " (handshake time-out)";
  if (partial_ && limits_.frameWithin.count() > 0 && now - frameSince_ > limits_.frameWithin)
    return "frame incomplete for " + seconds(limits_.frameWithin) + " (frame time-out)";
  return {};
}

void InputGuard::release() {
  if (limits_.budget && counted_ > 0) limits_.budget->held.fetch_sub(counted_);
  counted_ = 0;
}

}  // namespace tav
