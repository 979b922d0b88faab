// TLS links across real processes: a name server, a server and clients with
// certificates made by the test, each link refused the way it must be (a
// plain peer meeting a TLS one both ways, another CA, an expired
// certificate), and the settings a program must not start on.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <testsupport/certs.hxx>
#include <testsupport/process.hxx>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testsupport::Process;
using testsupport::RunResult;
using testsupport::TlsFiles;

using Env = std::map<std::string, std::string>;

// Made on first use and shared by the tests, so the certificates from issue() belong together and
// separate processes can accept each other. The tables below hold functions instead of files, so
// no certificate is made during static initialisation.
testsupport::TestCerts& certs() {
  static testsupport::TestCerts made;
  return made;
}

// A name server on a free port, plain or with the files given.
struct NameServer {
  // The settings become the daemon's environment and extra its further options. The constructor
  // does not wait for the daemon, so check listening() before connecting.
  explicit NameServer(const Env& settings = {}, const std::vector<std::string>& extra = {})
      : port(testsupport::freePort()) {
    std::vector<std::string> argv = {testsupport::binaryPath("tavdns"), "--port",
                                     std::to_string(port), "--bind", "127.0.0.1"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    process = std::make_unique<Process>(argv, settings);
  }
  bool listening() const { return process->waitFor("tavdns listening"); }
  // The environment of a tool of this network with its own settings.
  Env tool(const Env& settings = {}) const {
    // The address entries are written after the copy, so they win over entries of the same name in
    // settings.
    Env env = settings;
    env["TAV_DNS_NODE"] = "127.0.0.1";
    env["TAV_DNS_PORT"] = std::to_string(port);
    return env;
  }
  std::uint16_t port;
  std::unique_ptr<Process> process;
};

// Takes the arguments by value because it puts the program's path in front of them.
std::vector<std::string> tavArgs(std::vector<std::string> args) {
  args.insert(args.begin(), testsupport::binaryPath("tav"));
  return args;
}

RunResult tav(const NameServer& dns, const Env& settings, std::vector<std::string> args) {
  return testsupport::run(tavArgs(std::move(args)), 20s, "", dns.tool(settings));
}

TEST(TlsLinks, ValuesAndCommandsFlowAndTheServerKnowsItsClientByName) {
  // Name server, plant server and operator each get a certificate of their own, so the identity
  // checked at the end can only be the operator's.
  NameServer dns(certs().issue("name-server").env());
  ASSERT_TRUE(dns.listening()) << dns.process->err();
  Process server(tavArgs({"serve", "--json", "--server", "tls-plant", "--service", "tls/level",
                          "I:1", "[7]", "--command", "tls/setpoint", "I:1"}),
                 dns.tool(certs().issue("plant-server").env()));
  ASSERT_TRUE(server.waitFor("\"ready\"")) << server.err();
  const Env operatorFiles = certs().issue("operator").env();

  RunResult got = tav(dns, operatorFiles, {"get", "tls/level"});
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "tls/level [7]\n");

  Process watch(tavArgs({"watch", "tls/level", "--count", "2"}), dns.tool(operatorFiles));
  // The get above made the first subscription and the watch makes the second. Writing [8] before
  // that could leave the watch without the change it waits for.
  ASSERT_TRUE(server.waitForCount("\"subscribe\"", 2)) << server.out();
  server.writeStdin("tls/level [8]\n");
  // The watch ends by itself after two values, the current [7] and then [8].
  ASSERT_EQ(watch.waitExit(10s), std::optional<int>(0)) << watch.err();
  EXPECT_NE(watch.out().find("tls/level [8]"), std::string::npos) << watch.out();

  RunResult sent = tav(dns, operatorFiles, {"send", "tls/setpoint", "--values", "[42]"});
  ASSERT_EQ(sent.status, 0) << sent.err;
  ASSERT_TRUE(server.waitFor("\"command\"")) << server.out() << server.err();
  nlohmann::json command;
  // Takes one complete line per round and leaves out a last line without its newline: with
  // "{a}\n{b}\n" the first newline is at 3, so the next round starts at 4.
  for (std::size_t at = 0, end = 0; (end = server.out().find('\n', at)) != std::string::npos;
       at = end + 1) {
    // With exceptions switched off, a line that is not JSON gives a discarded value, which
    // is_object() then filters out. If no command line is found, command stays null and the
    // comparisons below fail.
    auto line = nlohmann::json::parse(server.out().substr(at, end - at), nullptr, false);
    if (line.is_object() && line.value("event", "") == "command") command = line;
  }
  // No argument of the send carries this name; it is the one the client's certificate was issued
  // for.
  EXPECT_EQ(command["identity"], "operator");
  EXPECT_EQ(command["values"], nlohmann::json::parse("[42]"));
}

