// RPC round trips through the bridge, all processes real: a name server, an
// event manager, PVSS00tav serving the server RPC "bench/calc" (request into
// rq.i, answer from an.i), this program as the plant's responder (a platform
// manager that answers every request by writing its value into the answer
// DP), and callers as processes of their own (this program again, one Tav
// client each). Every request carries a value unique to its caller and call,
// so a caller tells an answer to someone else's request (or none) from its
// own. Beside it in the same run: the Tav library's own RPC round trip to an
// echo RPC of `tav serve`.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <testsupport/bridge_rig.hxx>
#include <testsupport/manager_args.hxx>
#include <vector>

#include <oa/oaapi.hxx>
#include <tav/tav.hxx>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Warm-up calls are made and checked for nothing: a lost or wrong answer among them is left out of
// the result, and so is their time.
constexpr int kWarmUpCalls = 50;
constexpr int kSoloCalls = 3000;
constexpr int kCrowdCallers = 10;
constexpr int kCrowdCalls = 500;

const std::string kProject = testsupport::bridgeProject(R"(type CALL
  i int
dp qoTavDefaultConfig TavConfig
dp rq CALL
dp an CALL
)");

// --- caller role ----------------------------------------------------------------

// Calls `name` count times (after a warm-up) with the values id*10^6 + n and
// prints "result <calls> <wrong> <lost> <seconds>" and "lat <us> ...".
int callerRole(const char* name, int id, int count) {
  // One client object serves the whole run, so what its first call costs falls into the warm-up.
  TavRpcInfo rpc(name, nullptr, 0, 10);
  std::vector<double> latencies;
  latencies.reserve(static_cast<std::size_t>(count));
  int wrong = 0, lost = 0;
  std::vector<std::uint8_t> answer;
  Clock::time_point began;
  for (int n = -kWarmUpCalls; n < count; ++n) {
    if (n == 0) began = Clock::now();
    // Caller 2 warms up with 2000000 to 2000049 and measures from 2000050. The ranges of two
    // callers stay apart as long as warm-up and count together are at most 1000000.
    const std::int32_t request = id * 1000000 + n + kWarmUpCalls;
    const auto start = Clock::now();
    const int answered = rpc.doIt(&request, sizeof request, answer);
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (n < 0) continue;
    std::int32_t value = 0;
    // A call without an answer, or with one of another size than the 4-byte value, is lost and
    // adds no latency. A wrong value of the right size is still timed.
    if (answered == 0 || answer.size() != sizeof value) {
      ++lost;
      continue;
    }
    std::memcpy(&value, answer.data(), sizeof value);
    if (value != request) ++wrong;
    latencies.push_back(us);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  // The format is a contract with readCaller, which splits this output at white space.
  std::printf("result %d %d %d %.6f\nlat", count, wrong, lost, seconds);
  for (double us : latencies) std::printf(" %.1f", us);
  std::printf("\n");
  return 0;
}

// --- responder role (this process, on the main thread) -----------------------------

// Answers every request with its own value: the answer of a request names it.
class Responder : public HotLinkWaitForAnswer {
 public:
  // Identifies both elements, then points the answer identifier at the original value, because
  // getId fills the identifier first. True means just that the connect was sent: the caller has to
  // dispatch until connected is set.
  bool connect() {
    if (!Manager::getId("rq.i:_online.._value", request_)) return false;
    if (!Manager::getId("an.i", answer_)) return false;
    answer_.setConfig(DPCONFIG_ORIGINAL);
    answer_.setAttr(DPATTR_VALUE);
    return Manager::dpConnect(request_, this, false);
  }
  // The connect's own answer is noted but not treated as a request, so nothing is written to the
  // answer DP before a caller asks.
  void answerCallBack(DpMsgAnswer&) override { connected = true; }
  void hotLinkCallBack(DpHLGroup& group) override {
    for (const DpVCItem& item : group.items()) {
      // An item without an integer value is skipped and gets no answer.
      const auto* value = dynamic_cast<const IntegerVar*>(item.getValuePtr());
      if (value == nullptr) continue;
      Manager::dpSet(answer_, IntegerVar(value->getValue()), Manager::eventId, nullptr, true);
      ++answered;
    }
  }
  bool connected = false;
  long answered = 0;

 private:
  DpIdentifier request_, answer_;
};

// The sum over the callers of one run, except for seconds, which is the longest time among them.
struct Outcome {
  int calls = 0, wrong = 0, lost = 0;
  double seconds = 0;
  std::vector<double> latencies;
};

// Adds one caller's output to the total. Every word after the result fields other than "lat" is
// taken as a latency, so a caller must print nothing else on stdout.
void readCaller(const std::string& out, Outcome& total) {
  std::istringstream lines(out);
  std::string word;
  while (lines >> word) {
    if (word == "result") {
      int calls = 0, wrong = 0, lost = 0;
      double seconds = 0;
      lines >> calls >> wrong >> lost >> seconds;
      total.calls += calls;
      total.wrong += wrong;
      total.lost += lost;
      // The callers run side by side, so the slowest one spans the run: 2.0 s and 2.5 s give 2.5
      // s, where a sum would count the same time twice.
      total.seconds = std::max(total.seconds, seconds);
    } else if (word != "lat") {
      total.latencies.push_back(std::atof(word.c_str()));
    }
  }
}

// Takes its own copy to sort. The index is cut to a whole number: for 3000 values, p 0.99 gives
// 0.99 * 2999 = 2969.01, so element 2969. No values give 0.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  return values[at];
}

