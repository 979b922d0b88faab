// Where the datapoint access layer spends its time: hotlink dispatch of N
// values to registered callbacks, the same deliveries by name alone, and N
// writes batched through dpSetMultiple to a running event manager.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <testsupport/bridge_rig.hxx>
#include <testsupport/manager_args.hxx>
#include <vector>

#include "../items/PlatformSession.hxx"
#include "dpaccess/ApiManager.hxx"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kElements = 1000;

class Counter : public DP {
 public:
  Counter(const char* name, DPManager* m) : DP(name, m) {}
  void valueChanged(DPCallback&) override { ++values; }
  long values = 0;
};

std::string projectText() {
  std::string text = "system System1 1\ntype V\n  v int\n";
  for (int i = 0; i < kElements; ++i) text += "dp v" + std::to_string(i) + " V\n";
  return text;
}

void pumpUntil(const long& counter, long target) {
  const auto deadline = Clock::now() + 30s;
  while (counter < target && Clock::now() < deadline) Manager::dispatch(0, 1000);
}

// One event manager with kElements DPs and this process as a manager
// connected to all of them, set up once for every case.
class Rig {
 public:
  Rig() {
    if (!platform_.startEventManager(projectText())) {
      error = "oa-event did not start: " + platform_.error;
      return;
    }
    testsupport::ManagerArgs args("bench", 9, platform_.eventEndpoint());
    Resources::init(args.argc(), args.argv());
    static std::atomic<int> exitFlag{0};
    manager =
        std::make_unique<ApiManager>(exitFlag).release();  // one per process, lives to the end
    if (!platformsession::connectToRun()) {
      error = "could not connect to oa-event";
      return;
    }
    connectAll();
  }

  long delivered() const {
    long sum = 0;
    for (const auto& dp : dps) sum += dp->values;
    return sum;
  }

  std::string error;  // empty when the rig is up
  ApiManager* manager = nullptr;
  std::vector<std::unique_ptr<Counter>> dps;
  std::vector<DpIdentifier> ids;

 private:
  // Connects .v of every DP and waits for the first values.
  void connectAll() {
    for (int i = 0; i < kElements; ++i) {
      std::string name = std::to_string(i);
      name.insert(0, 1, 'v');  // "v" + text: a false -Wrestrict of GCC 12 at -O3
      dps.push_back(std::make_unique<Counter>(name.c_str(), manager));
      dps.back()->connectDPValue1(".v");
      DpIdentifier id;
      Manager::getId((dps.back()->dpName + ".v:_online.._value").c_str(), id);
      ids.push_back(id);
    }
    const auto deadline = Clock::now() + 10s;
    while (delivered() < kElements && Clock::now() < deadline) Manager::dispatch(0, 1000);
    if (delivered() < kElements) error = "the first values of the connects did not come";
  }

  // Declared first so that the event manager outlives the DPs' disconnects.
  testsupport::BridgeRig platform_;
};

// The rig, or null after reporting why it is not up.
Rig* rigFor(benchmark::State& state) {
  static Rig rig;
  if (rig.error.empty()) return &rig;
  state.SkipWithError(rig.error.c_str());
  return nullptr;
}

void hotLinkDispatch(benchmark::State& state) {
  Rig* rig = rigFor(state);
  if (!rig) return;
  const int n = static_cast<int>(state.range(0));
  DpMsgHotLink message;
  message.groups().emplace_back();
  for (int i = 0; i < n; ++i)
    message.groups().back().appendItem(rig->ids[i % kElements], IntegerVar(i));
  const long before = rig->delivered();
  for (auto _ : state) rig->manager->dispatchHotLink(message);
  if (rig->delivered() - before != n * static_cast<long>(state.iterations()))
    state.SkipWithError("not every value was delivered");
  state.SetItemsProcessed(state.iterations() * n);
}

// The same deliveries by name, without the identifier-to-name step of the
// platform: the difference to hotLinkDispatch is the name lookup.
void deliveryByName(benchmark::State& state) {
  Rig* rig = rigFor(state);
  if (!rig) return;
  const int n = static_cast<int>(state.range(0));
  std::vector<std::string> names;
  for (const auto& dp : rig->dps) names.push_back(dp->dpName + ".v:_online.._value");
  IntegerVar value(1);
  for (auto _ : state) {
    for (int i = 0; i < n; ++i) rig->manager->deliverValue(names[i % kElements], &value);
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// N writes by name in one periodic step, flushed, and a read answered after
// them (so the event manager took them all). flushes: the dpSetMultiple
// calls at the end of the step that sent something (the limit of pending
// values forces others during the writes).
void batchedWrites(benchmark::State& state) {
  Rig* rig = rigFor(state);
  if (!rig) return;
  const int n = static_cast<int>(state.range(0));
  ApiManager& manager = *rig->manager;
  Counter probe("v0", &manager);
  long flushes = 0;
  for (auto _ : state) {
    manager.openBatch();
    for (int i = 0; i < n; ++i) rig->dps[i % kElements]->setDPValue1(".v", std::int32_t{i});
    while (manager.dpSetMultiple()) {
      ++flushes;
      manager.openBatch();
    }
    manager.batchList.reset();
    const long answered = probe.values;
    probe.getDPValue1(".v");
    pumpUntil(probe.values, answered + 1);
    if (probe.values == answered) state.SkipWithError("the read after the writes was not answered");
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["flushes"] =
      benchmark::Counter(static_cast<double>(flushes), benchmark::Counter::kAvgIterations);
}

BENCHMARK(hotLinkDispatch)
    ->Name("hotlink dispatch to 1000 callbacks")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(deliveryByName)
    ->Name("of that, delivery by name")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(batchedWrites)
    ->Name("batched writes to oa-event")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