// Where each side of a refused link says why (one line each), and the tool
// fails (exit 1).
struct Refusal {
  const char* what;
  bool dnsSecure;                               // the name server has TLS
  TlsFiles (*client)(testsupport::TestCerts&);  // null: a plain client
  // Both lines are looked for as parts of the error output, so a row may stop before details that
  // vary.
  const char* clientLine;
  const char* dnsLine;
};

// These share the signature of Refusal::client, so a table row can name one and the certificate is
// made only when the row runs.
TlsFiles valid(testsupport::TestCerts& made) { return made.issue("client"); }
TlsFiles byOtherCa(testsupport::TestCerts& made) { return made.issueByOther("stranger"); }
TlsFiles expired(testsupport::TestCerts& made) { return made.issueExpired("old-client"); }
TlsFiles otherNetwork(testsupport::TestCerts& made) { return made.otherNetwork("elsewhere"); }

// The side that refuses a certificate can name the reason, while the other learns only that it was
// refused. So the detail is in the name server's line for the stranger and expired rows, and the
// roles swap in the last row, where the client does the refusing.
const Refusal kRefusals[] = {
    {"plain client, TLS name server", true, nullptr,
     "TLS refused: the peer speaks TLS and this process is plain",
     "TLS refused: the peer is plain (no TLS handshake) and this process requires TLS"},
    {"TLS client, plain name server", false, valid,
     "TLS refused: the peer closed the link in the handshake",
     "TLS refused: the peer speaks TLS and this process is plain"},
    {"certificate of another CA", true, byOtherCa,
     "TLS refused: the peer refused this side's certificate",
     "TLS refused: the peer's certificate is refused: unable to get local issuer certificate"},
    {"expired certificate", true, expired, "TLS refused: the peer refused this side's certificate",
     "TLS refused: the peer's certificate is refused: certificate has expired"},
    {"name server of another CA", true, otherNetwork,
     "TLS refused: the peer's certificate is refused",
     "TLS refused: the peer refused this side's certificate"},
};

TEST(TlsLinks, EachSideOfARefusedLinkSaysWhyAndTheToolFails) {
  for (const Refusal& refusal : kRefusals) {
    SCOPED_TRACE(refusal.what);
    // A new name server for each row, so its error output starts empty and the count of one below
    // covers this row alone.
    NameServer dns(refusal.dnsSecure ? certs().issue("name-server").env() : Env{});
    ASSERT_TRUE(dns.listening()) << dns.process->err();
    const Env client = refusal.client != nullptr ? refusal.client(certs()).env() : Env{};
    // The name is never registered and need not be: the link to the name server already fails. The
    // two-second time-out leaves the tool time to try again before it gives up.
    RunResult got = tav(dns, client, {"get", "any/name", "--timeout", "2"});
    EXPECT_EQ(got.status, 1) << got.err;
    EXPECT_NE(got.err.find(refusal.clientLine), std::string::npos) << got.err;
    // The line comes from another process and may lag behind the tool's exit, so it is waited for
    // before it is counted.
    EXPECT_TRUE(dns.process->waitFor(refusal.dnsLine, 5s, testsupport::Stream::Err))
        << dns.process->err();
    // Once for the peer and reason, however often the tool tried again.
    EXPECT_EQ(dns.process->count(refusal.dnsLine, testsupport::Stream::Err), 1);
  }
}

