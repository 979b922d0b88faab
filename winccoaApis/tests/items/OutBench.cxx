// DP values out to the Tav network: a platform manager sets DP elements as
// fast as the bridge takes them (a window of rounds in flight), the bridge
// publishes them as server services (or sends them as client commands), and
// a subscriber linked against libtav counts and checks every update. All of
// it real processes on loopback: tavdns, oa-event, PVSS00tav; this program
// is the setting manager, the subscriber and the receiving Tav server.
//
// Beside each bridge rate, in the same run and shape: oa-event's own
// hotlink rate (this program connected to the same elements, before the
// bridge starts) and the Tav library's one-to-one rate (services of this
// program to subscribers of this program), and the ratio of the bridge to
// the slower of the two. Then the latency from a dpSet to the subscriber's
// delivery at 100 changes per second. Each row gives the CPU each process
// spent per value over the bridge's run (the bridge, oa-event, this program:
// the setting manager and the Tav peer) and oa-event's alone over its own.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <testsupport/bridge_project.hxx>
#include <testsupport/cpu_time.hxx>
#include <thread>
#include <vector>

#include "BridgeRig.hxx"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Shape {
  const char* label;
  const char* prefix;  // DP and service names: prefix + index
  int elements;        // per service
  int services;
  int rounds;  // every element of every service set once per round
  int window;  // rounds in flight
};

constexpr Shape kShapes[] = {
    {"1 element x 1 service", "one", 1, 1, 20000, 64},
    {"10 elements x 1 000 services", "ten", 10, 1000, 60, 4},
    {"100 elements x 100 services", "hun", 100, 100, 60, 4},
    // One round in flight: four rounds of 10 000 updates are more than a
    // connection's output window, and a default service then conflates,
    // which this count takes for a loss.
    {"1 element x 10 000 services", "sng", 1, 10000, 60, 1},
};
constexpr int kCommandRounds = 400;  // of kCommandsPerRound values each
constexpr int kCommandsPerRound = 100;
constexpr int kLatencySamples = 300;

std::string projectText() {
  std::string text = std::string("system System1 1\n") + testsupport::kTavConfigType +
                     "dp qoTavDefaultConfig TavConfig\n"
                     "type CMDSRC int\n"
                     "dp cmdsrc CMDSRC\n";
  for (const Shape& s : kShapes) {
    text += std::string("type T") + s.prefix + "\n";
    for (int e = 0; e < s.elements; ++e) text += "  e" + std::to_string(e) + " int\n";
    for (int i = 0; i < s.services; ++i) {
      text += std::string("dp ") + s.prefix + std::to_string(i) + " T" + s.prefix + "\n";
    }
  }
  return text;
}

std::string configText() {
  std::string text = "[TAV Server Services]\n";
  for (const Shape& s : kShapes) {
    for (int i = 0; i < s.services; ++i) {
      const std::string n = s.prefix + std::to_string(i);
      text += n + ", bench/" + n + "\n";
    }
  }
  text += "[TAV Client Commands]\ncmdsrc, bench/cmd, 0, I:1\n";
  return text;
}

// The value identifiers of every element of a shape, service by service.
std::vector<DpIdentifier> idsOf(const Shape& s) {
  std::vector<DpIdentifier> ids;
  for (int i = 0; i < s.services; ++i) {
    for (int e = 0; e < s.elements; ++e) {
      DpIdentifier id;
      const std::string name = s.prefix + std::to_string(i) + ".e" + std::to_string(e);
      if (!Manager::getId(name.c_str(), id)) std::fprintf(stderr, "no element %s\n", name.c_str());
      id.setConfig(DPCONFIG_ORIGINAL);
      id.setAttr(DPATTR_VALUE);
      ids.push_back(id);
    }
  }
  return ids;
}

void setRound(const std::vector<DpIdentifier>& ids, int value) {
  DpIdValueList list;
  for (const auto& id : ids) list.appendItem(id, IntegerVar(value));
  Manager::dpSet(list, Manager::eventId, nullptr, true);
}

