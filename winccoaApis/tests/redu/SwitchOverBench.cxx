// A redundant pair with 10 000 server items, switched over five times with
// the plant's own pause and wait (5 s each), and the time from a change of a
// server list of the configuration DP to its items on the network, for lists
// of 1, 100 and 10 000 entries. Real processes throughout: tavdns, oa-event
// (two replicas for the pair), PVSS00tav; this program watches as a Tav
// client (a subscriber of the first server service, and name-server
// questions) and, for the list changes, writes the list as a platform
// manager of its own.
//
// Server services reach the network with their first value; server commands
// at once. The program measures services, or commands when no service of
// the bridge shows up (the switch-over gap is then the name's absence on the
// name server).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <testsupport/bridge_rig.hxx>
#include <testsupport/manager_args.hxx>
#include <thread>
#include <vector>

#include "../items/PlatformSession.hxx"
#include "dpaccess/ApiManager.hxx"
#include "platform/Tav.hxx"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::binaryPath;
using testsupport::Process;

namespace {

constexpr int kItems = 10000;
constexpr int kSwitchOvers = 5;
// The bridge's default pause before it rebuilds its server items.
constexpr int kPauseMs = 5000;
// One report per server list of the configuration DP.
constexpr int kReportsPerSwitch = 3;
constexpr int kListSizes[] = {1, 100, 10000};

double msBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// "[\"b0, NAME/0\", ...]": one entry per DP b<i>, i < count.
std::string listValue(const char* prefix, int count) {
  std::string text = "[";
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += ", ";
    text += "\"b" + std::to_string(i) + ", " + prefix + "/" + std::to_string(i) + "\"";
  }
  return text + "]";
}

// The configuration DP and DPs b0 ... b<dps - 1>, each with a value; with
// withItems the list element holds an entry for each of them.
std::string projectText(const char* kindList, bool withItems, int dps = kItems) {
  std::ostringstream out;
  out << "type BENCH\n  v int\n"
         "dp qoTavDefaultConfig TavConfig\n";
  for (int i = 0; i < dps; ++i) out << "dp b" << i << " BENCH\nset b" << i << ".v " << i << "\n";
  if (withItems) out << "set qoTavDefaultConfig." << kindList << " " << listValue("bench", dps);
  out << "\n";
  return testsupport::bridgeProject(out.str());
}

int namesOnNetwork(const std::string& pattern) {
  TavBrowser browser;
  return browser.getServices(pattern.c_str(), 2);
}

// Waits until the name server reports `count` names of the pattern; the
// time it first did, or nothing at the deadline.
std::optional<Clock::time_point> whenNamesAre(const std::string& pattern, int count,
                                              std::chrono::seconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (namesOnNetwork(pattern) == count) return Clock::now();
    std::this_thread::sleep_for(2ms);
  }
  return std::nullopt;
}

// Watches the first and the last server item of the list (the first and the
// last that a rebuild sets up) through name-server questions every 5 ms, and
// for services also the first one through a subscriber: the moments each
// left and came back.
class Watcher : public TavInfoHandler {
 public:
  struct Moments {
    Clock::time_point gone[2], back[2];
  };

  Watcher(const std::string& first, const std::string& last, bool service) : names_{first, last} {
    if (service) subscriber_ = std::make_unique<TavInfo>(first.c_str(), "", 0, this);
    poller_ = std::thread([this] { poll(); });
  }
  ~Watcher() override {
    stop_ = true;
    poller_.join();
  }

  void infoHandler() override {
    const bool data = *getInfo()->getFormat() != '\0';
    {
      std::lock_guard<std::mutex> g(mu_);
      note(subscribed_, data);
    }
    changed_.notify_all();
  }

  // Forgets earlier moments; the next loss and return are measured.
  void arm() {
    std::lock_guard<std::mutex> g(mu_);
    for (auto& s : named_) s = Seen{};
    subscribed_ = Seen{};
  }
  // Both names back (and the subscriber's data, when there is one).
  std::optional<Moments> wait(std::chrono::seconds timeout,
                              std::optional<double>& subscriberGapMs) {
    std::unique_lock<std::mutex> g(mu_);
    const bool back = changed_.wait_for(g, timeout, [this] {
      return named_[0].back && named_[1].back && (!subscriber_ || subscribed_.back);
    });
    if (!back) return std::nullopt;
    if (subscriber_) subscriberGapMs = msBetween(*subscribed_.gone, *subscribed_.back);
    return Moments{{*named_[0].gone, *named_[1].gone}, {*named_[0].back, *named_[1].back}};
  }

