// What a foreign page, a server on the Tav network or a peer of the web server
// can make the console do: answer under a name an attacker's name server gave
// this host, trust a document that only looks like a bridge's diagnostics,
// hold its threads with requests that never end, or keep and send values
// whole. Real processes throughout: tavdns, `tav serve`, a bridge where one is
// needed, the console, pages in headless Chromium and raw sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <testsupport/bridge_rig.hxx>
#include <testsupport/browser.hxx>
#include <testsupport/certs.hxx>
#include <thread>

#include "metrics_sample.hxx"

namespace {

using namespace std::chrono_literals;
using testsupport::binaryPath;
using testsupport::Process;

constexpr const char* kBridge = "PVSSSys1Man5:TAVHandler";

class ConsoleGuards : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testsupport::Browser::findChromium().empty())
      GTEST_SKIP() << "no chromium on PATH: the console's page cannot be tested here";
    ASSERT_TRUE(rig.startNameServer()) << rig.error;
  }

  std::map<std::string, std::string> env() const { return rig.tavEnv(); }

  std::unique_ptr<Process> serve(std::vector<std::string> args) {
    args.insert(args.begin(), "serve");
    auto process = rig.startTav(args);
    EXPECT_TRUE(process->waitFor("ready", 20s)) << process->err();
    return process;
  }

  std::unique_ptr<Process> startConsole(std::vector<std::string> extra, int& port,
                                        std::map<std::string, std::string> more = {}) {
    port = testsupport::freePort();
    std::vector<std::string> argv = {binaryPath("tav-console"), "--port", std::to_string(port),
                                     "--poll-ms", "300"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    more.merge(env());
    auto process = std::make_unique<Process>(argv, more);
    EXPECT_TRUE(process->waitFor("tav-console listening on http://127.0.0.1:")) << process->err();
    return process;
  }

  // Waits until the console lists a name of the network.
  static bool lists(int port, const std::string& name) {
    httplib::Client client("127.0.0.1", port);
    return testsupport::eventually(
        [&] {
          auto got = client.Get("/api/network");
          return got && got->status == 200 && got->body.find('"' + name + '"') != std::string::npos;
        },
        20s);
  }

  static std::string textOf(const std::string& id) {
    return "((document.getElementById('" + id + "') || {}).textContent || '')";
  }

  testsupport::BridgeRig rig;
};

// --- Host names -------------------------------------------------------------

struct HostCase {
  std::string host;  // PORT stands for the console's port
  int status;
};

