// The Tav side of the benchmark: one publisher (this process) and subscriber
// processes. The stream rows publish on a lossless service with no
// acknowledgement protocol: the library's window paces the publisher, and
// each subscriber checks every update and reports once, at an end marker (an
// update of one byte). The conflating row publishes as fast as it can to a
// fast subscriber, alone and then beside a deliberately slow one. Last, a
// command-to-update round trip against an echo server process.
#include <unistd.h>
#include <tav/tav.hxx>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <testsupport/process.hxx>
#include <utility>
#include <vector>

#include "bench_roles.hxx"

namespace tavbench {

namespace {

// A subscriber's one report, sent when it got the end marker.
struct Report {
  std::uint32_t index;
  std::uint32_t pad;
  std::uint64_t count;    // deliveries
  std::uint64_t errors;   // out of order or wrong content
  std::uint64_t skipped;  // updates replaced by newer ones (conflation)
  std::uint64_t gapUs;    // longest wait between two deliveries
  std::uint64_t grewKb;   // peak resident memory above that at the first delivery
};
constexpr const char* kReportFormat = "I:2;X:5";

// Collects the subscribers' reports and when each arrived.
class ReportBoard : public TavCommandHandler {
 public:
  explicit ReportBoard(int subscribers) : reports_(static_cast<std::size_t>(subscribers)) {}
  void commandHandler() override {
    TavCommand* command = getCommand();
    if (command->getSize() != sizeof(Report)) return;
    Report report;
    std::memcpy(&report, command->getData(), sizeof report);
    std::lock_guard<std::mutex> g(mu_);
    if (report.index >= reports_.size()) return;
    reports_[report.index] = Arrived{report, Clock::now(), true};
    cv_.notify_all();
  }
  // Waits for every subscriber's report.
  bool waitAll(std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, timeout, [&] {
      return std::all_of(reports_.begin(), reports_.end(), [](const Arrived& a) { return a.got; });
    });
  }
  Report report(int index) {
    std::lock_guard<std::mutex> g(mu_);
    return reports_[static_cast<std::size_t>(index)].report;
  }
  Clock::time_point arrived(int index) {
    std::lock_guard<std::mutex> g(mu_);
    return reports_[static_cast<std::size_t>(index)].at;
  }
  Clock::time_point lastArrival() {
    std::lock_guard<std::mutex> g(mu_);
    Clock::time_point last{};
    for (const auto& a : reports_) last = std::max(last, a.at);
    return last;
  }

 private:
  struct Arrived {
    Report report{};
    Clock::time_point at{};
    bool got = false;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Arrived> reports_;
};

std::unique_ptr<testsupport::Process> startSubscriber(std::vector<std::string> args) {
  auto process = std::make_unique<testsupport::Process>(helperArgs(std::move(args)));
  if (!process->waitFor("subscribed")) throw std::runtime_error("subscriber did not start");
  return process;
}

// kB of this process: "VmRSS" now, or "VmHWM" its peak since resetPeak.
double statusKb(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1));
  return 0;
}

void resetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

const std::uint8_t kEnd = 0;

// One row's publisher: the service of `size` bytes this process publishes,
// the command on which its subscribers report at the end marker, and the
// subscriber processes.
struct Publisher {
  Publisher(std::string serviceName, std::size_t size, int subscribers, bool lossless)
      : name(std::move(serviceName)),
        board(subscribers),
        done((name + "/done").c_str(), kReportFormat, &board),
        data(size),
        service(name.c_str(), "C", data.data(), static_cast<int>(size)) {
    if (lossless) service.setLossless(true);
    TavServer::waitRegistered(5000);
  }
  // Starts subscriber `index`; delay and the rest as tav-sub takes them.
  void subscribe(int index, int delayUs, const char* extra = nullptr) {
    std::vector<std::string> args = {"tav-sub", name, std::to_string(data.size()),
                                     std::to_string(index), std::to_string(delayUs)};
    if (extra != nullptr) args.emplace_back(extra);
    helpers.push_back(startSubscriber(std::move(args)));
  }
  void waitSubscribed(int subscribers) {
    while (service.getClientCount() < subscribers) usleep(1000);
  }

  std::string name;
  ReportBoard board;
  TavCommand done;
  std::vector<std::uint8_t> data;
  TavService service;
  std::vector<std::unique_ptr<testsupport::Process>> helpers;
};

}  // namespace