 private:
  struct Seen {
    std::optional<Clock::time_point> gone, back;
  };
  static void note(Seen& seen, bool present) {
    if (!present && !seen.gone) seen.gone = Clock::now();
    if (present && seen.gone && !seen.back) seen.back = Clock::now();
  }
  void poll() {
    while (!stop_) {
      for (int k = 0; k < 2; ++k) {
        const bool present = namesOnNetwork(names_[k]) > 0;
        {
          std::lock_guard<std::mutex> g(mu_);
          note(named_[k], present);
        }
        changed_.notify_all();
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  std::string names_[2];
  std::unique_ptr<TavInfo> subscriber_;
  std::thread poller_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable changed_;  // a moment was noted
  Seen named_[2], subscribed_;
};

// Starts the rig's name server, which this program's own Tav client side
// asks too.
bool startNameServer(testsupport::BridgeRig& rig) {
  if (!rig.startNameServer()) return false;
  for (const auto& [name, value] : rig.tavEnv()) setenv(name.c_str(), value.c_str(), 1);
  return true;
}

// An event manager of its own (one per replica) with the project; null when
// it does not listen in time (a large project takes a while to load).
std::unique_ptr<Process> startEvent(const std::string& project, std::uint16_t port,
                                    const std::vector<std::string>& extra = {}) {
  auto event = testsupport::startEventManager(project, port, extra);
  if (!event->waitFor(testsupport::kEventListening, 60s)) return nullptr;
  return event;
}

// PVSS00tav -num 5 of the event manager on that port and the rig's name server.
std::unique_ptr<Process> startBridge(testsupport::BridgeRig& rig, std::uint16_t eventPort) {
  return std::make_unique<Process>(rig.bridgeArgvAt("127.0.0.1:" + std::to_string(eventPort), 5));
}

bool oa(std::uint16_t port, std::vector<std::string> args) {
  args.insert(args.begin(), {binaryPath("oa"), "--event", "127.0.0.1:" + std::to_string(port)});
  auto r = testsupport::run(args);
  if (r.status != 0) std::fprintf(stderr, "oa: %s", r.err.c_str());
  return r.status == 0;
}

// The sums of the bridge's "*** Switch-over: ..." reports after the first
// `skip` of them: the time its wait passes and its set-ups took.
void sumReports(const Process& bridge, int skip, long& waited, long& setUp) {
  const std::string out = bridge.out();
  const std::string mark = "*** Switch-over:";
  waited = setUp = 0;
  std::size_t at = 0;
  for (int seen = 0; (at = out.find(mark, at)) != std::string::npos; ++seen, at += mark.size()) {
    if (seen < skip) continue;
    const std::size_t w = out.find(" waited ", at);
    const std::size_t s = out.find(" set up in ", at);
    if (w == std::string::npos || s == std::string::npos) break;
    waited += std::strtol(out.c_str() + w + 8, nullptr, 10);
    setUp += std::strtol(out.c_str() + s + 11, nullptr, 10);
  }
}

// --- the pair ------------------------------------------------------------------------

bool benchSwitchOver(testsupport::BridgeRig& rig, bool services) {
  const char* list = services ? "serverServices" : "serverCommands";
  const std::string project =
      rig.dir.write(std::string("pair-") + list + ".proj", projectText(list, true));
  std::uint16_t port[3] = {0, testsupport::freePort(), testsupport::freePort()};
  std::unique_ptr<Process> event[3], bridge[3];
  for (int r = 1; r <= 2; ++r) {
    event[r] = startEvent(project, port[r], {"--replica", std::to_string(r)});
    if (!event[r]) return false;
    bridge[r] = startBridge(rig, port[r]);
  }
  if (!whenNamesAre("bench/*", kItems, 120s)) {
    std::fprintf(stderr, "the %d items did not reach the network\n", kItems);
    return false;
  }
  Watcher watcher("bench/0", "bench/" + std::to_string(kItems - 1), services);
  std::printf("switch-over, %d server %s in the configuration DP, plant timing (pause %d ms)\n",
              kItems, services ? "services" : "commands", kPauseMs);
  std::printf("%4s %-8s %10s %10s %8s %8s %8s %8s\n", "run", "to", "first ms", "last ms", "pause",
              "wait", "set-up", "rest");
  int active = 1;
  std::vector<double> firsts, lasts;
  for (int run = 1; run <= kSwitchOvers; ++run) {
    const int next = 3 - active;
    const int reports = bridge[next]->count("*** Switch-over:");
    watcher.arm();
    if (!oa(port[active], {"redu", "passive"}) || !oa(port[next], {"redu", "active"})) return false;
    std::optional<double> subscriberGap;
    auto moments = watcher.wait(60s, subscriberGap);
    if (!moments ||
        !bridge[next]->waitForCount("*** Switch-over:", reports + kReportsPerSwitch, 60s)) {
      std::fprintf(stderr, "switch-over %d did not complete\n%s", run, bridge[next]->out().c_str());
      return false;
    }
    long waited = 0, setUp = 0;
    sumReports(*bridge[next], reports, waited, setUp);
    const auto firstGone = std::min(moments->gone[0], moments->gone[1]);
    const double first =
        subscriberGap ? *subscriberGap : msBetween(moments->gone[0], moments->back[0]);
    const double last = msBetween(firstGone, moments->back[1]);
    firsts.push_back(first);
    lasts.push_back(last);
    std::printf("%4d %-8s %10.0f %10.0f %8d %8ld %8ld %8.0f\n", run,
                next == 1 ? "replica1" : "replica2", first, last, kPauseMs, waited, setUp,
                last - kPauseMs - waited - setUp);
    active = next;
  }
  std::sort(firsts.begin(), firsts.end());
  std::sort(lasts.begin(), lasts.end());
  std::printf("median: first item %.0f ms, last item %.0f ms (goal: %d + at most 1000)\n\n",
              firsts[firsts.size() / 2], lasts[lasts.size() / 2], kPauseMs);
  return true;
}

// --- list changes -------------------------------------------------------------------

bool connectAsManager(std::uint16_t port) {
  testsupport::ManagerArgs args("bench", 7, "127.0.0.1:" + std::to_string(port));
  Resources::init(args.argc(), args.argv());
  // One manager per process, never destroyed: it is the platform's until the end.
  static std::atomic<int> exitFlag{0};
  static ApiManager* writer = new ApiManager(exitFlag);  // NOLINT(cppcoreguidelines-owning-memory)
  (void)writer;
  return platformsession::connectToRun();
}

bool setList(const char* list, const char* prefix, int count) {
  DynVar value(DYNTEXT_VAR);
  for (int i = 0; i < count; ++i) {
    std::string entry = "b";
    entry += std::to_string(i);
    entry += ", ";
    entry += prefix;
    entry += "/";
    entry += std::to_string(i);
    value.append(TextVar(entry));
  }
  DpIdentifier id;
  std::string name = std::string("qoTavDefaultConfig.") + list + ":_original.._value";
  if (!Manager::getId(name.c_str(), id)) return false;
  bool sent = Manager::dpSet(id, value, Manager::eventId, nullptr, false);
  Manager::dispatch(0, 0);
  return sent;
}

bool benchListChange(testsupport::BridgeRig& rig, bool services) {
  const char* list = services ? "serverServices" : "serverCommands";
  const std::string project = rig.dir.write("lists.proj", projectText(list, false));
  const std::uint16_t port = testsupport::freePort();
  auto event = startEvent(project, port);
  if (!event) return false;
  auto bridge = startBridge(rig, port);
  if (!bridge->waitFor(testsupport::kConfigDpLine, 30s) || !connectAsManager(port)) return false;
  std::printf("configuration DP list change until the items are on the network (%s)\n",
              services ? "server services" : "server commands");
  std::printf("%8s %12s %12s\n", "entries", "ms", "goal ms");
  for (int count : kListSizes) {
    const std::string prefix = "l" + std::to_string(count);
    const auto start = Clock::now();
    if (!setList(list, prefix.c_str(), count)) return false;
    auto done = whenNamesAre(prefix + "/*", count, 60s);
    if (!done) {
      std::fprintf(stderr, "list of %d did not reach the network\n%s", count,
                   bridge->out().c_str());
      return false;
    }
    std::printf("%8d %12.0f %12s\n", count, msBetween(start, *done), count == kItems ? "2000" : "");
    if (!setList(list, prefix.c_str(), 0) || !whenNamesAre(prefix + "/*", 0, 60s)) return false;
  }
  return true;
}

// True when the bridge puts server services on the network at all.
bool servicesArePublished(testsupport::BridgeRig& rig) {
  const std::string project = rig.dir.write("probe.proj", projectText("serverServices", true, 1));
  const std::uint16_t port = testsupport::freePort();
  auto event = startEvent(project, port);
  if (!event) return false;
  auto bridge = startBridge(rig, port);
  return whenNamesAre("bench/0", 1, 10s).has_value();
}

}  // namespace

int main() {
  testsupport::BridgeRig rig;
  if (!startNameServer(rig)) {
    std::fprintf(stderr, "tavdns did not start\n");
    return 1;
  }
  const bool services = servicesArePublished(rig);
  if (!services) std::printf("(server services are not on the network: measuring commands)\n");
  if (!benchSwitchOver(rig, services)) return 1;
  if (!benchListChange(rig, services)) return 1;
  return 0;
}
