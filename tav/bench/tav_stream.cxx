// The Tav side of the benchmark: one publisher (this process) and subscriber
// processes that check every update and acknowledge progress with a command,
// which keeps at most a window of updates in flight; and a command-to-update
// round trip against an echo server process.
#include <unistd.h>
#include <tav/tav.hxx>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <testsupport/process.hxx>

#include "bench_roles.hxx"

namespace tavbench {

namespace {

constexpr const char* kAck = "bench/ack";
// Bytes of updates in flight per subscriber (well below the output bound).
constexpr std::size_t kWindowBytes = 4u << 20;

struct Ack {
  std::uint32_t index;
  std::uint32_t pad;
  std::uint64_t count;
  std::uint64_t errors;
};

// Collects the subscribers' acknowledgements.
class AckBoard : public TavCommandHandler {
 public:
  explicit AckBoard(int subscribers)
      : counts_(static_cast<std::size_t>(subscribers), 0), errors_(0) {}
  void commandHandler() override {
    TavCommand* command = getCommand();
    if (command->getSize() != sizeof(Ack)) return;
    Ack ack;
    std::memcpy(&ack, command->getData(), sizeof ack);
    std::lock_guard<std::mutex> g(mu_);
    if (ack.index >= counts_.size()) return;
    counts_[ack.index] = std::max(counts_[ack.index], ack.count);
    errors_ = std::max(errors_, ack.errors);
    cv_.notify_all();
  }
  // Waits until every subscriber acknowledged at least count.
  bool waitAll(std::uint64_t count, std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, timeout, [&] {
      return std::all_of(counts_.begin(), counts_.end(),
                         [&](std::uint64_t c) { return c >= count; });
    });
  }
  std::uint64_t errors() {
    std::lock_guard<std::mutex> g(mu_);
    return errors_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::uint64_t> counts_;
  std::uint64_t errors_;
};

std::unique_ptr<testsupport::Process> startSubscriber(const std::string& service, std::size_t size,
                                                      int index) {
  auto process = std::make_unique<testsupport::Process>(
      helperArgs({"tav-sub", service, std::to_string(size), std::to_string(index)}));
  if (!process->waitFor("subscribed")) throw std::runtime_error("subscriber did not start");
  return process;
}

}  // namespace

Throughput tavStream(std::size_t size, int subscribers) {
  std::string name = "bench/stream" + std::to_string(size) + "x" + std::to_string(subscribers);
  AckBoard board(subscribers);
  TavCommand ack((name + "/ack").c_str(), "I:2;X:2", &board);
  std::vector<std::uint8_t> data(size);
  TavService service(name.c_str(), "C", data.data(), static_cast<int>(size));
  TavServer::waitRegistered(5000);
  std::vector<std::unique_ptr<testsupport::Process>> helpers;
  for (int i = 0; i < subscribers; ++i) helpers.push_back(startSubscriber(name, size, i));
  while (service.getClientCount() < subscribers) usleep(1000);

  std::uint64_t window = std::max<std::uint64_t>(kAckEvery * 2, kWindowBytes / size);
  window -= window % kAckEvery;
  std::uint64_t sent = 0;
  auto start = Clock::now();
  while (Clock::now() - start < kRunTime || sent % kAckEvery != 0) {
    if (sent >= window && sent % kAckEvery == 0)
      board.waitAll(sent - window + kAckEvery, std::chrono::seconds(30));
    fillMessage(data.data(), size, sent++);
    service.updateService(data.data(), static_cast<int>(size));
  }
  Throughput result;
  if (!board.waitAll(sent, std::chrono::seconds(30))) result.errors = 1;
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.messagesPerSecond = static_cast<double>(sent) * subscribers / seconds;
  result.errors += board.errors();
  return result;
}

namespace {

// Checks every update in order and acknowledges every kAckEvery.
class CheckingSubscriber : public TavClient {
 public:
  CheckingSubscriber(std::string ackName, std::size_t size, int index)
      : ackName_(std::move(ackName)), size_(size), index_(static_cast<std::uint32_t>(index)) {}
  void infoHandler() override {
    TavInfo* info = getInfo();
    if (info->isNoLink()) return;
    if (static_cast<std::size_t>(info->getSize()) != size_ ||
        !checkMessage(static_cast<const std::uint8_t*>(info->getData()), size_, count_))
      ++errors_;
    if (++count_ % kAckEvery != 0) return;
    Ack ack{index_, 0, count_, errors_};
    sendCommandNB(ackName_.c_str(), &ack, sizeof ack);
  }

