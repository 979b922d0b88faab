// Item set-up, connection rule, publish passes and destruction, on a manager
// connected to a running event manager that serves items.proj.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <testsupport/process.hxx>

#include "PlatformSession.hxx"
#include "config/DpExpansion.hxx"
#include "dpaccess/ApiManager.hxx"
#include "items/ClientCommand.hxx"
#include "items/Format.hxx"
#include "items/ServerService.hxx"
#include "platform/Tav.hxx"
#include "receive/ClientService.hxx"
#include "receive/ServerCommand.hxx"

namespace {

using namespace std::chrono_literals;

// One event manager process and one ApiManager serve the whole suite, so connections are state
// shared between tests. Each test owns its items in local pointers, and their destruction removes
// what they connected before the next test counts.
class TavObjectTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The event manager has to be running before connectToData is called. A failed ASSERT_TRUE
    // leaves this function at once, so the manager is not created without it.
    event = platformsession::start("winccoaApis/tests/items/items.proj", "items_test", 9);
    ASSERT_TRUE(event);
    manager = std::make_unique<ApiManager>(exitFlag);
    ASSERT_TRUE(platformsession::connectToData());
  }

  // Ends only the event process. The manager stays until static destruction, so it outlives the
  // connection's other side.
  static void TearDownTestSuite() { event.reset(); }

  // An item of the kind on the DP list, set up as the entry set-up does, on
  // a plain platform manager (no bridge manager behind it).
  template <typename Kind>
  static std::unique_ptr<Kind> made(const std::string& list, std::int32_t option = 0,
                                    const char* format = nullptr) {
    // Held until the finished item is returned, so callers must take their own lock after this
    // call.
    TavLock lock;
    std::vector<std::int32_t> types;
    std::vector<char> names;
    countDpElements(list.c_str());
    // Fills one type code per element and the element names packed one after the other, each with
    // its closing zero.
    resolveDpElements(list.c_str(), types, names);
    auto item = std::make_unique<Kind>(list.c_str(), manager.get(), nullptr);
    const auto count = static_cast<std::int32_t>(types.size());
    // This is a size in bytes, not a number of names: pump1 has four elements, but its packed
    // names take 82 bytes.
    const auto size = static_cast<std::int32_t>(names.size());
    // Each set-up method belongs to one kind, so the branches must be discarded at compile time; a
    // plain if would not compile. Only the client command receives the option, and a client
    // service ignores the format too.
    if constexpr (std::is_same_v<Kind, ClientCommand>) {
      item->setupClientCommand("test/cmd", count, names.data(), size, types.data(), option, format);
    } else if constexpr (std::is_same_v<Kind, ServerService>) {
      item->setupServerService("test/svc", count, names.data(), size, types.data(), format);
    } else if constexpr (std::is_same_v<Kind, ServerCommand>) {
      item->setupServerCommand("test/srvcmd", count, names.data(), size, types.data(), format);
    } else {
      // AClientServiceKeepsItsSubscriptionParameters expects these literals back, so change both
      // together.
      item->setupClientService("test/client", count, names.data(), size, types.data(), 5, 1, "none",
                               1);
    }
    return item;
  }

  // The same by kind number.
  static std::unique_ptr<TavObject> make(const std::string& list, std::int32_t kind) {
    // Lets table-driven tests choose the kind at run time. A number that matches no case gives a
    // client service, and option and format keep their defaults.
    switch (kind) {
      case ITEM_CLIENT_COMMAND:
        return made<ClientCommand>(list);
      case ITEM_SERVER_SERVICE:
        return made<ServerService>(list);
      case ITEM_SERVER_COMMAND:
        return made<ServerCommand>(list);
      default:
        return made<ClientService>(list);
    }
  }

  // Counts the callbacks registered under a full connect name. It takes the lock itself, and the
  // tests call it without holding one.
  static int connections(const char* name) {
    TavLock lock;
    return manager->countCallbacks(name);
  }

  static std::unique_ptr<testsupport::Process> event;
  // Outlives the manager: its signal handler and refused writes set it.
  static inline std::atomic<int> exitFlag{0};
  // Items get this as a raw pointer, so it must live longer than every item.
  static std::unique_ptr<ApiManager> manager;
};

