// The process-wide machinery: the network thread with its io_context, the
// dispatcher thread that runs user handlers under tav_lock, the lock itself
// and the settings.
#ifndef TAV_SRC_RUNTIME_HXX
#define TAV_SRC_RUNTIME_HXX

#include <asio.hpp>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clock.hxx"
#include "handover_lock.hxx"

namespace tav {

class Conn;
class ServerCore;
class ClientCore;

// Runs handlers one after another on its own thread, each batch under
// tav_lock. The queue is bounded by what it holds: every queued job counts
// kEntryCost (the job, its closure and bookkeeping) plus the bytes it carries,
// so a flood of empty commands is bounded like a flood of large ones. Above
// kHighWater the network thread stops reading from the connections that feed
// it (TCP flow control then slows their peers) until the queue drains below
// kLowWater.
class Dispatcher {
 public:
  static constexpr std::size_t kHighWater = 64u << 20;
  static constexpr std::size_t kLowWater = 16u << 20;
  static constexpr std::size_t kEntryCost = 256;

  void start();
  // Ends the thread after the job in hand; the jobs behind it are dropped.
  void stop();
  // Queues fn; bytes is what it holds beyond the fixed cost of an entry.
  void post(std::function<void()> fn, std::size_t bytes = 0);
  // What the queue holds now, as counted for the bound.
  std::size_t queuedCost() const { return queuedBytes_.load(std::memory_order_relaxed); }
  bool overloaded() const { return queuedBytes_.load(std::memory_order_relaxed) > kHighWater; }
  // Conn stops reading; it is resumed once the queue has room again.
  void parkReader(std::weak_ptr<Conn> conn);
  bool onDispatcherThread() const { return std::this_thread::get_id() == threadId_; }
  // A handler sent something to a peer: its answer may come soon.
  void noteSent() {
    if (onDispatcherThread()) answerLikely_ = true;
  }

 private:
  struct Job {
    std::function<void()> fn;
    std::size_t bytes;
  };
  static constexpr auto kSpin = std::chrono::microseconds(200);
  static constexpr auto kBusySpin = std::chrono::microseconds(50);
  static constexpr int kBusySpinFromCores = 4;
  void run();
  bool spinForWork();
  void runBatch(std::deque<Job>& batch);
  void resumeParked();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  std::vector<std::weak_ptr<Conn>> parked_;
  std::atomic<std::size_t> queuedBytes_{0};
  std::atomic<bool> stopping_{false};
  bool sleeping_ = false;
  std::atomic<bool> queued_{false};
  bool answerLikely_ = false;  // dispatcher thread only
  // kBusySpin with enough cores, else none.
  std::chrono::microseconds busySpin_{0};
  std::thread thread_;
  std::thread::id threadId_;
};

struct Settings {
  std::atomic<int> readBufferSize{0};
  std::atomic<int> writeBufferSize{0};
  std::atomic<int> writeTimeout{0};
  std::atomic<int> maxConnections{0};  // 0: the default
  std::atomic<int> handshakeTimeout{10};
  std::atomic<int> handlerLagMillis{50};  // 0: handlers are never conflated
};

class Runtime {
 public:
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  Dispatcher& dispatcher() { return dispatcher_; }
  Settings& settings() { return settings_; }
  TimeSource& time() { return *time_; }
  HandOverLock& lock() { return lock_; }
  bool onNetworkThread() const { return std::this_thread::get_id() == netId_; }
  ServerCore& server() { return *server_; }
  ClientCore& client() { return *client_; }
  // Stops and joins both threads (see tav_stop); false on one of them.
  bool stop();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  Dispatcher dispatcher_;
  Settings settings_;
  HandOverLock lock_;
  std::unique_ptr<TimeSource> time_;  // before what holds its timers
  std::unique_ptr<ServerCore> server_;
  std::unique_ptr<ClientCore> client_;
  std::thread net_;
  std::thread::id netId_;
  std::mutex stopMu_;
  bool stopped_ = false;  // under stopMu_
};

// The one runtime, started on first use. Inline: every send asks for it.
inline Runtime& runtime() {
  static Runtime instance;
  return instance;
}

// The time source the runtime is to start with instead of asio's steady
// timers; before its first use only (a test steps a clock of its own).
void installTimeSource(std::unique_ptr<TimeSource> time);

// Holds tav_lock for a scope.
class LockGuard {
 public:
  LockGuard() { runtime().lock().lock(); }
  ~LockGuard() { runtime().lock().unlock(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
};

// The client connection whose handler runs on this thread (0 outside).
struct HandlerContext {
  int clientId = 0;
  std::string clientName;
  std::string exitReason;      // in a client-exit handler: why the connection ended
  std::string clientIdentity;  // the common name of its TLS certificate ("" on a plain link)
};
HandlerContext& handlerContext();

// One line on standard error, prefixed "tav: ".
void logError(const std::string& text);
// The same for lines peers can cause (a connection closed for bad input):
// at most a burst of 50 and then 10 a second, with a count of the lines left
// out, so that a peer connecting again and again cannot flood the log.
void logPeerError(const std::string& text);

// "process" name and host of this process, for Hello.
std::string processName();
std::string hostName();

}  // namespace tav

#endif