TEST_F(ConsoleGuards, AnswersOnlyUnderItsOwnHostNames) {
  auto conv = serve({"--server", "conv", "--command", "conv/cmd", "I:1"});
  int port = 0;
  auto console = startConsole({"--allow-commands"}, port);
  const std::string p = std::to_string(port);
  const HostCase cases[] = {
      {"127.0.0.1:" + p, 200},     {"localhost:" + p, 200},
      {"[::1]:" + p, 200},         {"Console.LOCALHOST:" + p, 200},
      {"evil.example:" + p, 421},  {"127.0.0.1:" + std::to_string(port + 1), 421},
      {"localhost", 421},          {"", 421},
      {"plant-console:" + p, 421},
  };
  auto statusOf = [](int to, const std::string& host) {
    httplib::Client client("127.0.0.1", to);
    auto got = client.Get("/api/network", {{"Host", host}});
    return got ? got->status : -1;
  };
  for (const auto& c : cases) EXPECT_EQ(statusOf(port, c.host), c.status) << c.host;
  ASSERT_TRUE(lists(port, "conv/cmd"));

  // A page of a foreign site whose name its name server pointed at this host
  // is same-origin with the console as far as the browser knows.
  testsupport::Browser browser({"--host-resolver-rules=MAP evil.example 127.0.0.1"});
  const std::string send =
      "window.sent = null; fetch('/api/send', {method: 'POST', headers: {'Content-Type': "
      "'application/json'}, body: JSON.stringify({name: 'conv/cmd', values: '[VALUE]'})})"
      ".then(r => { window.sent = r.status; }, e => { window.sent = String(e); })";
  auto sendFrom = [&](const std::string& url, const std::string& value) {
    browser.open(url);
    EXPECT_TRUE(
        browser.waitUntil("location.href === '" + url + "' && document.readyState === 'complete'"));
    std::string script = send;
    script.replace(script.find("VALUE"), 5, value);
    browser.evaluate(script);
    EXPECT_TRUE(browser.waitUntil("window.sent !== null && window.sent !== undefined"));
    return browser.evaluate("window.sent");
  };
  EXPECT_EQ(sendFrom("http://evil.example:" + p + "/", "777"), 421);
  EXPECT_EQ(sendFrom("http://localhost:" + p + "/", "1"), 200);
  EXPECT_TRUE(conv->waitFor("conv/cmd client=")) << conv->out();
  EXPECT_EQ(conv->count("conv/cmd client="), 1) << conv->out();
  EXPECT_EQ(conv->out().find("777"), std::string::npos) << conv->out();

  // A name of the console's host, as its users type it, once it is listed.
  int listedPort = 0;
  auto listed = startConsole({"--allow-host", "Plant-Console,other"}, listedPort);
  EXPECT_EQ(statusOf(listedPort, "plant-console:" + std::to_string(listedPort)), 200);
  EXPECT_EQ(statusOf(listedPort, "OTHER:" + std::to_string(listedPort)), 200);
  EXPECT_EQ(statusOf(listedPort, "evil.example:" + std::to_string(listedPort)), 421);
}

// --- The command token ------------------------------------------------------

