// Look-ups and the name servers of a node list, across real processes: a
// client with more watched look-ups than a name server connection once held
// links every one of them, a name server that keeps no more watches says so
// and the client asks again, and the processes of one node list move to the
// next name server when the first dies and back to it together when it
// returns.
#include <csignal>

#include "network_fixture.hxx"

namespace tavtest {
namespace {

Network& net() { return Network::get(); }
[[maybe_unused]] const bool installed = Network::install();

std::map<std::string, std::string> nodeEnv(const std::string& nodes) {
  return {{"TAV_DNS_NODE", nodes}};
}

// One of the project's programs with these arguments and environment.
std::unique_ptr<Process> start(const std::string& program, std::vector<std::string> args,
                               const std::map<std::string, std::string>& env) {
  args.insert(args.begin(), testsupport::binaryPath(program));
  return std::make_unique<Process>(std::move(args), env);
}

// A tavdns of the test's own on a fixed port, so that it can come back.
class NameServer {
 public:
  explicit NameServer(std::vector<std::string> extra = {})
      : port_(testsupport::freePort()), extra_(std::move(extra)) {
    start();
  }
  void start() {
    std::vector<std::string> args{testsupport::binaryPath("tavdns"), "--port",
                                  std::to_string(port_), "--bind", "127.0.0.1"};
    args.insert(args.end(), extra_.begin(), extra_.end());
    process_ = std::make_unique<Process>(std::move(args));
    ASSERT_TRUE(process_->waitFor("tavdns listening")) << process_->err();
  }
  void kill() {
    process_->signal(SIGKILL);
    process_->waitExit();
  }
  Process& log() { return *process_; }
  std::string node() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::uint16_t port_;
  std::vector<std::string> extra_;
  std::unique_ptr<Process> process_;
};

std::string count(std::size_t n) { return std::to_string(n); }

// A bridge subscribes many services before their servers run: each look-up
// is watched by the name server and links when its name is registered.
TEST(Watches, MoreWatchedLookUpsThanOneConnectionOnceHeldAllLink) {
  constexpr std::size_t kCount = 12000;
  std::string prefix = uniqueName("svc");
  auto env = net().env();
  auto client = start("tav_names_helper", {"watch", prefix, count(kCount)}, env);
  ASSERT_TRUE(client->waitFor("answered " + count(kCount), 60s)) << client->err();
  auto server =
      start("tav_names_helper", {"serve", uniqueName("S"), prefix, "0", count(kCount)}, env);
  ASSERT_TRUE(server->waitFor("ready", 60s)) << server->err();
  EXPECT_TRUE(client->waitFor("linked " + count(kCount), 60s)) << client->err();
  EXPECT_EQ(net().dns().count("keeps no watch"), 0) << net().dns().out();
}

// A name server whose bound holds fewer watches than a client asks for
// answers the others unwatched and logs that once; the client reports it once
// and asks again for those until they are registered or watched.
TEST(Watches, LookUpsBeyondTheBoundAreToldAskedAgainAndLink) {
  constexpr std::size_t kCount = 600;
  constexpr int kServers = 3;
  NameServer dns({"--max-bytes-per-connection", "65536"});
  auto env = nodeEnv(dns.node());
  std::string prefix = uniqueName("svc");
  auto client = start("tav_names_helper", {"watch", prefix, count(kCount)}, env);
  ASSERT_TRUE(client->waitFor("answered " + count(kCount), 30s)) << client->err();
  ASSERT_TRUE(client->waitFor("keeps no watch for", 10s, testsupport::Stream::Err));
  EXPECT_EQ(dns.log().count("keeps no watch for"), 1) << dns.log().out();
  std::vector<std::unique_ptr<Process>> servers;
  for (int i = 0; i < kServers; ++i) {
    int first = i * static_cast<int>(kCount) / kServers;
    servers.push_back(start("tav_names_helper",
                            {"serve", uniqueName("S") + std::to_string(i), prefix,
                             std::to_string(first), count(kCount / kServers)},
                            env));
  }
  for (auto& server : servers) ASSERT_TRUE(server->waitFor("ready", 30s)) << server->err();
  EXPECT_TRUE(client->waitFor("linked " + count(kCount), 30s)) << client->err();
  EXPECT_EQ(client->count("keeps no watch for", testsupport::Stream::Err), 1) << client->err();
}

long long msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// Two name servers in one list: when the first dies every process moves to
// the second within about a second; when it comes back every process returns
// to it, so a publisher and a client started then meet the ones that
// outlived the failure.
TEST(Failover, TheProcessesOfOneListMoveToTheNextAndBackToTheFirst) {
  NameServer first, second;
  auto env = nodeEnv(first.node() + "," + second.node());
  std::string one = uniqueName("one"), two = uniqueName("two");
  std::string server1 = uniqueName("S1"), server2 = uniqueName("S2");
  auto publisher =
      start("tav", {"serve", "--server", server1, "--service", one, "I:1", "[1]"}, env);
  ASSERT_TRUE(publisher->waitFor("ready")) << publisher->err();
  ASSERT_TRUE(first.log().waitFor("registered server " + server1));

  auto killedAt = std::chrono::steady_clock::now();
  first.kill();
  ASSERT_TRUE(second.log().waitFor("registered service " + one, 5s)) << publisher->err();
  std::printf("at the second name server after %lld ms\n", msSince(killedAt));
  // A client waiting for a service that nobody serves yet: its look-up is
  // watched at the second (it said so after 3 s without a value).
  auto watcher = start("tav", {"watch", two}, env);
  ASSERT_TRUE(watcher->waitFor("waiting for a value of " + two, 10s, testsupport::Stream::Err));

  auto backAt = std::chrono::steady_clock::now();
  first.start();
  ASSERT_TRUE(first.log().waitFor("registered service " + one, 10s)) << publisher->err();
  std::printf("back at the first name server after %lld ms\n", msSince(backAt));
  EXPECT_TRUE(second.log().waitFor("server " + server1 + " left", 10s));
  EXPECT_TRUE(publisher->waitFor("is back", 10s, testsupport::Stream::Err));
  EXPECT_TRUE(watcher->waitFor("is back", 10s, testsupport::Stream::Err));
  auto latePublisher =
      start("tav", {"serve", "--server", server2, "--service", two, "I:1", "[2]"}, env);
  ASSERT_TRUE(latePublisher->waitFor("ready")) << latePublisher->err();
  EXPECT_TRUE(first.log().waitFor("registered service " + two));
  EXPECT_TRUE(watcher->waitFor(two + " [2]", 10s)) << watcher->err();
  // A new client of the first name server alone finds both.
  for (const auto& name : {one, two}) {
    auto value = testsupport::run({testsupport::binaryPath("tav"), "get", name}, 20s, "",
                                  nodeEnv(first.node()));
    EXPECT_EQ(value.status, 0) << name << ": " << value.err;
  }
}

}  // namespace
}  // namespace tavtest
