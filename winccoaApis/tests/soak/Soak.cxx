// The long run: 10 000 Tav services at 10 updates a second each into DP
// elements through PVSS00tav, and 1 000 of those elements back out as the
// bridge's own services to two subscriber processes, for SECONDS (default
// 600). In the middle the publisher is killed and restarted, then the name
// server, then one subscriber, then the bridge. All processes are real, on
// loopback.
//
// Every value is the publisher's tick (100 ms steps from a shared epoch), so
// a gap in what an element or a subscriber gets is a list of missing ticks:
// those of the publisher's down time are excused, and so are those of the
// bridge's restart (each element's one gap across it; for a subscriber, the
// gap after its link to the bridge was lost), those a subscriber was told
// were replaced (conflated, the Tav library's slow-subscriber rule) are
// counted apart, every other one is lost. The end reconciles every tick each
// element spans: written, excused or lost. The resident memory of every
// process is sampled from /proc throughout.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <testsupport/bridge_rig.hxx>
#include <testsupport/manager_args.hxx>
#include <thread>
#include <unordered_map>
#include <vector>

#include <oa/oaapi.hxx>
#include <tav/tav.hxx>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The names run from c0 to c9999. restartDns() asks for the last name of each server by its
// literal text, so change those along with this count or the next.
constexpr int kServices = 10000;
constexpr int kOut = 1000;  // elements the bridge serves back out
// The tick arithmetic in publishRole() divides by 100 and relies on this length.
constexpr auto kTick = 100ms;

// Wall clock time, because the epoch is handed to other processes as a number.
std::int64_t wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// --- publisher process: soak/c<i> = the current tick, every tick.

int publishRole(std::int64_t epochMs) {
  // Numbering starts at 1, since 0 stands for "no value yet" wherever ticks are received. 250 ms
  // after the epoch gives 250 / 100 + 1 = 3. A restarted publisher gets the same epoch and so
  // continues the numbering with a jump as long as its down time.
  std::int32_t tick = static_cast<std::int32_t>((wallMs() - epochMs) / 100 + 1);
  std::vector<std::unique_ptr<TavService>> services;
  for (int i = 0; i < kServices; ++i) {
    const std::string name = "soak/c" + std::to_string(i);
    services.push_back(std::make_unique<TavService>(name.c_str(), "I:1", &tick, sizeof tick));
  }
  // The parent waits for this line and reads the first tick from it. Flushed at once, as the
  // process ends by SIGKILL, which would discard buffered output.
  std::printf("start %d\n", tick);
  std::fflush(stdout);
  TavServer::start("SOAKPUB");
  TavServer::waitRegistered(20000);
  // Carries the shared epoch over to the steady clock, so that a later change of the wall clock
  // does not disturb the pace.
  const auto epoch = Clock::now() - std::chrono::milliseconds(wallMs() - epochMs);
  while (true) {
    // Goes up by exactly one per round. If registration or an update took long, sleep_until()
    // returns at once for times already past and the loop catches up without leaving out a tick.
    ++tick;
    std::this_thread::sleep_until(epoch + tick * kTick);
    for (auto& s : services) s->updateService(&tick, sizeof tick);
    // Printed after the updates, so a tick in the output has been given to all services.
    std::printf("tick %d\n", tick);
    std::fflush(stdout);
  }
}

// --- subscriber process: out/c<i>, i < kOut; prints each gap, and every 5 s
// how many values it got.

class Counting : public TavInfoHandler {
 public:
  void infoHandler() override {
    TavInfo* info = getInfo();
    if (info->isNoLink()) {
      relinking = last != 0;
      return;
    }
    if (info->getSize() != 4) return;
    std::int32_t v = 0;
    std::memcpy(&v, info->getData(), sizeof v);
    ++received;
    const int skipped = info->getSkipped();
    // After a relink the current value may come again before the new ones.
    if (relinking && v <= last) return;
    // What a lost link kept from this process is told apart from a gap.
    if (last != 0 && v != last + 1)
      std::printf("%s %d %d %d\n", relinking ? "relink" : "gap", last, v, skipped);
    else if (last == 0 && ++(*live) == kOut)
      std::printf("live\n");
    relinking = false;
    last = v;
    std::fflush(stdout);
  }
  std::int32_t last = 0;
  long received = 0;
  int* live = nullptr;
  bool relinking = false;
};

