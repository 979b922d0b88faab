// The datapoint access layer against a running event manager: connects,
// hotlinks, one-shot reads, the three ways of a write, five attempts, the
// batch at the platform and the typed setters' values as the platform keeps
// them. One manager per process, connected once for all cases.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <testsupport/bridge_rig.hxx>
#include <testsupport/manager_args.hxx>
#include <testsupport/process.hxx>
#include <utility>
#include <vector>

#include "../items/PlatformSession.hxx"
#include "dpaccess/ApiManager.hxx"
#include "dpaccess/DPElem.hxx"

using namespace std::chrono_literals;

namespace {

constexpr const char* kProject = R"(system System1 1
type PUMP
  state int
  speed float
  label string
type ALL
  c char
  u uint
  i int
  f float
  b bool
  b32 bit32
  s string
  t time
  l long
  ul ulong
  b64 bit64
  di dyn_int
  ds dyn_string
  db dyn_bool
  dt dyn_time
  df dyn_float
dp pump1 PUMP
dp pump2 PUMP
dp all1 ALL
dp PVSS00tav_7 PUMP
type NEST
  inner struct
    x int
dp nest1 NEST
set pump1.state 11
)";

// What the cases share for the life of the process: the rig with the event manager, the exit flag
// handed to ApiManager, the manager itself and a count of hook calls. The count is not reset
// between cases, so a case compares it with a value it took before.
struct Platform {
  testsupport::BridgeRig rig;
  std::atomic<int> exitFlag{0};
  ApiManager* manager = nullptr;
  int afterHotLinksCalls = 0;
};

// Builds the shared Platform on the first call; later calls return the same object. The order
// matters: the event manager has to be started before its endpoint can go into the arguments,
// Resources reads those before the manager is constructed, and the connection comes last.
Platform& platform() {
  static const std::unique_ptr<Platform> p = [] {
    auto pl = std::make_unique<Platform>();
    pl->rig.startEventManager(kProject);
    testsupport::ManagerArgs args("test", 7, pl->rig.eventEndpoint());
    Resources::init(args.argc(), args.argv());
    // One per process, never destroyed: the wait objects the platform holds
    // point back into it.
    pl->manager = new ApiManager(pl->exitFlag);  // NOLINT(cppcoreguidelines-owning-memory)
    // The raw pointer stays valid after the return: moving the unique_ptr into the static passes
    // on ownership but leaves the Platform at the same heap address.
    pl->manager->addHotLinksDone([p = pl.get()] { ++p->afterHotLinksCalls; });
    platformsession::connectToRun();
    return pl;
  }();
  return *p;
}

// Dispatches until the condition holds (or a deadline passes).
bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the deadline and before dispatching, so one that already holds
  // returns true at once. It is looked at between dispatches, not per callback: a condition such
  // as size() == 2 is missed if a single dispatch takes the vector from 1 to 3, and the wait then
  // ends in false.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    Manager::dispatch(0, 10000);
  }
  return true;
}

// A DP that writes down what it is given. Each callback appends one entry to seen and one to tags,
// so the same index in both belongs to the same callback. The value is stored as text, so
// expectations compare against formatValue output such as "4.5" or "true".
class Recorder : public DP {
 public:
  explicit Recorder(const char* name) : DP(name, platform().manager) {}
  void valueChanged(DPCallback& record) override {
    seen.push_back(record.value->formatValue());
    // A record without a tag still gets an entry, which keeps tags in step with seen.
    tags.push_back(record.tag.value_or("<none>"));
  }
  std::vector<std::string> seen;
  std::vector<std::string> tags;
};

// Common ground for the cases on the one shared manager. Datapoint values survive from case to
// case, so a case that does not write an element first cannot assume its current value.
class AccessLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    Platform& p = platform();
    // Asserted for each case, so a lost or failed connection shows the event manager's output
    // instead of a row of timeouts.
    ASSERT_EQ(Manager::getManagerState(), STATE_RUNNING) << p.rig.event->out() << p.rig.error;
    m().exitRequested.store(0);
  }
  void TearDown() override {
    // Drops the open batch without sending it; otherwise the next case's plain writes would be
    // queued instead of going out at once. pendingValues is not touched here, so a case that
    // queues values has to flush them itself.
    platform().manager->batchList.reset();
    m().exitRequested.store(0);
  }
  ApiManager& m() { return *platform().manager; }
};

// The name given without a system comes back with "System1:" in front. A name that does not
// resolve leaves dpName empty, and construction still succeeds.
TEST_F(AccessLayer, CanonicalNameOfTheDp) {
  Recorder pump("pump1");
  EXPECT_EQ(pump.dpName, "System1:pump1");
  Recorder missing("noSuchDp");
  EXPECT_EQ(missing.dpName, "");
}

