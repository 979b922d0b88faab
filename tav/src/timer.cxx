// TavTimer: a timer of the runtime's time source on the network thread
// whose expiry runs timerHandler on the dispatcher. A generation count tells a current expiry
// from one that start or stop replaced.
#include <tav/tav.hxx>

#include "runtime.hxx"

struct TavTimer::State {
  // Under tav_lock.
  TavTimer* owner = nullptr;
  std::uint64_t generation = 0;
  bool running = false;
  // Network thread only.
  std::unique_ptr<tav::Timer> timer;
};

namespace {

void fire(const std::shared_ptr<TavTimer::State>& state, std::uint64_t generation) {
  if (state->owner == nullptr || !state->running || state->generation != generation) return;
  state->running = false;
  state->owner->timerHandler();
}

void arm(const std::shared_ptr<TavTimer::State>& state, std::uint64_t generation, int millisecs) {
  asio::post(tav::runtime().io(), [state, generation, millisecs] {
    if (!state->timer) state->timer = tav::runtime().time().timer();
    state->timer->expireAfter(
        std::chrono::milliseconds(millisecs > 0 ? millisecs : 0), [state, generation] {
          tav::runtime().dispatcher().post([state, generation] { fire(state, generation); });
        });
  });
}

void disarm(const std::shared_ptr<TavTimer::State>& state) {
  asio::post(tav::runtime().io(), [state] {
    if (state->timer) state->timer->cancel();
  });
}

}  // namespace

TavTimer::TavTimer() : state_(std::make_shared<State>()) { state_->owner = this; }

TavTimer::~TavTimer() {
  tav::LockGuard lock;
  state_->owner = nullptr;
  state_->running = false;
  disarm(state_);
}

void TavTimer::start(int seconds) { startMillisecs(seconds > 0 ? seconds * 1000 : 0); }

void TavTimer::startMillisecs(int millisecs) {
  tav::LockGuard lock;
  state_->running = true;
  arm(state_, ++state_->generation, millisecs);
}

void TavTimer::stop() {
  tav::LockGuard lock;
  state_->running = false;
  ++state_->generation;
  disarm(state_);
}

bool TavTimer::isRunning() {
  tav::LockGuard lock;
  return state_->running;
}