int subscribeRole() {
  int live = 0;
  std::vector<std::unique_ptr<Counting>> handlers;
  std::vector<std::unique_ptr<TavInfo>> infos;
  for (int i = 0; i < kOut; ++i) {
    // Allocated one by one, so the address given to TavInfo stays valid while the vector grows.
    handlers.push_back(std::make_unique<Counting>());
    handlers.back()->live = &live;
    const std::string name = "out/c" + std::to_string(i);
    infos.push_back(std::make_unique<TavInfo>(name.c_str(), "", 0, handlers.back().get()));
  }
  while (true) {
    std::this_thread::sleep_for(5s);
    long received = 0;
    // The handlers change these counts while this thread sleeps; the lock keeps them still during
    // the sum.
    tav_lock();
    for (auto& h : handlers) received += h->received;
    tav_unlock();
    // A running total, so the reader needs just the newest such line.
    std::printf("received %ld\n", received);
    std::fflush(stdout);
  }
}

// --- the soak itself.

class Counter : public Manager {
 public:
  // The number must match the "-num" argument that run() passes to Resources::init().
  Counter() : Manager(ManagerIdentifier(API_MAN, 7)) {}

  void track(const DpIdentList& ids) {
    for (const auto& id : ids) slots[keyOf(id)] = static_cast<int>(slots.size());
    firstSeen.assign(slots.size(), 0);
    last.assign(slots.size(), 0);
    newSince.assign(slots.size(), false);
  }

  // Value changes arrive as hotlink messages; the type check is what makes the cast below valid.
  void doReceive(DpMsg& message) override {
    if (message.isA() != DP_MSG_HOTLINK) return;
    for (const auto& group : static_cast<DpMsgHotLink&>(message).groups())
      for (const auto& item : group.items()) take(item);
  }

  // From now on, count the elements that get a tick >= first.
  void watchFrom(std::int32_t first) {
    // Starts a new count for timing a recovery; gaps, errors and totals carry on.
    from = first;
    fresh = 0;
    newSince.assign(slots.size(), false);
  }

  // The bridge is gone and everything it wrote has arrived: each element's
  // next gap is the one across the restart.
  void markRestart() { acrossRestart.assign(slots.size(), true); }

  struct Gap {
    // The ticks on both sides of a hole, neither of them missing: after 10 and next 13 mean that
    // 11 and 12 did not arrive.
    std::int32_t after, next;
  };
  std::vector<Gap> gaps;
  std::vector<std::int32_t> firstSeen, last;
  long received = 0, errors = 0, restartExcused = 0;
  int fresh = 0;

 private:
  static std::uint64_t keyOf(const DpIdentifier& id) {
    // The shift puts the datapoint number above the low 24 bits, so the two numbers do not mix as
    // long as the element number fits in those bits.
    return (static_cast<std::uint64_t>(id.getDp()) << 24) ^
           static_cast<std::uint64_t>(id.getElement());
  }

  void take(const DpVCItem& item) {
    auto found = slots.find(keyOf(item.getDpIdentifier()));
    const Variable* value = item.getValuePtr();
    if (found == slots.end() || value == nullptr || value->isA() != INTEGER_VAR) {
      ++errors;
      return;
    }
    ++received;
    const auto slot = static_cast<std::size_t>(found->second);
    const std::int32_t v = static_cast<const IntegerVar*>(value)->getValue();
    const bool restartGap = !acrossRestart.empty() && acrossRestart[slot];
    if (restartGap) acrossRestart[slot] = false;
    if (last[slot] != 0 && v != last[slot] + 1) {
      if (v <= last[slot])
        ++errors;
      else if (restartGap)
        restartExcused += v - last[slot] - 1;
      else
        gaps.push_back({last[slot], v});
    }
    if (firstSeen[slot] == 0) firstSeen[slot] = v;
    last[slot] = v;
    if (v >= from && !newSince[slot]) {
      newSince[slot] = true;
      ++fresh;
    }
  }