TEST_F(AccessLayer, ConnectGivesCurrentValueThenEveryChange) {
  Recorder pump("pump1");
  ASSERT_TRUE(pump.connectDPValue1(".state"));
  ASSERT_TRUE(pumpUntil([&] { return pump.seen.size() == 1; }));
  EXPECT_EQ(pump.seen[0], "11");
  // Taken after the first value has arrived, so the increase checked below belongs to the write of
  // 12.
  int before = platform().afterHotLinksCalls;
  ASSERT_TRUE(pump.setDPValue1(".state", std::int32_t{12}));
  ASSERT_TRUE(pumpUntil([&] { return pump.seen.size() == 2; }));
  EXPECT_EQ(pump.seen[1], "12");
  EXPECT_GT(platform().afterHotLinksCalls, before);
  EXPECT_TRUE(pump.disconnectDPValue1(".state"));
  // Records are counted under the full name with config and attribute, although the connect was
  // given just ".state".
  EXPECT_EQ(m().countCallbacks("System1:pump1.state:_online.._value"), 0);
}

// Two objects hold separate records on pump2.speed, one connected by full name and one by element.
// Ending the first must not touch the second.
TEST_F(AccessLayer, DisconnectOfOneDpLeavesTheOther) {
  Recorder a("pump2"), b("pump2");
  ASSERT_TRUE(a.connectDPValue2("System1:pump2.speed", ""));
  ASSERT_TRUE(b.connectDPValue1(".speed"));
  ASSERT_TRUE(pumpUntil([&] { return a.seen.size() == 1 && b.seen.size() == 1; }));
  EXPECT_TRUE(a.disconnectDPValue2("System1:pump2.speed", ""));
  // A DP can write an element it is no longer connected to. Once b has the 4.5, the hotlink has
  // been delivered, so a still having one entry shows that its record is gone.
  ASSERT_TRUE(a.setDPValue1(".speed", 4.5));
  ASSERT_TRUE(pumpUntil([&] { return b.seen.size() == 2; }));
  EXPECT_EQ(b.seen[1], "4.5");
  EXPECT_EQ(a.seen.size(), 1u);
  // A connect by full name carries that name as its tag.
  EXPECT_EQ(a.tags[0], "System1:pump2.speed");
}

// Connects made while a batch is open go out as one list when it closes;
// each record gets its first value in connect order, then every change, as
// with single connects.
TEST_F(AccessLayer, BatchedConnectsDeliverLikeSingleOnes) {
  Recorder a("pump1"), b("pump2");
  {
    // The batch collects connects until the end of this scope, where its destructor sends them as
    // one list.
    ConnectBatch batch(&m());
    ASSERT_TRUE(a.connectDPValue1(".state"));
    ASSERT_TRUE(b.connectDPValue1(".label"));
    ASSERT_TRUE(a.connectDPValue1(".label"));
    ASSERT_TRUE(a.connectDPValue1(".state"));
    // The records are registered at the connect call, not when the list goes out, and two connects
    // of one element make two records.
    EXPECT_EQ(m().countCallbacks("System1:pump1.state:_online.._value"), 2);
    // Gives any answer that was sent too early a chance to arrive; with the batch still open there
    // must be none.
    for (int i = 0; i < 5; ++i) Manager::dispatch(0, 10000);
    EXPECT_TRUE(a.seen.empty());
  }
  ASSERT_TRUE(pumpUntil([&] { return a.seen.size() == 3 && b.seen.size() == 1; }));
  // state, label, state again: the current values, whatever earlier cases set.
  EXPECT_EQ(a.seen[1], "");
  // Entries 0 and 2 are both the current value of pump1.state, so they must agree whatever that
  // value is.
  EXPECT_EQ(a.seen[2], a.seen[0]);
  ASSERT_TRUE(a.setDPValue1(".state", std::int32_t{13}));
  // One write of 13 yields two callbacks, one for each record on .state, which takes the count
  // from 3 to 5.
  ASSERT_TRUE(pumpUntil([&] { return a.seen.size() == 5; }));
  EXPECT_EQ(a.seen[3], "13");
  EXPECT_EQ(a.seen[4], "13");
  // One disconnect for each connect: .state was connected twice.
  EXPECT_TRUE(a.disconnectDPValue1(".state"));
  EXPECT_TRUE(a.disconnectDPValue1(".state"));
  EXPECT_TRUE(a.disconnectDPValue1(".label"));
  EXPECT_TRUE(b.disconnectDPValue1(".label"));
}

