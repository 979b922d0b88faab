// The server's retries on a clock the test steps, against a name server in
// this process (so that both ends of every link live on that clock): a
// refused server name is asked for again after pauses that double, is
// reported once however often it is refused, and is taken at the first
// attempt after its holder has gone. limits_test shows the same across
// processes on real time.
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

class ErrorLog : public TavErrorHandler {
 public:
  void errorHandler(int, int code, char* msg) override {
    std::lock_guard<std::mutex> g(mu_);
    reports_.emplace_back(code, msg);
    cv_.notify_all();
  }
  bool waitFor(int code, const std::string& text) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, 10s, [&] { return countLocked(code, text) > 0; });
  }
  int count(int code, const std::string& text) {
    settle();
    std::lock_guard<std::mutex> g(mu_);
    return countLocked(code, text);
  }

 private:
  int countLocked(int code, const std::string& text) {
    int n = 0;
    for (const auto& [reported, message] : reports_)
      n += reported == code && message.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<int, std::string>> reports_;
};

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

TEST(Registration, ARefusedNameIsAskedForAgainAfterDoublingPausesAndReportedOnce) {
  ErrorLog errors;
  TavServer::addErrorHandler(&errors);
  std::string name = "retry-" + std::to_string(getpid());
  auto holder = std::make_unique<RawPeer>(nameServer().port());
  holder->send(wire::RegisterServer{name, 1, 1, "localhost"});
  holder->receiveAs<wire::ServerAccepted>();
  holder->send(wire::RegisterName{name + "/held", "I:1", 0});
  ASSERT_TRUE(registered(name + "/held"));

  TavService mine((name + "/svc").c_str(), "I:1", "\1\0\0\0", 4);
  ASSERT_EQ(TavServer::start(name.c_str()), 1);
  ASSERT_TRUE(errors.waitFor(TAV_ERR_DUPLICATE_SERVER, "held by a live server"));
  // Asked again after 0.5, 1 and 2 s, refused each time.
  EXPECT_FALSE(registeredWithin(4s, name + "/svc"));
  holder.reset();
  ASSERT_TRUE(testsupport::eventually([&] { return !registered(name + "/held"); }));
  // The next attempt comes 4 s after the one at 3.5 s.
  EXPECT_FALSE(registeredWithin(3s, name + "/svc"));
  EXPECT_TRUE(registeredWithin(1500ms, name + "/svc"));
  EXPECT_EQ(errors.count(TAV_ERR_DUPLICATE_SERVER, "refused"), 1);
  EXPECT_TRUE(errors.waitFor(TAV_ERR_DUPLICATE_SERVER, "registered"));
  TavServer::removeErrorHandler(&errors);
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
