// Where the datapoint access layer spends its time: hotlink dispatch of N
// values to registered callbacks, and N writes batched through
// dpSetMultiple to a running event manager. Prints one table per part.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <testsupport/process.hxx>
#include <vector>

#include "dpaccess/ApiManager.hxx"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kElements = 1000;
constexpr int kSizes[] = {1000, 10000, 100000};

class Counter : public DP {
 public:
  Counter(const char* name, ApiManager* m) : DP(name, m) {}
  void valueChanged(DPCallback&) override { ++values; }
  long values = 0;
};

std::string projectText() {
  std::string text = "system System1 1\ntype V\n  v int\n";
  for (int i = 0; i < kElements; ++i) text += "dp v" + std::to_string(i) + " V\n";
  return text;
}

bool connect(ApiManager& manager) {
  Manager::connectToData(DATA_CONNECT_VALUES | DATA_CONNECT_IDENT);
  auto deadline = Clock::now() + 10s;
  while (Manager::getManagerState() != STATE_RUNNING && Clock::now() < deadline) {
    Manager::dispatch(0, 10000);
    if (Manager::getManagerState() == STATE_ADJUST) Manager::connectToEvent(false);
  }
  (void)manager;
  return Manager::getManagerState() == STATE_RUNNING;
}

void pumpUntil(long& counter, long target) {
  auto deadline = Clock::now() + 30s;
  while (counter < target && Clock::now() < deadline) Manager::dispatch(0, 1000);
}

double seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void printRow(int n, double secs, const char* extra = "") {
  std::printf("%10d %12.2f %14.0f %s\n", n, secs * 1000.0, n / secs, extra);
}

void benchDispatch(ApiManager& manager, std::vector<std::unique_ptr<Counter>>& dps,
                   std::vector<DpIdentifier>& ids) {
  std::printf("hotlink dispatch to %d registered callbacks (one per element)\n", kElements);
  std::printf("%10s %12s %14s\n", "values", "ms", "values/s");
  for (int n : kSizes) {
    DpMsgHotLink message;
    message.groups().emplace_back();
    for (int i = 0; i < n; ++i)
      message.groups().back().appendItem(ids[i % kElements], IntegerVar(i));
    long before = 0;
    for (auto& dp : dps) before += dp->values;
    auto start = Clock::now();
    manager.dispatchHotLink(message);
    double secs = seconds(start);
    long after = 0;
    for (auto& dp : dps) after += dp->values;
    if (after - before != n) std::printf("  (delivered %ld of %d)\n", after - before, n);
    printRow(n, secs);
  }
}

// The same deliveries by name, without the identifier-to-name step of the
// platform: the difference to the table above is the name lookup.
void benchDelivery(ApiManager& manager, std::vector<std::unique_ptr<Counter>>& dps) {
  std::printf("\nof that, delivery by name to the callback table alone\n");
  std::printf("%10s %12s %14s\n", "values", "ms", "values/s");
  std::vector<std::string> names;
  for (auto& dp : dps) names.push_back(dp->dpName + ".v:_online.._value");
  IntegerVar value(1);
  for (int n : kSizes) {
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) manager.deliverValue(names[i % kElements], &value);
    printRow(n, seconds(start));
  }
}

void benchBatch(ApiManager& manager, std::vector<std::unique_ptr<Counter>>& dps) {
  std::printf("\nbatched writes by name through dpSetMultiple to oa-event (%d elements)\n",
              kElements);
  std::printf("%10s %12s %14s %s\n", "values", "ms", "values/s", "flushes at the end of the step");
  Counter probe("v0", &manager);
  for (int n : kSizes) {
    auto start = Clock::now();
    int flushes = 0;
    manager.openBatch();
    for (int i = 0; i < n; ++i) {
      dps[i % kElements]->setDPValue1(".v", std::int32_t{i});
    }
    while (manager.dpSetMultiple()) {
      ++flushes;
      manager.openBatch();
    }
    manager.batchList.reset();
    // A read answered after all the sets shows the event manager took them.
    long answered = probe.values;
    probe.getDPValue1(".v");
    pumpUntil(probe.values, answered + 1);
    printRow(n, seconds(start), std::to_string(flushes).c_str());
  }
}

}  // namespace

int main() {
  testsupport::TempDir dir;
  std::string project = dir.write("bench.proj", projectText());
  std::uint16_t port = testsupport::freePort();
  testsupport::Process event(
      {testsupport::binaryPath("oa-event"), "--project", project, "--port", std::to_string(port)});
  if (!event.waitFor("listening on")) {
    std::fprintf(stderr, "oa-event did not start: %s\n", event.err().c_str());
    return 1;
  }
  std::string endpoint = "127.0.0.1:" + std::to_string(port);
  std::vector<std::string> args = {"bench", "-num", "9", "-event", endpoint};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  int argc = static_cast<int>(argv.size());
  Resources::init(argc, argv.data());
  auto* manager = new ApiManager();  // one per process, lives to the end
  if (!connect(*manager)) {
    std::fprintf(stderr, "could not connect to oa-event\n");
    return 1;
  }
  std::vector<std::unique_ptr<Counter>> dps;
  std::vector<DpIdentifier> ids;
  for (int i = 0; i < kElements; ++i) {
    std::string name = std::to_string(i);
    name.insert(0, 1, 'v');
    dps.push_back(std::make_unique<Counter>(name.c_str(), manager));
    dps.back()->connectDPValue1(".v");
    DpIdentifier id;
    Manager::getId((dps.back()->dpName + ".v:_online.._value").c_str(), id);
    ids.push_back(id);
  }
  long connected = 0;
  auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    connected = 0;
    for (auto& dp : dps) connected += dp->values;
    if (connected >= kElements) break;
    Manager::dispatch(0, 1000);
  }
  benchDispatch(*manager, dps, ids);
  benchDelivery(*manager, dps);
  benchBatch(*manager, dps);
  return 0;
}