// A record disconnected before the list's answer arrives gets nothing; the
// others of the list get theirs.
TEST_F(AccessLayer, BatchedConnectEndedBeforeItsAnswer) {
  Recorder a("pump2"), b("pump2");
  {
    ConnectBatch batch(&m());
    ASSERT_TRUE(a.connectDPValue1(".speed"));
    ASSERT_TRUE(b.connectDPValue1(".speed"));
    // The disconnect sends the batch first, so it cannot overtake it.
    EXPECT_TRUE(a.disconnectDPValue1(".speed"));
  }
  ASSERT_TRUE(pumpUntil([&] { return b.seen.size() == 1; }));
  // The second value is needed for the check on a: by the time b has it, both the list's answer
  // and a later change have passed through, and a must have received neither.
  ASSERT_TRUE(b.setDPValue1(".speed", 6.5));
  ASSERT_TRUE(pumpUntil([&] { return b.seen.size() == 2; }));
  EXPECT_TRUE(a.seen.empty());
  EXPECT_TRUE(b.disconnectDPValue1(".speed"));
}

// The platform refuses a whole list for one element it refuses alone (a
// structure node); the batch then connects one by one, so the others still
// get their values and the refused one keeps its record, as a single
// connect does.
TEST_F(AccessLayer, RefusedListFallsBackToSingleConnects) {
  Recorder a("pump1"), nest("nest1");
  {
    ConnectBatch batch(&m());
    ASSERT_TRUE(a.connectDPValue1(".speed"));
    // Returns true because the connect is just collected here; the refusal comes when the list is
    // sent at the end of the scope.
    ASSERT_TRUE(nest.connectDPValue1(".inner"));
    ASSERT_TRUE(a.connectDPValue1(".state"));
  }
  ASSERT_TRUE(pumpUntil([&] { return a.seen.size() == 2; }));
  // The refused element keeps its record although it got no value, so it needs a disconnect like
  // the others.
  EXPECT_EQ(m().countCallbacks("System1:nest1.inner:_online.._value"), 1);
  EXPECT_TRUE(nest.seen.empty());
  a.disconnectDPValue1(".speed");
  a.disconnectDPValue1(".state");
  nest.disconnectDPValue1(".inner");
}

// An element the event manager refuses within a list (its DP deleted there
// just before; this manager still knew it, so the list went out) is
// reported; the others get their values in order, also two records of one
// element around it.
TEST_F(AccessLayer, ListWithAnElementTheEventManagerRefuses) {
  // Tells whether this manager can resolve the new datapoint. It serves twice: to wait until the
  // creation has reached this manager, and at the end to show that the deletion has as well.
  const auto known = [] {
    DpIdentifier id;
    return Manager::getId("System1:gone1.state:_online.._value", id);
  };
  ASSERT_TRUE(Manager::dpCreate("gone1", "PUMP", nullptr, false));
  ASSERT_TRUE(pumpUntil(known));
  Recorder a("pump2"), gone("gone1");
  // A known text for the middle entry, so that it cannot be mistaken for one of the two speed
  // values around it.
  ASSERT_TRUE(a.setDPValue1(".label", "between"));
  {
    ConnectBatch batch(&m());
    ASSERT_TRUE(a.connectDPValue1(".speed"));
    ASSERT_TRUE(gone.connectDPValue1(".state"));
    ASSERT_TRUE(a.connectDPValue1(".label"));
    ASSERT_TRUE(a.connectDPValue1(".speed"));
    // Must stay inside the scope: the delete goes out before the batch's destructor sends the
    // list, so the event manager meets the name when its datapoint is already gone.
    ASSERT_TRUE(Manager::dpDelete("gone1", nullptr, false));
  }
  // Four connects but three values: speed, label, speed. The refused one leaves no entry between
  // them.
  ASSERT_TRUE(pumpUntil([&] { return a.seen.size() == 3; }));
  EXPECT_EQ(a.seen[1], "between");
  EXPECT_EQ(a.seen[2], a.seen[0]);
  EXPECT_TRUE(gone.seen.empty());
  EXPECT_FALSE(known());
  EXPECT_TRUE(a.disconnectDPValue1(".speed"));
  EXPECT_TRUE(a.disconnectDPValue1(".speed"));
  EXPECT_TRUE(a.disconnectDPValue1(".label"));
}

// A connect that cannot be resolved returns false and leaves no record behind, so no disconnect is
// needed after it. The 300-character name checks that an overlong name fails in the same way.
TEST_F(AccessLayer, UnresolvableConnectRegistersNothing) {
  Recorder pump("pump1");
  EXPECT_FALSE(pump.connectDPValue1(".noSuchElement"));
  EXPECT_FALSE(pump.connectDPValue2(std::string(300, 'x').c_str(), ""));
  EXPECT_EQ(m().countCallbacks("System1:pump1.noSuchElement:_online.._value"), 0);
}

TEST_F(AccessLayer, OneShotReadDeliversOnceWithItsTag) {
  Recorder pump("pump1");
  ASSERT_TRUE(pump.getDPValue2("myTag", ".label"));
  // An outstanding read counts as a record of its DP until its answer is delivered; afterwards the
  // count is back at 0 without any disconnect.
  EXPECT_EQ(pump.recordCount, 1);
  ASSERT_TRUE(pumpUntil([&] { return pump.seen.size() == 1; }));
  EXPECT_EQ(pump.tags[0], "myTag");
  EXPECT_EQ(pump.recordCount, 0);
  Recorder missing("noSuchDp");
  EXPECT_FALSE(missing.getDPValue1(".label"));
}