// Anyone who reaches an address other than loopback could command the plant:
// the console does not start so without a token.
TEST_F(ConsoleGuards, CommandsOffLoopbackNeedAToken) {
  struct StartCase {
    std::vector<std::string> args;
    std::string error;  // the line on standard error, "" when it starts
  };
  const std::string token = rig.dir.write("token", "  s3cret-token \n");
  const std::string empty = rig.dir.write("empty", "\n");
  const StartCase cases[] = {
      {{"--allow-commands", "--bind", "0.0.0.0"},
       "tav-console: --allow-commands on 0.0.0.0 (not loopback) needs --token-file: anyone "
       "reaching the port could command the plant\n"},
      {{"--allow-commands", "--bind", "::"}, "needs --token-file"},
      {{"--allow-commands", "--token-file", rig.dir.path() + "/none"},
       "tav-console: --token-file " + rig.dir.path() + "/none: cannot be read\n"},
      {{"--allow-commands", "--token-file", empty}, "its first line holds no token"},
      {{"--allow-commands", "--bind", "0.0.0.0", "--token-file", token}, ""},
      {{"--bind", "0.0.0.0"}, ""},
      {{"--allow-commands", "--bind", "127.0.0.2"}, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {binaryPath("tav-console"), "--port",
                                     std::to_string(testsupport::freePort())};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    if (!c.error.empty()) {
      auto result = testsupport::run(argv, 10s, "", env());
      EXPECT_EQ(result.status, 2) << c.args.back();
      EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
      EXPECT_EQ(result.out, "") << c.args.back();
      continue;
    }
    Process console(argv, env());
    EXPECT_TRUE(console.waitFor("tav-console listening on")) << c.args.back() << console.err();
  }
}

// With --token-file the page sends only when opened with the token (in the
// URL's fragment, which the browser keeps to itself), and a request sends
// only with it in its Authorization header.
TEST_F(ConsoleGuards, CommandsNeedTheTokenOfTheFile) {
  auto conv = serve({"--server", "conv", "--command", "conv/cmd", "I:1"});
  int port = 0;
  auto console = startConsole(
      {"--allow-commands", "--token-file", rig.dir.write("token", "s3cret-token\n")}, port);
  EXPECT_TRUE(console->waitFor("(commands allowed with the token)")) << console->out();
  ASSERT_TRUE(lists(port, "conv/cmd"));
  const std::string body = R"({"name": "conv/cmd", "values": "[1]"})";
  struct HeaderCase {
    std::string authorization;  // "" for none
    int status;
  };
  const HeaderCase cases[] = {
      {"", 401},
      {"Bearer wrong-token!", 401},
      {"Bearer s3cret-toke", 401},
      {"s3cret-token", 401},
      {"Bearer s3cret-token", 200},
  };
  httplib::Client client("127.0.0.1", port);
  for (const auto& c : cases) {
    httplib::Headers headers;
    if (!c.authorization.empty()) headers.emplace("Authorization", c.authorization);
    auto got = client.Post("/api/send", headers, body, "application/json");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, c.status) << c.authorization << ": " << got->body;
  }
  EXPECT_TRUE(conv->waitFor("conv/cmd client=")) << conv->out();

  testsupport::Browser browser;
  const std::string page = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto open = [&](const std::string& url) {
    browser.open(url);
    EXPECT_TRUE(browser.waitUntil(
        "[...(document.getElementById('send-name') || {options: []}).options].some(o => "
        "o.value === 'conv/cmd')"));
  };
  auto send = [&](const std::string& value) {
    browser.evaluate(
        "document.getElementById('send-result').textContent = '';"
        "document.getElementById('send-name').value = 'conv/cmd';"
        "document.getElementById('send-values').value = '[" +
        value + "]';document.getElementById('send-button').click()");
    EXPECT_TRUE(browser.waitUntil(textOf("send-result") + " !== ''"));
    return browser.evaluate(textOf("send-result")).get<std::string>();
  };
  open(page);
  EXPECT_NE(send("777").find("refused: no or a wrong token"), std::string::npos);
  open(page + "#token=s3cret-token");
  EXPECT_NE(send("5").find("sent 4 bytes to conv/cmd"), std::string::npos);
  // Watching a service replaces the fragment; the page keeps the token.
  browser.evaluate("location.hash = 'watch=conv%2Fcmd'");
  EXPECT_NE(send("6").find("sent 4 bytes to conv/cmd"), std::string::npos);
  EXPECT_TRUE(conv->waitForCount("conv/cmd client=", 3)) << conv->out();
  EXPECT_EQ(conv->out().find("777"), std::string::npos) << conv->out();
}

// --- HTTPS ------------------------------------------------------------------

// With the Tav TLS settings the page comes over HTTPS with the same
// certificate: a plain request gets nothing, and the page's commands carry
// its https origin.
TEST_F(ConsoleGuards, ServesHttpsWithTheTavCertificate) {
  testsupport::TestCerts certs;
  rig.tavSettings = certs.issue("tavdns").env();
  ASSERT_TRUE(rig.restartNameServer()) << rig.error;
  auto conv = serve({"--server", "conv", "--command", "conv/cmd", "I:1"});
  const int port = testsupport::freePort();
  std::map<std::string, std::string> settings = env();
  for (const auto& [key, value] : certs.issue("console").env()) settings[key] = value;
  Process console({binaryPath("tav-console"), "--port", std::to_string(port), "--poll-ms", "300",
                   "--allow-commands"},
                  settings);
  ASSERT_TRUE(console.waitFor("tav-console listening on https://127.0.0.1:")) << console.err();

  httplib::Client plain("127.0.0.1", port);
  plain.set_read_timeout(5, 0);
  EXPECT_FALSE(plain.Get("/api/network"));
  EXPECT_TRUE(console.waitFor("TLS handshake failed")) << console.out();

  testsupport::Browser browser({"--ignore-certificate-errors"});
  browser.open("https://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_TRUE(browser.waitUntil(
      "[...(document.getElementById('send-name') || {options: []}).options].some(o => "
      "o.value === 'conv/cmd')"));
  browser.evaluate(
      "document.getElementById('send-name').value = 'conv/cmd';"
      "document.getElementById('send-values').value = '[3]';"
      "document.getElementById('send-button').click()");
  EXPECT_TRUE(browser.waitUntil(textOf("send-result") + ".includes('sent 4 bytes to conv/cmd')"))
      << browser.evaluate(textOf("send-result"));
  EXPECT_TRUE(conv->waitFor("conv/cmd client=")) << conv->out();
}