 private:
  std::string ackName_;
  std::size_t size_;
  std::uint32_t index_;
  std::uint64_t count_ = 0;
  std::uint64_t errors_ = 0;
};

}  // namespace

int tavSubscriberRole(const std::string& service, std::size_t size, int index) {
  CheckingSubscriber subscriber(service + "/ack", size, index);
  TavUpdatedInfo info(service.c_str(), nullptr, 0, &subscriber);
  std::printf("subscribed\n");
  std::fflush(stdout);
  pause();
  return 0;
}

namespace {

// Sends the next ping from the delivery of the previous pong.
class RoundTrip : public TavClient {
 public:
  explicit RoundTrip(std::size_t size) : message_(size) {}
  // Runs rounds round trips and returns their times.
  std::vector<double> run(int rounds) {
    {
      std::lock_guard<std::mutex> g(mu_);
      done_ = false;
    }
    tav_lock();
    rounds_ = rounds;
    micros_.clear();
    sendNext();
    tav_unlock();
    std::unique_lock<std::mutex> g(mu_);
    if (!cv_.wait_for(g, std::chrono::seconds(60), [this] { return done_; }))
      throw std::runtime_error("round trips did not finish");
    g.unlock();
    tav_lock();
    std::vector<double> micros = micros_;
    tav_unlock();
    return micros;
  }
  void infoHandler() override {
    TavInfo* info = getInfo();
    if (!subscribed_ && !info->isNoLink()) {
      std::lock_guard<std::mutex> g(mu_);
      subscribed_ = true;  // the current value: the subscription stands
      cv_.notify_all();
      return;
    }
    if (info->isNoLink() || static_cast<std::size_t>(info->getSize()) != message_.size()) return;
    std::uint64_t seq;
    std::memcpy(&seq, info->getData(), sizeof seq);
    if (seq != sent_ - 1) return;
    micros_.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start_).count());
    if (static_cast<int>(micros_.size()) < rounds_) {
      sendNext();
      return;
    }
    std::lock_guard<std::mutex> g(mu_);
    done_ = true;
    cv_.notify_all();
  }
  bool waitSubscribed() {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, std::chrono::seconds(10), [this] { return subscribed_; });
  }

 private:
  void sendNext() {
    fillMessage(message_.data(), message_.size(), sent_++);
    start_ = Clock::now();
    sendCommandNB("bench/ping", message_.data(), static_cast<int>(message_.size()));
  }
  std::vector<std::uint8_t> message_;
  // Under tav_lock.
  int rounds_ = 0;
  std::uint64_t sent_ = 0;
  Clock::time_point start_;
  std::vector<double> micros_;
  // Under mu_.
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool subscribed_ = false;
};

// Publishes every ping it gets as the pong service.
class Echo : public TavCommandHandler {
 public:
  Echo() : pong_("bench/pong", "C", "", 1), ping_("bench/ping", "C", this) {}
  void commandHandler() override {
    pong_.updateService(getCommand()->getData(), getCommand()->getSize());
  }

 private:
  TavService pong_;
  TavCommand ping_;
};

class TavRoundTrips : public RoundTrips {
 public:
  explicit TavRoundTrips(std::size_t size)
      : echo_(helperArgs({"tav-echo", "bench-echo-" + std::to_string(getpid())})), trip_(size) {
    if (!echo_.waitFor("ready")) throw std::runtime_error("echo server did not start");
    pong_ = std::make_unique<TavInfo>("bench/pong", nullptr, 0, &trip_);
    if (!trip_.waitSubscribed()) throw std::runtime_error("pong not subscribed");
  }
  void run(int rounds, std::vector<double>& micros) override {
    std::vector<double> block = trip_.run(rounds);
    micros.insert(micros.end(), block.begin(), block.end());
  }

 private:
  testsupport::Process echo_;
  RoundTrip trip_;
  std::unique_ptr<TavInfo> pong_;
};

}  // namespace

std::unique_ptr<RoundTrips> tavRoundTrip(std::size_t size) {
  return std::make_unique<TavRoundTrips>(size);
}

int tavEchoRole(const std::string& serverName) {
  Echo echo;
  TavServer::start(serverName.c_str());
  TavServer::waitRegistered(5000);
  std::printf("ready\n");
  std::fflush(stdout);
  pause();
  return 0;
}

}  // namespace tavbench