// The DP is destroyed while its read is under way. Nothing can be asserted on the dead object; the
// case passes if dispatching the answers does not reach into it.
TEST_F(AccessLayer, ReadOfADestroyedDpReachesNobody) {
  auto pump = std::make_unique<Recorder>("pump1");
  ASSERT_TRUE(pump->getDPValue1(".label"));
  pump.reset();
  // The second read is sent after the first, so pumping until its answer arrives gives the first
  // answer time to come in and be dispatched.
  Recorder probe("pump1");
  ASSERT_TRUE(probe.getDPValue1(".label"));
  ASSERT_TRUE(pumpUntil([&] { return probe.seen.size() == 1; }));
}

// Both writes fail for lack of the datapoint, but just the first prints a report, with the name as
// the caller gave it. The missing heart_beat element fails silently, while the return value is
// false in both cases.
TEST_F(AccessLayer, WriteToMissingDpReportsExceptTheHeartbeat) {
  Recorder any("pump1");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(any.doSetDpValue("noSuchDp.x:_original.._value", IntegerVar(1)));
  EXPECT_FALSE(any.setDPValue2("PVSS00tav_99.heart_beat", "", std::int32_t{1}));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("ApiLib - "), std::string::npos);
  EXPECT_NE(out.find("\n\tdpSet: noSuchDp.x:_original.._value Does Not Exist\n"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("heart_beat"), std::string::npos) << out;
}

// A single write is tried up to five times. With four refusals armed the fifth attempt goes
// through, and the earlier ones leave neither output nor an exit request.
TEST_F(AccessLayer, FourRefusalsThenAcceptedIsSilent) {
  Recorder pump("pump1");
  Manager::failNextSets(4);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(pump.setDPValue1(".state", std::int32_t{20}));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(m().exitRequested.load(), 0);
}

// One refusal more than in the case above uses up all five attempts. The end of the process is a
// request through exitRequested, not an exit inside the write, which is why the test can go on and
// check it.
TEST_F(AccessLayer, FiveRefusalsEndTheProcess) {
  Recorder pump("pump1");
  Manager::failNextSets(5);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(pump.setDPValue1(".state", std::int32_t{21}));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("\n\tdpSet: System1:pump1.state:_original.._value returned PVSS_FALSE, "
                     "Exiting...\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(m().exitRequested.load(), 1);
}

// 1 500 000 floats take 18 MB in a set message, more than one carries: the
// platform would refuse the write however often it came (and a batch that
// held it), so it is dropped with a report, stamped or batched, and the
// process goes on.
TEST_F(AccessLayer, AValueNoSetMessageCarriesIsDroppedWithAReport) {
  Recorder all("all1");
  // Each float takes 12 bytes in the message: 1500000 * 12 = 18000000, plus 32 makes the 18000032
  // in the report. The limit of 16777190 lies 26 bytes below 16 MiB.
  const std::vector<double> floats(1500000, 0.5);
  m().openBatch();
  // Two passes for the two ways of a write: with a stamp it goes directly, and with stampSec 0 it
  // would be queued, since the batch is open.
  for (std::int64_t stamp : {std::int64_t{1700000000}, std::int64_t{0}}) {
    all.stampSec = stamp;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(all.setDPValue1(".df", DynDouble{floats.data(), 1500000}));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("\n\tdpSet: System1:all1.df:_original.._value: value of 18000032 bytes "
                       "dropped, one set message carries at most 16777190\n"),
              std::string::npos)
        << out;
    // Separates this report from a refusal by the platform, which would name PVSS_FALSE and
    // request the exit.
    EXPECT_EQ(out.find("PVSS_FALSE"), std::string::npos) << out;
  }
  EXPECT_EQ(m().pendingValues.size(), 0);
  EXPECT_EQ(m().exitRequested.load(), 0);
}

TEST_F(AccessLayer, StampedWritesGoAtOnceWithTheSourceTime) {
  Recorder pump("pump1");
  // A second object on the same datapoint, so that its list holds source times and nothing else.
  Recorder stime("pump1");
  ASSERT_TRUE(stime.connectDPValue2("System1:pump1.speed:_online.._stime", ""));
  ASSERT_TRUE(pumpUntil([&] { return stime.seen.size() == 1; }));
  m().openBatch();
  pump.stampSec = 1700000000;
  pump.stampMsec = 250;
  ASSERT_TRUE(pump.setDPValue1(".speed", 7.25));
  EXPECT_EQ(m().pendingValues.size(), 0);  // not queued although the batch is open
  ASSERT_TRUE(pumpUntil([&] { return stime.seen.size() == 2; }));
  // 1700000000 s are 19675 days and 80000 s; the days lead to 2023-11-14 and the rest is 22:13:20.
  // stampMsec adds the .250.
  EXPECT_EQ(stime.seen[1], "2023-11-14T22:13:20.250Z");
}