std::unique_ptr<testsupport::Process> TavObjectTest::event;
std::unique_ptr<ApiManager> TavObjectTest::manager;

// No set-up method is called here, so these are the values an item has before its configuration is
// applied.
TEST_F(TavObjectTest, ConstructionSetsTheInitialValues) {
  ClientService item("pump1", manager.get(), nullptr);
  // The constructor adds the system name when the given name has none.
  EXPECT_EQ(item.dpName, "System1:pump1");
  EXPECT_EQ(item.kind, ITEM_CLIENT_SERVICE);
  EXPECT_EQ(item.updateTime, -1);
  EXPECT_EQ(item.stampMode, -1);
  EXPECT_EQ(item.lastInvalid, -1);
  EXPECT_EQ(item.lastQualityBits, 0xff);
  EXPECT_EQ(item.elementCount, 0);
  EXPECT_FALSE(item.format);
  EXPECT_EQ(item.rpcPartner, nullptr);
  EXPECT_EQ(item.valuesPending, 0);
}

// A list that names only the DP expands to its four elements, and types, slots, names and format
// items all follow that same element order.
TEST_F(TavObjectTest, SetupFillsNamesTypesSlotsAndIdentifiers) {
  auto item = made<ServerService>("pump1");
  ASSERT_EQ(item->elementCount, 4);
  EXPECT_EQ(item->serviceName, "test/svc");
  EXPECT_EQ(item->elementTypes,
            (std::vector<std::int32_t>{TYPE_INT, TYPE_FLOAT, TYPE_STRING, TYPE_DYN_FLOAT}));
  ASSERT_EQ(item->elements.size(), 4u);
  // Built from iterators because the names contain zeros. The expected text needs its explicit
  // length for the same reason: 20 + 20 + 20 + 22 = 82 bytes, where a plain literal would end
  // after the first name.
  const std::string packed(item->elementNames.begin(), item->elementNames.end());
  EXPECT_EQ(packed, std::string("System1:pump1.state\0System1:pump1.speed\0"
                                "System1:pump1.label\0System1:pump1.history\0",
                                82));
  const DPElem& elem = *item->elements[1]->elem;
  EXPECT_EQ(elem.name, "System1:pump1.speed");
  // Indexed by slot, so the order must match the identifier slots, and ELEM_ID_COUNT must not
  // exceed the seven entries.
  const std::uint32_t attributes[] = {0x20065, 0x4008c, 0x4008b, 0x4008a,
                                      0x40089, 0x40085, 0x4006f};
  for (int slot = 0; slot < ELEM_ID_COUNT; ++slot) {
    EXPECT_FALSE(elem.ids(slot).isEmpty());
    EXPECT_EQ(elem.ids(slot).getConfig(), 1);
    EXPECT_EQ(elem.ids(slot).getAttr(), attributes[slot]);
  }
  std::string format;
  EXPECT_TRUE(item->buildFormat(format));
  // The Int and the Float get a count of 1, while the String and the DynFloat, whose lengths vary,
  // get a letter without a count.
  EXPECT_EQ(format, "I:1;F:1;C;F");
}

// Constructing an element with an unknown name must still succeed; the empty identifiers are the
// sign that it was not resolved.
TEST_F(TavObjectTest, AnUnresolvedElementHasEmptyIdentifiers) {
  DPElem elem("System1:nothing.here");
  for (int slot = 0; slot < ELEM_ID_COUNT; ++slot) EXPECT_TRUE(elem.ids(slot).isEmpty());
}

struct ModeCase {
  const char* list;
  std::int32_t option;
  std::int32_t textMode;
  std::int32_t fileMode;
};