// --- Diagnostics documents ----------------------------------------------------

const std::string kProject = testsupport::bridgeProject(R"(type PUMP
  speed float
dp pump1 PUMP
dp qoTavDefaultConfig TavConfig
)");

struct DocumentCase {
  std::string document;  // what server "bad" serves as bad/Diagnostics
  std::string fault;     // the reason the console gives
};

TEST_F(ConsoleGuards, AMalformedDiagnosticsDocumentMarksOnlyItsSource) {
  ASSERT_TRUE(rig.startEventManager(kProject)) << rig.error;
  auto bridge = rig.startBridge(5, "[TAV Server Services]\npump1.speed, console/speed, F:1\n");
  const DocumentCase cases[] = {
      {R"({"server": 5, "items": []})", "server is not a text"},
      {R"({"server": "bad", "items": [{"kind": "k", "name": "n", "updates": "12"}]})",
       "items[0].updates is not a count"},
      {R"({"server": "bad", "items": [{"kind": "k", "name": "n", "dps": "x"}]})",
       "items[0].dps is not a list of texts"},
      {R"({"server": "bad", "items": {}})", "items is not a list"},
      {R"({"server": "other", "items": []})", "server names another server than bad"},
      {"not JSON at all", "not JSON"},
  };
  // Bad from its first document on.
  auto bad = serve({"--server", "bad", "--service", "bad/Diagnostics", "C",
                    nlohmann::json::array({cases[0].document}).dump()});
  int port = 0;
  auto console = startConsole({}, port);
  testsupport::Browser browser;
  browser.open("http://127.0.0.1:" + std::to_string(port) + "/");
  httplib::Client client("127.0.0.1", port);

  const std::string goodUp = std::string("tav_bridge_up{bridge=\"") + kBridge + "\"}";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    bad->writeStdin("bad/Diagnostics " + nlohmann::json::array({c.document}).dump() + "\n");
    std::string metrics;
    EXPECT_TRUE(testsupport::eventually(
        [&] {
          auto got = client.Get("/metrics");
          metrics = got ? std::to_string(got->status) + "\n" + got->body : "no answer";
          auto bridges = client.Get("/api/bridges");
          return got && got->status == 200 && sample(got->body, goodUp) == 1 &&
                 sample(got->body, "tav_bridge_diagnostics_valid{bridge=\"bad\"}") == 0 &&
                 bridges && bridges->body.find(c.fault) != std::string::npos;
        },
        20s))
        << metrics;
    // The page shows the bridge with its items and the bad source with why.
    EXPECT_TRUE(browser.waitUntil(textOf("bridge-list") + ".includes('console/speed') && " +
                                      textOf("bridge-list") + ".includes('" + c.fault + "')",
                                  20s))
        << browser.evaluate(textOf("bridge-list"));
  }

  // A document over the console's bound is not read at all, and no longer
  // subscribed; the bridge beside it still is.
  bad->writeStdin("@hex bad/Diagnostics " + std::string(2 * ((4U << 20U) + 1), '7') + "\n");
  std::string bridges;
  EXPECT_TRUE(testsupport::eventually(
      [&] {
        auto got = client.Get("/api/bridges");
        bridges = got ? got->body.substr(0, 2000) : "no answer";
        return got && got->body.find(
                          "a document of 4194305 bytes, more than the 4 MiB the "
                          "console reads") != std::string::npos;
      },
      20s))
      << bridges;
  EXPECT_TRUE(console->waitFor("tav-console: the diagnostics of bad are not taken: a document"));
  auto metrics = client.Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(sample(metrics->body, goodUp), 1);
}