  std::unordered_map<std::uint64_t, int> slots;
  std::vector<bool> newSince, acrossRestart;
  // Far above any tick of a run, so nothing counts as fresh before watchFrom() is called.
  std::int32_t from = 1 << 30;
};

std::string projectText() {
  std::string text = "type E1\n  v int\ndp qoTavDefaultConfig TavConfig\n";
  for (int i = 0; i < kServices; ++i) text += "dp c" + std::to_string(i) + " E1\n";
  return testsupport::bridgeProject(text);
}

// Wires the round trip: soak/c5 is written to c5, and c5.v is served again as out/c5. Only the
// first kOut elements have the second half.
std::string configText() {
  std::string text = "[TAV Client Services]\n";
  for (int i = 0; i < kServices; ++i) {
    const std::string n = std::to_string(i);
    text.append("c").append(n).append(", soak/c").append(n).append(", , 0, 0\n");
  }
  text += "[TAV Server Services]\n";
  for (int i = 0; i < kOut; ++i) {
    const std::string n = std::to_string(i);
    text.append("c").append(n).append(".v, out/c").append(n).append("\n");
  }
  return text;
}

// Resident memory from the kernel's status text. Gives 0 when the process is gone or the line is
// absent, which sample() takes as "no reading".
long rssKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

struct Memory {
  std::string name;
  pid_t pid;
  long warm = 0, peak = 0, final = 0;
};

// Ticks in (after, next) that are not in [lo, hi).
long unexcused(std::int32_t after, std::int32_t next, std::int32_t lo, std::int32_t hi) {
  // For after 10, next 20 and the excused range [15, 18), nine ticks are missing, three of them
  // excused, so 6 remain. With no overlap the difference turns negative and is raised to 0; that
  // covers the range [0, 0) in force before the publisher restart.
  const long all = next - after - 1;
  const long overlap = std::max(0, std::min(next, hi) - std::max(after + 1, lo));
  return all - overlap;
}

// The subscriber's newest "received N".
long lastCount(const testsupport::Process& p) {
  // Searches from the end, because the output holds one total every 5 s. Gives 0 if the process
  // ended before its first.
  const std::string out = p.out();
  const auto at = out.rfind("received ");
  return at == std::string::npos ? 0 : std::atol(out.c_str() + at + 9);
}

// Falls back to the start line while no tick has been printed. The callers have waited for that
// line, so one of the two is present.
std::int32_t lastTickOf(const testsupport::Process& p) {
  const std::string out = p.out();
  const auto at = out.rfind("tick ");
  const auto start = out.rfind("start ");
  if (at == std::string::npos) return std::atoi(out.c_str() + start + 6);
  return std::atoi(out.c_str() + at + 5);
}

class Soak {
 public:
  explicit Soak(int duration) : seconds(duration) {}
  int run();

 private:
  using ProcessPtr = std::unique_ptr<testsupport::Process>;
  ProcessPtr startPublisher() {
    return std::make_unique<testsupport::Process>(
        std::vector<std::string>{"/proc/self/exe", "--publish", std::to_string(epochMs)});
  }
  ProcessPtr startSubscriber() {
    return std::make_unique<testsupport::Process>(
        std::vector<std::string>{"/proc/self/exe", "--subscribe"});
  }
  void watch(const std::string& name, pid_t pid) { memory.push_back({name, pid}); }
  void sample(bool warm);
  void pump(Clock::duration time) {
    const auto end = Clock::now() + time;
    while (Clock::now() < end && Manager::isEvConnOpen()) Manager::dispatch(0, 20000);
  }
  // Dispatches until done() or the limit; the seconds it took.
  template <typename F>
  double until(F done, std::chrono::seconds limit = 60s) {
    const auto began = Clock::now();
    while (!done() && Clock::now() - began < limit) pump(10ms);
    return std::chrono::duration<double>(Clock::now() - began).count();
  }
  static double since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
  }
  template <typename... A>
  void note(const char* format, A... args) {
    char line[256];
    std::snprintf(line, sizeof line, format, args...);
    reconnects.emplace_back(line);
  }
  void restartPublisher();
  void restartDns();
  void restartSubscriber();
  long subscriberLost(const testsupport::Process& s, long& conflated, long& relinked) const;
  ProcessPtr startBridge();
  void restartBridge();

  int seconds;
  std::int64_t epochMs = wallMs();
  // The name server and the event manager (rig.dns, rig.event).
  testsupport::BridgeRig rig;
  ProcessPtr bridge, publisher, oldPublisher, subscribers[2], oldSubscriber;
  std::unique_ptr<Counter> counter;
  std::vector<Memory> memory;
  std::int32_t downFrom = 0, downTo = 0;  // ticks excused: the publisher's down time
  std::vector<std::string> reconnects;
  std::string configPath;
  int bridgeRestarts = 0;
};