// Three writes to one element share a key, so each flush takes the oldest of them and leaves the
// others waiting.
TEST_F(AccessLayer, BatchSendsOneValuePerKeyPerFlushInOrder) {
  Recorder writer("pump2");
  Recorder watch("pump2");
  ASSERT_TRUE(watch.connectDPValue1(".state"));
  ASSERT_TRUE(pumpUntil([&] { return watch.seen.size() == 1; }));
  m().openBatch();
  for (int v : {1, 2, 3}) ASSERT_TRUE(writer.setDPValue1(".state", std::int32_t{v}));
  EXPECT_EQ(m().pendingValues.size(), 3);
  for (int flush = 0; flush < 3; ++flush) {
    EXPECT_TRUE(m().dpSetMultiple());
    // A flush closes the batch, so it has to be opened again before the next value can go.
    m().openBatch();
  }
  // The batch is open but the queue is empty, and a flush that sends nothing returns false.
  EXPECT_FALSE(m().dpSetMultiple());
  ASSERT_TRUE(pumpUntil([&] { return watch.seen.size() == 4; }));
  // Entry 0 is compared with itself because it depends on earlier cases; the check is on the three
  // values after it and their order.
  EXPECT_EQ(watch.seen, (std::vector<std::string>{watch.seen[0], "1", "2", "3"}));
}

TEST_F(AccessLayer, FlushAllSendsWhatWaitsAlsoWithTheBatchClosed) {
  Recorder writer("pump2");
  Recorder watch("pump2");
  ASSERT_TRUE(watch.connectDPValue1(".label"));
  ASSERT_TRUE(pumpUntil([&] { return watch.seen.size() == 1; }));
  m().openBatch();
  for (const char* v : {"a", "b", "c"}) ASSERT_TRUE(writer.setDPValue1(".label", v));
  EXPECT_TRUE(m().dpSetMultiple());  // "a" goes and closes the batch; "b" and "c" wait
  ASSERT_FALSE(m().batchOpen());
  // "b" and "c" share a key and cannot leave in one flush, so flushAll has to go round more than
  // once. It works from a closed batch and leaves it closed.
  m().flushAll();
  EXPECT_EQ(m().pendingValues.size(), 0);
  EXPECT_FALSE(m().batchOpen());
  ASSERT_TRUE(pumpUntil([&] { return watch.seen.size() == 4; }));
  EXPECT_EQ(watch.seen, (std::vector<std::string>{watch.seen[0], "a", "b", "c"}));
}

// A flush is not retried: one refusal is enough to report and request the exit, whereas a single
// write gets five attempts.
TEST_F(AccessLayer, RefusedFlushEndsTheProcess) {
  Recorder writer("pump2");
  m().openBatch();
  ASSERT_TRUE(writer.setDPValue1(".speed", 1.0));
  Manager::failNextSets(1);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(m().dpSetMultiple());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("dpSetMultiple: returned PVSS_FALSE, Exiting..."), std::string::npos);
  EXPECT_EQ(m().exitRequested.load(), 1);
}

// The delay goes by key, not by identifier. All values here are for one element, yet 4999
// different keys let 4999 of them leave in the same flush.
TEST_F(AccessLayer, TheFiveThousandthValueFlushesInsideTheWrite) {
  DpIdentifier id;
  ASSERT_TRUE(Manager::getId("pump1.state:_original.._value", id));
  m().openBatch();
  // Stops one short of the limit, with key0 to key4998 queued and nothing sent yet.
  for (int i = 0; i < kBatchLimit - 1; ++i) {
    m().queueWrite(id, IntegerVar(i), ("key" + std::to_string(i)).c_str());
  }
  EXPECT_EQ(m().pendingValues.size(), kBatchLimit - 1);
  m().queueWrite(id, IntegerVar(-1), "key0");  // the 5000th, a second value under key0
  EXPECT_EQ(m().pendingValues.size(), 1);      // sent all that was due, kept the delayed one
  EXPECT_TRUE(m().batchOpen());
  EXPECT_EQ(m().exitRequested.load(), 0);
  // The flush inside the write has put key0's first value behind it, so -1 is now due and empties
  // the queue.
  EXPECT_TRUE(m().dpSetMultiple());
  EXPECT_EQ(m().pendingValues.size(), 0);
}

