// What peers cannot do to the name server and to a server: register names
// that forge answers, take a name for good, or get answers too large to
// receive. This process is the server under test and its name is the one a
// holder takes first, so it has a test program of its own.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "network_fixture.hxx"
#include "raw_peer.hxx"

namespace tavtest {
namespace {

Network& net() { return Network::get(); }
[[maybe_unused]] const bool installed = Network::install();

ErrorReports& errors() {
  static ErrorReports* log = [] {
    // Never destroyed: the library may report until the process ends, and a
    // handler is to be removed before it is destroyed.
    auto* created = new ErrorReports;  // NOLINT(cppcoreguidelines-owning-memory)
    TavServer::addErrorHandler(created);
    return created;
  }();
  return *log;
}

constexpr int kServerConnections = 16;

const std::string& serverName() {
  static const std::string name = "limits-" + std::to_string(getpid());
  return name;
}

wire::LookupAnswer lookup(const std::string& name) {
  RawPeer dns(net().port());
  dns.send(wire::Hello{"test", "localhost", 1});
  dns.send(wire::Lookup{1, name, 0});
  return dns.receiveAs<wire::LookupAnswer>();
}

// First, as every other test needs this process's server: a server started
// while another holds its name is refused once, asks again, and comes on
// line as soon as the holder is gone. (The pauses between the attempts, and
// one report for many refusals, are stepped on a manual clock in
// retry_test.)
TEST(Registration, ARefusedServerNameIsAskedForAgainUntilTheHolderIsGone) {
  errors();
  tav_set_handshake_timeout(1);
  tav_set_max_connections(kServerConnections);
  auto holder = net().serve({"--server", serverName()});
  TavService mine((serverName() + "/svc").c_str(), "I:1", "\1\0\0\0", 4);
  ASSERT_EQ(TavServer::start(serverName().c_str()), 1);
  ASSERT_TRUE(errors().waitFor(TAV_ERR_DUPLICATE_SERVER, "held by a live server"));
  ASSERT_TRUE(net().dns().waitForCount("refused server " + serverName(), 1));
  holder->signal(SIGTERM);
  ASSERT_TRUE(
      testsupport::eventually([] { return lookup(serverName() + "/svc").found == 1; }, 20s));
  EXPECT_EQ(lookup(serverName() + "/svc").server, serverName());
  EXPECT_EQ(errors().count(TAV_ERR_DUPLICATE_SERVER, "refused"), 1);
  EXPECT_EQ(net().dns().count("refused server " + serverName()), 1) << net().dns().out();
  EXPECT_TRUE(errors().waitFor(TAV_ERR_DUPLICATE_SERVER, "registered"));
}

struct BadName {
  std::string name;
  const char* reason;
};

const BadName kBadNames[] = {
    {"forged\nother|I:1|", "line feed"},
    {"bar|name", "\"|\""},
    {std::string("zero\0byte", 9), "zero byte"},
    {"", "empty"},
    {std::string(wire::kMaxText + 1, 'x'), "longer than 4096 bytes"},
};

TEST(Registration, TheLibraryRefusesNamesThatWouldForgeOrHideAnswerLines) {
  ASSERT_EQ(TavServer::waitRegistered(10000), 1);
  std::string prefix = uniqueName("n");
  for (const auto& c : kBadNames) {
    if (c.name.find('\0') != std::string::npos) continue;  // a C string cannot hold it
    std::string name = c.name.empty() ? "" : prefix + c.name;
    TavService service(name.c_str(), "I:1", "\0\0\0\0", 4);
    EXPECT_TRUE(errors().waitFor(TAV_ERR_BAD_ARGUMENT, c.reason)) << c.reason;
    TavCommand command((c.name.empty() ? name : name + "/cmd").c_str(), "I:1", nullptr);
    EXPECT_FALSE(command.isAccepted()) << c.reason;
  }
  TavCommand accepted(uniqueName("cmd").c_str(), "I:1", nullptr);
  EXPECT_TRUE(accepted.isAccepted());
  TavService good((prefix + "good").c_str(), "I:1", "\0\0\0\0", 4);
  ASSERT_EQ(TavServer::waitRegistered(10000), 1);
  TavRpcInfo query("TAS_DNS/SERVICE_INFO", "");
  std::string pattern = prefix + "*";
  ASSERT_EQ(query.doIt(pattern.c_str(), static_cast<int>(pattern.size()) + 1), 1);
  EXPECT_STREQ(static_cast<char*>(query.getData()), (prefix + "good|I:1|\n").c_str());
}

// Another implementation of the library may not check: the name server
// refuses such names itself and tells the registering server why.
TEST(Registration, TheNameServerRefusesThemWithTheReason) {
  RawPeer server(net().port());
  std::string name = uniqueName("raw-server");
  server.send(wire::RegisterServer{name, 1, 1, ""});
  for (const auto& c : kBadNames) {
    if (c.name.size() > wire::kMaxText) continue;  // the wire cannot carry it
    server.send(wire::RegisterName{c.name, "I:1", 0});
    auto refused = server.receiveAs<wire::NameRefused>();
    EXPECT_EQ(refused.name, c.name);
    EXPECT_EQ(refused.holder, "");
    EXPECT_NE(refused.reason.find(c.reason), std::string::npos) << refused.reason;
  }
  server.send(wire::RegisterName{"fine-format", "I:1\n", 0});
  EXPECT_NE(server.receiveAs<wire::NameRefused>().reason.find("format"), std::string::npos);
  EXPECT_TRUE(net().dns().waitFor("refused forged\\x0aother|I:1| for " + name));
}

// An answer to "everything" that is larger than one frame: the browser gets
// it in pages, the service-information RPC a bounded answer that says so.
TEST(Answers, ABrowseLargerThanAFrameArrivesWholeAndServiceInfoStaysBounded) {
  RawPeer server(net().port());
  std::string name = uniqueName("many");
  server.send(wire::RegisterServer{name, 1, 1, ""});
  // Long names (frames stay small, the entries few) for an answer of 18 MB.
  const std::size_t names = 4500;
  std::string filler(4000, 'f');
  std::vector<std::uint8_t> frames;
  for (std::size_t i = 0; i < names; ++i)
    wire::encode(frames, wire::RegisterName{name + "/" + std::to_string(i) + filler, "I:1;F:2", 0});
  wire::encode(frames, wire::Sync{1});
  server.sendBytes(frames);
  server.receive(wire::Msg::SyncAck);
  // The name server drops a registration link silent for 6 s, and with it
  // the names: on a loaded machine the questions below take longer than that.
  struct KeepAlive {
    std::atomic<bool> done{false};
    std::thread pinger;
    ~KeepAlive() {
      done = true;
      pinger.join();
    }
  } alive;
  alive.pinger = std::thread([&] {
    for (int tick = 0; !alive.done; tick = (tick + 1) % 20) {
      try {
        if (tick == 0) server.send(wire::Ping{});
      } catch (const std::system_error&) {
        return;  // the link is gone: the test's own checks tell
      }
      std::this_thread::sleep_for(50ms);
    }
  });

  TavBrowser browser;
  EXPECT_EQ(browser.getServices((name + "/*").c_str(), 2), static_cast<int>(names));
  EXPECT_TRUE(browser.answered());

  TavRpcInfo query("TAS_DNS/SERVICE_INFO", "", 20);
  std::string pattern = name + "/*";
  ASSERT_EQ(query.doIt(pattern.c_str(), static_cast<int>(pattern.size()) + 1), 1);
  std::string answer(static_cast<char*>(query.getData()));
  EXPECT_LE(answer.size(), 8u << 20);
  EXPECT_EQ(answer.rfind(name + "/0" + filler + "|I:1;F:2|\n", 0), 0u) << answer.substr(0, 200);
  EXPECT_NE(answer.find("(more matches than one answer holds: narrow the pattern)\n"),
            std::string::npos);
}

// A name server of its own with short time-outs and small bounds, started
// through the shell when a descriptor limit is wanted.
struct SmallDns {
  explicit SmallDns(std::vector<std::string> options, int descriptors = 0)
      : port(testsupport::freePort()) {
    std::vector<std::string> argv = {testsupport::binaryPath("tavdns"), "--port",
                                     std::to_string(port), "--bind", "127.0.0.1"};
    argv.insert(argv.end(), options.begin(), options.end());
    if (descriptors > 0) {
      std::string command = "ulimit -n " + std::to_string(descriptors) + " && exec";
      for (const auto& arg : argv) command += " '" + arg + "'";
      argv = {"/bin/sh", "-c", command};
    }
    process = std::make_unique<testsupport::Process>(argv);
    EXPECT_TRUE(process->waitFor("tavdns listening")) << process->err();
  }
  // A client that said Hello.
  std::unique_ptr<RawPeer> client() const {
    auto peer = std::make_unique<RawPeer>(port);
    peer->send(wire::Hello{"test", "localhost", 1});
    return peer;
  }
  std::uint16_t port;
  std::unique_ptr<testsupport::Process> process;
};

struct Misbehaviour {
  const char* what;
  std::function<void(RawPeer&)> act;
  const char* logged;
};

// Every way a peer can hold a connection of the name server without using
// it ends that connection, with one line naming the reason. Each deadline
// once on real time here; stepped on a manual clock, with the instants just
// before them, in time_test.
TEST(NameServerLimits, SilentUnidentifiedOversizeAndTricklingPeersAreClosed) {
  SmallDns dns({"--handshake-timeout", "1", "--frame-timeout", "1"});
  auto dribble = [](RawPeer& peer) {
    peer.send(wire::Hello{"test", "localhost", 1});
    peer.sendBytes(frameHead(wire::Msg::Lookup, 1000));
    for (int i = 0; i < 15; ++i) {
      peer.sendBytes({0});
      std::this_thread::sleep_for(200ms);
    }
  };
  const Misbehaviour cases[] = {
      {"silent", [](RawPeer&) {}, "did not identify itself within 1 s"},
      {"question before Hello",
       [](RawPeer& peer) {
         peer.send(wire::Lookup{1, "x", 0});
       },
       "unexpected Lookup frame before Hello or RegisterServer"},
      {"frame over 64 KiB",
       [](RawPeer& peer) {
         peer.send(wire::Hello{"test", "localhost", 1});
         peer.sendBytes(frameHead(wire::Msg::Lookup, (64u << 10) + 1));
       },
       "too large (limit 65536)"},
      {"a byte now and then", dribble, "frame incomplete for 1 s"},
  };
  for (const auto& c : cases) {
    int before = dns.process->count(c.logged, testsupport::Stream::Both);
    RawPeer peer(dns.port);
    try {
      c.act(peer);
    } catch (const std::exception&) {
      // closed while still acting
    }
    EXPECT_TRUE(peer.closedByPeer()) << c.what;
    EXPECT_TRUE(dns.process->waitForCount(c.logged, before + 1, 5s, testsupport::Stream::Both))
        << c.what << "\n"
        << dns.process->out();
  }
  auto client = dns.client();  // still serving
  client->send(wire::Lookup{7, "TAS_DNS/SERVICE_INFO", 0});
  EXPECT_EQ(client->receiveAs<wire::LookupAnswer>().found, 1);
}

TEST(NameServerLimits, IncompleteFramesOfAllConnectionsShareOneBudget) {
  SmallDns dns({"--input-budget", "140000"});
  std::vector<std::unique_ptr<RawPeer>> holders;
  // A command to a name the name server does not offer: answered NoCommand.
  std::vector<std::uint8_t> data(59990, 'd'), whole;
  wire::encode(whole, wire::Command{"x", wire::Bytes{data.data(), data.size()}});
  std::vector<std::uint8_t> part(whole.begin(), whole.begin() + 50000);
  std::vector<std::uint8_t> rest(whole.begin() + 50000, whole.end());
  for (int i = 0; i < 2; ++i) {
    holders.push_back(dns.client());
    holders.back()->sendBytes(part);
  }
  auto third = dns.client();
  third->sendBytes(part);  // 150000 together: over the budget
  EXPECT_TRUE(third->closedByPeer());
  EXPECT_TRUE(dns.process->waitFor("(input budget)", 5s, testsupport::Stream::Both))
      << dns.process->err();
  // The others still hold theirs and complete them.
  for (auto& holder : holders) {
    holder->sendBytes(rest);
    EXPECT_EQ(holder->receiveAs<wire::NoCommand>().name, "x");
  }
}

TEST(NameServerLimits, ConnectionsBeyondTheBoundAreClosedAtOnceAndLoggedOnce) {
  SmallDns dns({"--max-connections", "5"});
  std::vector<std::unique_ptr<RawPeer>> open;
  for (int i = 0; i < 5; ++i) open.push_back(dns.client());
  for (int i = 0; i < 4; ++i) {
    RawPeer extra(dns.port);
    EXPECT_TRUE(extra.closedByPeer());
  }
  EXPECT_TRUE(dns.process->waitFor("connection limit of 5 reached"));
  EXPECT_EQ(dns.process->count("connection limit of 5 reached"), 1);
  open.pop_back();
  EXPECT_TRUE(dns.process->waitFor("below the connection limit again (4 connections"));
  auto again = dns.client();
  again->send(wire::Lookup{1, "TAS_DNS/SERVICE_INFO", 0});
  EXPECT_EQ(again->receiveAs<wire::LookupAnswer>().found, 1);
}

// Every service-information answer goes to each of the asking connection's
// subscriptions of it: their number is bounded, so no question is multiplied.
TEST(NameServerLimits, ServiceInfoSubscriptionsPerConnectionAreBounded) {
  SmallDns dns({});
  auto client = dns.client();
  for (std::uint32_t id = 1; id <= 17; ++id)
    client->send(wire::Subscribe{id, "TAS_DNS/SERVICE_INFO/RpcOut", 0, 0, 0});
  for (std::uint32_t id = 1; id <= 16; ++id)
    EXPECT_EQ(client->receiveAs<wire::Subscribed>().subId, id);
  EXPECT_EQ(client->receiveAs<wire::NoService>().subId, 17u);
}

// Out of descriptors, the accept loop pauses instead of spinning: one line
// for the episode, not one per attempt.
TEST(NameServerLimits, OutOfDescriptorsTheAcceptLoopPausesAndLogsOnce) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' runtime needs descriptors of its own (the vptr check
  // probes memory through a pipe) and reports false errors without them.
  GTEST_SKIP() << "runs in the plain build only: sanitizers misreport when out of descriptors";
#endif
  SmallDns dns({"--max-connections", "1000"}, 48);
  std::vector<std::unique_ptr<RawPeer>> open;
  for (int i = 0; i < 60; ++i) open.push_back(std::make_unique<RawPeer>(dns.port));
  ASSERT_TRUE(dns.process->waitFor("accept failed: Too many open files", 10s))
      << dns.process->out();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(dns.process->count("accept failed"), 1);
  open.clear();
  EXPECT_TRUE(dns.process->waitFor("accepting connections again", 10s))
      << dns.process->out() << dns.process->err();
  auto client = dns.client();
  client->send(wire::Lookup{1, "TAS_DNS/SERVICE_INFO", 0});
  EXPECT_EQ(client->receiveAs<wire::LookupAnswer>().found, 1);
}

// The same for this process's server: a client says Hello first and soon,
// and the server takes a bounded number of them.
TEST(ServerLimits, UnidentifiedClientsAreClosedAndConnectionsAreBounded) {
  std::string name = uniqueName("svc");
  TavService service(name.c_str(), "I:1", "\0\0\0\0", 4);
  ASSERT_EQ(TavServer::waitRegistered(10000), 1);
  std::uint16_t port = lookup(name).port;
  {
    RawPeer silent(port);
    EXPECT_TRUE(silent.closedByPeer());  // after the handshake time-out of 1 s
    RawPeer early(port);
    early.send(wire::Subscribe{1, name, wire::kWantCurrent, 0, 0});
    EXPECT_TRUE(early.closedByPeer());
    RawPeer large(port);
    large.sendBytes(frameHead(wire::Msg::Hello, (64u << 10) + 1));
    EXPECT_TRUE(large.closedByPeer());
  }
  std::vector<std::unique_ptr<RawPeer>> open;
  for (int i = 0; i < kServerConnections; ++i) {
    open.push_back(std::make_unique<RawPeer>(port));
    open.back()->send(wire::Hello{"test", "localhost", 1});
    open.back()->receive(wire::Msg::Welcome);
  }
  RawPeer extra(port);
  EXPECT_TRUE(extra.closedByPeer());
  open.clear();
  ASSERT_TRUE(testsupport::eventually([&] {
    RawPeer next(port);
    next.send(wire::Hello{"test", "localhost", 1});
    try {
      next.receive(wire::Msg::Welcome);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }));
}

// Peak resident memory of a process (VmHWM), in bytes.
std::size_t peakResident(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  std::size_t kib = 0;
  while (status >> key) {
    if (key == "VmHWM:" && status >> kib) return kib << 10;
    status.ignore(1 << 10, '\n');
  }
  return 0;
}

// Many clients each send one command of the largest size to a command whose
// handler does nothing; the server is a process of its own, so that its
// memory is its own. Half of them send a few at a time, one group after the
// other (an idle connection keeps nothing of its last frame), the other half
// all at once: the server reads only as many frames at once as its input
// budget of 64 MiB holds, counting the commands received and not yet
// handled, and the others wait unread (TCP holds them at their senders) but
// are not closed. Every command arrives.
TEST(ServerLimits, LargeCommandsOfManyClientsStayWithinTheInputBudget) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's shadow memory grows with every byte the server touches";
#endif
  constexpr int kClients = 60;
  constexpr int kGroup = 3;  // fit the budget together
  constexpr std::size_t kBudget = 64u << 20;
  // A frame being copied for its handler, the read buffers, the allocator.
  constexpr std::size_t kMargin = 48u << 20;
  const std::string server = uniqueName("sink");
  const std::string command = server + "/cmd";
  auto env = net().env();
  // Freed memory is given back at once instead of being held for the
  // checker's use-after-free detection: what is measured is the server's.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":quarantine_size_mb=0";
  Process sink({testsupport::binaryPath("tav_flow_helper"), "sink", server, command}, env);
  ASSERT_TRUE(sink.waitFor("ready")) << sink.err();
  const std::uint16_t port = lookup(command).port;
  ASSERT_NE(port, 0);
  std::vector<std::uint8_t> frame;
  wire::encode(frame, wire::Command{command, wire::Bytes{}});
  std::vector<std::uint8_t> data(wire::kMaxPayload - (frame.size() - wire::kHeaderSize), 'c');
  frame.clear();
  wire::encode(frame, wire::Command{command, wire::Bytes{data.data(), data.size()}});
  ASSERT_EQ(frame.size(), wire::kHeaderSize + wire::kMaxPayload);
  const std::size_t base = peakResident(sink.pid());
  std::vector<std::unique_ptr<RawPeer>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawPeer>(port));
    clients.back()->send(wire::Hello{"test", "localhost", 1});
    clients.back()->receive(wire::Msg::Welcome);
  }
  std::atomic<int> refused{0};
  auto sendAll = [&](int from, int to) {
    std::vector<std::thread> senders;
    for (int i = from; i < to; ++i) {
      senders.emplace_back([&, i] {
        try {
          clients[static_cast<std::size_t>(i)]->sendBytes(frame);
        } catch (const std::exception&) {
          ++refused;  // closed by the server
        }
      });
    }
    for (auto& sender : senders) sender.join();
  };
  for (int from = 0; from < kClients / 2; from += kGroup) {
    sendAll(from, from + kGroup);
    ASSERT_TRUE(sink.waitFor("command " + std::to_string(from + kGroup) + "\n", 30s))
        << sink.err().substr(0, 2000);
  }
  sendAll(kClients / 2, kClients);
  EXPECT_EQ(refused.load(), 0) << sink.err().substr(0, 2000);
  EXPECT_TRUE(sink.waitFor("command " + std::to_string(kClients) + "\n", 60s));
  EXPECT_TRUE(sink.running()) << sink.err();
  const std::size_t grown = peakResident(sink.pid()) - base;
  EXPECT_LT(grown, kBudget + kMargin) << (grown >> 20) << " MiB above the server's base";
  std::printf("server's peak %zu MiB above its base\n", grown >> 20);
}

}  // namespace
}  // namespace tavtest
