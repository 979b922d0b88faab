// tav_lock: re-entrant, and handed over between handlers. The mutex itself
// is not fair: a thread that unlocks and locks again at once (the dispatcher
// between two jobs under a flood of deliveries) takes it again before a woken
// waiter runs, and can keep it from that waiter for as long as work comes in.
// The dispatcher therefore asks whether anyone waits after each job and, when
// so, lets a waiter in before it locks again.
#ifndef TAV_SRC_HANDOVER_LOCK_HXX
#define TAV_SRC_HANDOVER_LOCK_HXX

#include <atomic>
#include <cstdint>
#include <mutex>

namespace tav {

class HandOverLock {
 public:
  void lock() {
    if (mu_.try_lock()) return;  // free, or already this thread's
    waiting_.fetch_add(1);
    mu_.lock();
    waiting_.fetch_sub(1);
    admitted_.fetch_add(1);
    admitted_.notify_all();
  }
  void unlock() { mu_.unlock(); }
  // Another thread waits for the lock.
  bool contended() const { return waiting_.load() > 0; }
  // Called without holding the lock: returns once a thread that waited when
  // it was called has taken it (at once when none waited).
  void letWaitersIn() {
    const std::uint32_t seen = admitted_.load();
    if (waiting_.load() == 0) return;
    admitted_.wait(seen);
  }

 private:
  std::recursive_mutex mu_;
  std::atomic<int> waiting_{0};
  std::atomic<std::uint32_t> admitted_{0};  // wraps; only compared
};

}  // namespace tav

#endif
