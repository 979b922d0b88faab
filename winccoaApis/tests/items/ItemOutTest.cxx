// The sending side of an item: DP deliveries through the encoder into the
// slots, the initial phase, and what a publish or send does with them. On a
// platform manager connected to a running event manager serving items.proj;
// the items have no bridge manager behind them, so they queue no pending
// work and the tests call publishPending themselves.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <testsupport/bridge_rig.hxx>

#include "PlatformSession.hxx"
#include "base/Clock.hxx"
#include "config/DpExpansion.hxx"
#include "dpaccess/ApiManager.hxx"
#include "items/ClientCommand.hxx"
#include "items/Format.hxx"
#include "items/RpcRequests.hxx"
#include "items/ServerService.hxx"
#include "platform/Tav.hxx"
#include "receive/ClientService.hxx"
#include "receive/ServerCommand.hxx"

namespace {

class ItemOut : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    event = platformsession::start("winccoaApis/tests/items/items.proj", "items_out_test", 9);
    ASSERT_TRUE(event);
    manager = std::make_unique<ApiManager>(exitFlag);
    ASSERT_TRUE(platformsession::connectToData());
    // This process's Tav server, for the services that the items create.
    nameServer = std::make_unique<testsupport::BridgeRig>();
    ASSERT_TRUE(nameServer->startNameServer()) << nameServer->error;
    TavServer::setDnsNode("127.0.0.1", nameServer->dnsPort);
    TavClient::setDnsNode("127.0.0.1", nameServer->dnsPort);
    ASSERT_EQ(TavServer::start("ITEMOUT"), 1);
  }
  static void TearDownTestSuite() {
    event.reset();
    nameServer.reset();
  }

  // A sending item of the kind, set up as the entry set-up does, on a plain
  // platform manager (no bridge manager behind it).
  template <typename Kind>
  std::unique_ptr<Kind> made(const std::string& list, std::int32_t option = 0,
                             const char* format = nullptr, const char* name = nullptr) {
    TavLock lock;
    std::vector<std::int32_t> types;
    std::vector<char> names;
    resolveDpElements(list.c_str(), types, names);
    auto item = std::make_unique<Kind>(list.c_str(), manager.get(), nullptr);
    const auto count = static_cast<std::int32_t>(types.size());
    const auto size = static_cast<std::int32_t>(names.size());
    if constexpr (std::is_same_v<Kind, ClientCommand>) {
      item->setupClientCommand(name ? name : "test/cmd", count, names.data(), size, types.data(),
                               option, format);
    } else {
      item->setupServerService(name ? name : "test/svc", count, names.data(), size, types.data(),
                               format);
    }
    return item;
  }

  // The same by kind number.
  std::unique_ptr<SendingItem> make(const std::string& list, std::int32_t kind,
                                    const char* format) {
    if (kind == ITEM_CLIENT_COMMAND) return made<ClientCommand>(list, 0, format);
    return made<ServerService>(list, 0, format);
  }

  // One delivery of value for the element, as the dispatch makes it for an
  // element connected by its full name.
  static void deliver(TavObject& item, const char* fullName, const Variable& value) {
    // Most tests already hold a TavLock when they call this, so the lock has to nest within one
    // thread.
    TavLock lock;
    DPCallback record(manager.get(), &item, "", fullName, 1);
    auto copy = value.clone();
    // The record gets only a raw pointer; copy keeps the value alive until valueChanged returns.
    record.value = copy.get();
    item.valueChanged(record);
  }

  static std::vector<std::uint8_t> current(const TavObject& item, std::size_t i) {
    const ElementSlot& slot = *item.elements[i];
    // Only the first currentSize bytes are the value; the buffer itself may be longer.
    return {slot.current.begin(), slot.current.begin() + slot.currentSize};
  }

  // A `tav watch --json` of the service, started once it has shown the
  // service's current value (so the watchers get client ids 1, 2, ... in
  // the order they are started).
  static std::unique_ptr<testsupport::Process> watch(const char* service) {
    auto process = nameServer->startTav({"watch", service, "--json"});
    if (!process->waitFor("\"nolink\":false")) return nullptr;
    return process;
  }

  static std::unique_ptr<testsupport::Process> event;
  // The name server of this process's Tav server.
  static std::unique_ptr<testsupport::BridgeRig> nameServer;
  // Outlives the manager: its signal handler and refused writes set it.
  static inline std::atomic<int> exitFlag{0};
  static std::unique_ptr<ApiManager> manager;
};