// A server named like a bridge with more items than /metrics gives one by
// one: it gets its totals and says so, and a scrape stays bounded.
TEST_F(ConsoleGuards, ItemSeriesStopAtTenThousandItemsOfABridge) {
  struct ItemsCase {
    std::size_t items;
    double truncated;
    std::size_t series;  // tav_bridge_item_up lines of the bridge
  };
  const ItemsCase cases[] = {{10000, 0, 10000}, {10001, 1, 0}};
  auto document = [](std::size_t items) {
    nlohmann::json doc = {{"server", "big"}, {"items", nlohmann::json::array()}};
    for (std::size_t i = 0; i < items; ++i)
      doc["items"].push_back({{"kind", "server service"},
                              {"name", "big/n" + std::to_string(i)},
                              {"link", "served"},
                              {"updates", 2}});
    return nlohmann::json::array({doc.dump()}).dump();
  };
  auto big = serve({"--server", "big", "--service", "big/Diagnostics", "C", document(1)});
  int port = 0;
  auto console = startConsole({}, port);
  httplib::Client client("127.0.0.1", port);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.items);
    big->writeStdin("big/Diagnostics " + document(c.items) + "\n");
    std::string metrics;
    EXPECT_TRUE(testsupport::eventually(
        [&] {
          auto got = client.Get("/metrics");
          metrics = got ? got->body : "no answer";
          return got && sample(metrics, "tav_bridge_updates_total{bridge=\"big\"}") ==
                            2.0 * static_cast<double>(c.items);
        },
        20s))
        << metrics.substr(0, 2000);
    EXPECT_EQ(sample(metrics, "tav_bridge_items_truncated{bridge=\"big\"}"), c.truncated);
    std::size_t series = 0;
    for (std::size_t at = 0;
         (at = metrics.find("tav_bridge_item_up{bridge=\"big\"", at)) != std::string::npos; ++at)
      ++series;
    EXPECT_EQ(series, c.series);
  }
}

// --- Slow clients -------------------------------------------------------------

// A TCP connection to the console from a chosen loopback address.
class RawConnection {
 public:
  RawConnection(const char* from, int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    connected_ = bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                 connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0;
  }
  ~RawConnection() { close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  void send(const std::string& text) { (void)::send(fd_, text.data(), text.size(), MSG_NOSIGNAL); }

  // Whether the console closed it (anything it sent before is read away).
  bool closed() {
    for (char buffer[4096];;) {
      pollfd one{fd_, POLLIN, 0};
      if (poll(&one, 1, 0) <= 0) return false;
      ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return true;
    }
  }

  // What the console answers to a request, read until it closes or the deadline.
  std::string answer(std::chrono::milliseconds timeout) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (char buffer[4096];;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd one{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&one, 1, static_cast<int>(left.count())) <= 0) return out;
      ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return out;
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

TEST_F(ConsoleGuards, SlowRequestHeadsHoldNoThreadForLong) {
  int port = 0;
  auto console = startConsole({}, port);
  const std::string head = "GET /api/network HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nX-Slow: " + std::string(40, 'x');
  constexpr int kSlow = 40;
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<RawConnection>("127.0.0.1", port));
    ASSERT_TRUE(slow.back()->connected());
  }
  // One byte every 2 s on each, until every one is closed (at most 16 s: the
  // console's default deadline is 10 s from a request's first byte).
  const auto start = std::chrono::steady_clock::now();
  std::vector<bool> closed(kSlow, false);
  std::atomic<bool> othersServed{false};
  std::string otherAnswer;
  std::thread other;
  for (std::size_t at = 0; at < head.size() && std::chrono::steady_clock::now() - start < 16s;
       ++at) {
    int open = 0;
    for (int i = 0; i < kSlow; ++i) {
      if (!closed[i] && slow[i]->closed()) closed[i] = true;
      if (closed[i]) continue;
      slow[i]->send(head.substr(at, 1));
      ++open;
    }
    if (open == 0) break;
    if (at == 1) {
      // Meanwhile, without holding up the trickle, another address is served.
      other = std::thread([&] {
        RawConnection connection("127.0.0.2", port);
        connection.send("GET /api/network HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\n\r\n");
        otherAnswer = connection.answer(3s);
        othersServed = otherAnswer.rfind("HTTP/1.1 200", 0) == 0;
      });
    }
    std::this_thread::sleep_for(2s);  // the trickle's own pace, not a wait for the console
  }
  other.join();
  EXPECT_TRUE(othersServed) << "answer: " << otherAnswer;
  int stillOpen = 0;
  for (int i = 0; i < kSlow; ++i) stillOpen += !(closed[i] || slow[i]->closed());
  EXPECT_EQ(stillOpen, 0) << "of " << kSlow << " slow connections after "
                          << std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count()
                          << " s";
  // Closed at the request's deadline, or sooner when a loaded machine held
  // the trickle back past the read time-out; either way said in the log.
  EXPECT_TRUE(console->waitFor("tav-console: closed the connection of 127.0.0.1:"))
      << console->out();
  // The address that trickled is served again once its connections went.
  httplib::Client client("127.0.0.1", port);
  auto got = client.Get("/api/network");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
}

