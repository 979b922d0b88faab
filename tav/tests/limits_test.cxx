// What peers cannot do to the name server and to a server: register names
// that forge answers, take a name for good, or get answers too large to
// receive. This process is the server under test and its name is the one a
// holder takes first, so it has a test program of its own.
#include <unistd.h>

#include "network_fixture.hxx"
#include "raw_peer.hxx"

namespace tavtest {
namespace {

Network& net() { return Network::get(); }
[[maybe_unused]] const bool installed = Network::install();

struct Report {
  int severity;
  int code;
  std::string message;
};

class ErrorLog : public TavErrorHandler {
 public:
  void errorHandler(int severity, int code, char* msg) override {
    std::lock_guard<std::mutex> g(mu_);
    reports_.push_back(Report{severity, code, msg});
    cv_.notify_all();
  }
  // Waits until a report with this code and text arrived.
  bool waitFor(int code, const std::string& text, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, timeout, [&] { return countLocked(code, text) > 0; });
  }
  int count(int code, const std::string& text) {
    std::lock_guard<std::mutex> g(mu_);
    return countLocked(code, text);
  }

 private:
  int countLocked(int code, const std::string& text) {
    int n = 0;
    for (const auto& report : reports_)
      n += report.code == code && report.message.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Report> reports_;
};

ErrorLog& errors() {
  static ErrorLog* log = [] {
    auto* created = new ErrorLog;
    TavServer::addErrorHandler(created);
    return created;
  }();
  return *log;
}

const std::string& serverName() {
  static const std::string name = "limits-" + std::to_string(getpid());
  return name;
}

wire::LookupAnswer lookup(const std::string& name) {
  RawPeer dns(net().port());
  dns.send(wire::Lookup{1, name, 0});
  return dns.receiveAs<wire::LookupAnswer>();
}

// First, as every other test needs this process's server: a server started
// while another holds its name is refused once, asks again, and comes on
// line as soon as the holder is gone.
TEST(Registration, ARefusedServerNameIsAskedForAgainUntilTheHolderIsGone) {
  errors();
  auto holder = net().serve({"--server", serverName()});
  TavService mine((serverName() + "/svc").c_str(), "I:1", "\1\0\0\0", 4);
  ASSERT_EQ(TavServer::start(serverName().c_str()), 1);
  ASSERT_TRUE(errors().waitFor(TAV_ERR_DUPLICATE_SERVER, "held by a live server"));
  // Long enough for two more attempts (after 0.5 s and 1 s).
  ASSERT_TRUE(net().dns().waitForCount("refused server " + serverName(), 1));
  std::this_thread::sleep_for(2s);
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
  }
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
  const std::size_t names = 100000;
  std::string filler(150, 'f');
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
      if (tick == 0) server.send(wire::Ping{});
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
  EXPECT_EQ(answer.rfind(name + "/0" + filler + "|I:1;F:2|\n", 0), 0u);
  EXPECT_NE(answer.find("(more matches than one answer holds: narrow the pattern)\n"),
            std::string::npos);
}

}  // namespace
}  // namespace tavtest