// A raw TCP connection to a loopback port that writes what it is given and
// never answers.
class RawPeer {
 public:
  RawPeer(std::uint16_t port, const std::string& bytes) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // True only if the connection was made and every byte was taken; with an empty string send
    // returns 0, which equals the size. MSG_NOSIGNAL turns a write to a closed connection into an
    // error instead of a signal that would end the test.
    connected_ =
        ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  ~RawPeer() { ::close(fd_); }
  // The object owns the descriptor, and a copy would close it a second time.
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;
  bool connected() const { return connected_; }
  // Whether the other side closed the connection within the time.
  bool closedWithin(std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      // Waits in slices of 50 ms so that the deadline is looked at again even when nothing
      // arrives.
      pollfd entry{fd_, POLLIN, 0};
      if (::poll(&entry, 1, 50) <= 0) continue;
      char byte = 0;
      // Zero means an orderly close and a negative result an error such as a reset; both count as
      // closed. A byte that does arrive is dropped and the wait goes on.
      if (::recv(fd_, &byte, 1, 0) <= 0) return true;
    }
    return false;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// A handshake that never ends holds a connection only until the handshake
// time-out, and counts against the connection bound meanwhile.
TEST(TlsLinks, StalledHandshakesAreBoundByTheHandshakeTimeOutAndTheConnectionBound) {
  NameServer dns(certs().issue("name-server").env(),
                 {"--handshake-timeout", "1", "--max-connections", "2"});
  ASSERT_TRUE(dns.listening()) << dns.process->err();
  // These two fill the bound of two connections and have to stay open while the third is tried.
  // One sends nothing at all, the other starts and then stops.
  RawPeer silent(dns.port, "");
  // The explicit length is needed because the text contains a zero byte, at which a plain C string
  // would end after three bytes.
  RawPeer halfHello(dns.port, std::string("\x16\x03\x01\x00\x40", 5));
  ASSERT_TRUE(silent.connected() && halfHello.connected());
  {
    // Closed at once, well before the handshake time-out.
    RawPeer beyond(dns.port, "");
    EXPECT_TRUE(beyond.closedWithin(500ms));
  }
  EXPECT_TRUE(silent.closedWithin(5s));
  EXPECT_TRUE(halfHello.closedWithin(5s));
  // Two time-outs, one for each stalled peer.
  EXPECT_TRUE(dns.process->waitForCount("handshake time-out", 2, 5s, testsupport::Stream::Err))
      << dns.process->err();
  EXPECT_TRUE(dns.process->waitFor("connection limit of 2 reached")) << dns.process->out();
  // With the stalled peers gone their places are free again, so a client with a valid certificate
  // gets through: the bound counts open connections, not all those ever made.
  RunResult listed = tav(dns, certs().issue("operator").env(), {"list"});
  EXPECT_EQ(listed.status, 0) << listed.err;
}

// Settings a program must refuse to start on, each said in one line.
struct BadSettings {
  const char* what;
  // A plain function pointer, which the lambdas in the table convert to because they capture
  // nothing. The directory is for rows that need a path or a file of their own.
  Env (*settings)(testsupport::TestCerts&, const testsupport::TempDir&);
  const char* line;
};

const BadSettings kBadSettings[] = {
    {"only a certificate",
     [](testsupport::TestCerts& made, const testsupport::TempDir&) {
       return Env{{"TAV_TLS_CERT", made.issue("x").cert}};
     },
     "TLS settings: TAV_TLS_CERT set but TAV_TLS_KEY, TAV_TLS_CA not"},
    {"no CA",
     [](testsupport::TestCerts& made, const testsupport::TempDir&) {
       TlsFiles files = made.issue("x");
       return Env{{"TAV_TLS_CERT", files.cert}, {"TAV_TLS_KEY", files.key}};
     },
     "TLS settings: TAV_TLS_CERT, TAV_TLS_KEY set but TAV_TLS_CA not"},
    {"a file that is not there",
     [](testsupport::TestCerts& made, const testsupport::TempDir& dir) {
       Env env = made.issue("x").env();
       // Starts from a complete, valid set and spoils one entry, so that entry alone can be the
       // reason for the refusal.
       env["TAV_TLS_KEY"] = dir.path() + "/missing.key";
       return env;
     },
     "TLS settings: TAV_TLS_KEY "},
    {"a CA file that is no PEM",
     [](testsupport::TestCerts& made, const testsupport::TempDir& dir) {
       Env env = made.issue("x").env();
       env["TAV_TLS_CA"] = dir.write("ca.pem", "not a certificate\n");
       return env;
     },
     "TLS settings: TAV_TLS_CA "},
    {"a key of another certificate",
     [](testsupport::TestCerts& made, const testsupport::TempDir&) {
       Env env = made.issue("x").env();
       // A proper key, but issued with another certificate: each file is good by itself and only
       // the pair is wrong.
       env["TAV_TLS_KEY"] = made.issue("y").key;
       return env;
     },
     "is not the key of TAV_TLS_CERT"},
};

TEST(TlsSettings, ProgramsRefuseToStartOnUnusableSettings) {
  // Lives outside the loop because the settings hold paths into it that the started programs read.
  testsupport::TempDir dir;
  for (const BadSettings& bad : kBadSettings) {
    SCOPED_TRACE(bad.what);
    const Env settings = bad.settings(certs(), dir);
    // A client tool and the daemon must both refuse. No name server runs for the tool, as the
    // settings have to be rejected before a link matters.
    const std::vector<std::vector<std::string>> programs = {
        tavArgs({"get", "any/name"}),
        {testsupport::binaryPath("tavdns"), "--port", std::to_string(testsupport::freePort())}};
    for (const auto& argv : programs) {
      RunResult got = testsupport::run(argv, 10s, "", settings);
      // Status 2 sets unusable settings apart from a refused or missing link, which ends with 1.
      EXPECT_EQ(got.status, 2) << argv[0] << ": " << got.err;
      EXPECT_NE(got.err.find(bad.line), std::string::npos) << got.err;
      // The first newline must also be the last character: "abc\n" has size 4 and its newline at
      // 3. Empty output would pass this line, but the search above has then already failed.
      EXPECT_EQ(got.err.find('\n'), got.err.size() - 1) << "one line: " << got.err;
      EXPECT_EQ(got.out, "");
    }
  }
}

}  // namespace
