// The server's timers on a clock the test steps, against a name server in
// this process (so that both ends of every link live on that clock): a
// refused server name is asked for again after pauses that double, is
// reported once however often it is refused, and is taken at the first
// attempt after its holder has gone; a timed subscription gets the value
// again each interval; a client asks again after a loss once its pause has
// passed, and drops a server that went silent after six seconds. limits_test and subscription_test
// show the same across processes on real time.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "manual_time.hxx"
#include "nameserver.hxx"
#include "network_fixture.hxx"
#include "raw_peer.hxx"

namespace tavtest {
namespace {

// Before anything starts the runtime.
[[maybe_unused]] ManualTime& installed = manualClock();

class LocalNameServer {
 public:
  LocalNameServer() : server_(tav::runtime().io(), options()) {
    std::string error;
    bool opened = ManualTime::onNetwork([&] { return server_.open(error); });
    EXPECT_TRUE(opened) << error;
    TavServer::setDnsNode("127.0.0.1", server_.port());
    TavClient::setDnsNode("127.0.0.1", server_.port());
  }
  std::uint16_t port() const { return server_.port(); }

 private:
  static tav::dns::Options options() {
    tav::dns::Options options;
    options.bind = "127.0.0.1";
    return options;
  }
  tav::dns::NameServer server_;
};

LocalNameServer& nameServer() {
  static LocalNameServer instance;
  return instance;
}

bool registered(const std::string& name) {
  RawPeer dns(nameServer().port());
  dns.send(wire::Hello{"test", "localhost", 1});
  dns.send(wire::Lookup{1, name, 0});
  return dns.receiveAs<wire::LookupAnswer>().found == 1;
}

// Steps the clock in tenths of a second for span; true once name is
// registered (then at once).
bool registeredWithin(std::chrono::milliseconds span, const std::string& name) {
  for (auto passed = 0ms; passed < span; passed += 100ms) {
    advance(100ms);
    if (registered(name)) return true;
  }
  return false;
}

const std::string& serverName() {
  static const std::string name = "retry-" + std::to_string(getpid());
  return name;
}

// This process's server is started once, by the first test that needs it.
bool serverStarted = false;

void ensureServer() {
  if (serverStarted) return;
  serverStarted = true;
  nameServer();
  ASSERT_EQ(TavServer::start(serverName().c_str()), 1);
}

TEST(Registration, ARefusedNameIsAskedForAgainAfterDoublingPausesAndReportedOnce) {
  ErrorReports errors;
  TavServer::addErrorHandler(&errors);
  const std::string& name = serverName();
  auto holder = std::make_unique<RawPeer>(nameServer().port());
  holder->send(wire::RegisterServer{name, 1, 1, "localhost"});
  holder->receiveAs<wire::ServerAccepted>();
  holder->send(wire::RegisterName{name + "/held", "I:1", 0});
  ASSERT_TRUE(registered(name + "/held"));

  TavService mine((name + "/svc").c_str(), "I:1", "\1\0\0\0", 4);
  ASSERT_FALSE(serverStarted);
  ensureServer();
  ASSERT_TRUE(errors.waitFor(TAV_ERR_DUPLICATE_SERVER, "held by a live server"));
  // Asked again after 0.5, 1 and 2 s, refused each time.
  EXPECT_FALSE(registeredWithin(4s, name + "/svc"));
  holder.reset();
  ASSERT_TRUE(testsupport::eventually([&] { return !registered(name + "/held"); }));
  // The next attempt comes 4 s after the one at 3.5 s.
  EXPECT_FALSE(registeredWithin(3s, name + "/svc"));
  EXPECT_TRUE(registeredWithin(1500ms, name + "/svc"));
  settle();
  EXPECT_EQ(errors.count(TAV_ERR_DUPLICATE_SERVER, "refused"), 1);
  EXPECT_TRUE(errors.waitFor(TAV_ERR_DUPLICATE_SERVER, "registered"));
  TavServer::removeErrorHandler(&errors);
}

// The server looks at its timed subscriptions every 250 ms: a value sent at
// one look is due again at the look one interval later. A second service's
// update on the same connection shows that whatever the server sent before
// it has arrived.
TEST(TimedSubscription, GetsTheValueAgainEachIntervalAndNotBefore) {
  ensureServer();
  std::string name = uniqueName("timed");
  TavService service(name.c_str(), "I:1", "\7\0\0\0", 4);
  TavService probe((name + "/probe").c_str(), "I:1", "\0\0\0\0", 4);
  ASSERT_EQ(TavServer::waitRegistered(10000), 1);
  Recorder timed, plain, probed;
  TavInfo everySecond(name.c_str(), 1, kNoLink, sizeof kNoLink, &timed);
  TavInfo onChange(name.c_str(), kNoLink, sizeof kNoLink, &plain);
  TavInfo probing((name + "/probe").c_str(), kNoLink, sizeof kNoLink, &probed);
  ASSERT_TRUE(timed.waitCount(1) && plain.waitCount(1) && probed.waitCount(1));
  int probes = 0;
  auto step = [&](std::chrono::milliseconds span) {
    advance(span);
    ++probes;
    probe.updateService(&probes, sizeof probes);
    EXPECT_TRUE(probed.waitCount(1 + static_cast<std::size_t>(probes)));
    return timed.deliveries().size();
  };
  std::size_t seen = 1;
  for (int look = 0; look < 8 && seen == 1; ++look) seen = step(250ms);
  ASSERT_EQ(seen, 2u);
  for (std::size_t again = 3; again <= 4; ++again) {
    EXPECT_EQ(step(750ms), again - 1);
    EXPECT_EQ(step(250ms), again);
  }
  for (const auto& delivery : timed.deliveries())
    EXPECT_EQ(delivery.data, (std::vector<std::uint8_t>{7, 0, 0, 0}));
  EXPECT_EQ(plain.deliveries().size(), 1u);
}

// A subscription whose service went asks the name server again after a
// short pause (it may not have seen the loss yet), and not before: nothing
// else brings the value back meanwhile. A look-up and subscription made
// after the pause would have begun come back after it would have.
TEST(Subscription, ALostSubscriptionAsksAgainAfterThePause) {
  ensureServer();
  std::string name = uniqueName("lost");
  auto service = std::make_unique<TavService>(name.c_str(), "I:1", "\1\0\0\0", 4);
  TavService other((name + "/other").c_str(), "I:1", "\0\0\0\0", 4);
  ASSERT_EQ(TavServer::waitRegistered(10000), 1);
  Recorder recorder;
  TavInfo info(name.c_str(), kNoLink, sizeof kNoLink, &recorder);
  ASSERT_TRUE(recorder.waitCount(1));
  service.reset();
  ASSERT_TRUE(recorder.waitCount(2));
  EXPECT_TRUE(recorder.last().nolink);
  service = std::make_unique<TavService>(name.c_str(), "I:1", "\2\0\0\0", 4);
  ASSERT_EQ(TavServer::waitRegistered(10000), 1);
  advance(299ms);
  Recorder probe;
  TavInfo probing((name + "/other").c_str(), kNoLink, sizeof kNoLink, &probe);
  ASSERT_TRUE(probe.waitCount(1));
  EXPECT_FALSE(probe.last().nolink);
  settle();
  EXPECT_EQ(recorder.deliveries().size(), 2u);
  advance(1ms);
  ASSERT_TRUE(recorder.waitCount(3));
  EXPECT_EQ(recorder.last().data, (std::vector<std::uint8_t>{2, 0, 0, 0}));
}

// A server written by hand: it registers one service, answers a client's
// subscription with a value, and then sends that client nothing more, as if
// its host had frozen; its registration link it keeps alive.
class FrozenServer {
 public:
  FrozenServer(const std::string& server, const std::string& service)
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}),
        registration_(nameServer().port()) {
    timeval patience{10, 0};  // an accept that should succeed fails instead of hanging
    setsockopt(acceptor_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    registration_.send(wire::RegisterServer{server, acceptor_.local_endpoint().port(), 1, ""});
    registration_.receiveAs<wire::ServerAccepted>();
    registration_.send(wire::RegisterName{service, "I:1", 0});
  }
  // Takes the client's next connection and answers its subscription.
  void answer(std::uint8_t value) {
    client_ = asio::ip::tcp::socket(io_);
    acceptor_.accept(client_);
    wire::Subscribe request;
    while (!next(request)) {
    }
    std::uint8_t data[4] = {value, 0, 0, 0};
    send(wire::Subscribed{request.subId, "I:1", 0});
    send(wire::Update{request.subId, 0, 0, 0, wire::Bytes{data, sizeof data}});
  }
  void keepRegistration() { registration_.send(wire::Ping{}); }

 private:
  // Reads one frame; true when it was a Subscribe.
  bool next(wire::Subscribe& request) {
    Frame frame;
    std::error_code error;
    if (!readFrame(client_, frame, error)) throw std::system_error(error);
    return frame.type == wire::Msg::Subscribe &&
           wire::decode(wire::Bytes{frame.payload.data(), frame.payload.size()}, request);
  }
  template <class M>
  void send(const M& message) {
    asio::write(client_, asio::buffer(wire::frameOf(message)));
  }
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::socket client_{io_};
  RawPeer registration_;
};

// The client's connection to a server that went silent ends after six
// seconds without a byte, not before; the subscription gets no-link once and
// is back with the server's value after its retry pause.
TEST(Heartbeat, AFrozenServerIsDroppedAfterSixSilentSecondsAndComesBack) {
  std::string name = uniqueName("svc");
  FrozenServer server(uniqueName("S"), name);
  Recorder recorder;
  TavInfo info(name.c_str(), kNoLink, sizeof kNoLink, &recorder);
  server.answer(3);
  ASSERT_TRUE(recorder.waitCount(1));
  EXPECT_FALSE(recorder.last().nolink);
  for (int second = 1; second <= 6; ++second) {
    server.keepRegistration();
    advance(1s);
  }
  settle();
  EXPECT_EQ(recorder.deliveries().size(), 1u);
  server.keepRegistration();
  advance(1s);
  ASSERT_TRUE(recorder.waitCount(2));
  EXPECT_TRUE(recorder.last().nolink);
  advance(300ms);
  server.answer(3);
  ASSERT_TRUE(recorder.waitCount(3));
  EXPECT_FALSE(recorder.last().nolink);
  EXPECT_EQ(recorder.last().data, (std::vector<std::uint8_t>{3, 0, 0, 0}));
  EXPECT_EQ(recorder.noLinkCount(), 1u);
}

}  // namespace
}  // namespace tavtest

// The name server in this process cannot stop under the running network
// thread: the program ends as the name server's daemon does, without
// running destructors.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int status = RUN_ALL_TESTS();
  std::fflush(nullptr);
  std::_Exit(status);
}
