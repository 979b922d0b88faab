// Servers across processes: commands, selective updates, RPCs, time-outs,
// browsing, slow and broken peers, blocking calls under the lock, timers and
// kill.
#include <asio.hpp>
#include <csignal>

#include "network_fixture.hxx"
#include "raw_peer.hxx"
#include "wire.hxx"

namespace tavtest {
namespace {

namespace wire = tav::wire;

Network& net() { return Network::get(); }
// Initialising this constant runs Network::install() while the program starts, ahead of the tests.
// Nothing reads the value, hence maybe_unused.
[[maybe_unused]] const bool installed = Network::install();

// The port of the server holding name, asked at the name server.
std::uint16_t portOf(const std::string& name) {
  // Speaks the wire protocol directly: Hello comes first, then Lookup, then the answer is decoded
  // from the raw payload. The two checks do not stop the function, so a name that is not
  // registered still yields whatever port the answer holds. Callers therefore wait until the name
  // is registered before they ask.
  RawPeer dns(net().port());
  dns.send(wire::Hello{"test", "localhost", 1});
  dns.send(wire::Lookup{1, name, 0});
  auto payload = dns.receive(wire::Msg::LookupAnswer);
  wire::LookupAnswer answer;
  EXPECT_TRUE(wire::decode(wire::Bytes{payload.data(), payload.size()}, answer));
  EXPECT_EQ(answer.found, 1) << name;
  return answer.port;
}

struct Received {
  int clientId;
  std::vector<std::uint8_t> data;
};

class CommandRecorder : public TavCommandHandler {
 public:
  void commandHandler() override {
    TavCommand* command = getCommand();
    const auto* bytes = static_cast<const std::uint8_t*>(command->getData());
    received_.add(Received{TavServer::getClientId(), {bytes, bytes + command->getSize()}});
  }
  bool waitCount(std::size_t n) { return received_.waitCount(n); }
  std::vector<Received> received() const { return received_.items(); }

