#include "runtime.hxx"

#include <sched.h>
#include <unistd.h>
#include <tav/tav.hxx>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>

#include "client_core.hxx"
#include "conn.hxx"
#include "server_core.hxx"

namespace tav {

namespace {

// The cores this process may run on.
int usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set);
}

}  // namespace

void Dispatcher::start() {
  busySpin_ = usableCores() >= kBusySpinFromCores ? kBusySpin : std::chrono::microseconds(0);
  thread_ = std::thread([this] { run(); });
  threadId_ = thread_.get_id();
}

void Dispatcher::stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
  }
  cv_.notify_one();
  if (thread_.joinable()) {
    if (onDispatcherThread())
      thread_.detach();
    else
      thread_.join();
  }
}

void Dispatcher::post(std::function<void()> fn, std::size_t bytes) {
  bytes += kEntryCost;
  queuedBytes_.fetch_add(bytes, std::memory_order_relaxed);
  bool wake;
  {
    std::lock_guard<std::mutex> g(mu_);
    queue_.push_back(Job{std::move(fn), bytes});
    wake = sleeping_;
    sleeping_ = false;
  }
  queued_.store(true, std::memory_order_release);
  if (wake) cv_.notify_one();
}

namespace {

void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

// After a handler sent something (a request, a reply to a request), the next
// work is likely the answer. A short spin picks it up sooner than a sleep and
// a wake-up: busily for kBusySpin (no system call at all), then yielding the
// core until kSpin. Otherwise the dispatcher sleeps at once, so many idle
// processes on few cores do not spin against each other. On fewer than
// kBusySpinFromCores cores it only yields: the answer is computed by threads
// that need the very core a busy spin would hold (on two cores the busy spin
// made a command-to-update round trip three times slower, the yielding one
// a third faster than sleeping at once).
bool Dispatcher::spinForWork() {
  auto start = std::chrono::steady_clock::now();
  while (!queued_.load(std::memory_order_acquire)) {
    auto spent = std::chrono::steady_clock::now() - start;
    if (spent >= kSpin) return false;
    if (spent >= busySpin_)
      std::this_thread::yield();
    else
      cpuRelax();
  }
  return true;
}

void Dispatcher::parkReader(std::weak_ptr<Conn> conn) {
  std::lock_guard<std::mutex> g(mu_);
  parked_.push_back(std::move(conn));
}

void Dispatcher::run() {
  std::deque<Job> batch;
  for (;;) {
    if (answerLikely_) {
      answerLikely_ = false;
      spinForWork();
    }
    {
      std::unique_lock<std::mutex> g(mu_);
      sleeping_ = true;
      cv_.wait(g, [this] { return stopping_ || !queue_.empty(); });
      sleeping_ = false;
      if (stopping_) return;
      batch.swap(queue_);
      queued_.store(false, std::memory_order_relaxed);
    }
    runBatch(batch);
    resumeParked();
  }
}

// Holds the lock for a bounded number of jobs, and for one only while
// another thread waits for tav_lock: that thread gets its turn after the job
// in hand even under a flood of deliveries (the main loop of a manager, which
// would otherwise not finish its turn, nor see that it is to exit).
void Dispatcher::runBatch(std::deque<Job>& batch) {
  constexpr int kJobsPerLock = 64;
  HandOverLock& shared = runtime().lock();
  while (!batch.empty()) {
    {
      LockGuard lock;
      for (int i = 0; i < kJobsPerLock && !batch.empty(); ++i) {
        if (stopping_.load(std::memory_order_relaxed)) return;
        Job job = std::move(batch.front());
        batch.pop_front();
        job.fn();
        queuedBytes_.fetch_sub(job.bytes, std::memory_order_relaxed);
        if (shared.contended()) break;
      }
    }
    shared.letWaitersIn();
  }
}

void Dispatcher::resumeParked() {
  if (queuedBytes_.load(std::memory_order_relaxed) > kLowWater) return;
  std::vector<std::weak_ptr<Conn>> parked;
  {
    std::lock_guard<std::mutex> g(mu_);
    parked.swap(parked_);
  }
  for (auto& weak : parked)
    if (auto conn = weak.lock()) conn->resumeReading();
}

namespace {

std::unique_ptr<TimeSource>& installedTime() {
  static std::unique_ptr<TimeSource> time;
  return time;
}

}  // namespace

void installTimeSource(std::unique_ptr<TimeSource> time) { installedTime() = std::move(time); }

Runtime::Runtime()
    : work_(asio::make_work_guard(io_)),
      time_(installedTime() ? std::move(installedTime()) : std::make_unique<AsioTime>(io_)),
      server_(std::make_unique<ServerCore>(io_, *time_)),
      client_(std::make_unique<ClientCore>(io_, *time_)) {
  net_ = std::thread([this] { io_.run(); });
  netId_ = net_.get_id();
  dispatcher_.start();
}

bool Runtime::stop() {
  if (onNetworkThread() || dispatcher_.onDispatcherThread()) return false;
  std::lock_guard<std::mutex> g(stopMu_);
  if (stopped_) return true;
  stopped_ = true;
  // The dispatcher first: a handler in hand may still wait for the network.
  dispatcher_.stop();
  asio::post(io_, [this] {
    server_->abandonConnections();
    client_->abandonConnections();
    io_.stop();
  });
  net_.join();
  return true;
}

Runtime::~Runtime() {
  dispatcher_.stop();
  work_.reset();
  io_.stop();
  if (net_.joinable()) {  // not once tav_stop joined it
    if (onNetworkThread())
      net_.detach();
    else
      net_.join();
  }
  // The cores' sockets and timers go before the io_context they belong to.
  client_.reset();
  server_.reset();
}

HandlerContext& handlerContext() {
  thread_local HandlerContext context;
  return context;
}

void logError(const std::string& text) { std::fprintf(stderr, "tav: %s\n", text.c_str()); }

void logPeerError(const std::string& text) {
  using Clock = std::chrono::steady_clock;
  constexpr double kBurst = 50, kPerSecond = 10;
  static std::mutex mu;
  static double tokens = kBurst;
  static Clock::time_point last = Clock::now();
  static std::size_t suppressed = 0;
  std::lock_guard<std::mutex> g(mu);
  auto now = Clock::now();
  tokens =
      std::min(kBurst, tokens + std::chrono::duration<double>(now - last).count() * kPerSecond);
  last = now;
  if (tokens < 1) {
    ++suppressed;
    return;
  }
  tokens -= 1;
  if (suppressed > 0)
    logError("(" + std::to_string(suppressed) + " similar lines left out) " + text);
  else
    logError(text);
  suppressed = 0;
}

std::string processName() {
  std::ifstream comm("/proc/self/comm");
  std::string name;
  std::getline(comm, name);
  return name.empty() ? "process" : name;
}

std::string hostName() {
  char buffer[256] = {};
  if (gethostname(buffer, sizeof buffer - 1) != 0) return "localhost";
  return buffer;
}

}  // namespace tav

int tav_init() {
  tav::runtime();
  return 1;
}

void tav_set_read_buffer_size(int bytes) { tav::runtime().settings().readBufferSize = bytes; }
void tav_set_write_buffer_size(int bytes) { tav::runtime().settings().writeBufferSize = bytes; }
void tav_set_write_timeout(int seconds) { tav::runtime().settings().writeTimeout = seconds; }
void tav_set_handler_lag(int milliseconds) {
  tav::runtime().settings().handlerLagMillis = milliseconds < 0 ? 0 : milliseconds;
}
void tav_set_max_connections(int connections) {
  tav::runtime().settings().maxConnections = connections > 0 ? connections : 0;
}
void tav_set_handshake_timeout(int seconds) {
  tav::runtime().settings().handshakeTimeout = seconds > 0 ? seconds : 10;
}
int tav_stop() { return tav::runtime().stop() ? 1 : 0; }
void tav_lock() { tav::runtime().lock().lock(); }
void tav_unlock() { tav::runtime().lock().unlock(); }
void tac_disable_padding() {}
void tas_disable_padding() {}