void Soak::sample(bool warm) {
  for (auto& m : memory) {
    const long kb = rssKb(m.pid);
    // An ended process gives no reading and keeps its last "final" value instead of dropping to 0.
    if (kb == 0) continue;
    m.peak = std::max(m.peak, kb);
    m.final = kb;
    if (warm) m.warm = kb;
  }
}

void Soak::restartPublisher() {
  const auto killed = Clock::now();
  publisher->signal(SIGKILL);
  publisher->waitExit();
  // The remaining output must be read before the last tick is looked up, or an older tick would be
  // taken and too much excused.
  publisher->waitDrained();
  // The last tick printed may not have left the process.
  downFrom = lastTickOf(*publisher);
  oldPublisher = std::move(publisher);
  // Keeps receiving during the down time, so values already on their way are still counted.
  pump(2s);
  const auto restarted = Clock::now();
  publisher = startPublisher();
  publisher->waitFor("start ", 30s);
  // The new publisher's first tick is the first one expected again. If the old one printed 2400
  // last and the new one starts at 2425, then 2400 to 2424 are excused.
  downTo = lastTickOf(*publisher);
  watch("publisher (restarted)", publisher->pid());
  // Values from before the kill have lower ticks, so they cannot pass for the new publisher's.
  counter->watchFrom(downTo);
  until([&] { return counter->fresh == kServices; }, 120s);
  note(
      "publisher killed, restarted 2 s later: its values on %d of %d elements %.2f s after the "
      "restart (%.2f s after the kill)",
      counter->fresh, kServices, since(restarted), since(killed));
}

void Soak::restartDns() {
  const auto killed = Clock::now();
  rig.dns->signal(SIGKILL);
  rig.dns->waitExit();
  pump(1s);
  const auto restarted = Clock::now();
  rig.restartNameServer();
  watch("tavdns (restarted)", rig.dns->pid());
  until([] {
    TavBrowser browser;
    return browser.getServices("soak/c9999") == 1 && browser.getServices("out/c999") == 1;
  });
  const double registered = since(restarted);
  const long before = counter->received;
  pump(1s);
  note(
      "tavdns killed, restarted 1 s later: both servers registered again %.2f s after the "
      "restart (%.2f s after the kill); %ld values written in the next second",
      registered, since(killed), counter->received - before);
}

// Subscriber 1 runs through undisturbed, for comparison with this one.
void Soak::restartSubscriber() {
  const auto killed = Clock::now();
  subscribers[1]->signal(SIGKILL);
  subscribers[1]->waitExit();
  // Moved aside first, since assigning the new process would destroy the old one along with its
  // output.
  oldSubscriber = std::move(subscribers[1]);
  subscribers[1] = startSubscriber();
  watch("subscriber 2 (restarted)", subscribers[1]->pid());
  until([&] { return subscribers[1]->count("live") > 0; });
  note(
      "subscriber 2 killed and started again at once: values of all %d services %.2f s after "
      "the kill",
      kOut, since(killed));
}

Soak::ProcessPtr Soak::startBridge() {
  return std::make_unique<testsupport::Process>(rig.bridgeArgv(5, "", {"-tav_config", configPath}));
}

