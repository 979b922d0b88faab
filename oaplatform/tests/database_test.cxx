// The event manager's store and its subscriptions, without the network.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "event/Database.hxx"

namespace {

// Runs the Database and the Subscriptions directly, without sessions or sockets. The fixture loads
// a small project anew for each of its tests, with 100 s as the initial source time; a write then
// appends what it altered to a list of changes. The subscription test starts from such a list,
// built by hand, and checks how hotLinks sorts it by session and connect. Values are compared as
// text, and times count from 1970, so 100 s reads as 00:01:40.
class Store : public testing::Test {
 protected:
  // The indentation nests lo under limits, which makes limits a node without a value; C is a type
  // that is itself a single int. Only pump1.speed is set, so the other elements show their
  // defaults. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    oa::Project p;
    std::string error;
    ASSERT_TRUE(
        oa::readProjectText("type PUMP\n  state int\n  speed float\n  limits struct\n"
                            "    lo float\ntype C int\ndp pump1 PUMP\ndp c1 C\n"
                            "set pump1.speed 2.5\n",
                            "t.proj", p, error));
    ASSERT_TRUE(db.load(std::move(p), PVSSTime(100, 0), error)) << error;
  }
  // An unknown name is reported as a failure but does not stop the test; the caller then goes on
  // with an unresolved identifier.
  DpIdentifier id(const char* name) {
    DpIdentifier i;
    EXPECT_TRUE(db.catalog().resolve(name, i)) << name;
    return i;
  }
  // The "!" keeps an error text from being taken for a value, so one string comparison covers both
  // outcomes.
  std::string read(const char* name) {
    std::string error;
    auto v = db.read(id(name), error);
    return v ? v->formatValue() : "!" + error;
  }
  oa::Database db;
};

TEST_F(Store, ReadsValuesAttributesAndDefaults) {
  // The name read, and its value as text ("!" and the error where it has none).
  const std::pair<const char*, const char*> reads[] = {
      {"pump1.speed", "2.5"},
      {"pump1.speed:_online.._value", "2.5"},
      {"pump1.state", "0"},
      {"pump1.state:_original.._stime", "1970-01-01T00:01:40.000Z"},
      {"pump1.state:_original.._exp_inv", "false"},
      {"pump1.limits", "!a structure node has no value"},
  };
  for (const auto& [name, value] : reads) EXPECT_EQ(read(name), value) << name;
  std::string error;
  // No DP has the number 99, so the lookup fails before any element matters.
  EXPECT_FALSE(db.read(DpIdentifier(1, 99, 0), error));
  EXPECT_EQ(error, "unknown identifier");
}

TEST_F(Store, WritesConvertAndReportTheirChanges) {
  std::vector<oa::Change> changes;
  std::string error;
  int code = 0;
  // 3.7 is cut to 3 rather than rounded to 4, and the time of 200 s becomes the source time
  // 00:03:20.
  ASSERT_TRUE(db.write(id("pump1.state:_original.._value"), FloatVar(3.7), PVSSTime(200, 0),
                       changes, error, code));
  ASSERT_EQ(changes.size(), 2u);  // the value and its source time
  EXPECT_EQ(changes[0].attr, DPATTR_VALUE);
  EXPECT_EQ(changes[0].value->formatValue(), "3");
  EXPECT_EQ(changes[1].attr, DPATTR_STIME);
  EXPECT_EQ(read("pump1.state:_original.._stime"), "1970-01-01T00:03:20.000Z");
  // Writing a user bit adds only its own change to the two already in the list and leaves the
  // source time at 200 s, although 300 s is passed.
  ASSERT_TRUE(db.write(id("pump1.state:_original.._userbit3"), IntegerVar(1), PVSSTime(300, 0),
                       changes, error, code));
  EXPECT_EQ(changes.size(), 3u);
  EXPECT_EQ(read("pump1.state:_original.._userbit3"), "true");
  EXPECT_EQ(read("pump1.state:_original.._stime"), "1970-01-01T00:03:20.000Z");
}

