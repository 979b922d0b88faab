// Tav data into DP elements through the bridge, all processes real: a name
// server, an event manager, PVSS00tav with client-service entries, and this
// program, which publishes the services (a Tav server) and is at the same
// time a second platform manager connected to every bridged element, counting
// and checking each value that the bridge writes (none lost, none out of
// order per element). The publisher runs as far ahead of the counted values
// as a window of rounds allows, so it goes as fast as the bridge takes them.
//
// Beside it, in the same run: the Tav library's own one-to-one rate (to a
// subscriber process, acknowledged every 1024 values) and oa-event's list-set
// rate (from a sender process, lists of 1000 values), with the ratio of the
// bridge to the slower of the two. Each row gives the CPU each process
// spent per value over its run: the bridge, oa-event and this program (the
// Tav peer, which also counts the values as a platform manager).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <testsupport/bridge_rig.hxx>
#include <testsupport/cpu_time.hxx>
#include <testsupport/manager_args.hxx>
#include <thread>
#include <unordered_map>
#include <vector>

#include <oa/oaapi.hxx>
#include <tav/tav.hxx>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Shape {
  const char* label;
  const char* prefix;  // DP names prefix<i>, services bench/<prefix><i>
  int elements;        // per service
  int services;
  int rounds;
  // Values the publisher may have sent beyond the counted ones.
  long window;
};

constexpr Shape kShapes[] = {
    {"1 element x 1 service", "one", 1, 1, 20000, 64},
    {"10 elements x 1 000 services", "m", 10, 1000, 30, 20000},
    {"100 elements x 100 services", "h", 100, 100, 30, 20000},
    {"1 element x 10 000 services", "s", 1, 10000, 30, 20000},
};
constexpr std::size_t kShapeCount = std::size(kShapes);
constexpr int kLatencySamples = 300;
constexpr int kTavValues = 400000;
constexpr int kOaMessages = 300;

std::string typeOf(int elements) { return "E" + std::to_string(elements); }

std::string projectText() {
  std::string text;
  for (int n : {1, 10, 100}) {
    text += "type " + typeOf(n) + "\n";
    for (int e = 0; e < n; ++e) text += "  v" + std::to_string(e) + " int\n";
  }
  text += "dp qoTavDefaultConfig TavConfig\n";
  for (const Shape& s : kShapes)
    for (int i = 0; i < s.services; ++i)
      text += "dp " + std::string(s.prefix) + std::to_string(i) + " " + typeOf(s.elements) + "\n";
  return testsupport::bridgeProject(text);
}

// One line per service, as m3, bench/m3, , 0, 0. The DP name has to match projectText and the
// service name the one that benchMain registers.
std::string configText() {
  std::string text = "[TAV Client Services]\n";
  for (const Shape& s : kShapes)
    for (int i = 0; i < s.services; ++i) {
      const std::string n = std::string(s.prefix) + std::to_string(i);
      text += n + ", bench/" + n + ", , 0, 0\n";
    }
  return text;
}

std::string formatOf(int elements) { return "I:" + std::to_string(elements); }

// The flag can be a plain bool, since the callback and the waiting loop run on the dispatching
// thread. The object has to live until the answer has come.
class Answered : public WaitForAnswer {
 public:
  void answerCallBack(DpMsgAnswer&) override { done = true; }
  bool done = false;
};

// The counting manager: every value of every bridged element.
class Counter : public Manager {
 public:
  Counter() : Manager(ManagerIdentifier(API_MAN, 7)) {}

  void track(const DpIdentList& ids) {
    for (const auto& id : ids) slots[keyOf(id)] = static_cast<int>(slots.size());
    last.assign(slots.size(), 0);
    seen.assign(slots.size(), false);
  }

  void doReceive(DpMsg& message) override {
    if (message.isA() != DP_MSG_HOTLINK) return;
    const auto now = Clock::now();
    for (const auto& group : static_cast<DpMsgHotLink&>(message).groups())
      for (const auto& item : group.items()) take(item, now);
  }

  std::atomic<long> received{0};
  // Values that took their element one on (the counted ones); a value
  // written again (the publisher's current value delivered once more after
  // its link was cut and made again on a loaded machine) is a repeat.
  std::atomic<long> advanced{0};
  long repeats = 0;
  long firstValues = 0;  // elements that have had a value
  long errors = 0;
  bool checking = true;
  // Arrival of the latest value, so that a rate does not include the wait after it.
  Clock::time_point lastAt;
  // Latency: publish time of value v of the first element, in ns.
  std::vector<std::atomic<std::int64_t>>* sentAt = nullptr;
  std::vector<double> latencies;