// --- Large values -------------------------------------------------------------

// Peak resident memory of a process (kB), -1 when unknown.
long peakKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// A page's event stream of one watched service, read in a thread of its own
// until it goes; keeps the first "value" event of a value of at least
// `size` bytes (its first MiB and its length).
class EventStream {
 public:
  EventStream(int port, const std::string& name, std::size_t size)
      : client_("127.0.0.1", port), marker_("\"size\":" + std::to_string(size)), size_(size) {
    client_.set_read_timeout(60s);
    thread_ = std::thread([this, name] {
      client_.Get(("/events?watch=" + name).c_str(), [this](const char* data, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) take(data[i]);
        return !stopping_;
      });
    });
  }
  ~EventStream() {
    stopping_ = true;
    client_.stop();
    thread_.join();
  }
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  bool hasValue() const { return valueBytes_ > 0; }
  std::size_t valueBytes() const { return valueBytes_; }
  std::string value() const {
    std::lock_guard<std::mutex> g(mu_);
    return value_;
  }

 private:
  static constexpr std::size_t kKept = 1U << 20U;

  void take(char c) {
    if (valueBytes_ > 0) return;
    ++bytes_;
    if (event_.size() < kKept) event_ += c;
    bool end = c == '\n' && last_ == '\n';
    last_ = c;
    if (!end) return;
    const std::string head = "event: value\ndata: ";
    if (event_.rfind(head, 0) == 0 &&
        (bytes_ > size_ || event_.find(marker_) != std::string::npos)) {
      std::lock_guard<std::mutex> g(mu_);
      value_ = event_.substr(head.size());
      valueBytes_ = bytes_;
    }
    event_.clear();
    bytes_ = 0;
  }

  httplib::Client client_;
  std::string marker_;
  std::size_t size_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::string event_, value_;
  char last_ = 0;
  std::size_t bytes_ = 0;
  std::atomic<std::size_t> valueBytes_{0};
};

bool allHaveValues(const std::vector<std::unique_ptr<EventStream>>& pages) {
  for (const auto& page : pages)
    if (!page->hasValue()) return false;
  return true;
}