Throughput tavStream(std::size_t size, int subscribers) {
  Publisher publisher("bench/stream" + std::to_string(size) + "x" + std::to_string(subscribers),
                      size, subscribers, true);
  for (int i = 0; i < subscribers; ++i) publisher.subscribe(i, 0);
  publisher.waitSubscribed(subscribers);

  resetPeak();
  double base = statusKb("VmRSS");
  std::uint64_t sent = 0;
  Throughput result;
  auto start = Clock::now();
  while (running(start, sent)) {
    fillMessage(publisher.data.data(), size, sent++);
    if (publisher.service.updateService(publisher.data.data(), static_cast<int>(size)) !=
        subscribers)
      result.errors = 1;
  }
  publisher.service.updateService(&kEnd, 1);
  if (!publisher.board.waitAll(std::chrono::seconds(30))) result.errors = 1;
  double seconds = std::chrono::duration<double>(publisher.board.lastArrival() - start).count();
  result.messagesPerSecond = static_cast<double>(sent) * subscribers / seconds;
  result.messages = sent;
  result.peakMiB = (statusKb("VmHWM") - base) / 1024.0;
  for (int i = 0; i < subscribers; ++i) {
    Report report = publisher.board.report(i);
    // Every update and the end marker, in order, none skipped.
    if (report.count != sent + 1 || report.errors != 0 || report.skipped != 0) result.errors = 1;
  }
  // Ended by a signal they can see (a profiler then writes its data).
  for (auto& helper : publisher.helpers) {
    helper->signal(SIGTERM);
    helper->waitExit();
  }
  return result;
}

// One run on a conflating service: the fast subscriber (index 0) and, when
// slowDelayUs > 0, a slow one (index 1) whose handler sleeps that long.
Conflation tavConflating(std::size_t size, int slowDelayUs) {
  static int run = 0;
  int subscribers = slowDelayUs > 0 ? 2 : 1;
  Publisher publisher("bench/conflate" + std::to_string(run++), size, subscribers, false);
  publisher.subscribe(0, -1);
  if (slowDelayUs > 0) publisher.subscribe(1, -slowDelayUs);
  publisher.waitSubscribed(subscribers);

  resetPeak();
  double base = statusKb("VmRSS");
  std::uint64_t sent = 0;
  auto start = Clock::now();
  while (running(start, sent)) {
    fillMessage(publisher.data.data(), size, sent++);
    publisher.service.updateService(publisher.data.data(), static_cast<int>(size));
  }
  auto end = Clock::now();
  publisher.service.updateService(&kEnd, 1);
  Conflation result;
  if (!publisher.board.waitAll(std::chrono::seconds(30))) result.errors = 1;
  result.peakMiB = (statusKb("VmHWM") - base) / 1024.0;
  Report fast = publisher.board.report(0);
  result.fastPerSecond = static_cast<double>(fast.count) /
                         std::chrono::duration<double>(publisher.board.arrived(0) - start).count();
  result.errors += fast.errors;
  if (slowDelayUs > 0) {
    Report slow = publisher.board.report(1);
    result.slowStalenessMs =
        std::chrono::duration<double, std::milli>(publisher.board.arrived(1) - end).count();
    result.slowDeliveries = slow.count;
    result.slowGrewMiB = static_cast<double>(slow.grewKb) / 1024.0;
    result.errors += slow.errors;
    // Every update is either delivered or counted as skipped by a later one.
    if (slow.count + slow.skipped != sent + 1) result.errors += 1;
  }
  if (fast.count + fast.skipped != sent + 1) result.errors += 1;
  return result;
}