// A set's own values: one already of the element's kind is kept as it is
// (taken from the message), any other is converted as ever and left; the
// writes of one message share its source time.
TEST_F(Store, ASetsValuesAreKeptWhenTheyNeedNoConversion) {
  // The value is passed as the unique_ptr itself: write empties it when it takes the object and
  // leaves it filled when it stores a converted copy.
  struct Case {
    const char* element;
    std::unique_ptr<Variable> value;
    bool taken;
    bool kept;  // the change carries the given value itself (a bit is kept as a bit)
    const char* stored;
  };
  Case cases[] = {
      {"pump1.state", std::make_unique<IntegerVar>(7), true, true, "7"},
      {"pump1.speed", std::make_unique<FloatVar>(1.25), true, true, "1.25"},
      {"pump1.state", std::make_unique<FloatVar>(3.7), false, false, "3"},
      {"pump1.speed", std::make_unique<IntegerVar>(4), false, false, "4"},
      {"pump1.state:_original.._bad", std::make_unique<BitVar>(true), true, false, "true"},
  };
  // One shared time object serves all the writes of the loop, as it does for the items of one
  // message; 400 s reads as 00:06:40.
  const std::shared_ptr<const Variable> stime = std::make_shared<TimeVar>(PVSSTime(400, 0));
  for (Case& c : cases) {
    std::vector<oa::Change> changes;
    std::string error;
    int code = 0;
    // The address is noted beforehand because c.value may be null after the write; it is only
    // compared, never followed.
    const Variable* given = c.value.get();
    ASSERT_TRUE(db.write(id(c.element), c.value, stime, changes, error, code)) << c.element;
    EXPECT_EQ(c.value == nullptr, c.taken) << c.element << " " << c.stored;
    // The list is new for each case, so its first entry is this write's value. For the bit the
    // object is taken, but the change carries another one.
    EXPECT_EQ(changes[0].value.get() == given, c.kept) << c.stored;
    EXPECT_EQ(read(c.element), c.stored);
  }
  EXPECT_EQ(read("pump1.speed:_original.._stime"), "1970-01-01T00:06:40.000Z");
  std::vector<oa::Change> changes;
  std::string error;
  int code = 0;
  std::unique_ptr<Variable> refused = std::make_unique<TextVar>("x");
  EXPECT_FALSE(db.write(id("pump1.state"), refused, stime, changes, error, code));
  // A refused value stays with the caller.
  EXPECT_NE(refused, nullptr);
}

// Elements that were never set share their initial values and the bit
// attributes are kept as bits: a write must touch only its own element and
// attribute.
TEST_F(Store, WritesLeaveOtherElementsAndBitsAlone) {
  std::vector<oa::Change> changes;
  std::string error;
  int code = 0;
  ASSERT_TRUE(db.write(id("pump1.state:_original.._bad"), BitVar(true), PVSSTime(300, 0), changes,
                       error, code));
  ASSERT_TRUE(db.write(id("pump1.state:_original.._userbit1"), BitVar(true), PVSSTime(300, 0),
                       changes, error, code));
  ASSERT_TRUE(db.write(id("pump1.state:_original.._bad"), BitVar(false), PVSSTime(300, 0), changes,
                       error, code));
  // Three bit writes give three changes, none for the source time. The second still reads "true"
  // after the third write, so the recorded values do not follow the store.
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[1].value->formatValue(), "true");
  EXPECT_EQ(changes[2].value->formatValue(), "false");
  EXPECT_EQ(read("pump1.state:_original.._bad"), "false");
  EXPECT_EQ(read("pump1.state:_original.._userbit1"), "true");
  EXPECT_EQ(read("pump1.state:_original.._userbit2"), "false");
  EXPECT_EQ(read("pump1.speed:_original.._userbit1"), "false");
  ASSERT_TRUE(db.write(id("pump1.state"), IntegerVar(9), PVSSTime(400, 0), changes, error, code));
  EXPECT_EQ(read("pump1.state"), "9");
  // The trailing dot names the root element, which holds the value of a DP whose type is a plain
  // int. It started from the same default as pump1.state, so a write into a shared default would
  // show up here as 9.
  EXPECT_EQ(read("c1."), "0");
  // Still the load time of 100 s: the write to pump1.state at 400 s must not move its neighbour's
  // source time.
  EXPECT_EQ(read("pump1.speed:_original.._stime"), "1970-01-01T00:01:40.000Z");
}