// Runs `callers` caller processes at once on `name`; the responder is served
// meanwhile when given.
Outcome runCallers(const std::string& name, int callers, int calls, Responder* responder) {
  std::vector<std::unique_ptr<testsupport::Process>> running;
  for (int id = 1; id <= callers; ++id) {
    running.push_back(std::make_unique<testsupport::Process>(std::vector<std::string>{
        "/proc/self/exe", "--caller", name, std::to_string(id), std::to_string(calls)}));
  }
  auto anyRunning = [&] {
    return std::any_of(running.begin(), running.end(), [](auto& p) { return p->running(); });
  };
  const auto deadline = Clock::now() + 300s;
  while (anyRunning() && Clock::now() < deadline) {
    if (responder != nullptr) {
      Manager::dispatch(0, 1000);
      continue;
    }
    // Nothing to answer here: the callers' exits are all there is to wait for.
    for (auto& p : running) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      p->waitExit(std::max(left, std::chrono::milliseconds(0)));
    }
  }
  Outcome total;
  for (auto& p : running) {
    p->waitExit(5s);
    readCaller(p->out(), total);
  }
  total.lost += callers * calls - total.calls;
  return total;
}

void row(const char* label, const Outcome& o, const char* goal) {
  const double rate = o.seconds > 0 ? static_cast<double>(o.calls - o.lost) / o.seconds : 0;
  std::printf("| %-34s | %7d | %10.0f | %8.0f | %8.0f | %5d | %5d | %-28s |\n", label, o.calls,
              rate, percentile(o.latencies, 0.5), percentile(o.latencies, 0.99), o.lost, o.wrong,
              goal);
  std::fflush(stdout);
}

// Tests the condition before the deadline, so one that already holds succeeds without a dispatch.
template <typename F>
bool dispatchUntil(F done, std::chrono::seconds limit = 60s) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    Manager::dispatch(0, 2000);
  }
  return true;
}

bool registered(const char* name) {
  TavBrowser browser;
  return browser.getServices(name, 2) > 0;
}

int benchMain() {
  testsupport::BridgeRig rig;
  if (!rig.startNameServer() || !rig.startEventManager(kProject, {}, 30s)) {
    std::fprintf(stderr, "the platform did not start: %s\n", rig.error.c_str());
    return 1;
  }
  // The callers and the echo server are children: they find the name server
  // through the environment.
  for (const auto& [name, value] : rig.tavEnv()) setenv(name.c_str(), value.c_str(), 1);
  testsupport::ManagerArgs args("bench", 7, rig.eventEndpoint());
  Resources::init(args.argc(), args.argv());
  Manager manager(ManagerIdentifier(API_MAN, 7));
  Manager::connectToData(DATA_CONNECT_VALUES | DATA_CONNECT_IDENT);
  Manager::connectToEvent(false);
  if (!dispatchUntil([] { return Manager::getManagerState() == STATE_RUNNING; })) return 1;
  Responder responder;
  if (!responder.connect() || !dispatchUntil([&] { return responder.connected; })) return 1;

  auto bridge = rig.startBridge(5, "[TAV Server RPCs]\nrq.i, an.i, bench/calc\n");
  auto echo = rig.startTav({"serve", "--server", "BENCHECHO", "--rpc", "bench/echo", "I:1", "I:1"});
  if (!dispatchUntil([] { return registered("bench/calc/RpcOut") && registered("bench/echo"); })) {
    std::fprintf(stderr, "the RPCs did not appear\n%s\n", bridge->out().c_str());
    return 1;
  }

  std::printf("RPC round trips (caller -> PVSS00tav -> responder manager -> answer)\n");
  std::printf("| %-34s | %7s | %10s | %8s | %8s | %5s | %5s | %-28s |\n", "case", "calls",
              "calls/s", "p50 us", "p99 us", "lost", "wrong", "goal");
  std::printf(
      "|%s|%s|%s|%s|%s|%s|%s|%s|\n", std::string(36, '-').c_str(), std::string(9, '-').c_str(),
      std::string(12, '-').c_str(), std::string(10, '-').c_str(), std::string(10, '-').c_str(),
      std::string(7, '-').c_str(), std::string(7, '-').c_str(), std::string(30, '-').c_str());
  const Outcome solo = runCallers("bench/calc", 1, kSoloCalls, &responder);
  row("through the bridge, 1 caller", solo, "p50 <= 2 000 us, none lost");
  const Outcome crowd = runCallers("bench/calc", kCrowdCallers, kCrowdCalls, &responder);
  row("through the bridge, 10 callers", crowd, "none lost or misdirected");
  const Outcome library = runCallers("bench/echo", 1, kSoloCalls, nullptr);
  row("Tav library RPC (tav serve echo)", library, "");
  const bool ok = solo.lost + solo.wrong + crowd.lost + crowd.wrong == 0;
  return ok ? 0 : 1;
}

}  // namespace

// A process started by runCallers must branch off here, before benchMain would start servers of
// its own.
int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--caller") == 0)
    return callerRole(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  return benchMain();
}