std::unique_ptr<testsupport::Process> ItemOut::event;
std::unique_ptr<testsupport::BridgeRig> ItemOut::nameServer;
std::unique_ptr<ApiManager> ItemOut::manager;

TEST_F(ItemOut, AServerServiceAsksForItsFirstPublishOnTheLastFirstDelivery) {
  // Connected in the set-up: those first answers are not dispatched here.
  auto item = made<ServerService>("pump1.state;pump1.speed;c1");
  TavLock lock;
  deliver(*item, "System1:pump1.state", IntegerVar(1));
  deliver(*item, "System1:pump1.speed", FloatVar(2));
  EXPECT_EQ(item->valuesPending, 0);
  deliver(*item, "System1:c1.", IntegerVar(3));
  EXPECT_EQ(item->valuesPending, 1);
  EXPECT_EQ(item->initialCount, 3);
  EXPECT_EQ(item->publishPending(), 1);
  ASSERT_TRUE(item->service);
  EXPECT_STREQ(item->service->getFormat(), "I:1;F:1;I:1");
  EXPECT_EQ(item->initialCount, 4);
  EXPECT_EQ(item->counters.updates, 1u);
  item->valuesPending = 0;
  deliver(*item, "System1:c1.", IntegerVar(4));
  EXPECT_EQ(item->valuesPending, 1) << "every later delivery asks again";
}

// A delivery reaches every element of its name, in small items (walked)
// and large ones (looked up by name) alike; a command marks exactly the
// elements of the last delivery as changed.
TEST_F(ItemOut, ADeliveryReachesEveryElementOfItsNameWhateverTheItemsSize) {
  for (int repeats : {1, 6}) {
    std::string list = "pump1.state;pump1.speed;c1";
    for (int r = 1; r < repeats; ++r) list += ";pump1.state;pump1.speed;c1";
    for (std::int32_t kind : {ITEM_SERVER_SERVICE, ITEM_CLIENT_COMMAND}) {
      auto item = make(list, kind, kind == ITEM_CLIENT_COMMAND ? "I:1" : nullptr);
      ASSERT_EQ(item->elementCount, 3 * repeats);
      TavLock lock;
      deliver(*item, "System1:c1.", IntegerVar(7));
      const bool command = kind == ITEM_CLIENT_COMMAND;
      for (std::size_t i = 0; i < item->elements.size(); ++i) {
        const bool named = i % 3 == 2;
        EXPECT_EQ(item->elements[i]->currentSize, named ? 4 : 0) << list << " element " << i;
        if (named) {
          EXPECT_EQ(current(*item, i), (std::vector<std::uint8_t>{7, 0, 0, 0}));
        }
        if (command) {
          EXPECT_EQ(static_cast<ClientCommand&>(*item).elementChanged[i], named ? 1 : 0);
        }
      }
      deliver(*item, "System1:pump1.state", IntegerVar(8));
      for (std::size_t i = 0; i < item->elements.size() && command; ++i) {
        EXPECT_EQ(static_cast<ClientCommand&>(*item).elementChanged[i], i % 3 == 0 ? 1 : 0)
            << list << " element " << i;
        EXPECT_EQ(item->elements[i]->queuedCount, 0) << "first values wait in current only";
      }
    }
  }
}

// The hotlinks of the platform, through the manager: each reaches the
// element its record was connected for; an element listed twice takes the
// hotlinks of its name in both listings, from both its records, as a
// delivery by name does.
TEST_F(ItemOut, AHotLinkReachesTheElementsItsRecordWasConnectedFor) {
  const auto hotLink = [](const char* element, std::int32_t value) {
    DpIdentifier id;
    ASSERT_TRUE(Manager::getId((std::string(element) + ":_online.._value").c_str(), id));
    DpMsgHotLink message;
    message.groups().emplace_back();
    message.groups().back().appendItem(id, IntegerVar(value));
    manager->doReceive(message);
  };
  auto unique = made<ServerService>("pump1.state;c1");
  auto twice = made<ServerService>("pump1.state;c1;pump1.state");
  TavLock lock;
  hotLink("System1:c1.", 5);
  hotLink("System1:pump1.state", 6);
  EXPECT_EQ(current(*unique, 0), (std::vector<std::uint8_t>{6, 0, 0, 0}));
  EXPECT_EQ(current(*unique, 1), (std::vector<std::uint8_t>{5, 0, 0, 0}));
  EXPECT_EQ(unique->initialCount, 2);
  EXPECT_EQ(unique->elements[0]->queuedCount, 1);
  EXPECT_EQ(current(*twice, 1), (std::vector<std::uint8_t>{5, 0, 0, 0}));
  EXPECT_EQ(twice->initialCount, 3);
  for (std::size_t i : {0u, 2u}) {
    EXPECT_EQ(current(*twice, i), (std::vector<std::uint8_t>{6, 0, 0, 0})) << i;
    EXPECT_EQ(twice->elements[i]->queuedCount, 2) << i;
  }
}