// Covers a value that does not convert, a node without a value and an unknown DP, each with its
// own code. The change list stays empty, so no subscriber would hear of a refused write.
TEST_F(Store, RefusedWritesChangeNothing) {
  std::vector<oa::Change> changes;
  std::string error;
  int code = 0;
  EXPECT_FALSE(db.write(id("pump1.state"), TextVar("x"), PVSSTime(1, 0), changes, error, code));
  EXPECT_EQ(code, oa::kErrWrongType);
  EXPECT_EQ(error, "a value of type string does not fit int");
  EXPECT_FALSE(db.write(id("pump1.limits"), IntegerVar(1), PVSSTime(1, 0), changes, error, code));
  EXPECT_EQ(code, oa::kErrNotLeaf);
  EXPECT_FALSE(
      db.write(DpIdentifier(1, 99, 1), IntegerVar(1), PVSSTime(1, 0), changes, error, code));
  EXPECT_EQ(code, oa::kErrUnknownId);
  EXPECT_TRUE(changes.empty());
  EXPECT_EQ(read("pump1.state"), "0");
}

TEST_F(Store, CreateAndDelete) {
  std::string error;
  ASSERT_TRUE(db.createDp("pump2", "PUMP", PVSSTime(5, 0), error));
  // The 2.5 in the project text belongs to pump1 and not to the type, so a new PUMP starts at 0.
  EXPECT_EQ(read("pump2.speed"), "0");
  // Resolved while the DP still exists, to show below that an identifier held past the deletion no
  // longer reads.
  const DpIdentifier old = id("pump2.speed");
  ASSERT_TRUE(db.deleteDp("pump2", error));
  EXPECT_FALSE(db.read(old, error));
  EXPECT_FALSE(db.deleteDp("pump2", error));
  // c1 exists from the project text, so a second DP of that name is refused.
  EXPECT_FALSE(db.createDp("c1", "C", PVSSTime(5, 0), error));
}

// Writes each item as element:config=value and a blank, so one string checks content, order and
// number. In the results below config 2 is the online identifier and 0 the plain one.
template <typename Item>
std::string items(const std::vector<Item>& list) {
  std::string out;
  for (const auto& i : list)
    out += std::to_string(i.id.getElement()) + ":" + std::to_string(i.id.getConfig()) + "=" +
           i.value->formatValue() + " ";
  return out;
}

TEST(Subscriptions, PlainConnectsMergeKeptOnesAreRouted) {
  oa::Subscriptions subs;
  const DpIdentifier online(1, 1, 2, DPCONFIG_ONLINE, DPATTR_VALUE);
  const DpIdentifier plain(1, 1, 2);
  subs.add(7, {1, false, {online}});
  subs.add(7, {2, false, {online, plain}});
  // The flag true keeps this connect apart: its items come under its own number 3, while those of
  // connects 1 and 2 are merged for session 7.
  subs.add(7, {3, true, {online}});
  subs.add(8, {1, false, {DpIdentifier(1, 1, 2, DPCONFIG_ONLINE, DPATTR_STIME)}});
  // Element 2 changes its value twice, and both must arrive in order instead of only the last.
  // Element 3 has no subscriber and must not appear.
  const std::vector<oa::Change> changes{
      {1, 2, DPATTR_VALUE, std::make_shared<IntegerVar>(5)},
      {1, 2, DPATTR_STIME, std::make_shared<TimeVar>(PVSSTime(0, 0))},
      {1, 3, DPATTR_VALUE, std::make_shared<IntegerVar>(6)},
      {1, 2, DPATTR_VALUE, std::make_shared<IntegerVar>(7)},
  };
  auto links = subs.hotLinks(changes);
  ASSERT_EQ(links.size(), 2u);
  // Connects 1 and 2 both name the online identifier, yet each change brings it once; the plain
  // identifier gets an item of its own.
  EXPECT_EQ(items(links[7].plain), "2:2=5 2:0=5 2:2=7 2:0=7 ");
  ASSERT_EQ(links[7].routed.size(), 1u);
  EXPECT_EQ(links[7].routed[0].connId, 3u);
  EXPECT_EQ(items(links[7].routed[0].items), "2:2=5 2:2=7 ");
  EXPECT_EQ(items(links[8].plain), "2:2=1970-01-01T00:00:00.000Z ");

  // The merged online item ends only when both connects that name it have let go; connect 2 still
  // holds the plain identifier, so "2:0" remains.
  subs.remove(7, 1, online);
  subs.remove(7, 2, online);
  subs.removeSession(8);
  links = subs.hotLinks(changes);
  EXPECT_EQ(items(links[7].plain), "2:0=5 2:0=7 ");
  // All the remaining identifiers, including those of the kept connect 3, belong to DP 1, so the
  // same changes now reach nobody and the result has no entry at all.
  subs.removeDp(1);
  EXPECT_TRUE(subs.hotLinks(changes).empty());
}

}  // namespace