 private:
  static std::uint64_t keyOf(const DpIdentifier& id) {
    // Distinct as long as the element number stays below 2^24; DP 1, element 2 gives 0x1000002.
    return (static_cast<std::uint64_t>(id.getDp()) << 24) ^
           static_cast<std::uint64_t>(id.getElement());
  }

  void take(const DpVCItem& item, Clock::time_point now) {
    lastAt = now;
    received.fetch_add(1, std::memory_order_release);
    if (!checking) return;
    auto found = slots.find(keyOf(item.getDpIdentifier()));
    if (found != slots.end() && !seen[static_cast<std::size_t>(found->second)]) {
      seen[static_cast<std::size_t>(found->second)] = true;
      ++firstValues;
    }
    const Variable* value = item.getValuePtr();
    if (found == slots.end() || value == nullptr || value->isA() != INTEGER_VAR) {
      ++errors;
      return;
    }
    const std::int32_t v = static_cast<const IntegerVar*>(value)->getValue();
    std::int32_t& previous = last[static_cast<std::size_t>(found->second)];
    if (v == previous) {
      ++repeats;
      return;
    }
    if (v != previous + 1) ++errors;
    previous = v;
    advanced.fetch_add(1, std::memory_order_release);
    if (sentAt != nullptr && found->second == 0 && v > 0 &&
        static_cast<std::size_t>(v) < sentAt->size()) {
      const std::int64_t sent = (*sentAt)[static_cast<std::size_t>(v)].load();
      latencies.push_back(
          (std::chrono::duration<double, std::micro>(now.time_since_epoch()).count()) - sent / 1e3);
    }
  }