 private:
  Gathered<Received> received_;
};

TEST(Server, CommandsCarryTheSendersClientId) {
  net().ensureServer();
  std::string name = uniqueName("cmd");
  CommandRecorder recorder;
  // The recorder is declared before the command that points to it, so it is destroyed after it.
  TavCommand command(name.c_str(), "I:2", &recorder);
  ASSERT_EQ(TavServer::waitRegistered(5000), 1);
  for (const char* values : {"[1, 2]", "[3, 4]"}) {
    // runTool gives back an exit status, so the first tool has finished before the second starts.
    auto sent = net().runTool({"send", name, "--values", values});
    EXPECT_EQ(sent.status, 0) << sent.err;
  }
  // This one is sent from the test process itself. The 8 bytes are the integers 5 and 6, low byte
  // first; the explicit size leaves out the literal's closing NUL.
  TavClient::sendCommandNB(name.c_str(), "\5\0\0\0\6\0\0\0", 8);
  // This has to be an ASSERT: the lines below index up to received[2].
  ASSERT_TRUE(recorder.waitCount(3));
  auto received = recorder.received();
  EXPECT_EQ(received[0].data, (std::vector<std::uint8_t>{1, 0, 0, 0, 2, 0, 0, 0}));
  EXPECT_EQ(received[2].data, (std::vector<std::uint8_t>{5, 0, 0, 0, 6, 0, 0, 0}));
  for (const auto& r : received) EXPECT_NE(r.clientId, 0);
  EXPECT_NE(received[0].clientId, received[1].clientId);  // two processes, two connections

  auto unknown = net().runTool({"send", uniqueName("nothing"), "--hex", "00"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("not a registered command"), std::string::npos) << unknown.err;
}

class SubscriberIds : public TavServiceHandler {
 public:
  void serviceHandler() override { ids_.add(TavServer::getClientId()); }
  int waitId(std::size_t index) {
    EXPECT_TRUE(ids_.waitCount(index + 1));
    const std::vector<int> ids = ids_.items();
    return ids.size() > index ? ids[index] : 0;
  }

 private:
  Gathered<int> ids_;
};

// A service without a subscriber handler, withdrawn after a client
// subscribed: the subscription's arrival (network thread) and the withdrawal
// (under tav_lock) touch the same state, each under the server's own lock.
TEST(Server, AServiceWithdrawnAfterASubscriptionTellsTheSubscriber) {
  net().ensureServer();
  std::string name = uniqueName("gone");
  // Held by pointer so that the test can destroy the service, and thereby withdraw it, in the
  // middle of its run.
  auto service = std::make_unique<TavService>(name.c_str(), "I:1", "\3\0\0\0", 4);
  ASSERT_EQ(TavServer::waitRegistered(5000), 1);
  auto watcher = net().tool({"watch", name});
  // Seeing the value proves that the subscription is in place; without this wait the service could
  // vanish before the watcher had ever reached it.
  ASSERT_TRUE(watcher->waitFor(name + " [3]"));
  service.reset();
  EXPECT_TRUE(watcher->waitFor("no link")) << watcher->out();
}

TEST(Server, SelectiveUpdateReachesOnlyTheListedClients) {
  net().ensureServer();
  std::string name = uniqueName("sel");
  SubscriberIds ids;
  TavService service(name.c_str(), "C", "start", 6, &ids);
  ASSERT_EQ(TavServer::waitRegistered(5000), 1);
  auto first = net().tool({"watch", name});
  // The first watcher's id is awaited before the second one starts, so ids_[0] and ids_[1] can be
  // told apart by order.
  int firstId = ids.waitId(0);
  auto second = net().tool({"watch", name});
  int secondId = ids.waitId(1);
  ASSERT_NE(firstId, secondId);
  // The second watcher must have its initial value before the selective update is made, so that a
  // late first delivery cannot blur the counts below.
  ASSERT_TRUE(second->waitFor(name + " [\"start\"]"));
  // A zero ends the list of client ids.
  int only[] = {firstId, 0};
  // The return value is the number of clients addressed: 1 here, 2 for the general update. The
  // size 11 is ten characters plus the NUL.
  EXPECT_EQ(service.selectiveUpdateService("only-first", 11, only), 1);
  EXPECT_EQ(service.updateService("everyone"), 2);
  // The general update serves as a marker. It was published after the selective one, so once both
  // watchers show it, a wrongly sent "only-first" would show as well and the counts can be
  // trusted.
  ASSERT_TRUE(first->waitFor("[\"everyone\"]"));
  ASSERT_TRUE(second->waitFor("[\"everyone\"]"));
  EXPECT_EQ(first->count("[\"only-first\"]"), 1) << first->out();
  EXPECT_EQ(second->count("[\"only-first\"]"), 0) << second->out();
}

// An update as a paced subscriber sees it: the frame's type, the value of an
// I:1 service and the skipped count (ConflatedUpdate only).
struct Paced {
  wire::Msg type;
  std::int32_t value;
  std::uint32_t skipped;
  bool operator==(const Paced&) const = default;
};
// GoogleTest uses this operator to print both sides when a comparison of two Paced values fails.
std::ostream& operator<<(std::ostream& out, const Paced& p) {
  return out << wire::typeName(p.type) << " " << p.value << " skipped " << p.skipped;
}

// Passes over the frames that may come between updates. A frame of some other type keeps its own
// type with value -1 and skipped 0, so the caller's comparison fails and prints what came.
Paced nextUpdate(RawPeer& peer) {
  Frame frame = peer.receiveOther({wire::Msg::Ping, wire::Msg::Welcome, wire::Msg::Subscribed});
  wire::Bytes payload{frame.payload.data(), frame.payload.size()};
  Paced seen{frame.type, -1, 0};
  wire::Bytes data;
  if (frame.type == wire::Msg::Update) {
    wire::Update update;
    EXPECT_TRUE(wire::decode(payload, update));
    data = update.data;
  } else if (frame.type == wire::Msg::ConflatedUpdate) {
    wire::ConflatedUpdate update;
    EXPECT_TRUE(wire::decode(payload, update));
    data = update.data;
    seen.skipped = update.skipped;
  }
  // Takes the leading four bytes, so it also serves a larger service whose format begins with I:1.
  // A shorter payload leaves the value at -1. The bytes are reached through a pointer and a size,
  // so frame has to stay in scope until here.
  if (data.size >= 4) std::memcpy(&seen.value, data.data, 4);
  return seen;
}

// A subscriber that pulls gets one update per Pull, the newest, with the
// count of those it replaced; the first Pull lets the next update through as
// it is, later answers are counted even when they replaced none. Resume lets
// every update through again. A selective update for others does not touch
// the value that waits.
TEST(Server, APulledSubscriptionGetsTheNewestUpdatePerPullUntilItResumes) {
  net().ensureServer();
  std::string name = uniqueName("paced");
  std::int32_t value = 0;
  TavService service(name.c_str(), "I:1", &value, 4);
  ASSERT_EQ(TavServer::waitRegistered(5000), 1);
  RawPeer peer(portOf(name));
  peer.send(wire::Hello{"paced", "test", 1});
  // The third field lacks kWantCurrent, so the test can expect the value 1 it publishes below as
  // the first update, not the initial 0.
  peer.send(wire::Subscribe{1, name, 0, 0, 0});
  peer.receive(wire::Msg::Subscribed);
  // Everything sent before it has been handled once its NoService is back
  // (no update may be due meanwhile: receive skips them).
  std::uint32_t probe = 100;
  // Takes a fresh id on each call, from 100 upwards, so that a probe never collides with
  // subscription 1 or the unused 99.
  auto barrier = [&] {
    peer.send(wire::Subscribe{probe++, "no/such/service", 0, 0, 0});
    peer.receive(wire::Msg::NoService);
  };
  auto publish = [&](std::int32_t v) {
    value = v;
    return service.updateService(&value, 4);
  };
  peer.send(wire::Pull{99});  // no such subscription: ignored
  peer.send(wire::Pull{1});
  barrier();
  // The open Pull lets 1 through. 2 then has to wait and 3 replaces it, so one value is skipped.
  // updateService returns 1 in all three rounds, also when the value is held back.
  for (std::int32_t v = 1; v <= 3; ++v) EXPECT_EQ(publish(v), 1);
  EXPECT_EQ(nextUpdate(peer), (Paced{wire::Msg::Update, 1, 0}));
  EXPECT_EQ(service.getConflatingCount(), 1);

  // A value is already waiting, so this Pull is answered without a new publish: 3, with 1 skipped
  // for the lost 2. Nothing waits afterwards and the conflating count drops to 0.
  peer.send(wire::Pull{1});
  EXPECT_EQ(nextUpdate(peer), (Paced{wire::Msg::ConflatedUpdate, 3, 1}));
  EXPECT_EQ(service.getConflatingCount(), 0);

  // Now the Pull comes first and finds nothing waiting. The barrier makes sure it is open before 4
  // is published, so the update itself answers it.
  peer.send(wire::Pull{1});
  barrier();
  EXPECT_EQ(publish(4), 1);
  EXPECT_EQ(nextUpdate(peer), (Paced{wire::Msg::ConflatedUpdate, 4, 0}));

  peer.send(wire::Pull{1});
  barrier();
  EXPECT_EQ(publish(5), 1);
  EXPECT_EQ(nextUpdate(peer), (Paced{wire::Msg::ConflatedUpdate, 5, 0}));
  // The Pull was used up by 5, so 6 has to wait for the next one.
  EXPECT_EQ(publish(6), 1);
  int others[] = {9999, 0};
  // Client 9999 is not subscribed, so the selective update reaches nobody. It also leaves 7 in the
  // buffer the service was created with; that the next Pull still yields 6 shows that the waiting
  // value does not follow this buffer.
  value = 7;
  EXPECT_EQ(service.selectiveUpdateService(&value, 4, others), 0);
  peer.send(wire::Pull{1});
  EXPECT_EQ(nextUpdate(peer), (Paced{wire::Msg::ConflatedUpdate, 6, 0}));

  // After the barrier no Pull is needed any more: 8 and 9 both arrive as plain Update frames, and
  // neither replaces the other.
  peer.send(wire::Resume{1});
  barrier();
  EXPECT_EQ(publish(8), 1);
  EXPECT_EQ(publish(9), 1);
  EXPECT_EQ(nextUpdate(peer), (Paced{wire::Msg::Update, 8, 0}));
  EXPECT_EQ(nextUpdate(peer), (Paced{wire::Msg::Update, 9, 0}));
}

// A subscriber that grants credit gets a window of a default service's
// updates; beyond it the newest waits at the publisher, counting those it
// replaced, until the subscriber grants more. One that knows nothing of
// credit is not credited and gets every update as before.
TEST(Server, ACreditedSubscriptionGetsAWindowThenTheNewestOnceItGrantsMore) {
  net().ensureServer();
  std::string name = uniqueName("credited");
  constexpr int kSize = 1024;
  std::vector<std::uint8_t> data(kSize);
  TavService service(name.c_str(), "I:1;C:1020", data.data(), kSize);
  ASSERT_EQ(TavServer::waitRegistered(5000), 1);
  auto subscribedFlags = [](RawPeer& peer) {
    auto payload = peer.receive(wire::Msg::Subscribed);
    wire::Subscribed subscribed;
    EXPECT_TRUE(wire::decode(wire::Bytes{payload.data(), payload.size()}, subscribed));
    return subscribed.flags;
  };
  RawPeer old(portOf(name));
  old.send(wire::Hello{"old", "test", 1});
  old.send(wire::Subscribe{1, name, 0, 0, 0});
  EXPECT_EQ(subscribedFlags(old) & wire::kCredited, 0);
  RawPeer peer(portOf(name));
  peer.send(wire::Hello{"credited", "test", 1});
  peer.send(wire::Subscribe{1, name, wire::kGrantsCredit, 0, 0});
  EXPECT_NE(subscribedFlags(peer) & wire::kCredited, 0);

  constexpr std::uint32_t kFrame = wire::kHeaderSize + 4 + 18 + kSize;
  constexpr std::int32_t kWindowed = (wire::kCreditWindow + kFrame - 1) / kFrame;
  constexpr std::int32_t kUpdates = kWindowed + 20;
  for (std::int32_t value = 1; value <= kUpdates; ++value) {
    std::memcpy(data.data(), &value, sizeof value);
    ASSERT_EQ(service.updateService(data.data(), kSize), 2);
  }
  EXPECT_GE(service.getConflatingCount(), 1);
  for (std::int32_t value = 1; value <= kWindowed; ++value)
    ASSERT_EQ(nextUpdate(peer), (Paced{wire::Msg::Update, value, 0}));
  peer.send(wire::Credit{1, kFrame});
  EXPECT_EQ(nextUpdate(peer), (Paced{wire::Msg::ConflatedUpdate, kUpdates,
                                     static_cast<std::uint32_t>(kUpdates - kWindowed - 1)}));
  for (std::int32_t value = 1; value <= kUpdates; ++value)
    ASSERT_EQ(nextUpdate(old), (Paced{wire::Msg::Update, value, 0}));
}

// A subscriber that stops reading fills its window, so a value waits
// conflated there; it then pulls while updates go on, and reads what its
// window held before it pulls again. The value in the window must stay the
// one its count was kept for, and every update is either delivered or
// counted, in order, up to the newest.
TEST(Server, APulledSubscriptionWhoseWindowIsFullKeepsEachValueWithItsCount) {
  net().ensureServer();
  std::string name = uniqueName("pacedfull");
  // 64 KiB is 65536 bytes, which matches the format: 4 for the integer and 65532 for the
  // characters.
  std::vector<std::uint8_t> data(64 * 1024);
  TavService service(name.c_str(), "I:1;C:65532", data.data(), static_cast<int>(data.size()));
  ASSERT_EQ(TavServer::waitRegistered(5000), 1);
  RawPeer peer(portOf(name), 4096);
  peer.send(wire::Hello{"full", "test", 1});
  peer.send(wire::Subscribe{1, name, 0, 0, 0});
  peer.receive(wire::Msg::Subscribed);
  std::int32_t value = 0;
  // Writes a running number into the first four bytes, so the reader can tell from any frame which
  // update it is and how many lie between two frames.
  auto publish = [&] {
    ++value;
    std::memcpy(data.data(), &value, sizeof value);
    return service.updateService(data.data(), static_cast<int>(data.size()));
  };
  while (service.getConflatingCount() == 0 && value < 5000) ASSERT_EQ(publish(), 1);
  // The loop above also ends at 5000 updates; this check tells that case from a window that really
  // filled.
  ASSERT_EQ(service.getConflatingCount(), 1) << "the window never filled";
  // The peer has read nothing yet, so this Pull reaches the server while older frames are still
  // queued. The short sleeps spread the 50 updates so that some can fall on either side of its
  // handling.
  peer.send(wire::Pull{1});
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(publish(), 1);
    std::this_thread::sleep_for(1ms);
  }
  std::int32_t previous = 0;
  // Checks that no update is lost without being counted. If the last value was 40 and 43 comes
  // next, skipped must be 2, for 41 and 42. A failed ASSERT leaves just this lambda, which is why
  // the last loop also asks HasFatalFailure().
  auto take = [&] {
    Paced seen = nextUpdate(peer);
    ASSERT_EQ(seen.value, previous + 1 + static_cast<std::int32_t>(seen.skipped))
        << "after " << previous << ", " << seen;
    previous = seen.value;
  };
  while (peer.readable(300ms)) take();
  EXPECT_LT(previous, value) << "the newest waits for the next Pull";
  peer.send(wire::Pull{1});
  while (previous < value && !HasFatalFailure()) take();
}

// The quality given at creation is on the first value: a reader may
// subscribe the moment the service exists, before any later call (and
// before the name server has the name: then the no-link data come first).
TEST(Server, TheFirstValueCarriesTheQualityGivenAtCreation) {
  net().ensureServer();
  std::string name = uniqueName("born");
  // There is deliberately no waitRegistered() here: the subscriber below is created straight after
  // the service. The null pointer stands for no handler, and -2 is the quality under test.
  TavService service(name.c_str(), "I:1", "\3\0\0\0", 4, nullptr, -2);
  Recorder recorder;
  TavStampedInfo info(name.c_str(), kNoLink, sizeof kNoLink, &recorder);
  // firstValue() is used, not the first delivery, because no-link data may precede the value.
  Delivery first = recorder.firstValue();
  EXPECT_EQ(first.quality, -2);
  EXPECT_EQ(first.data, (std::vector<std::uint8_t>{3, 0, 0, 0}));
}

TEST(Server, RpcAnswersUnknownRpcsAndTimeOuts) {
  std::string echo = uniqueName("echo"), mute = uniqueName("mute");
  // An RPC is a command name/RpcIn paired with a service name/RpcOut. For the mute name the two
  // are declared separately with nothing to connect them, so a request is accepted but never
  // answered.
  auto server = net().serve({"--server", uniqueName("S"), "--rpc", echo, "C", "C", "--command",
                             mute + "/RpcIn", "C", "--service", mute + "/RpcOut", "C", "[\"\"]"});
  TavRpcInfo rpc(echo.c_str(), "nolink", 5);
  ASSERT_EQ(rpc.doIt("hello", 6), 1);
  EXPECT_STREQ(static_cast<char*>(rpc.getData()), "hello");
  // A second call on the same object must wait for its own answer and not hand back the data of
  // the first.
  ASSERT_EQ(rpc.doIt("again", 6), 1);
  EXPECT_STREQ(static_cast<char*>(rpc.getData()), "again");

  // The time-out of 30 lies well above the 10 s bound, so passing shows that an unknown name fails
  // early instead of waiting the time-out out.
  TavRpcInfo unknown(uniqueName("none").c_str(), "nolink", 30);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(unknown.doIt("x", 2), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_STREQ(static_cast<char*>(unknown.getData()), "nolink");

  // Here the name does exist, so the failure can come only from the time-out, kept at 1 to be
  // short. The no-link data take the place of an answer.
  TavRpcInfo silent(mute.c_str(), "nolink", 1);
  EXPECT_EQ(silent.doIt("ping", 5), 0);
  EXPECT_STREQ(static_cast<char*>(silent.getData()), "nolink");
  // Proves that the request reached the server and that it was the answer that stayed away.
  EXPECT_TRUE(server->waitFor(mute + "/RpcIn client="));
}

// The server half of an RPC as the bridge builds it: a command and a service.
class RpcServerHalf : public TavCommandHandler {
 public:
  // Members are built in declaration order, so out_ exists before in_ can receive a command whose
  // handler uses it. On destruction in_ goes first, for the same reason.
  explicit RpcServerHalf(const std::string& name)
      : out_((name + "/RpcOut").c_str(), "C", "", 1), in_((name + "/RpcIn").c_str(), "C", this) {}
  void commandHandler() override {
    int client = TavServer::getClientId();
    timeout_ = out_.getTimeout(client);
    // An id that belongs to no client of this service; the test expects 0 for it.
    unknownTimeout_ = out_.getTimeout(client + 1000);
    int clients[] = {client, 0};
    out_.selectiveUpdateService("answer", 7, clients);
  }
  // The value -1 means that the handler has not run, which keeps that case apart from a reported
  // 0.
  int timeout_ = -1;
  int unknownTimeout_ = -1;

 private:
  TavService out_;
  TavCommand in_;
};

TEST(Server, GetTimeoutReportsTheCallersRpcTimeout) {
  net().ensureServer();
  std::string name = uniqueName("rpc");
  RpcServerHalf half(name);
  ASSERT_EQ(TavServer::waitRegistered(5000), 1);
  // The tool ends with the answer in hand, so the handler has set both time-outs by the time they
  // are read.
  auto result = net().runTool({"rpc", name, "--hex", "00", "--timeout", "7", "--json"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(nlohmann::json::parse(result.out)["values"], nlohmann::json::parse(R"(["answer"])"));
  // The handler writes these fields on another thread, so they are read under the lock. The checks
  // are EXPECT because an ASSERT would return with the lock still held.
  tav_lock();
  EXPECT_EQ(half.timeout_, 7);
  EXPECT_EQ(half.unknownTimeout_, 0);
  tav_unlock();
}

TEST(Server, BrowserCountsAndServiceInfoAnswers) {
  net().ensureServer();
  std::string prefix = uniqueName("b");
  TavService a((prefix + "/a").c_str(), "I:1", "\0\0\0\0", 4);
  TavService b((prefix + "/b").c_str(), "F:1;C", "\0\0\0\0", 4);
  CommandRecorder handler;
  TavCommand c((prefix + "/c").c_str(), "C", &handler);
  ASSERT_EQ(TavServer::waitRegistered(5000), 1);
  TavBrowser browser;
  // The last argument selects the kind: 2 counts services and commands (3), 0 services (2), 1
  // commands (1). The entries are examined before the next query is made on the same browser.
  EXPECT_EQ(browser.getServices((prefix + "/*").c_str(), 2), 3);
  EXPECT_EQ(browser.getEntries()[2].kind, "CMD");
  EXPECT_EQ(browser.getEntries()[0].server, TavServer::getServerName());
  EXPECT_EQ(browser.getServices((prefix + "/*").c_str(), 0), 2);
  EXPECT_EQ(browser.getServices((prefix + "/*").c_str(), 1), 1);
  EXPECT_EQ(browser.getServices((prefix + "/a").c_str(), 2), 1);
  EXPECT_EQ(browser.getServices("no-such-*", 2), 0);

  // The same data are available through an RPC. Its answer has one line per name, as
  // name|format|kind, with the kind left empty for a service.
  TavRpcInfo query("TAS_DNS/SERVICE_INFO", "");
  std::string pattern = prefix + "/*";
  ASSERT_EQ(query.doIt(pattern.c_str(), static_cast<int>(pattern.size()) + 1), 1);
  EXPECT_STREQ(static_cast<char*>(query.getData()),
               (prefix + "/a|I:1|\n" + prefix + "/b|F:1;C|\n" + prefix + "/c|C|CMD\n").c_str());

  auto list = net().runTool({"list", prefix + "/*"});
  ASSERT_EQ(list.status, 0);
  EXPECT_EQ(list.out, prefix + "/a\tI:1\t\t" + TavServer::getServerName() + "\n" + prefix +
                          "/b\tF:1;C\t\t" + TavServer::getServerName() + "\n" + prefix +
                          "/c\tC\tCMD\t" + TavServer::getServerName() + "\n");
}

TEST(Server, BlockingCallsCompleteWhileTheCallerHoldsTheLock) {
  std::string name = uniqueName("echo");
  auto server = net().serve({"--server", uniqueName("S"), "--rpc", name, "C", "C", "--service",
                             uniqueName("v"), "I:1", "[1]"});
  Recorder recorder;
  // uniqueName() gives the same result for the same argument within a test, so this is the service
  // started above.
  TavInfo info(uniqueName("v").c_str(), kNoLink, sizeof kNoLink, &recorder);
  TavRpcInfo rpc(name.c_str(), "nolink", 5);
  TavBrowser browser;
  tav_lock();
  tav_lock();  // re-entrant
  // Deliveries wait for the lock, but the answer to this call must get through while its own
  // caller holds it twice; otherwise it would run into the time-out and return 0.
  EXPECT_EQ(rpc.doIt("locked", 7), 1);
  EXPECT_STREQ(static_cast<char*>(rpc.getData()), "locked");
  EXPECT_EQ(browser.getServices((name + "*").c_str(), 2), 3);  // the RPC, its command and service
  // The update is requested with the lock still held, so its delivery has to wait for the second
  // tav_unlock().
  server->writeStdin(uniqueName("v") + " [2]\n");
  tav_unlock();
  tav_unlock();
  // The deliveries that waited for the lock arrive once it is free.
  ASSERT_TRUE(recorder.waitCount(2));
  EXPECT_EQ(recorder.last().data, (std::vector<std::uint8_t>{2, 0, 0, 0}));
}

// Lossless, so that the other subscriber must get every update even though
// the stalled one holds the publisher up until the time-out cuts it.
TEST(Server, ASlowSubscriberIsDroppedAfterTheWriteTimeoutWhileAnotherKeepsReceiving) {
#if defined(__SANITIZE_THREAD__)
  // There the slow peer is at times cut as silent (6 s) before the 2 s write
  // time-out shows; the other stages run it.
  GTEST_SKIP() << "the ThreadSanitizer build is too slow for the write time-out to come first";
#endif
  std::string name = uniqueName("flood");
  auto server = net().serve({"--server", uniqueName("S"), "--write-timeout", "2", "--lossless",
                             "--service", name, "C", "[\"start\"]"});
  Recorder good;
  TavInfo info(name.c_str(), kNoLink, sizeof kNoLink, &good);
  ASSERT_TRUE(good.waitCount(1));
  RawPeer slow(portOf(name), 4096);
  slow.send(wire::Hello{"slow", "test", 1});
  slow.send(wire::Subscribe{1, name, wire::kWantCurrent, 0, 0});
  const int updates = 400;
  std::string filler(8000, 'x');
  std::string lines;
  for (int i = 1; i <= updates; ++i) lines += name + " [\"" + std::to_string(i) + filler + "\"]\n";
  server->writeStdin(lines);
  // The slow peer stays alive (it pings) but never reads: only the write
  // time-out can end it.
  bool dropped = false;
  for (int i = 0; i < 60 && !dropped; ++i) {
    try {
      slow.send(wire::Ping{});
    } catch (const std::system_error&) {
      break;  // closed by the server just now: its log line follows
    }
    dropped = server->waitFor("write time-out", 500ms, testsupport::Stream::Err);
  }
  dropped = dropped || server->waitFor("write time-out", 5s, testsupport::Stream::Err);
  ASSERT_TRUE(dropped) << server->err();
  EXPECT_TRUE(slow.closedByPeer());
  ASSERT_TRUE(good.waitCount(updates + 1, 30s));
  auto seen = good.deliveries();
  for (int i = 1; i <= updates; ++i) ASSERT_EQ(seen[i].text(), std::to_string(i) + filler);
  EXPECT_EQ(good.noLinkCount(), 0u);
}

// One broken input: a label for failure messages, the raw bytes to send, and the text expected in
// the server's error output.
struct Garbage {
  const char* what;
  std::vector<std::uint8_t> bytes;
  const char* logged;
};

TEST(Server, ABadFrameClosesOnlyThatConnectionWithOneLine) {
  std::string name = uniqueName("svc");
  auto server = net().serve({"--server", uniqueName("S"), "--service", name, "I:1", "[9]"});
  Recorder watcher;
  TavInfo info(name.c_str(), kNoLink, sizeof kNoLink, &watcher);
  ASSERT_TRUE(watcher.waitCount(1));
  // A frame starts with a four-byte length, low byte first, then a type byte that the length does
  // not include. This one announces 0xffffffff bytes; the next has length 0 and type 200; the
  // third announces 3 and carries 1, 2, 3, which do not make up a Subscribe.
  std::vector<std::uint8_t> oversize = {0xff, 0xff, 0xff, 0xff, 2};
  std::vector<std::uint8_t> unknown = {0, 0, 0, 0, 200};
  std::vector<std::uint8_t> malformed = {
      3, 0, 0, 0, static_cast<std::uint8_t>(wire::Msg::Subscribe), 1, 2, 3};
  std::vector<std::uint8_t> unexpected;
  // This frame is well formed, but Welcome is what a server sends to its client, so it is wrong in
  // this direction.
  wire::encode(unexpected, wire::Welcome{1, "me"});
  const Garbage cases[] = {
      {"oversize", oversize, "too large"},
      {"unknown type", unknown, "unknown frame type"},
      {"malformed", malformed, "malformed Subscribe"},
      {"unexpected", unexpected, "unexpected Welcome"},
  };
  std::uint16_t port = portOf(name);
  for (const auto& c : cases) {
    // The error output accumulates over the cases, so the wait is for one more line than before,
    // not for a line that may already be there.
    int before = server->count(c.logged, testsupport::Stream::Err);
    RawPeer peer(port);
    peer.send(wire::Hello{"garbage", "localhost", 1});
    peer.sendBytes(c.bytes);
    EXPECT_TRUE(peer.closedByPeer()) << c.what;
    EXPECT_TRUE(server->waitForCount(c.logged, before + 1, 10s, testsupport::Stream::Err))
        << c.what;
  }
  EXPECT_TRUE(server->running());
  // The watcher's own connection must have outlived the four closings: the new value is its second
  // delivery, with no no-link in between.
  server->writeStdin(name + " [10]\n");
  ASSERT_TRUE(watcher.waitCount(2));
  EXPECT_EQ(watcher.last().data, (std::vector<std::uint8_t>{10, 0, 0, 0}));
}

class ErrorRecorder : public TavErrorHandler {
 public:
  void errorHandler(int severity, int code, char* msg) override {
    std::lock_guard<std::mutex> g(mu_);
    // Other errors are ignored, so a non-empty message_ means that a duplicate name was reported.
    if (code != TAV_ERR_DUPLICATE_NAME) return;
    severity_ = severity;
    message_ = msg;
    cv_.notify_all();
  }
  // Fills message even after a time-out, when it is empty, so the caller can print it. True
  // requires both a report and the severity TAV_ERROR.
  bool waitDuplicate(std::string& message) {
    std::unique_lock<std::mutex> g(mu_);
    bool got = cv_.wait_for(g, 10s, [this] { return !message_.empty(); });
    message = message_;
    return got && severity_ == TAV_ERROR;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int severity_ = -1;
  std::string message_;
};

TEST(Server, ARefusedNameReachesTheErrorHandlerAndTheHolderKeepsIt) {
  net().ensureServer();
  std::string name = uniqueName("held");
  auto holder = net().serve({"--server", uniqueName("H"), "--service", name, "I:1", "[1]"});
  ErrorRecorder errors;
  // Added before the service is created, so a refusal that comes back quickly is not missed.
  TavServer::addErrorHandler(&errors);
  TavService mine(name.c_str(), "I:1", "\2\0\0\0", 4);
  std::string message;
  EXPECT_TRUE(errors.waitDuplicate(message));
  EXPECT_NE(message.find(uniqueName("H")), std::string::npos) << message;
  // The handler is a local object, so it has to be removed before the test returns. The checks
  // above are EXPECT so that this line is reached even when they fail.
  TavServer::removeErrorHandler(&errors);
  // A separate process asks by name and must get the holder's 1, not the 2 offered here.
  auto value = net().runTool({"get", name});
  EXPECT_EQ(value.out, name + " [1]\n");
}

TEST(Server, KillRunsTheExitHandlerOfThatServerOnly) {
  std::string serverName = uniqueName("S");
  auto target = net().serve({"--server", serverName});
  auto bystander = net().serve({"--server", uniqueName("T")});
  auto killed = net().runTool({"kill", serverName});
  EXPECT_EQ(killed.status, 0) << killed.err;
  EXPECT_TRUE(target->waitFor("exit requested (code 0)"));
  // The exit code in the log line is also the status of the process, so the server ended by itself
  // and not through a signal.
  EXPECT_EQ(target->waitExit(), std::optional<int>(0));
  EXPECT_TRUE(bystander->running());
  auto unknown = net().runTool({"kill", uniqueName("nobody")});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("no server"), std::string::npos);
}

}  // namespace
}  // namespace tavtest