// A positive option becomes the text mode only when the list has more than one element: 5 is
// dropped for c1 and kept for c1;pump1.state. Option -1 selects file mode for either list and
// leaves text mode at 0.
TEST_F(TavObjectTest, ClientCommandTextAndFileModes) {
  const std::vector<ModeCase> cases = {
      {"c1", 5, 0, 0},
      {"c1;pump1.state", 5, 5, 0},
      {"c1", -1, 0, 1},
      {"c1;pump1.state", -1, 0, 1},
      {"c1;pump1.state", 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto item = made<ClientCommand>(c.list, c.option);
    EXPECT_EQ(item->textMode, c.textMode) << c.list << " " << c.option;
    EXPECT_EQ(item->fileMode, c.fileMode) << c.list << " " << c.option;
  }
}

TEST_F(TavObjectTest, AGivenFormatIsKeptAndEndsTheLookup) {
  // The format has two items while c1 has one element, so a given format is stored as it is,
  // without being matched to the list.
  auto withFormat = made<ClientCommand>("c1", 0, "I:1;C:10");
  EXPECT_EQ(withFormat->format, "I:1;C:10");
  auto empty = made<ClientCommand>("c1", 0, "");
  EXPECT_EQ(empty->elementChanged.size(), 1u);
  EXPECT_FALSE(empty->format);
}

struct ConnectCase {
  const char* title;
  const char* list;
  std::int32_t kind;
  const char* connected;  // the full connect name
  // Expected presence of the tag on the callback record.
  bool byFullName;
  int connections;  // while the item lives
};

// An item on a single DP or element is connected without a tag. A list of several DPs, or a name
// that already carries its attribute, is connected by full name with a tag.
TEST_F(TavObjectTest, ConnectionRuleAndDisconnectOnDestruction) {
  const std::vector<ConnectCase> cases = {
      {"own DP", "pump1", ITEM_SERVER_SERVICE, "System1:pump1.speed:_online.._value", false, 1},
      {"a leaf element", "pump1.speed", ITEM_CLIENT_COMMAND, "System1:pump1.speed:_online.._value",
       false, 1},
      {"several DPs by full name", "c1;pump1.speed", ITEM_SERVER_SERVICE,
       "System1:pump1.speed:_online.._value", true, 1},
      {"an attribute by its full name", "pump1.speed:_original.._value", ITEM_SERVER_SERVICE,
       "System1:pump1.speed:_original.._value", true, 1},
      {"server commands are not connected", "pump1", ITEM_SERVER_COMMAND,
       "System1:pump1.speed:_online.._value", false, 0},
      {"client services are not connected here", "pump1", ITEM_CLIENT_SERVICE,
       "System1:pump1.speed:_online.._value", false, 0},
  };
  for (const auto& c : cases) {
    auto item = make(c.list, c.kind);
    EXPECT_EQ(connections(c.connected), c.connections) << c.title;
    if (c.connections > 0) {
      TavLock lock;
      // The record belongs to the manager, so it is looked up and read under one lock.
      DPCallback* record = manager->findCallback(c.connected);
      ASSERT_NE(record, nullptr) << c.title;
      EXPECT_EQ(record->tag.has_value(), c.byFullName) << c.title;
    }
    // Five of the six cases use the same connect name, so a connection left behind here would also
    // raise the count of the next case.
    item.reset();
    EXPECT_EQ(connections(c.connected), 0) << c.title;
  }
}

// Without a format the command gets the one built from the elements; a given one reaches the
// command unchanged.
TEST_F(TavObjectTest, AServerCommandOwnsItsCommandWithTheBuiltFormat) {
  auto item = made<ServerCommand>("pump1");
  ASSERT_TRUE(item->command);
  EXPECT_STREQ(item->command->getName(), "test/srvcmd");
  EXPECT_STREQ(item->command->getFormat(), "I:1;F:1;C;F");
  auto given = made<ServerCommand>("pump1", 0, "C:8");
  EXPECT_STREQ(given->command->getFormat(), "C:8");
}

TEST_F(TavObjectTest, AClientServiceKeepsItsSubscriptionParameters) {
  auto item = made<ClientService>("pump1");
  EXPECT_EQ(item->updateTime, 5);
  EXPECT_EQ(item->stampMode, 1);
  // The first element is an Int: the default text is read as a number, and
  // "none" holds none.
  EXPECT_EQ(std::string(item->noLinkBuffer.begin(), item->noLinkBuffer.end()),
            std::string("\0\0\0\0", 4));
  // Four bytes is the width of the first element's Int, not the total of pump1's four elements.
  EXPECT_EQ(item->noLinkSize, 4);
}

// Takes the first size bytes only; size must not exceed the length of data.
std::string text(const std::vector<std::uint8_t>& data, std::int32_t size) {
  return std::string(data.begin(), data.begin() + size);
}

// The number of passes is that of the longest queue. An element whose queue runs out repeats its
// last value, so BB appears in all three updates.
TEST_F(TavObjectTest, PublishPassesGiveOneUpdatePerStoredValue) {
  auto item = made<ServerService>("c1;pump1.state");
  TavLock lock;
  ElementSlot& first = *item->elements[0];
  ElementSlot& second = *item->elements[1];
  // Stored before the values of the first element, yet it comes second in each update: the buffer
  // follows element order, not arrival order.
  item->storeValue(second, "BB", 2, 2);
  item->storeValue(first, "a1", 2, 2);
  item->storeValue(first, "a2", 2, 2);
  item->storeValue(first, "a3", 2, 2);
  // Three values wait in the first element and one in the second, which gives three passes, not
  // four.
  EXPECT_EQ(item->publishPassCount(), 3);
  std::vector<std::string> updates;
  // The buffer has to be assembled inside the callback, because each pass moves on to the next
  // stored values.
  item->runPublishPasses([&] {
    item->assembleBuffer();
    updates.push_back(text(item->buffer, item->bufferSize));
  });
  EXPECT_EQ(updates, (std::vector<std::string>{"a1BB", "a2BB", "a3BB"}));
  EXPECT_EQ(first.queuedCount, 0);
  EXPECT_EQ(second.queuedCount, 0);
  EXPECT_EQ(item->publishPassCount(), 0);
  int calls = 0;
  item->runPublishPasses([&] { ++calls; });
  EXPECT_EQ(calls, 0);  // nothing stored, nothing published
}

TEST_F(TavObjectTest, PublishPendingConsumesTheStoredValuesOfEveryKind) {
  for (std::int32_t kind :
       {ITEM_CLIENT_SERVICE, ITEM_CLIENT_COMMAND, ITEM_SERVER_SERVICE, ITEM_SERVER_COMMAND}) {
    // Created before the lock below, since the set-up takes the lock itself.
    auto item = make("c1", kind);
    TavLock lock;
    ElementSlot& slot = *item->elements[0];
    // One value goes in through storeValue and one through pushValue, so publishPending has to
    // drain both.
    slot.storeValue("xy", 2, 2);
    slot.pushValue("z", 1, false, false, false);
    slot.hasNewValue = 1;  // as the decoder leaves a received value
    // A write pass writes one received value per element and asks for
    // another call while more wait; a client service's subscription may
    // have queued its no-link default before the lock was taken. Every
    // stored value is consumed within as many calls as values wait.
    const std::size_t waiting = slot.queue.size();
    std::int32_t done = 0;
    // A result of 0 asks for another call. With two values waiting, the second call at the latest
    // must return 1.
    for (std::size_t call = 0; call < waiting && done == 0; ++call) done = item->publishPending();
    EXPECT_EQ(done, 1) << kind;
    EXPECT_TRUE(slot.queue.empty()) << kind;
  }
}

}  // namespace
