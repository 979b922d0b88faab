// The callback table and the delivery of hotlink values to it.
#include <gtest/gtest.h>

#include "TestManager.hxx"

namespace {

// The long form, under which the tests register their records; the short form of the same name
// ends in ":online..value".
constexpr const char* kName = "System1:pump.state:_online.._value";

// The result is copied into the string before the local buffer goes out of scope.
std::string normalized(const char* name) {
  NameBuffer buffer;
  return normalizeCallbackName(name, buffer);
}

TEST(CallbackNames, NormalisationTurnsTheShortFormLong) {
  EXPECT_EQ(normalized("System1:a.b:online..value"), "System1:a.b:_online.._value");
  // Whatever follows the short form is cut off, not carried over.
  EXPECT_EQ(normalized("a:online..value:tail"), "a:_online.._value");
  EXPECT_EQ(normalized("a:_online.._value"), "a:_online.._value");
  EXPECT_EQ(normalized(nullptr), "");
  // Longer names are cut to the buffer size less one, and a null name above gives an empty text
  // instead of failing.
  EXPECT_EQ(normalized(std::string(2000, 'x').c_str()).size(), kNormalizeBuffer - 1);
  // A short form at the very end of the buffer is replaced as far as it fits.
  std::string edge = std::string(kNormalizeBuffer - 1 - 14, 'y') + ":online..value";
  // ":online..value" has 14 characters and fills the buffer exactly. The long form has 16, so its
  // last two are lost and the text ends in ":_online.._val".
  EXPECT_EQ(normalized(edge.c_str()),
            std::string(kNormalizeBuffer - 1 - 14, 'y') + std::string(":_online.._value", 14));
}

// A record reads its element part from its key, or keeps its own copy when
// the key does not hold it as given (the short form made long); a record
// without key (a one-shot read) has it all the same.
TEST(CallbackNames, ARecordKeepsTheElementPartItWasGiven) {
  struct Case {
    const char* element;
    const char* name;
  } cases[] = {
      {".state", "System1:pump.state:_online.._value"},
      {"", "System1:pump.state:_online.._value"},
      {".state:online..value", "System1:pump.state:online..value"},
      {".state", nullptr},
  };
  // The third case is the one where the key differs from what was given: it is stored with
  // ":_online.._value", so the element part can't be read from it. The last case is never
  // registered and has no key at all.
  for (const Case& c : cases) {
    RecordingDp dp;
    // Declared after dp and so destroyed before it, while the DP it points to still exists.
    auto record = std::make_unique<DPCallback>(&testManager(), &dp, c.element, nullptr, 0);
    if (c.name != nullptr) testManager().registerCallback(record.get(), c.name);
    EXPECT_EQ(record->element(), c.element) << c.element;
  }
}

// The records are not destroyed by hand here or in most tests below: a RecordingDp takes its
// records with it, which keeps the shared manager's table empty for the next test.
TEST(Delivery, ManyReceiversOfOneName) {
  std::vector<std::unique_ptr<RecordingDp>> dps;
  for (int i = 0; i < 40; ++i) {
    dps.push_back(std::make_unique<RecordingDp>());
    registerRecord(*dps.back(), "System1:many:_online.._value");
  }
  IntegerVar v(9);
  testManager().deliverValue("System1:many:_online.._value", &v);
  for (auto& dp : dps) EXPECT_EQ(dp->seen.size(), 1u);
}

// One colon only sets off the system name, so the online value is still appended. A second colon
// means that the attribute is already given, and the name stays as it is.
TEST(CallbackNames, ColonRuleOfConnectDPValue2) {
  EXPECT_EQ(composeConnectName("System1:Pump.state", ""), "System1:Pump.state:_online.._value");
  EXPECT_EQ(composeConnectName("Pump", ".state"), "Pump.state:_online.._value");
  EXPECT_EQ(composeConnectName("System1:Pump.state:_online.._value", ""),
            "System1:Pump.state:_online.._value");
}

TEST(CallbackTable, ShortFormFindsLongFormRecords) {
  ApiManager& m = testManager();
  RecordingDp dp;
  DPCallback* r = registerRecord(dp, kName);
  EXPECT_EQ(m.countCallbacks("System1:pump.state:online..value"), 1);
  // The very same record, so both forms lead to one key and not to two entries.
  EXPECT_EQ(m.findCallback("System1:pump.state:online..value"), r);
  destroyRecord(r);
  EXPECT_EQ(m.countCallbacks(kName), 0);
}

TEST(Delivery, TwoDpsOnOneElementEachGetEveryValue) {
  RecordingDp a, b;
  DPCallback* ra = registerRecord(a, kName);
  registerRecord(b, kName);
  IntegerVar v1(1), v2(2);
  testManager().deliverValue(kName, &v1);
  // Removes only a's record under the shared name, so the second value reaches b alone.
  destroyRecord(ra);  // a disconnects; b keeps receiving
  testManager().deliverValue(kName, &v2);
  EXPECT_EQ(a.seen, (std::vector<std::string>{"1"}));
  EXPECT_EQ(b.seen, (std::vector<std::string>{"1", "2"}));
}

TEST(Delivery, SameDpConnectedTwiceGetsEachValueTwice) {
  RecordingDp a;
  registerRecord(a, kName);
  registerRecord(a, kName);
  IntegerVar v(7);
  // Delivered under the short form although the records were registered under the long one; each
  // of the two records counts as a receiver of its own.
  testManager().deliverValue("System1:pump.state:online..value", &v);
  EXPECT_EQ(a.seen, (std::vector<std::string>{"7", "7"}));
}

TEST(Delivery, NameWithoutRecordsIsIgnored) {
  IntegerVar v(1);
  testManager().deliverValue("System1:nobody:_online.._value", &v);
  // The test passes when the call comes back; there is no receiver whose state could be checked.
  SUCCEED();
}

TEST(Delivery, RecordDestroyedByAnEarlierHandlerIsNotDeliveredTo) {
  RecordingDp first, second;
  registerRecord(first, kName);
  DPCallback* victim = registerRecord(second, kName);
  first.onValue = [&](DPCallback&) {
    // Runs while the delivery is still under way. Records are served in the order of registration,
    // so the victim is next in line, and the delivery has to notice that it is gone before
    // touching it.
    destroyRecord(victim);
    victim = nullptr;
  };
  IntegerVar v(3);
  testManager().deliverValue(kName, &v);
  EXPECT_EQ(first.seen.size(), 1u);
  EXPECT_TRUE(second.seen.empty());
}

TEST(Delivery, HandlerDestroyingItsOwnRecordEndsOnlyThatRecord) {
  RecordingDp a, b;
  registerRecord(a, kName);
  registerRecord(b, kName);
  // The record handed to the handler no longer exists when the handler returns, so the delivery
  // must not use it afterwards. The first value still goes on to b, and the second finds only b.
  a.onValue = [](DPCallback& record) { destroyRecord(&record); };
  IntegerVar v(4);
  testManager().deliverValue(kName, &v);
  testManager().deliverValue(kName, &v);
  EXPECT_EQ(a.seen.size(), 1u);
  EXPECT_EQ(b.seen.size(), 2u);
}

TEST(Delivery, RecordsAddedDuringDeliveryWaitForTheNextValue) {
  RecordingDp a, late;
  registerRecord(a, kName);
  a.onValue = [&](DPCallback&) {
    registerRecord(late, kName);
    a.onValue = nullptr;
  };
  IntegerVar v(5);
  testManager().deliverValue(kName, &v);
  EXPECT_EQ(a.seen.size(), 1u);
  // The new record was already in the table when the delivery of the first value ended, yet that
  // value must pass it by. Without this rule a handler that keeps adding records could extend its
  // own delivery without end.
  EXPECT_TRUE(late.seen.empty());
  testManager().deliverValue(kName, &v);
  EXPECT_EQ(late.seen.size(), 1u);
}

TEST(Delivery, LookupsOfTheHandlerDoNotMoveTheDelivery) {
  RecordingDp a, b, c;
  registerRecord(a, kName);
  registerRecord(b, kName);
  registerRecord(c, kName);
  // findCallback and findNextCallback share a position kept by the manager, and this loop runs it
  // to its end. If the delivery used the same position, b and c would get nothing.
  a.onValue = [](DPCallback&) {
    // The handler's own lookup sequence on the same name.
    for (DPCallback* r = testManager().findCallback(kName); r != nullptr;
         r = testManager().findNextCallback(kName)) {
    }
  };
  IntegerVar v(6);
  testManager().deliverValue(kName, &v);
  EXPECT_EQ(b.seen.size(), 1u);
  EXPECT_EQ(c.seen.size(), 1u);
}

TEST(Delivery, DestroyedDpLeavesNoRecordBehind) {
  auto dp = std::make_unique<RecordingDp>();
  registerRecord(*dp, kName);
  DPCallback* other = registerRecord(*dp, "System1:other:_online.._value");
  EXPECT_EQ(dp->recordCount, 2);
  destroyRecord(other);
  EXPECT_EQ(dp->recordCount, 1);
  // Registered again so that the DP holds records under two different names when it is destroyed,
  // and both names can be checked.
  registerRecord(*dp, "System1:other:_online.._value");
  dp.reset();
  EXPECT_EQ(testManager().countCallbacks(kName), 0);
  EXPECT_EQ(testManager().countCallbacks("System1:other:_online.._value"), 0);
}

TEST(Delivery, ValueIsOnlyLentForTheCall) {
  RecordingDp a;
  DPCallback* r = registerRecord(a, kName);
  IntegerVar v(8);
  testManager().deliverValue(kName, &v);
  // v belongs to the caller, so the record's pointer to it is cleared after the delivery. A
  // handler that needs the value later has to copy it during the call.
  EXPECT_EQ(r->value, nullptr);
}

}  // namespace