void Soak::restartBridge() {
  const auto killed = Clock::now();
  bridge->signal(SIGKILL);
  bridge->waitExit();
  // What the old bridge wrote reaches this process before the restart gap
  // is marked.
  pump(1s);
  counter->markRestart();
  const auto restarted = Clock::now();
  bridge = startBridge();
  ++bridgeRestarts;
  watch("PVSS00tav (restarted)", bridge->pid());
  counter->watchFrom(lastTickOf(*publisher));
  until([&] { return counter->fresh == kServices; }, 180s);
  note(
      "PVSS00tav killed and started again at once: values on %d of %d elements %.2f s after "
      "the restart (%.2f s after the kill)",
      counter->fresh, kServices, since(restarted), since(killed));
}

long Soak::subscriberLost(const testsupport::Process& s, long& conflated, long& relinked) const {
  std::istringstream in(s.out());
  std::string word;
  long lost = 0;
  while (in >> word) {
    if (word != "gap" && word != "relink") continue;
    std::int32_t after = 0, next = 0;
    int skipped = 0;
    in >> after >> next >> skipped;
    if (word == "relink") {
      relinked += next - after - 1;
      continue;
    }
    const long missing = unexcused(after, next, downFrom, downTo);
    conflated += std::min<long>(missing, skipped);
    lost += std::max<long>(0, missing - skipped);
  }
  return lost;
}