TEST_F(AccessLayer, OneMessageWithTwoGroupsOfOneDp) {
  Recorder a("pump1"), b("pump1");
  ASSERT_TRUE(a.connectDPValue1(".speed"));
  ASSERT_TRUE(b.connectDPValue1(".speed"));
  ASSERT_TRUE(pumpUntil([&] { return a.seen.size() == 1 && b.seen.size() == 1; }));
  DpIdentifier id;
  ASSERT_TRUE(Manager::getId("pump1.speed:_online.._value", id));
  // Built by hand and passed straight to doReceive, so delivery happens inside the call and no
  // pumping is needed.
  DpMsgHotLink message;
  message.groups().emplace_back();
  message.groups().back().appendItem(id, FloatVar(1.5));
  message.groups().emplace_back();
  message.groups().back().appendItem(id, FloatVar(2.5));
  int before = platform().afterHotLinksCalls;
  m().doReceive(message);
  // Each group is delivered by itself and in order. The two values of the same element are not
  // merged into the last one, and both records get both.
  EXPECT_EQ(a.seen, (std::vector<std::string>{a.seen[0], "1.5", "2.5"}));
  EXPECT_EQ(b.seen, (std::vector<std::string>{b.seen[0], "1.5", "2.5"}));
  // The hook runs once per message, not once per group, and the message without groups below runs
  // it too.
  EXPECT_EQ(platform().afterHotLinksCalls, before + 1);
  DpMsgHotLink empty;
  m().doReceive(empty);
  EXPECT_EQ(platform().afterHotLinksCalls, before + 2);
}

// A DP whose handler may change the connections while a hotlink is
// delivered.
class Reacting : public DP {
 public:
  explicit Reacting(const char* name) : DP(name, platform().manager) {}
  void valueChanged(DPCallback& record) override {
    seen.push_back(record.value->formatValue());
    // Runs after the value is recorded, so a handler that ends its own record still leaves the
    // value in seen. Without a handler the class just records.
    if (onValue) onValue(record);
  }
  std::vector<std::string> seen;
  std::function<void(DPCallback&)> onValue;
};

// A hotlink reaches the records connected to its element, in connect order:
// a record that an earlier handler ended gets nothing, one that a handler
// connected waits for the next value, a handler may end its own record, and
// the records of other elements get nothing.
TEST_F(AccessLayer, HotLinksReachTheRecordsOfTheirElementWhileHandlersChangeThem) {
  Reacting first("pump2"), victim("pump2"), late("pump2"), other("pump2");
  // The connect order carries the case: first comes before victim, so its handler can end victim's
  // record before the same hotlink gets to it.
  ASSERT_TRUE(first.connectDPValue1(".state"));
  ASSERT_TRUE(victim.connectDPValue1(".state"));
  ASSERT_TRUE(other.connectDPValue1(".label"));
  ASSERT_TRUE(pumpUntil(
      [&] { return first.seen.size() == 1 && victim.seen.size() == 1 && other.seen.size() == 1; }));
  DpIdentifier id;
  ASSERT_TRUE(Manager::getId("System1:pump2.state:_online.._value", id));
  // Delivers synchronously through doReceive. Nothing is dispatched between the calls, so the
  // platform's own answer to late's connect cannot mix into the counts.
  const auto hotLink = [&](std::int32_t value) {
    DpMsgHotLink message;
    message.groups().emplace_back();
    message.groups().back().appendItem(id, IntegerVar(value));
    m().doReceive(message);
  };
  bool changed = false;
  first.onValue = [&](DPCallback&) {
    // Changes the connections on the first call alone; on later hotlinks the handler returns at
    // once and does not connect late again.
    if (std::exchange(changed, true)) return;
    EXPECT_TRUE(victim.disconnectDPValue1(".state"));
    EXPECT_TRUE(late.connectDPValue1(".state"));
  };
  hotLink(21);
  EXPECT_EQ(first.seen.back(), "21");
  EXPECT_EQ(victim.seen.size(), 1u);
  EXPECT_TRUE(late.seen.empty());
  // Ends the record that is being delivered at that moment, so late gets 22 and no longer 23.
  late.onValue = [&](DPCallback&) { EXPECT_TRUE(late.disconnectDPValue1(".state")); };
  hotLink(22);
  EXPECT_EQ(first.seen.back(), "22");
  EXPECT_EQ(late.seen, std::vector<std::string>{"22"});
  hotLink(23);
  // The initial value, then 21, 22 and 23.
  EXPECT_EQ(first.seen.size(), 4u);
  EXPECT_EQ(late.seen.size(), 1u);
  EXPECT_EQ(victim.seen.size(), 1u);
  EXPECT_EQ(other.seen.size(), 1u);
  // Just first's record is left on .state: victim was ended by first's handler and late ended
  // itself.
  EXPECT_EQ(m().countCallbacks("System1:pump2.state:_online.._value"), 1);
  EXPECT_TRUE(first.disconnectDPValue1(".state"));
  EXPECT_TRUE(other.disconnectDPValue1(".label"));
}