TEST_F(ItemOut, AFormatWithFewerItemsGivesTheRestItsFirstItem) {
  auto item = made<ServerService>("pump1.state;c1", 0, "X:1");
  TavLock lock;
  deliver(*item, "System1:pump1.state", IntegerVar(-1));
  deliver(*item, "System1:c1.", IntegerVar(2));
  EXPECT_EQ(item->elements[0]->currentSize, 8);
  EXPECT_EQ(item->elements[1]->currentSize, 8);
  EXPECT_EQ(current(*item, 1), (std::vector<std::uint8_t>{2, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(ItemOut, AClientCommandSendsFromItsThirdDeliveryOn) {
  auto item = made<ClientCommand>("pump1.state;c1", 0, "I:1;I:1");
  TavLock lock;
  deliver(*item, "System1:pump1.state", IntegerVar(1));
  deliver(*item, "System1:c1.", IntegerVar(2));
  EXPECT_EQ(item->valuesPending, 0);
  EXPECT_EQ(item->elements[0]->queuedCount, 0) << "first values wait in current only";
  deliver(*item, "System1:pump1.state", IntegerVar(5));
  EXPECT_EQ(item->valuesPending, 1);
  EXPECT_EQ(item->elementChanged, (std::vector<std::int32_t>{1, 0}));
  EXPECT_EQ(item->publishPending(), 1);
  EXPECT_EQ(item->counters.updates, 1u);
  ASSERT_EQ(item->bufferSize, 8);
  EXPECT_EQ(std::vector<std::uint8_t>(item->buffer.begin(), item->buffer.begin() + 8),
            (std::vector<std::uint8_t>{5, 0, 0, 0, 2, 0, 0, 0}));
  EXPECT_EQ(item->elements[0]->queuedCount, 0);
}

TEST_F(ItemOut, WithoutAFormatEveryDeliveryAsksForItAndNothingIsSent) {
  auto item = made<ClientCommand>("c1");
  TavLock lock;
  deliver(*item, "System1:c1.", IntegerVar(1));
  EXPECT_EQ(item->formatLookupPending, 1);
  item->formatLookupPending = 0;
  deliver(*item, "System1:c1.", IntegerVar(2));
  EXPECT_EQ(item->formatLookupPending, 1);
  EXPECT_EQ(item->publishPending(), 1);
  EXPECT_EQ(item->counters.updates, 0u);
  EXPECT_EQ(item->elements[0]->queuedCount, 1) << "kept for the send once the format is known";
  // Changes while no format is known: only the newest waits.
  deliver(*item, "System1:c1.", IntegerVar(3));
  deliver(*item, "System1:c1.", IntegerVar(4));
  EXPECT_EQ(item->elements[0]->queuedCount, 3);
  EXPECT_EQ(item->publishPending(), 1);
  EXPECT_EQ(item->elements[0]->queuedCount, 1);
  EXPECT_EQ(item->counters.drops, 2u);
  item->format = "I:1";
  EXPECT_EQ(item->publishPending(), 1);
  EXPECT_EQ(item->counters.updates, 1u);
  EXPECT_EQ(std::vector<std::uint8_t>(item->buffer.begin(), item->buffer.begin() + 4),
            (std::vector<std::uint8_t>{4, 0, 0, 0}));
}

// Values dropped while the format was unknown must not silence the line of
// a format too large to send.
TEST_F(ItemOut, ACommandTooLargeToSendIsToldOnceEvenAfterEarlierDrops) {
  auto item = made<ClientCommand>("pump1.label");
  TavLock lock;
  auto change = [&](const char* text) { deliver(*item, "System1:pump1.label", TextVar(text)); };
  change("a");
  item->formatLookupPending = 0;
  change("b");
  EXPECT_EQ(item->publishPending(), 1);
  change("c");
  change("d");
  EXPECT_EQ(item->publishPending(), 1);
  EXPECT_EQ(item->counters.drops, 2u);
  item->format = "C:100000000";
  testing::internal::CaptureStdout();
  EXPECT_EQ(item->publishPending(), 1);
  change("e");
  EXPECT_EQ(item->publishPending(), 1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(item->counters.drops, 4u);
  EXPECT_EQ(item->counters.updates, 0u);
  const std::string line =
      "Command test/cmd not sent: 100000000 bytes are more than one command carries";
  ASSERT_NE(out.find(line), std::string::npos) << out;
  EXPECT_EQ(out.find(line, out.find(line) + 1), std::string::npos) << out;
}

TEST_F(ItemOut, TheRequestHalfOfAClientRpcMarksItsRequestBeforeSending) {
  auto request = made<ClientCommand>("c1", 0, "I:1");
  ClientService answer("pump1", manager.get(), nullptr);
  request->rpcPartner = &answer;
  TavLock lock;
  deliver(*request, "System1:c1.", IntegerVar(1));
  deliver(*request, "System1:c1.", IntegerVar(2));
  EXPECT_EQ(request->requestPending, 0);
  EXPECT_EQ(request->publishPending(), 1);
  EXPECT_EQ(request->requestPending, 1);
  request->rpcPartner = nullptr;
}

TEST_F(ItemOut, TextModeHoldsTheNewestTextOfTheElement) {
  auto item = made<ClientCommand>("pump1.state;c1", 5);
  ASSERT_EQ(item->textMode, 5);
  TavLock lock;
  deliver(*item, "System1:pump1.state", IntegerVar(7));
  deliver(*item, "System1:pump1.state", IntegerVar(42));
  const std::vector<std::uint8_t> text = current(*item, 0);
  // 16 for the number, the name's 11 characters and 2.
  ASSERT_EQ(text.size(), 29u);
  EXPECT_STREQ(reinterpret_cast<const char*>(text.data()), "pump1.state 42");
  EXPECT_EQ(text.back(), 0);
}

TEST_F(ItemOut, OnlyALastStringElementOfAFileModeCommandNamesAFile) {
  auto last = made<ClientCommand>("c1;pump1.label", -1, "I:1;C");
  auto first = made<ClientCommand>("pump1.label;c1", -1, "C:4;I:1");
  TavLock lock;
  deliver(*last, "System1:pump1.label", TextVar("/no/such/file"));
  deliver(*first, "System1:pump1.label", TextVar("/no/such/file"));
  EXPECT_EQ(last->elements[1]->isFileName, 1);
  EXPECT_EQ(first->elements[0]->isFileName, 0);
}

TEST_F(ItemOut, ACodeWithoutLayoutIsReportedAndStoresNothing) {
  auto item = made<ServerService>("c1");
  TavLock lock;
  item->elementTypes[0] = 40;
  testing::internal::CaptureStdout();
  deliver(*item, "System1:c1.", IntegerVar(1));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("\tType for DP: System1:c1. - Not Implemented\n"), std::string::npos) << out;
  EXPECT_EQ(item->elements[0]->currentSize, 0);
}

TEST_F(ItemOut, AnRpcAnswerGoesToTheWaitingClientOnlyAndHandsOverToTheNextRequest) {
  auto answer = made<ServerService>("c1", 0, nullptr, "calc/RpcOut");
  ServerCommand request("pump1", manager.get(), nullptr);
  answer->rpcPartner = &request;
  request.rpcPartner = answer.get();
  auto publish = [&](std::int32_t value) {
    TavLock lock;
    deliver(*answer, "System1:c1.", IntegerVar(value));
    EXPECT_EQ(answer->publishPending(), 1);
  };
  publish(1);  // the first publish creates the service
  ASSERT_TRUE(testsupport::eventually([] {
    TavBrowser browser;
    return browser.getServices("calc/RpcOut", 0) == 1;
  }));
  auto first = watch("calc/RpcOut");
  ASSERT_TRUE(first);
  auto second = watch("calc/RpcOut");
  ASSERT_TRUE(second);
  {
    TavLock lock;
    request.rpcClientId = 1;
    request.requestPending = 1;
    request.rpcRequests.emplace_back("req", 3, 2);  // client 2 waits meanwhile
  }
  publish(2);
  ASSERT_TRUE(first->waitFor(R"("hex":"02000000")")) << first->out();
  EXPECT_NE(first->out().find(R"("quality":1)"), std::string::npos) << first->out();
  {
    TavLock lock;
    // The waiting request is taken at once and is the one answered now.
    EXPECT_EQ(request.requestPending, 1);
    EXPECT_TRUE(request.rpcRequests.empty());
    EXPECT_EQ(request.rpcClientId, 2);
  }
  publish(3);
  ASSERT_TRUE(second->waitFor(R"("hex":"03000000")")) << second->out();
  {
    TavLock lock;
    EXPECT_EQ(request.requestPending, 0) << "answered, nothing waits: idle";
  }
  // After the caller's time-out the answer is not sent; the request closes.
  {
    TavLock lock;
    request.rpcTimeout = -10;
  }
  publish(4);
  {
    TavLock lock;
    EXPECT_EQ(request.rpcTimeout, 0);
  }
  publish(5);  // long after: again to the last client only
  ASSERT_TRUE(second->waitFor(R"("hex":"05000000")")) << second->out();
  EXPECT_EQ(first->out().find(R"("hex":"03000000")"), std::string::npos) << first->out();
  EXPECT_EQ(first->out().find(R"("hex":"05000000")"), std::string::npos) << first->out();
  EXPECT_EQ(second->out().find(R"("hex":"02000000")"), std::string::npos) << second->out();
  EXPECT_EQ(second->out().find(R"("hex":"04000000")"), std::string::npos) << second->out();
  TavLock lock;
  answer->rpcPartner = nullptr;
  request.rpcPartner = nullptr;
  answer.reset();
}

// The waits of a request run on the bridge's clock: stepped here, the
// library's timer sees each end within its wake-up period, and nothing ends
// a moment before its time.
TEST_F(ItemOut, TheWaitsOfAServerRpcRequestRunOnTheBridgesClock) {
  auto answer = made<ServerService>("c1", 0, nullptr, "wait/RpcOut");
  ServerCommand request("pump1", manager.get(), nullptr);
  {
    TavLock lock;
    answer->rpcPartner = &request;
    request.rpcPartner = answer.get();
    deliver(*answer, "System1:c1.", IntegerVar(1));
    ASSERT_EQ(answer->publishPending(), 1);  // the first publish creates the service
  }
  auto stepped = std::make_unique<SteppedClock>();
  SteppedClock& clock = *stepped;
  installClock(std::move(stepped));
  auto pending = [&] {
    TavLock lock;
    return request.requestPending;
  };
  // Before its end a wake-up of the timer only arms it again.
  auto wakeEarly = [&] {
    TavLock lock;
    request.timerHandler();
    return request.requestPending == 1;
  };

  // A caller without a time-out of its own (client 99 gave none) gets the
  // error answer once the answer wait is over.
  {
    TavLock lock;
    request.receiveCommandData(nullptr, 0, 99);
    EXPECT_EQ(request.rpcTimeout, 0);
  }
  clock.step(std::chrono::milliseconds(kDefaultRpcAnswerWaitMs) - std::chrono::seconds(1));
  EXPECT_TRUE(wakeEarly());
  clock.step(std::chrono::seconds(1));
  EXPECT_TRUE(testsupport::eventually([&] { return pending() == 0; }));
  const auto got = nameServer->tav({"--json", "get", "wait/RpcOut"});
  EXPECT_NE(got.out.find(R"("hex":"00000000")"), std::string::npos) << got.out << got.err;
  EXPECT_NE(got.out.find(R"("quality":-1)"), std::string::npos) << got.out;

  // A caller's own time-out of 1 s, then the grace period: at its end the
  // request closes and the request waiting behind it is dropped.
  {
    TavLock lock;
    request.requestPending = 1;
    request.rpcTimeout = 1;
    request.startRequestWait(1000);
    request.rpcRequests.emplace_back("req", 3, 2);
  }
  clock.step(std::chrono::seconds(1));
  EXPECT_TRUE(testsupport::eventually([&] {
    TavLock lock;
    return request.rpcTimeout == -1;
  })) << "the grace period begins";
  clock.step(std::chrono::milliseconds(kDefaultRpcGraceMs) - std::chrono::seconds(1));
  EXPECT_TRUE(wakeEarly());
  clock.step(std::chrono::seconds(1));
  EXPECT_TRUE(testsupport::eventually([&] { return pending() == 0; }));
  {
    TavLock lock;
    EXPECT_TRUE(request.rpcRequests.empty());
    EXPECT_EQ(request.counters.drops, 1u);
    answer->rpcPartner = nullptr;
    request.rpcPartner = nullptr;
  }
  installClock(nullptr);
  TavLock lock;
  answer.reset();
}

}  // namespace