int Soak::run() {
  if (!rig.startNameServer() || !rig.startEventManager(projectText(), {}, 60s)) {
    std::fprintf(stderr, "the platform did not start: %s\n", rig.error.c_str());
    return 1;
  }
  // This process's Tav sides and its children find the name server through
  // the environment.
  for (const auto& [name, value] : rig.tavEnv()) setenv(name.c_str(), value.c_str(), 1);
  publisher = startPublisher();
  publisher->waitFor("start ", 30s);
  const std::int32_t firstTick = lastTickOf(*publisher);
  testsupport::ManagerArgs args("soak", 7, rig.eventEndpoint());
  Resources::init(args.argc(), args.argv());
  counter = std::make_unique<Counter>();
  Manager::connectToData(DATA_CONNECT_VALUES | DATA_CONNECT_IDENT);
  until([] { return Manager::getManagerState() >= STATE_ADJUST; });
  Manager::connectToEvent(false);
  DpIdentList ids;
  Manager::getIdSet("c*.*", ids);
  for (auto& id : ids) {
    id.setConfig(DPCONFIG_ONLINE);
    id.setAttr(DPATTR_VALUE);
  }
  counter->track(ids);
  Manager::dpConnect(ids, nullptr, false);
  configPath = rig.configFile(configText());
  bridge = startBridge();
  subscribers[0] = startSubscriber();
  subscribers[1] = startSubscriber();
  watch("tavdns", rig.dns->pid());
  watch("oa-event", rig.event->pid());
  watch("PVSS00tav", bridge->pid());
  watch("publisher", publisher->pid());
  watch("subscriber 1", subscribers[0]->pid());
  watch("subscriber 2", subscribers[1]->pid());
  watch("soak (DP counter)", getpid());

  const auto began = Clock::now();
  const double setUp = until(
      [&] {
        return std::all_of(counter->last.begin(), counter->last.end(),
                           [](std::int32_t v) { return v != 0; }) &&
               subscribers[0]->count("live") > 0 && subscribers[1]->count("live") > 0;
      },
      180s);
  std::printf("soak: %d services x 10 updates/s for %d s; all values flowing after %.1f s\n",
              kServices, seconds, setUp);
  std::fflush(stdout);
  const auto at = [&](double share) {
    return began + std::chrono::milliseconds(static_cast<long>(seconds * 1000 * share));
  };
  const std::pair<double, std::function<void()>> events[] = {{0.4, [this] { restartPublisher(); }},
                                                             {0.5, [this] { restartDns(); }},
                                                             {0.6, [this] { restartSubscriber(); }},
                                                             {0.7, [this] { restartBridge(); }}};
  std::size_t next = 0;
  bool warm = false;
  auto nextSample = Clock::now();
  while (Clock::now() < at(1.0)) {
    pump(100ms);
    if (Clock::now() >= nextSample) {
      const bool warmNow = !warm && Clock::now() >= at(0.1);
      sample(warmNow);
      warm = warm || warmNow;
      nextSample += 5s;
    }
    if (next < std::size(events) && Clock::now() >= at(events[next].first)) {
      events[next].second();
      ++next;
    }
  }
  sample(false);

  // The end: stop publishing, let the last values through.
  publisher->signal(SIGKILL);
  publisher->waitExit();
  publisher->waitDrained();
  const std::int32_t lastTick = lastTickOf(*publisher);
  pump(3s);
  long lost = 0, tail = 0, pubExcused = 0, spanned = 0;
  for (const auto& g : counter->gaps) {
    const long missing = unexcused(g.after, g.next, downFrom, downTo);
    lost += missing;
    pubExcused += g.next - g.after - 1 - missing;
  }
  // The newest tick printed may not have left the publisher when it was killed.
  for (std::int32_t v : counter->last) tail += std::max(0, lastTick - 1 - v);
  for (std::size_t i = 0; i < counter->last.size(); ++i)
    if (counter->firstSeen[i] != 0) spanned += counter->last[i] - counter->firstSeen[i] + 1;
  const long published =
      static_cast<long>(downFrom - firstTick + 1 + lastTick - downTo + 1) * kServices;
  std::printf(
      "\nTav -> DP: about %ld updates published, %ld written by the bridge, %ld lost "
      "(%ld in gaps, %ld at the end), %ld out of order or malformed; %d ticks of the "
      "publisher's down time excused\n",
      published, counter->received, lost + tail, lost, tail, counter->errors, downTo - downFrom);
  // Every tick between an element's first and last value is accounted for
  // once; a difference is a value written twice or counted in no class.
  const long accounted = counter->received + pubExcused + counter->restartExcused + lost;
  std::printf(
      "Tav -> DP reconciled: %ld ticks spanned by the elements = %ld written + %ld in the "
      "publisher's down time + %ld across %d bridge restart(s) + %ld lost%s\n",
      spanned, counter->received, pubExcused, counter->restartExcused, bridgeRestarts, lost,
      accounted == spanned ? "" : "  (MISMATCH)");
  long lostAll = 0;
  for (int i = 0; i < 2; ++i) {
    long conflated = 0, relinked = 0;
    long lostOut = 0;
    const testsupport::Process* runs[] = {subscribers[i].get(),
                                          i == 1 ? oldSubscriber.get() : nullptr};
    for (const auto* s : runs)
      if (s != nullptr) lostOut += subscriberLost(*s, conflated, relinked);
    long received = 0;
    for (const auto* s : runs)
      if (s != nullptr) received += lastCount(*s);
    lostAll += lostOut;
    std::printf(
        "DP -> Tav, subscriber %d (%d services%s): %ld values, %ld lost, %ld conflated, %ld "
        "while its link to the bridge was down\n",
        i + 1, kOut, i == 1 ? ", restarted" : "", received, lostOut, conflated, relinked);
  }
  std::printf("\nreconnects:\n");
  for (const auto& r : reconnects) std::printf("  %s\n", r.c_str());
  std::printf("\nresident memory (MiB)   after warm-up     peak    final\n");
  for (const auto& m : memory) {
    char warmMiB[16] = "-";
    if (m.warm != 0) std::snprintf(warmMiB, sizeof warmMiB, "%.1f", m.warm / 1024.0);
    std::printf("  %-24s %13s %8.1f %8.1f\n", m.name.c_str(), warmMiB, m.peak / 1024.0,
                m.final / 1024.0);
  }
  const bool bridgeAlive = bridge->running() && rig.event->running();
  if (!bridgeAlive) std::printf("a daemon ended during the soak\n");
  return lost + tail + lostAll == 0 && counter->errors == 0 && accounted == spanned && bridgeAlive
             ? 0
             : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The role arguments come first, as they mark a child process started by Soak.
  if (argc == 3 && std::strcmp(argv[1], "--publish") == 0) return publishRole(std::atoll(argv[2]));
  if (argc == 2 && std::strcmp(argv[1], "--subscribe") == 0) return subscribeRole();
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 600;
  // A text that is no number reads as 0 and is refused here as well. At the minimum of 30 s the
  // three restarts are due at 12, 15 and 18 s.
  if (seconds < 30) {
    std::fprintf(stderr, "soak: SECONDS must be at least 30\n");
    return 2;
  }
  return Soak(seconds).run();
}