// A lossless service with a fast subscriber (index 0, its gaps measured)
// and one whose handler sleeps slowDelayUs per update (index 1), published
// as fast as the slower one lets it for kSlowRunTime.
BesideSlow tavLosslessBesideSlow(std::size_t size, int slowDelayUs) {
  constexpr auto kSlowRunTime = std::chrono::seconds(3);
  Publisher publisher("bench/paced" + std::to_string(size), size, 2, true);
  publisher.subscribe(0, 0, "gaps");
  publisher.subscribe(1, slowDelayUs);
  publisher.waitSubscribed(2);

  BesideSlow result;
  std::uint64_t sent = 0;
  auto start = Clock::now();
  while (Clock::now() - start < kSlowRunTime) {
    fillMessage(publisher.data.data(), size, sent++);
    if (publisher.service.updateService(publisher.data.data(), static_cast<int>(size)) != 2)
      result.cutOff = true;
  }
  publisher.service.updateService(&kEnd, 1);
  if (!publisher.board.waitAll(std::chrono::seconds(60))) result.errors = 1;
  Report fast = publisher.board.report(0);
  Report slow = publisher.board.report(1);
  result.fastGapMs = static_cast<double>(fast.gapUs) / 1000.0;
  result.fastDelivered = fast.count;
  result.slowDelivered = slow.count;
  result.slowGrewMiB = static_cast<double>(slow.grewKb) / 1024.0;
  result.errors += fast.errors + slow.errors;
  if (fast.count != sent + 1 || slow.count != sent + 1) result.errors += 1;
  return result;
}

namespace {

// kB of this process's status field ("VmRSS", "VmHWM").
std::uint64_t ownKb(const char* field) { return static_cast<std::uint64_t>(statusKb(field)); }

// Checks the updates and reports at the end marker. delayUs 0: lossless,
// every update in order (above 0: the handler sleeping that long per
// delivery); below 0: conflating, values only increasing, the skipped counts
// accounting for the rest, the handler sleeping -delayUs microseconds per
// delivery. The report also gives the longest wait between two deliveries
// and how far the process's peak memory rose above what it held at the
// first delivery.
class CheckingSubscriber : public TavClient {
 public:
  CheckingSubscriber(std::string reportName, std::size_t size, int index, int delayUs)
      : reportName_(std::move(reportName)),
        size_(size),
        index_(static_cast<std::uint32_t>(index)),
        lossless_(delayUs >= 0),
        sleepUs_(delayUs < -1  ? -delayUs
                 : delayUs > 0 ? delayUs
                               : 0) {}
  void infoHandler() override {
    TavInfo* info = getInfo();
    if (info->isNoLink()) return;
    // The clock only for the slow ones: the fast ones measure throughput.
    if (sleepUs_ > 0 || count_ == 0 || gapClockOn_) noteArrival();
    std::uint64_t skipped = static_cast<std::uint64_t>(info->getSkipped());
    skipped_ += skipped;
    ++count_;
    if (static_cast<std::size_t>(info->getSize()) == 1) {
      Report report{index_,
                    0,
                    count_,
                    errors_,
                    skipped_,
                    static_cast<std::uint64_t>(gapUs_),
                    ownKb("VmHWM") - baseKb_};
      sendCommandNB(reportName_.c_str(), &report, sizeof report);
      return;
    }
    if (lossless_ && skipped != 0) ++errors_;
    std::uint64_t expected = next_ + skipped;
    if (static_cast<std::size_t>(info->getSize()) != size_ ||
        !checkMessage(static_cast<const std::uint8_t*>(info->getData()), size_, expected))
      ++errors_;
    next_ = expected + 1;
    if (sleepUs_ > 0) usleep(static_cast<useconds_t>(sleepUs_));
    if (sleepUs_ > 0 || gapClockOn_) last_ = Clock::now();
  }
  // Measures the gaps of a fast subscriber too (every delivery reads the
  // clock).
  void measureGaps() { gapClockOn_ = true; }

 private:
  void noteArrival() {
    auto now = Clock::now();
    if (count_ == 0)
      baseKb_ = ownKb("VmRSS");
    else
      gapUs_ = std::max(gapUs_, std::chrono::duration<double, std::micro>(now - last_).count());
    last_ = now;
  }
  std::string reportName_;
  std::size_t size_;
  std::uint32_t index_;
  bool lossless_;
  int sleepUs_;
  std::uint64_t count_ = 0;
  std::uint64_t next_ = 0;
  std::uint64_t errors_ = 0;
  std::uint64_t skipped_ = 0;
  bool gapClockOn_ = false;
  Clock::time_point last_;
  double gapUs_ = 0;
  std::uint64_t baseKb_ = 0;
};

}  // namespace

int tavSubscriberRole(const std::string& service, std::size_t size, int index, int delayUs,
                      bool gaps) {
  CheckingSubscriber subscriber(service + "/done", size, index, delayUs);
  if (gaps) subscriber.measureGaps();
  TavUpdatedInfo info(service.c_str(), nullptr, 0, &subscriber);
  while (!info.isLive()) usleep(1000);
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