  std::unordered_map<std::uint64_t, int> slots;
  std::vector<std::int32_t> last;
  std::vector<bool> seen;
};

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Dispatches on this (the manager's) thread until done() or the deadline.
template <typename F>
bool dispatchUntil(F done, std::chrono::seconds limit = 120s) {
  const auto deadline = Clock::now() + limit;
  // The condition comes first, so a goal already reached returns true even when the deadline has
  // passed.
  while (!done()) {
    if (Clock::now() > deadline || !Manager::isEvConnOpen()) return false;
    Manager::dispatch(0, 2000);
  }
  return true;
}

struct Published {
  std::vector<std::unique_ptr<TavService>> services;
};

struct Result {
  double valuesPerSecond = 0;
  long values = 0;
  long errors = 0;
  std::vector<double> cpuPerValue;  // microseconds: bridge, oa-event, this program
};

// The processes whose CPU each row gives, set once the bridge runs.
testsupport::CpuMeter* meter = nullptr;

void startMeter() {
  if (meter != nullptr) meter->start();
}

void stopMeter(Result& result) {
  if (meter != nullptr) result.cpuPerValue = meter->stop(result.values);
}

// Round r gives every element of the shape the value base + r.
Result runShape(const Shape& shape, std::vector<TavService*>& services, Counter& counter,
                int base) {
  const long perRound = static_cast<long>(shape.elements) * shape.services;
  const long start = counter.advanced.load();
  const long errorsBefore = counter.errors;
  startMeter();
  const auto began = Clock::now();
  std::thread publisher([&] {
    std::vector<std::int32_t> data(static_cast<std::size_t>(shape.elements));
    long sent = 0;
    for (int r = 1; r <= shape.rounds; ++r) {
      std::fill(data.begin(), data.end(), base + r);
      for (TavService* s : services) {
        while (start + sent - counter.advanced.load(std::memory_order_acquire) > shape.window)
          std::this_thread::sleep_for(20us);
        s->updateService(data.data(), static_cast<int>(data.size() * sizeof(std::int32_t)));
        sent += shape.elements;
      }
    }
  });
  const long expected = start + perRound * shape.rounds;
  const bool complete = dispatchUntil([&] { return counter.advanced.load() >= expected; });
  publisher.join();
  Result result;
  result.values = counter.advanced.load() - start;
  result.errors =
      counter.errors - errorsBefore + (complete ? 0 : expected - counter.advanced.load());
  const double seconds = std::chrono::duration<double>(counter.lastAt - began).count();
  result.valuesPerSecond = seconds > 0 ? static_cast<double>(result.values) / seconds : 0;
  stopMeter(result);
  return result;
}

// 100 updates a second of the one-element service; latency from the update
// to this manager's hotlink.
std::pair<double, double> runLatency(TavService& service, Counter& counter, int base) {
  std::vector<std::atomic<std::int64_t>> sentAt(
      static_cast<std::size_t>(base + kLatencySamples + 1));
  counter.sentAt = &sentAt;
  counter.latencies.clear();
  const long start = counter.advanced.load();
  std::thread publisher([&] {
    auto next = Clock::now();
    for (int i = 1; i <= kLatencySamples; ++i) {
      next += 10ms;
      std::this_thread::sleep_until(next);
      std::int32_t value = base + i;
      sentAt[static_cast<std::size_t>(value)].store(nowNs());
      service.updateService(&value, sizeof value);
    }
  });
  dispatchUntil([&] { return counter.advanced.load() >= start + kLatencySamples; });
  publisher.join();
  counter.sentAt = nullptr;
  std::vector<double> samples = counter.latencies;
  if (samples.empty()) return {0, 0};
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

// --- the Tav library alone: this process publishes, a subscriber process
// acknowledges every 1024 values with a command.

std::atomic<long> tavAcked{0};

class AckHandler : public TavCommandHandler {
 public:
  void commandHandler() override {
    long value = 0;
    TavCommand* c = getCommand();
    std::memcpy(&value, c->getData(), std::min<std::size_t>(sizeof value, c->getSize()));
    // The command carries the running total, not a step, so it replaces the old number.
    tavAcked.store(value);
  }
};

class SubscriberSeen : public TavServiceHandler {
 public:
  void serviceHandler() override {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      seen_ = true;
    }
    changed_.notify_all();
  }
  // True once a subscriber came, false at the deadline.
  bool waitSeen(std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, timeout, [this] { return seen_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool seen_ = false;
};

class Sink : public TavInfoHandler {
 public:
  void infoHandler() override {
    TavInfo* info = getInfo();
    if (info == nullptr || info->isNoLink() || info->getSize() < 4) return;
    std::int32_t v = 0;
    std::memcpy(&v, info->getData(), sizeof v);
    if (v != last + 1) ++errors;
    last = v;
    ++count;
    // 400 000 is not a multiple of 1024: after 390 full groups 640 values remain, and without the
    // second condition they would never be acknowledged.
    if (count % 1024 == 0 || v == kTavValues) {
      long acked = count;
      TavClient::sendCommandNB("bench/ack", &acked, sizeof acked);
    }
  }
  long count = 0;
  long errors = 0;
  std::int32_t last = 0;
};

int sinkRole() {
  Sink sink;
  TavUpdatedInfo info("bench/raw", "", 1, &sink);
  while (true) {
    std::this_thread::sleep_for(50ms);
    // The handler's fields are not atomic, so last and errors are read together under the
    // library's lock.
    tav_lock();
    const bool done = sink.last >= kTavValues;
    const long errors = sink.errors;
    tav_unlock();
    if (done) {
      tav_flush(2000);
      std::printf("errors %ld\n", errors);
      return 0;
    }
  }
}

Result runTav() {
  SubscriberSeen seen;
  std::int32_t zero = 0;
  TavService raw("bench/raw", "I:1", &zero, sizeof zero, &seen);
  testsupport::Process sink({"/proc/self/exe", "--tav-sink"});
  seen.waitSeen(20s);
  startMeter();
  const auto began = Clock::now();
  for (std::int32_t v = 1; v <= kTavValues; ++v) {
    while (tavAcked.load() < v - 8192) std::this_thread::sleep_for(20us);
    raw.updateService(&v, sizeof v);
  }
  while (tavAcked.load() < kTavValues && Clock::now() < began + 60s)
    std::this_thread::sleep_for(100us);
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  Result result;
  result.values = tavAcked.load();
  stopMeter(result);
  sink.waitFor("errors ");
  result.errors = sink.out().find("errors 0") == std::string::npos ? 1 : 0;
  result.valuesPerSecond = result.values / seconds;
  return result;
}

// --- oa-event alone: a sender process sets lists of 1000 values.

int senderRole(int port) {
  testsupport::ManagerArgs args("bench", 7, "127.0.0.1:" + std::to_string(port));
  Resources::init(args.argc(), args.argv());
  Manager manager(ManagerIdentifier(API_MAN, 8));
  if (!Manager::connectToData(DATA_CONNECT_VALUES | DATA_CONNECT_IDENT)) return 1;
  dispatchUntil([] { return Manager::getManagerState() >= STATE_ADJUST; });
  Manager::connectToEvent(false);
  DpIdentList ids;
  Manager::getIdSet("m*.*", ids);
  ids.resize(std::min<std::size_t>(ids.size(), 1000));
  for (auto& id : ids) {
    id.setConfig(DPCONFIG_ORIGINAL);
    id.setAttr(DPATTR_VALUE);
  }
  for (int m = 0; m < kOaMessages; ++m) {
    DpIdValueList values;
    for (const auto& id : ids) values.appendItem(id, IntegerVar(m));
    if (!Manager::dpSet(values, Manager::eventId, nullptr, true)) return 1;
    if (m % 16 == 0) Manager::dispatch(0, 0);
  }
  Answered done;
  Manager::dpGet(ids.front(), &done, false);
  dispatchUntil([&] { return done.done; });
  return 0;
}

Result runOa(int port, Counter& counter) {
  counter.checking = false;
  const long start = counter.received.load();
  const long expected = start + 1000L * kOaMessages;
  startMeter();
  const auto began = Clock::now();
  testsupport::Process sender({"/proc/self/exe", "--oa-send", std::to_string(port)});
  const bool complete = dispatchUntil([&] { return counter.received.load() >= expected; });
  sender.waitExit();
  Result result;
  result.values = counter.received.load() - start;
  stopMeter(result);
  result.errors = complete ? 0 : 1;
  const double seconds = std::chrono::duration<double>(counter.lastAt - began).count();
  result.valuesPerSecond = static_cast<double>(result.values) / seconds;
  return result;
}

const char* goalOf(std::size_t shape) {
  if (shape == 0) return ">= 150 000/s, none lost";
  if (shape == 1) return ">= 1 000 000/s, none lost";
  return "none lost";
}

double cpuOf(const Result& r, std::size_t process) {
  return process < r.cpuPerValue.size() ? r.cpuPerValue[process] : -1;
}

void row(const char* what, const Result& r, const char* goal) {
  std::printf("| %-34s | %9ld | %12.0f | %7s | %8s | %7s | %-7s | %-26s |\n", what, r.values,
              r.valuesPerSecond, testsupport::microsText(cpuOf(r, 0)).c_str(),
              testsupport::microsText(cpuOf(r, 1)).c_str(),
              testsupport::microsText(cpuOf(r, 2)).c_str(), r.errors == 0 ? "checked" : "ERRORS",
              goal);
  std::fflush(stdout);
}

int benchMain() {
  testsupport::BridgeRig rig;
  if (!rig.startNameServer() || !rig.startEventManager(projectText(), {}, 30s)) {
    std::fprintf(stderr, "the platform did not start: %s\n", rig.error.c_str());
    return 1;
  }
  // This process's Tav server and the sink process find the name server
  // through the environment.
  for (const auto& [name, value] : rig.tavEnv()) setenv(name.c_str(), value.c_str(), 1);

  // The publisher's services, before the server starts.
  std::vector<std::unique_ptr<TavService>> owned;
  std::vector<std::vector<TavService*>> byShape;
  for (const Shape& s : kShapes) {
    byShape.emplace_back();
    std::vector<std::int32_t> zeros(static_cast<std::size_t>(s.elements), 0);
    for (int i = 0; i < s.services; ++i) {
      const std::string name = "bench/" + std::string(s.prefix) + std::to_string(i);
      owned.push_back(
          std::make_unique<TavService>(name.c_str(), formatOf(s.elements).c_str(), zeros.data(),
                                       static_cast<int>(zeros.size() * sizeof(std::int32_t))));
      byShape.back().push_back(owned.back().get());
    }
  }
  AckHandler ack;
  TavCommand ackCommand("bench/ack", "I:2", &ack);
  TavServer::start("BENCHPUB");
  TavServer::waitRegistered(20000);

  testsupport::ManagerArgs args("bench", 7, rig.eventEndpoint());
  Resources::init(args.argc(), args.argv());
  Counter counter;
  if (!Manager::connectToData(DATA_CONNECT_VALUES | DATA_CONNECT_IDENT)) return 1;
  dispatchUntil([] { return Manager::getManagerState() >= STATE_ADJUST; });
  Manager::connectToEvent(false);
  DpIdentList ids;
  for (const Shape& s : kShapes) {
    DpIdentList part;
    Manager::getIdSet((std::string(s.prefix) + "*.*").c_str(), part);
    ids.insert(ids.end(), part.begin(), part.end());
  }
  for (auto& id : ids) {
    id.setConfig(DPCONFIG_ONLINE);
    id.setAttr(DPATTR_VALUE);
  }
  counter.track(ids);
  Answered connected;
  Manager::dpConnect(ids, &connected, false);
  dispatchUntil([&] { return connected.done; });

  const auto setUpBegan = Clock::now();
  auto bridge = rig.startBridge(5, configText());
  // Every service delivers its current value on subscribing: one write of 0
  // per element. Waiting for them means every subscription is in place.
  const long initial = static_cast<long>(ids.size());
  if (!dispatchUntil([&] { return counter.firstValues >= initial; }, 180s)) {
    std::fprintf(stderr, "the bridge wrote %ld of %ld initial values\n%s\n",
                 counter.received.load(), initial, bridge->out().c_str());
    return 1;
  }
  // A large set-up may write some elements' first values more than once
  // (a delivery again after a relink); they all come before it falls quiet.
  dispatchUntil([&] { return Clock::now() - counter.lastAt > 500ms; });
  const long extra = counter.received.load() - initial;
  if (extra != 0) std::printf("%ld values beyond the first of each element\n", extra);
  counter.received.store(0);
  counter.advanced.store(0);
  counter.repeats = 0;
  counter.errors = 0;
  const double setUp = std::chrono::duration<double>(Clock::now() - setUpBegan).count();
  // The initial writes were 0, so the counting starts at value 1.

  std::printf("Tav -> DP through PVSS00tav (%zu elements, set up and first values in %.1f s)\n",
              ids.size(), setUp);
  std::printf(
      "CPU in microseconds per value: of the bridge, of oa-event, of this program (the "
      "Tav peer and the counting manager); goal for the bridge <= 0.6\n");
  std::printf("| %-34s | %9s | %12s | %7s | %8s | %7s | %-7s | %-26s |\n", "case", "values",
              "values/s", "bridge", "oa-event", "peer", "values", "goal");
  std::printf(
      "|%s|%s|%s|%s|%s|%s|%s|%s|\n", std::string(36, '-').c_str(), std::string(11, '-').c_str(),
      std::string(14, '-').c_str(), std::string(9, '-').c_str(), std::string(10, '-').c_str(),
      std::string(9, '-').c_str(), std::string(9, '-').c_str(), std::string(28, '-').c_str());
  testsupport::CpuMeter cpu({bridge->pid(), rig.event->pid(), 0});
  meter = &cpu;
  Result bridged[kShapeCount];
  for (std::size_t i = 0; i < kShapeCount; ++i) {
    bridged[i] = runShape(kShapes[i], byShape[i], counter, 0);
    row(kShapes[i].label, bridged[i], goalOf(i));
  }
  if (counter.repeats > 0)
    std::printf("(%ld values written again after a relink, not counted)\n", counter.repeats);
  meter = nullptr;
  const auto [p50, p99] = runLatency(*byShape[0][0], counter, kShapes[0].rounds);
  meter = &cpu;
  const Result tav = runTav();
  row("Tav library one-to-one", tav, "");
  const Result oa = runOa(rig.eventPort, counter);
  row("oa-event list sets of 1000", oa, "");
  const double slower = std::min(tav.valuesPerSecond, oa.valuesPerSecond);
  std::printf("\nratio of 10 x 1 000 to the slower platform rate: %.2f (goal >= 0.8)\n",
              slower > 0 ? bridged[1].valuesPerSecond / slower : 0.0);
  std::printf(
      "latency update -> hotlink at 100 updates/s: p50 %.0f us, p99 %.0f us (goal p50 <= "
      "1 000 us)\n",
      p50, p99);
  bool ok = tav.errors == 0 && oa.errors == 0;
  for (const Result& r : bridged) ok = ok && r.errors == 0;
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--tav-sink") == 0) return sinkRole();
  if (argc == 3 && std::strcmp(argv[1], "--oa-send") == 0) return senderRole(std::atoi(argv[2]));
  return benchMain();
}