TEST_F(AccessLayer, DisconnectByFullNameAndOfANameNeverConnected) {
  Recorder a("pump2");
  ASSERT_TRUE(a.connectDPValue1(".label"));
  EXPECT_EQ(m().countCallbacks("System1:pump2.label:_online.._value"), 1);
  // The manager's own disconnect takes the name without config and attribute and ends the record
  // that a made through its element.
  m().disconnectDPValue("System1:pump2.label");
  EXPECT_EQ(m().countCallbacks("System1:pump2.label:_online.._value"), 0);
  // Ending an element that exists but was never connected must not remove someone else's record,
  // so the total is compared before and after.
  int total = m().callbacks.size();
  a.disconnectDPValue1(".state");  // exists, never connected
  EXPECT_EQ(m().callbacks.size(), total);
  EXPECT_FALSE(a.disconnectDPValue1(".noSuchElement"));
}

// Writes that go through a DPElem instead of a name. The value and the user bit are separate slots
// of the same element, and a slot number the element does not have makes the write return false.
TEST_F(AccessLayer, WritesByIdentifierUseTheElementsSlots) {
  Recorder all("all1");
  DPElem elem("System1:all1.u");
  Recorder bit("all1");
  ASSERT_TRUE(bit.connectDPValue2("System1:all1.u:_online.._userbit1", ""));
  ASSERT_TRUE(pumpUntil([&] { return bit.seen.size() == 1; }));
  ASSERT_TRUE(all.setDPElemValue(&elem, std::uint32_t{77}));
  // Any nonzero BitValue counts as true on this path, so 2 reads back as "true".
  ASSERT_TRUE(all.setDPElemAttr(&elem, ELEM_USERBIT1, BitValue{2}));
  ASSERT_TRUE(pumpUntil([&] { return bit.seen.size() == 2; }));
  EXPECT_EQ(bit.seen[1], "true");
  ASSERT_TRUE(all.getDPValue1(".u"));
  ASSERT_TRUE(pumpUntil([&] { return all.seen.size() == 1; }));
  EXPECT_EQ(all.seen[0], "77");
  EXPECT_FALSE(all.setDPElemAttr(&elem, 7, BitValue{1}));  // no such slot
}

// A DPElem can be constructed for a name that does not resolve; the failure shows at the write.
// The write is reported and not queued although the batch is open, and it does not request the
// exit.
TEST_F(AccessLayer, WriteThroughAnUnresolvedElementIsDroppedWithAReport) {
  Recorder all("all1");
  DPElem gone("System1:all1.noSuchElement");
  m().openBatch();
  testing::internal::CaptureStdout();
  EXPECT_FALSE(all.setDPElemValue(&gone, std::int32_t{1}));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("dpSet: System1:all1.noSuchElement Does Not Exist"), std::string::npos);
  EXPECT_EQ(m().pendingValues.size(), 0);
  EXPECT_EQ(m().exitRequested.load(), 0);
}

// The add calls put values in the queue whatever the state of the batch, while the set calls send
// at once when it is closed. Queued values stay until a batch is opened and flushed.
TEST_F(AccessLayer, AddOperationsQueueEvenWithTheBatchClosed) {
  Recorder all("all1");
  ASSERT_FALSE(m().batchOpen());
  const char* texts[] = {"q"};
  EXPECT_TRUE(all.addDPValue1(".s", "queued"));
  EXPECT_TRUE(all.addDPValue2(".ds", DynText{texts, 1}));
  EXPECT_TRUE(all.addDPAttr_time_t("all1", ".t", ":_original.._value", 60));
  EXPECT_TRUE(all.addDPAttr_bit("all1", ".b", ":_original.._value", BitValue{4}));
  EXPECT_FALSE(all.addDPValue1(".noSuchElement", "x"));
  // Five calls but four values: the one with the missing element returned false and queued
  // nothing.
  EXPECT_EQ(m().pendingValues.size(), 4);
  EXPECT_FALSE(m().dpSetMultiple());  // closed: nothing goes
  m().openBatch();
  // The four values have different keys, so a single flush takes them all.
  EXPECT_TRUE(m().dpSetMultiple());
  EXPECT_EQ(m().pendingValues.size(), 0);
  ASSERT_TRUE(all.getDPValue1(".s"));
  ASSERT_TRUE(all.getDPValue1(".b"));
  ASSERT_TRUE(pumpUntil([&] { return all.seen.size() == 2; }));
  EXPECT_EQ(all.seen, (std::vector<std::string>{"queued", "true"}));
  all.stampSec = 1700000000;  // stamped: the bit goes at once, a missing name still silently
  testing::internal::CaptureStdout();
  EXPECT_FALSE(all.addDPAttr_bit("all1", ".noSuchElement", ":_original.._value", BitValue{1}));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(all.addDPAttr_bit("all1", ".b", ":_original.._value", BitValue{0}));
  EXPECT_EQ(m().pendingValues.size(), 0);
}