TEST_F(ConsoleGuards, LargeValuesAreCappedAndTheirBytesBounded) {
  constexpr int kServices = 8;
  constexpr std::size_t kSize = (16U << 20U) - 4096U;  // within one frame
  std::vector<std::string> args = {"--server", "big"};
  for (int i = 1; i <= kServices; ++i)
    args.insert(args.end(), {"--service", "big/" + std::to_string(i), "X", "[0]"});
  auto big = serve(args);
  // The blocks the address sanitizer holds back after they are freed would
  // count as the console's memory (ignored without the sanitizer).
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string sanitizer = std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=1";
  const std::string hex(2 * kSize, '1');
  for (int i = 1; i <= kServices; ++i)
    big->writeStdin("@hex big/" + std::to_string(i) + " " + hex + "\n");
  int port = 0;
  auto console = startConsole({}, port, {{"ASAN_OPTIONS", sanitizer}});
  ASSERT_TRUE(lists(port, "big/8"));
  const long before = peakKb(console->pid());

  {
    std::vector<std::unique_ptr<EventStream>> pages;
    for (int i = 1; i <= kServices; ++i)
      pages.push_back(std::make_unique<EventStream>(port, "big/" + std::to_string(i), kSize));
    ASSERT_TRUE(testsupport::eventually([&] { return allHaveValues(pages); }, 60s));
    const long grown = peakKb(console->pid()) - before;
    std::printf("console peak grew by %ld MiB for %d pages of %zu-byte values\n", grown / 1024,
                kServices, kSize);
    // The library's copy of each value (128 MiB), and little besides.
    EXPECT_LT(grown, 320L * 1024) << "kB";
    for (const auto& page : pages) {
      EXPECT_LT(page->valueBytes(), 512U << 10U);
      nlohmann::json value = nlohmann::json::parse(page->value(), nullptr, false);
      EXPECT_EQ(value.value("size", 0U), kSize) << page->value().substr(0, 200);
      EXPECT_EQ(value.value("truncated", false), true);
    }
  }

  // The page says how much it shows, and hands out the whole value (once the
  // streams above are gone: they count against this address's connections).
  httplib::Client client("127.0.0.1", port);
  ASSERT_TRUE(testsupport::eventually([&] {
    auto got = client.Get("/metrics");
    return got && sample(got->body, "tav_console_event_streams") == 0;
  }));
  testsupport::Browser browser;
  browser.open("http://127.0.0.1:" + std::to_string(port) + "/#watch=big/1");
  EXPECT_TRUE(browser.waitUntil(textOf("watched-meta") + ".includes('" + std::to_string(kSize) +
                                    " bytes (first 65536 shown)')",
                                30s))
      << browser.evaluate(textOf("watched-meta") + " + ' | ' + " + textOf("watched-state") +
                          " + ' | ' + " + textOf("stream"));
  browser.evaluate(
      "window.whole = null; fetch(document.querySelector('#watched-meta a').href)"
      ".then(r => r.arrayBuffer()).then(b => { window.whole = b.byteLength; })");
  EXPECT_TRUE(browser.waitUntil("window.whole !== null", 30s));
  EXPECT_EQ(browser.evaluate("window.whole"), kSize);

  // The bytes of all watched values together are bounded: with room for two
  // values, the third watch ends with the reason.
  int smallPort = 0;
  auto small = startConsole({"--max-watched-mib", "40"}, smallPort);
  ASSERT_TRUE(lists(smallPort, "big/3"));
  std::vector<std::unique_ptr<EventStream>> pages;
  for (int i = 1; i <= 3; ++i)
    pages.push_back(std::make_unique<EventStream>(smallPort, "big/" + std::to_string(i), kSize));
  int ended = 0;
  ASSERT_TRUE(testsupport::eventually([&] { return allHaveValues(pages); }, 60s));
  for (const auto& page : pages)
    ended += page->value().find("not watched any more") != std::string::npos;
  EXPECT_EQ(ended, 1);
  EXPECT_TRUE(small->waitFor("tav-console: stopped watching big/")) << small->out();
}

}  // namespace