// Sets `rounds` rounds, never more than `window` ahead of what `done()`
// reports as completed; returns the seconds from the first set to the last
// completion (negative when the deadline passed first).
template <typename Done>
double runRounds(const std::vector<DpIdentifier>& ids, int rounds, int window, Done done,
                 int firstValue = 1) {
  const auto start = Clock::now();
  const auto deadline = start + 120s;
  int sent = 0;
  while (done() < rounds) {
    if (Clock::now() > deadline || !Manager::isEvConnOpen()) return -1;
    if (sent < rounds && sent - done() < window) {
      setRound(ids, firstValue + sent);
      ++sent;
      Manager::dispatch(0, 0);
    } else {
      Manager::dispatch(0, 200);
    }
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// --- oa-event's own hotlink rate -----------------------------------------------

class HotlinkCounter : public HotLinkWaitForAnswer {
 public:
  void answerCallBack(DpMsgAnswer&) override { answered = true; }
  void hotLinkCallBack(DpHLGroup& group) override {
    values += static_cast<long>(group.getNumberOfItems());
  }
  bool answered = false;
  long values = 0;
};

struct Platform {
  double rate = 0;
  double eventCpu = -1;  // microseconds of oa-event per value
};

Platform platformRate(const Shape& s, const std::vector<DpIdentifier>& ids, pid_t event) {
  HotlinkCounter counter;
  DpIdentList connect;
  for (auto id : ids) {
    id.setConfig(DPCONFIG_ONLINE);
    // One connect per element: a round may set one element many times (the
    // command shape, whose values are all of one element).
    if (connect.empty() || !(connect.back() == id)) connect.push_back(id);
  }
  Manager::dpConnect(connect, &counter, false);
  while (!counter.answered && Manager::isEvConnOpen()) Manager::dispatch(0, 1000);
  const long perRound = static_cast<long>(ids.size());
  testsupport::CpuMeter cpu({event});
  cpu.start();
  const double seconds = runRounds(
      ids, s.rounds, s.window, [&] { return static_cast<int>(counter.values / perRound); },
      -1000000);
  Platform p;
  p.eventCpu = cpu.stop(static_cast<long>(s.rounds) * perRound)[0];
  for (const auto& id : connect) Manager::dpDisconnect(id, Manager::eventId);
  Manager::dispatch(0, 1000);
  p.rate = seconds > 0 ? static_cast<double>(s.rounds) * perRound / seconds : 0;
  return p;
}

// --- subscribers ------------------------------------------------------------------

// Checks every update of one service: round r carries r in every element,
// rounds in order, none missing.
class CheckingSubscriber : public TavInfoHandler {
 public:
  CheckingSubscriber(const std::string& name, int elementCount, std::atomic<long>& total,
                     std::atomic<long>& errors)
      : elements(elementCount), updates(total), faults(errors) {
    info = std::make_unique<TavInfo>(name.c_str(), "", 0, this);
  }
  ~CheckingSubscriber() override {
    TavLock lock;
    info.reset();
  }
  void infoHandler() override {
    TavInfo* from = getInfo();
    if (from->isNoLink()) return;
    if (static_cast<std::size_t>(from->getSize()) != sizeof(std::int32_t) * elements) {
      faults.fetch_add(1);
      return;
    }
    std::vector<std::int32_t> values(static_cast<std::size_t>(elements));
    std::memcpy(values.data(), from->getData(), values.size() * sizeof(std::int32_t));
    if (!seenFirst) {
      // The current value on subscribing starts the count.
      seenFirst = true;
      next = values[0] + 1;
      initial.fetch_add(1);
      return;
    }
    for (std::int32_t v : values) {
      if (v != next) {
        faults.fetch_add(1);
        break;
      }
    }
    next = values[0] + 1;
    updates.fetch_add(1);
    arrived = Clock::now();
  }

  static std::atomic<int> initial;
  std::unique_ptr<TavInfo> info;
  int elements;
  std::atomic<long>& updates;
  std::atomic<long>& faults;
  bool seenFirst = false;
  std::int32_t next = 0;
  Clock::time_point arrived;
};
std::atomic<int> CheckingSubscriber::initial{0};

// Waits with the platform dispatch running: the event manager disconnects
// a manager that leaves its messages unread.
template <typename Condition>
bool pumpUntil(Condition condition, std::chrono::seconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    Manager::dispatch(0, 2000);
  }
  return true;
}

bool waitInitial(int count) {
  return pumpUntil([&] { return CheckingSubscriber::initial.load() >= count; }, 60s);
}

// While the library alone is measured: the platform's messages are read
// now and then (the event manager disconnects a manager that leaves them),
// without a poll in every turn of the wait.
void keepReading() {
  static Clock::time_point last;
  const auto now = Clock::now();
  if (now - last > 1ms) {
    Manager::dispatch(0, 0);
    last = now;
  } else {
    std::this_thread::yield();
  }
}

struct Measured {
  double rate = 0;
  long errors = 0;
  bool complete = false;
  std::vector<double> cpu;  // microseconds per value: bridge, oa-event, this program
};

// The library alone: this program's own services, updated round by round,
// to this program's subscribers.
Measured tavRate(const Shape& s) {
  std::vector<std::unique_ptr<TavService>> services;
  std::atomic<long> updates{0}, errors{0};
  std::vector<std::unique_ptr<CheckingSubscriber>> subscribers;
  std::string format = "I:" + std::to_string(s.elements);
  std::vector<std::int32_t> data(static_cast<std::size_t>(s.elements), 0);
  const int before = CheckingSubscriber::initial.load();
  for (int i = 0; i < s.services; ++i) {
    const std::string name = std::string("tav/") + s.prefix + std::to_string(i);
    services.push_back(std::make_unique<TavService>(name.c_str(), format.c_str(), data.data(),
                                                    static_cast<int>(data.size() * 4)));
    subscribers.push_back(std::make_unique<CheckingSubscriber>(name, s.elements, updates, errors));
  }
  Measured m;
  if (!waitInitial(before + s.services)) return m;
  const auto start = Clock::now();
  const auto deadline = start + 120s;
  for (int r = 1; r <= s.rounds && Clock::now() < deadline; ++r) {
    while (r - 1 - updates.load() / s.services >= s.window && Clock::now() < deadline) {
      keepReading();
    }
    std::fill(data.begin(), data.end(), r);
    for (auto& service : services) {
      service->updateService(data.data(), static_cast<int>(data.size() * 4));
    }
  }
  const long expected = static_cast<long>(s.rounds) * s.services;
  while (updates.load() < expected && Clock::now() < deadline) keepReading();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  m.complete = updates.load() == expected;
  m.errors = errors.load();
  m.rate = static_cast<double>(updates.load()) * s.elements / seconds;
  subscribers.clear();
  TavLock lock;
  services.clear();
  return m;
}

Measured bridgeRate(const Shape& s, const std::vector<DpIdentifier>& ids,
                    testsupport::CpuMeter& cpu) {
  std::atomic<long> updates{0}, errors{0};
  std::vector<std::unique_ptr<CheckingSubscriber>> subscribers;
  const int before = CheckingSubscriber::initial.load();
  for (int i = 0; i < s.services; ++i) {
    subscribers.push_back(std::make_unique<CheckingSubscriber>(
        std::string("bench/") + s.prefix + std::to_string(i), s.elements, updates, errors));
  }
  Measured m;
  // The services exist once the bridge's first publishes are done.
  if (!waitInitial(before + s.services)) return m;
  // Rounds go on from the value each service holds (0 from the project, or
  // the platform measurement's last round).
  int firstValue = 0;
  {
    TavLock lock;
    firstValue = subscribers.front()->next;
  }
  cpu.start();
  const double seconds = runRounds(
      ids, s.rounds, s.window, [&] { return static_cast<int>(updates.load() / s.services); },
      firstValue);
  const long expected = static_cast<long>(s.rounds) * s.services;
  m.cpu = cpu.stop(expected * s.elements);
  m.complete = seconds > 0 && updates.load() == expected;
  m.errors = errors.load();
  m.rate = seconds > 0 ? static_cast<double>(expected) * s.elements / seconds : 0;
  return m;
}

// --- commands ---------------------------------------------------------------------------

class CountingSink : public TavCommandHandler {
 public:
  CountingSink() : command(std::make_unique<TavCommand>("bench/cmd", "I:1", this)) {}
  ~CountingSink() override {
    TavLock lock;
    command.reset();
  }
  void commandHandler() override {
    TavCommand* in = getCommand();
    std::int32_t v = 0;
    if (in->getSize() != 4) {
      errors.fetch_add(1);
      return;
    }
    std::memcpy(&v, in->getData(), 4);
    if (received.load() > 0 && v != last + 1) errors.fetch_add(1);
    last = v;
    received.fetch_add(1);
  }
  std::unique_ptr<TavCommand> command;
  std::atomic<long> received{0}, errors{0};
  std::int32_t last = 0;
};

Measured commandRate(CountingSink& sink, testsupport::CpuMeter& cpu) {
  DpIdentifier id;
  Manager::getId("cmdsrc.", id);
  id.setConfig(DPCONFIG_ORIGINAL);
  id.setAttr(DPATTR_VALUE);
  std::int32_t value = 1;
  const auto start = Clock::now();
  const auto deadline = start + 120s;
  const long expected = static_cast<long>(kCommandRounds) * kCommandsPerRound;
  long sent = 0;
  cpu.start();
  while (sink.received.load() < expected && Clock::now() < deadline) {
    if (sent < expected && sent - sink.received.load() < 4 * kCommandsPerRound) {
      DpIdValueList list;
      for (int i = 0; i < kCommandsPerRound; ++i) list.appendItem(id, IntegerVar(value++));
      Manager::dpSet(list, Manager::eventId, nullptr, true);
      sent += kCommandsPerRound;
      Manager::dispatch(0, 0);
    } else {
      Manager::dispatch(0, 200);
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  Measured m;
  m.cpu = cpu.stop(sink.received.load());
  m.complete = sink.received.load() == expected;
  m.errors = sink.errors.load();
  m.rate = static_cast<double>(sink.received.load()) / seconds;
  return m;
}

// --- latency ------------------------------------------------------------------------------

class LatencySubscriber : public TavInfoHandler {
 public:
  explicit LatencySubscriber(std::vector<Clock::time_point>& sentAt) : sent(sentAt) {
    info = std::make_unique<TavUpdatedInfo>("bench/one0", "", 0, this);
  }
  ~LatencySubscriber() override {
    TavLock lock;
    info.reset();
  }
  void infoHandler() override {
    TavInfo* from = getInfo();
    if (from->isNoLink() || from->getSize() != 4) return;
    std::int32_t v = 0;
    std::memcpy(&v, from->getData(), 4);
    const auto now = Clock::now();
    if (v >= 0 && v < static_cast<std::int32_t>(sent.size()) && sent[v] != Clock::time_point{}) {
      latencies.push_back(std::chrono::duration<double, std::micro>(now - sent[v]).count());
    }
  }
  std::unique_ptr<TavInfo> info;
  std::vector<Clock::time_point>& sent;
  std::vector<double> latencies;  // under the Tav lock
};

std::vector<double> latencyRun() {
  DpIdentifier id;
  Manager::getId("one0.e0", id);
  id.setConfig(DPCONFIG_ORIGINAL);
  id.setAttr(DPATTR_VALUE);
  std::vector<Clock::time_point> sent(static_cast<std::size_t>(kLatencySamples) + 1);
  LatencySubscriber subscriber(sent);
  // The subscription reaches the bridge meanwhile.
  const auto settled = Clock::now() + 300ms;
  pumpUntil([&] { return Clock::now() > settled; }, 1s);
  auto next = Clock::now();
  for (int i = 1; i <= kLatencySamples; ++i) {
    next += 10ms;
    while (Clock::now() < next) Manager::dispatch(0, 1000);
    {
      TavLock lock;
      sent[static_cast<std::size_t>(i)] = Clock::now();
    }
    Manager::dpSet(id, IntegerVar(i), Manager::eventId, nullptr, true);
  }
  const auto end = Clock::now() + 500ms;
  while (Clock::now() < end) Manager::dispatch(0, 1000);
  TavLock lock;
  std::vector<double> result = subscriber.latencies;
  std::sort(result.begin(), result.end());
  return result;
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto i = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
  return sorted[i];
}

const char* checked(const Measured& m) {
  return m.complete && m.errors == 0 ? "all checked" : "LOST OR WRONG";
}

}  // namespace

int main() {
  bridgerig::Rig rig;
  if (!rig.start(projectText())) {
    std::fprintf(stderr, "rig: %s\n", rig.error.c_str());
    return 1;
  }
  TavServer::start("BENCH");
  std::vector<std::vector<DpIdentifier>> ids;
  for (const Shape& s : kShapes) ids.push_back(idsOf(s));

  // The platforms alone, before the bridge takes any CPU.
  std::vector<Platform> platform;
  std::vector<Measured> library;
  for (std::size_t i = 0; i < std::size(kShapes); ++i) {
    std::fprintf(stderr, "platform and library: %s\n", kShapes[i].label);
    platform.push_back(platformRate(kShapes[i], ids[i], rig.event->pid()));
    library.push_back(tavRate(kShapes[i]));
  }
  DpIdentifier cmdId;
  Manager::getId("cmdsrc.", cmdId);
  cmdId.setConfig(DPCONFIG_ORIGINAL);
  cmdId.setAttr(DPATTR_VALUE);
  const Shape commandShape{"", "", 1, 1, kCommandRounds, 4};
  // oa-event with the command's shape: rounds of 100 values of one element.
  std::vector<DpIdentifier> commandIds(kCommandsPerRound, cmdId);
  const Platform commandPlatform = platformRate(commandShape, commandIds, rig.event->pid());

  CountingSink sink;
  auto bridge = rig.startBridge(configText());
  if (!pumpUntil([&] { return bridge->waitFor("Client Command(s) Set Up", 1ms); }, 60s)) {
    std::fprintf(stderr, "bridge did not set up: %s\n", bridge->out().c_str());
    return 1;
  }
  testsupport::CpuMeter cpu({bridge->pid(), rig.event->pid(), 0});
  std::vector<Measured> bridged;
  for (std::size_t i = 0; i < std::size(kShapes); ++i) {
    std::fprintf(stderr, "bridge: %s\n", kShapes[i].label);
    bridged.push_back(bridgeRate(kShapes[i], ids[i], cpu));
  }
  std::fprintf(stderr, "commands and latency\n");
  const Measured commands = commandRate(sink, cpu);
  if (!Manager::isEvConnOpen()) {
    std::fprintf(stderr, "lost the event manager; its log:\n%s\n", rig.event->out().c_str());
  }
  const std::vector<double> latency = latencyRun();

  std::printf(
      "DP -> Tav, values/s (loopback, all processes real); CPU in microseconds per value\n"
      "of the bridge, of oa-event and of this program (setter and Tav peer) in the "
      "bridge's run, of oa-event alone in its own\n");
  std::printf("%-34s %12s %12s %12s %7s %7s %8s %7s %8s  %s\n", "", "bridge", "oa-event", "tav 1:1",
              "ratio", "bridge", "oa-event", "peer", "oa alone", "check");
  const auto line = [](const char* label, const Measured& m, const Platform& p, double tav) {
    const double slower = std::min(p.rate, tav);
    const auto cpuOf = [&](std::size_t i) {
      return testsupport::microsText(i < m.cpu.size() ? m.cpu[i] : -1);
    };
    std::printf("%-34s %12.0f %12.0f %12.0f %7.2f %7s %8s %7s %8s  %s\n", label, m.rate, p.rate,
                tav, slower > 0 ? m.rate / slower : 0.0, cpuOf(0).c_str(), cpuOf(1).c_str(),
                cpuOf(2).c_str(), testsupport::microsText(p.eventCpu).c_str(), checked(m));
  };
  for (std::size_t i = 0; i < std::size(kShapes); ++i) {
    line(kShapes[i].label, bridged[i], platform[i], library[i].rate);
  }
  line("client commands/s, one server", commands, commandPlatform, library[0].rate);
  std::printf("latency dpSet -> delivery at 100/s: p50 %.3f ms, p99 %.3f ms (%zu samples)\n",
              percentile(latency, 0.5) / 1000, percentile(latency, 0.99) / 1000, latency.size());
  std::printf(
      "goals: at 10 x 1 000 >= 1 000 000 values/s and ratio >= 0.8; bridge CPU <= 0.6 us a "
      "value; 1 x 1 >= 150 000/s; nothing lost; p50 <= 0.5 ms\n");
  bridge->signal(SIGTERM);
  bridge->waitExit();
  return 0;
}