// Sends a list the caller has filled, outside the queue and its batch. As with a flush, one
// refusal requests the exit.
TEST_F(AccessLayer, SetMultipleAttributesSendsTheCallersList) {
  DpIdentifier id;
  ASSERT_TRUE(Manager::getId("all1.b:_original.._value", id));
  DpIdValueList list;
  list.appendItem(id, BitVar(false));
  EXPECT_TRUE(m().dpSetMultipleAttributes(list));
  Manager::failNextSets(1);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(m().dpSetMultipleAttributes(list));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("\n\tdpSetMultipleAttributes: returned PVSS_FALSE, Exiting...\n"
                     "Setting Attributes: 1\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(m().exitRequested.load(), 1);
  // The list remains the caller's: after a successful and a refused send it still holds its item.
  EXPECT_EQ(list.getNumberOfItems(), 1u);
}

// One row of the setter table. The test reads back element, so it has to name the same element
// that write sets; expected is the text formatValue gives for the stored value.
struct SetterCase {
  const char* element;
  std::function<bool(DP&)> write;
  std::string expected;
};

// Deriving from AccessLayer gives each row the same SetUp and TearDown, so it starts with the
// batch closed.
class TypedSetters : public AccessLayer, public ::testing::WithParamInterface<SetterCase> {};

TEST_P(TypedSetters, PlatformKeepsTheValue) {
  Recorder all("all1");
  // With the batch closed the write goes out at once and before the read, so the one answer
  // already holds the new value.
  ASSERT_TRUE(GetParam().write(all)) << GetParam().element;
  ASSERT_TRUE(all.getDPValue1(GetParam().element));
  ASSERT_TRUE(pumpUntil([&] { return all.seen.size() == 1; }));
  EXPECT_EQ(all.seen[0], GetParam().expected);
}

// The rows pass these arrays as pointer and count, and the lambdas run long after the table is
// built, so the arrays need static lifetime.
const char* kTexts[] = {"x", "y"};
const std::int32_t kInts[] = {4, 5};
const std::uint8_t kBits[] = {0, 7};
const std::int64_t kTimes[] = {0};

// The two .b rows show that setters differ for the same BitValue{2}: setDPValue2 stores false,
// setDPConfig2 stores true. The .c row expects the number 65, not the letter.
INSTANTIATE_TEST_SUITE_P(
    Table, TypedSetters,
    ::testing::Values(
        SetterCase{".i", [](DP& d) { return d.setDPValue1(".i", std::int32_t{-9}); }, "-9"},
        SetterCase{".b", [](DP& d) { return d.setDPValue2("all1", ".b", BitValue{2}); }, "false"},
        SetterCase{
            ".b",
            [](DP& d) { return d.setDPConfig2("all1", ".b", ":_original.._value", BitValue{2}); },
            "true"},
        SetterCase{".c", [](DP& d) { return d.setDPValue2("all1", ".c", CharValue{65}); }, "65"},
        SetterCase{".u", [](DP& d) { return d.setDPValue1(".u", std::uint32_t{7}); }, "7"},
        SetterCase{".s", [](DP& d) { return d.setDPConfig1(".s", ":_original.._value", "t"); },
                   "t"},
        SetterCase{".l", [](DP& d) { return d.setDPValue1(".l", std::int64_t{-5}); }, "-5"},
        SetterCase{".ul", [](DP& d) { return d.setDPValue1(".ul", std::uint64_t{5}); }, "5"},
        SetterCase{".t", [](DP& d) { return d.setDPValue1(".t", TimeValue{0}); },
                   "1970-01-01T00:00:00.000Z"},
        SetterCase{".di",
                   [](DP& d) {
                     return d.setDPValue1(".di", DynInt{kInts, 2});
                   },
                   "[4, 5]"},
        SetterCase{".di",
                   [](DP& d) {
                     // A count of 0 with a valid pointer writes an empty dyn, so the pointer's
                     // contents do not matter and "[]" replaces whatever the element held.
                     return d.setDPValue1(".di", DynInt{kInts, 0});
                   },
                   "[]"},
        SetterCase{".ds",
                   [](DP& d) {
                     return d.setDPValue1(".ds", DynText{kTexts, 2});
                   },
                   "[x, y]"},
        SetterCase{".db",
                   [](DP& d) {
                     // In a dyn of bits each nonzero byte becomes true, so {0, 7} reads back as
                     // [false, true].
                     return d.setDPValue2("all1", ".db", DynBit{kBits, 2});
                   },
                   "[false, true]"},
        SetterCase{".dt",
                   [](DP& d) {
                     // The entries are seconds since 1970, so 0 reads back as the epoch itself.
                     return d.setDPValue2("all1", ".dt", DynTime{kTimes, 1});
                   },
                   "[1970-01-01T00:00:00.000Z]"}));

}  // namespace
