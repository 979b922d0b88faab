// The conventions the tools and daemons share, checked by running them: a
// table of invocations with their exit status and the shape of what they
// print, against a real name server, event manager and Tav server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <testsupport/process.hxx>

#include <array>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "toolsupport/Text.hxx"
#include "toolsupport/Time.hxx"

namespace {

using testsupport::Process;
using namespace std::chrono_literals;

// The project the site's event manager loads: pump1 has three elements, while c1 is a plain int
// without any. Rows below compare pump1.speed with 2.5 and find these names with a System1:
// prefix, so a change here must be followed there.
const char* kProject = R"(type PUMP
  state int
  speed float
  label string
type COUNTER int
dp pump1 PUMP
dp c1 COUNTER
set pump1.speed 2.5
set pump1.label "main pump"
)";

const std::regex kIsoTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");

// The network and the platform the live rows run against, shared by the suite.
class Site {
 public:
  // The order counts: both daemons must say that they listen before serve starts, since serve
  // registers with the name server. The checks are EXPECT because the return inside ASSERT cannot
  // stand in a constructor.
  Site() {
    dnsPort_ = std::to_string(testsupport::freePort());
    eventPort_ = std::to_string(testsupport::freePort());
    dns_ = std::make_unique<Process>(std::vector<std::string>{
        testsupport::binaryPath("tavdns"), "--port", dnsPort_, "--bind", "127.0.0.1"});
    event_ = std::make_unique<Process>(
        std::vector<std::string>{testsupport::binaryPath("oa-event"), "--project",
                                 dir_.write("site.proj", kProject), "--port", eventPort_});
    EXPECT_TRUE(dns_->waitFor("listening"));
    EXPECT_TRUE(event_->waitFor("listening"));
    // This serve runs as long as the site does, because its Process keeps standard input open. A
    // serve started through run() has its input closed at once and ends by itself.
    serve_ = std::make_unique<Process>(
        std::vector<std::string>{testsupport::binaryPath("tav"), "serve", "--server", "conv",
                                 "--service", "conv/value", "I:1", "[7]", "--service", "conv/text",
                                 "C", "[\"plain\"]", "--command", "conv/cmd", "C", "--rpc",
                                 "conv/rpc", "C", "C"},
        env());
    EXPECT_TRUE(serve_->waitFor("ready")) << serve_->err();
  }
  std::map<std::string, std::string> env() const {
    return {{"TAV_DNS_NODE", "127.0.0.1"},
            {"TAV_DNS_PORT", dnsPort_},
            {"OA_EVENT", "127.0.0.1:" + eventPort_}};
  }
  // Runs a program of the project (argv[0] its name) with the site's settings.
  testsupport::RunResult run(std::vector<std::string> argv,
                             const std::map<std::string, std::string>& extra = {},
                             const std::string& input = "") const {
    // argv is a copy, so the caller's row keeps the bare program name, which check() looks for at
    // the start of the error line and in the version.
    argv[0] = testsupport::binaryPath(argv[0]);
    auto environment = env();
    // extra is laid over the site's settings, so a row can send one tool elsewhere, for instance
    // with TAV_DNS_PORT set to a port where nothing listens.
    for (const auto& [key, value] : extra) environment[key] = value;
    return testsupport::run(std::move(argv), 20s, input, environment);
  }
  std::uint16_t eventPort() const { return static_cast<std::uint16_t>(std::stoi(eventPort_)); }
  const std::string& dnsPort() const { return dnsPort_; }
  Process& dns() { return *dns_; }
  Process& event() { return *event_; }
  Process& serve() { return *serve_; }

 private:
  // Members are destroyed from the last to the first: serve_ goes before the daemons it talks to,
  // and the directory with the project file is removed once all three have stopped.
  testsupport::TempDir dir_;
  std::string dnsPort_, eventPort_;
  std::unique_ptr<Process> dns_, event_, serve_;
};

// Tests share this one site and what they change in it stays changed. A new test must leave alone
// what others compare, such as conv/value being [7] or pump1.speed being 2.5.
Site& site() {
  static Site shared;  // stops its processes when the program ends
  return shared;
}

// What a row expects on standard output.
enum class Shape {
  Help,     // a help text holding `text`
  Version,  // "<program> <version>"
  Text,     // any text holding `text`
  Empty,    // nothing
  Json,     // JSON objects, one a line, each with the keys of kind `text`
};

// The keys an object must have at least; expectJsonLines lets others pass. A row's text must be
// one of these kinds, since the lookup with at() throws on an unknown one.
const std::map<std::string, std::set<std::string>> kJsonKinds = {
    {"tav value",
     {"name", "format", "quality", "time", "epoch_ms", "size", "hex", "values", "nolink"}},
    {"tav entry", {"name", "format", "kind", "server"}},
    {"tav server", {"server", "services", "commands", "rpcs"}},
    {"tav event", {"event"}},
    {"oa value", {"name", "type", "value", "time", "epoch_ms"}},
    {"oa name", {"name"}},
    {"oa type", {"type", "definition"}},
    {"oa redu", {"active", "state"}},
};

// status decides how the rest is read. With 0, shape and text describe standard output. Otherwise
// shape is not looked at, standard output must be empty, and text is sought on standard error. env
// comes last and has a default, so most rows leave it out.
struct Row {
  std::vector<std::string> argv;
  int status;
  Shape shape;
  std::string text;  // see Shape; for a failure, what the one line on stderr holds
  std::map<std::string, std::string> env = {};
};

// A newline at the end adds no empty line: "a\nb\n" gives two lines and an empty text gives none.
// A message of one line therefore counts as 1 in check().
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The time fields of a JSON line agree: ISO 8601 UTC with milliseconds and
// the same instant in milliseconds since the epoch.
void expectTimes(const nlohmann::json& object, const std::string& where) {
  // Whether a time must be there is for the key lists in kJsonKinds to say; this function checks
  // only one that is present.
  if (!object.contains("time")) return;
  // No-link data carry no time.
  if (object.value("nolink", false)) {
    EXPECT_TRUE(object["time"].is_null()) << where;
    EXPECT_TRUE(object["epoch_ms"].is_null()) << where;
    return;
  }
  // ASSERT leaves this function only, not the test that called it. It is needed before the next
  // line, where converting anything but a string would throw.
  ASSERT_TRUE(object["time"].is_string()) << where;
  const std::string time = object["time"];
  EXPECT_TRUE(std::regex_match(time, kIsoTime)) << where << ": " << time;
  ASSERT_TRUE(object["epoch_ms"].is_number_integer()) << where;
  // The number is turned into text and compared, which also catches a difference of one
  // millisecond: 1709543702123 must stand beside 2024-03-04T09:15:02.123Z.
  EXPECT_EQ(toolsupport::isoUtc(object["epoch_ms"].get<std::int64_t>()), time) << where;
}

void expectJsonLines(const std::string& out, const std::string& kind, const std::string& where) {
  const auto& keys = kJsonKinds.at(kind);
  auto lines = linesOf(out);
  // Without this an empty output would pass, as the loop below would have nothing to check.
  ASSERT_FALSE(lines.empty()) << where;
  for (const auto& line : lines) {
    // With exceptions turned off, a line that is not JSON gives a discarded value. That is no
    // object, so the next check fails and shows the line.
    auto object = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(object.is_object()) << where << ": " << line;
    for (const auto& key : keys) EXPECT_TRUE(object.contains(key)) << where << ": no " << key;
    expectTimes(object, where);
  }
}

// Runs one row against the shared site. All rows fail at the same source lines, so where carries
// the command line into each message to tell which row it was.
void check(const Row& row) {
  std::string where;
  for (const auto& arg : row.argv) where += arg + " ";
  auto result = site().run(row.argv, row.env);
  EXPECT_EQ(result.status, row.status) << where << "\n" << result.out << result.err;
  if (row.status != 0) {
    // One line on stderr that names the program; nothing on stdout.
    EXPECT_EQ(linesOf(result.err).size(), 1u) << where << result.err;
    // rfind with position 0 looks at the very start only, so this asks whether the line begins
    // with the program's name.
    EXPECT_EQ(result.err.rfind(row.argv[0], 0), 0u) << where << result.err;
    EXPECT_NE(result.err.find(row.text), std::string::npos) << where << result.err;
    EXPECT_EQ(result.out, "") << where;
    return;
  }
  switch (row.shape) {
    case Shape::Help:
      EXPECT_NE(result.out.find(row.text), std::string::npos) << where << result.out;
      break;
    case Shape::Version:
      // For tav this expects exactly "tav 0.1.0" and a newline. The number is written out here, so
      // it has to change together with the version that the programs report.
      EXPECT_EQ(result.out, row.argv[0] + " 0.1.0\n") << where;
      break;
    case Shape::Text:
      EXPECT_NE(result.out.find(row.text), std::string::npos) << where << result.out;
      break;
    case Shape::Empty:
      EXPECT_EQ(result.out, "") << where;
      break;
    case Shape::Json:
      expectJsonLines(result.out, row.text, where);
      break;
  }
}

// Builds 34 rows: ten for each of tav and oa (two for the program, eight for its commands), eight
// from the list of programs, and six for PVSS00tav. A new command gets its help checked once its
// name is in the map.
std::vector<Row> helpRows() {
  std::vector<Row> rows;
  const std::map<std::string, std::vector<std::string>> commands = {
      {"tav", {"list", "servers", "get", "watch", "send", "rpc", "serve", "kill"}},
      {"oa", {"get", "set", "watch", "names", "types", "create", "delete", "redu"}},
  };
  for (const auto& [tool, names] : commands) {
    rows.push_back({{tool, "--help"}, 0, Shape::Help, "Usage: " + tool});
    rows.push_back({{tool, "-h"}, 0, Shape::Help, "Usage: " + tool});
    for (const auto& name : names)
      rows.push_back({{tool, name, "--help"}, 0, Shape::Help, "Usage: " + tool + " " + name});
  }
  for (const char* program : {"tav", "oa", "tavdns", "oa-event", "tav-console"}) {
    rows.push_back({{program, "--version"}, 0, Shape::Version, ""});
    // tav and oa have their --help rows from the loop above.
    if (std::string(program) != "tav" && std::string(program) != "oa")
      rows.push_back({{program, "--help"}, 0, Shape::Help, std::string("Usage: ") + program});
  }
  // PVSS00tav is asked with a single dash. Its help is run once per option, so a failure names the
  // option that is not in the text.
  for (const char* option : {"-tav_config", "-tav_dp_config", "-tav_dns_node", "-tav_dns_port",
                             "-own_system_only", "-discard_old_data"})
    rows.push_back({{"PVSS00tav", "-help"}, 0, Shape::Help, option});
  return rows;
}

TEST(ToolConventions, HelpAndVersionExitZero) {
  for (const auto& row : helpRows()) check(row);
}

TEST(ToolConventions, UsageErrorsExitTwoBeforeDoingAnything) {
  // Nothing listens there: a tool that tried to connect first would say so.
  const std::map<std::string, std::string> nowhere = {
      {"OA_EVENT", "127.0.0.1:" + std::to_string(testsupport::freePort())},
      {"TAV_DNS_PORT", std::to_string(testsupport::freePort())}};
  // Rows that end with nowhere have both addresses replaced by unused ports; the others keep the
  // site's settings. The texts are fragments of the message, which leaves room for the program
  // name before them and the hint after them.
  const Row rows[] = {
      {{"tav"}, 2, Shape::Empty, "subcommand is required"},
      {{"tav", "bogus"}, 2, Shape::Empty, "unknown command bogus", nowhere},
      {{"tav", "get"}, 2, Shape::Empty, "NAME is required"},
      {{"tav", "get", "a", "b"}, 2, Shape::Empty, "not expected"},
      {{"tav", "get", "a", "--timeout", "0"}, 2, Shape::Empty, "--timeout"},
      {{"tav", "list", "a", "b"}, 2, Shape::Empty, "not expected"},
      {{"tav", "servers", "a", "b"}, 2, Shape::Empty, "not expected"},
      {{"tav", "watch", "a", "--count"}, 2, Shape::Empty, "--count"},
      {{"tav", "send", "conv/cmd"}, 2, Shape::Empty, "give --hex"},
      {{"tav", "send", "conv/cmd", "--hex", "f"}, 2, Shape::Empty, "even number"},
      {{"tav", "serve"}, 2, Shape::Empty, "--server is required"},
      {{"tav", "serve", "--server", "x", "--service", "a", "I"}, 2, Shape::Empty, "--service"},
      {{"oa"}, 2, Shape::Empty, "subcommand is required", nowhere},
      {{"oa", "bogus"}, 2, Shape::Empty, "unknown command bogus", nowhere},
      {{"oa", "--event"}, 2, Shape::Empty, "--event", nowhere},
      {{"oa", "get"}, 2, Shape::Empty, "NAME is required", nowhere},
      {{"oa", "set", "pump1.speed"}, 2, Shape::Empty, "VALUE is required", nowhere},
      {{"oa", "set", "pump1.speed", "1", "2"}, 2, Shape::Empty, "not expected", nowhere},
      {{"oa", "set", "pump1.speed", "fast"}, 2, Shape::Empty, "is no number"},
      {{"oa", "watch", "pump1.speed", "--count", "0"}, 2, Shape::Empty, "--count", nowhere},
      {{"oa", "redu", "sideways"}, 2, Shape::Empty, "sideways", nowhere},
      {{"tavdns", "--port", "x"}, 2, Shape::Empty, "bad port x"},
      {{"tavdns", "--bogus"}, 2, Shape::Empty, "--bogus"},
      {{"oa-event"}, 2, Shape::Empty, "--project is required"},
      {{"oa-event", "--project", "p", "--active"}, 2, Shape::Empty, "--replica"},
      {{"oa-event", "--project", "p", "--replica", "3"}, 2, Shape::Empty, "--replica"},
      {{"tav-console", "--port", "70000"}, 2, Shape::Empty, "--port"},
      {{"tav-console", "extra"}, 2, Shape::Empty, "not expected"},
  };
  for (const auto& row : rows) check(row);
}

TEST(ToolConventions, OptionsStandBeforeOrAfterThePositionals) {
  // The same option is tried before the command, between command and name, and at the end. The row
  // with status 2 shows the limit: --count is refused before watch, although --json is taken
  // there. In the servers row, two services and one command become 3 and 2, because the RPC adds
  // one of each.
  const Row rows[] = {
      {{"tav", "get", "conv/value", "--json"}, 0, Shape::Json, "tav value"},
      {{"tav", "--json", "get", "conv/value"}, 0, Shape::Json, "tav value"},
      {{"tav", "get", "--json", "conv/value", "--timeout", "3"}, 0, Shape::Json, "tav value"},
      {{"tav", "get", "--timeout", "3", "conv/value"}, 0, Shape::Text, "conv/value [7]"},
      {{"tav", "list", "--json"}, 0, Shape::Json, "tav entry"},
      {{"tav", "list", "conv/*", "--json"}, 0, Shape::Json, "tav entry"},
      {{"tav", "--json", "list", "conv/*"}, 0, Shape::Json, "tav entry"},
      {{"tav", "list", "conv/*"}, 0, Shape::Text, "conv/value\tI:1\t\tconv"},
      {{"tav", "servers", "--json"}, 0, Shape::Json, "tav server"},
      {{"tav", "servers", "conv/*", "--json"}, 0, Shape::Json, "tav server"},
      // An RPC's own command and service names count with the others.
      {{"tav", "--hex-name", "servers", "636f6e762f2a"},
       0,
       Shape::Text,
       "conv\t3 services\t2 commands\t1 rpcs"},
      {{"tav", "watch", "conv/value", "--json", "--count", "1"}, 0, Shape::Json, "tav value"},
      {{"tav", "--count", "1", "watch", "conv/value"}, 2, Shape::Empty, "--count"},
      {{"tav", "rpc", "conv/rpc", "--hex", "6100", "--json"}, 0, Shape::Json, "tav value"},
      {{"tav", "rpc", "--json", "conv/rpc", "--values", "[\"b\"]"}, 0, Shape::Json, "tav value"},
      {{"tav", "send", "--values", "[\"x\"]", "conv/cmd"}, 0, Shape::Empty, ""},
      // Ends at once: its standard input is closed.
      {{"tav", "serve", "--server", "conv2", "--service", "conv2/x", "I:1", "[1]", "--json"},
       0,
       Shape::Json,
       "tav event"},
      {{"oa", "get", "pump1.speed", "--json"}, 0, Shape::Json, "oa value"},
      {{"oa", "--json", "get", "pump1"}, 0, Shape::Json, "oa value"},
      {{"oa", "get", "pump1.speed"}, 0, Shape::Text, "System1:pump1.speed 2.5"},
      {{"oa", "names", "*", "--json"}, 0, Shape::Json, "oa name"},
      {{"oa", "--json", "types"}, 0, Shape::Json, "oa type"},
      {{"oa", "redu", "status", "--json"}, 0, Shape::Json, "oa redu"},
      {{"oa", "watch", "pump1.speed", "--json", "--count", "1"}, 0, Shape::Json, "oa value"},
      {{"oa", "set", "c1", "3", "--json"}, 0, Shape::Empty, ""},
      {{"oa", "set", "c1", "-3"}, 0, Shape::Empty, ""},
      {{"oa", "set", "--stime", "2024-03-04T09:15:02.123Z", "c1", "4"}, 0, Shape::Empty, ""},
  };
  for (const auto& row : rows) check(row);
}

TEST(ToolConventions, FailuresExitOne) {
  // For the row with a time-out of 60, the limit of 20 s in Site::run is what proves the early
  // end: a tool that really waited would be killed and give -1 instead of 1.
  const Row rows[] = {
      {{"tav", "get", "conv/none", "--timeout", "1"}, 1, Shape::Empty, "not found"},
      // Without a name server: one line that says what happened.
      {{"tav", "list", "--dns", "127.0.0.1:" + std::to_string(testsupport::freePort())},
       1,
       Shape::Empty,
       "no answer from the name server: name server 127.0.0.1:"},
      {{"tav", "send", "x", "--hex", "00", "--dns", "127.0.0.1:1"},
       1,
       Shape::Empty,
       "unreachable (Connection refused)"},
      {{"tav", "kill", "S", "--dns", "127.0.0.1:1"}, 1, Shape::Empty, "unreachable"},
      {{"tav", "servers", "--dns", "127.0.0.1:" + std::to_string(testsupport::freePort())},
       1,
       Shape::Empty,
       "no answer from the name server: name server 127.0.0.1:"},
      // Ends long before its time-out: the name server knows no such name.
      {{"tav", "get", "conv/none", "--timeout", "60"},
       1,
       Shape::Empty,
       "not found: no server offers conv/none"},
      {{"tav", "send", "conv/none", "--hex", "00"}, 1, Shape::Empty, "not a registered command"},
      {{"oa", "get", "nope"}, 1, Shape::Empty, "unknown element nope"},
      {{"oa", "types"},
       1,
       Shape::Empty,
       "cannot reach the event manager",
       {{"OA_EVENT", "127.0.0.1:" + std::to_string(testsupport::freePort())}}},
      // A watch does not wait for an event manager that is not there.
      {{"oa", "watch", "pump1.speed"},
       1,
       Shape::Empty,
       "cannot reach the event manager",
       {{"OA_EVENT", "127.0.0.1:" + std::to_string(testsupport::freePort())}}},
  };
  for (const auto& row : rows) check(row);
}

// --dns names the name server on the command line, beside the environment.
TEST(ToolConventions, TheNameServerComesFromDnsOrTheEnvironment) {
  // A port where no name server listens, while here is the site's own. Putting the wrong one in
  // the environment makes the result depend on --dns.
  const std::string nowhere = std::to_string(testsupport::freePort());
  const std::string here = "127.0.0.1:" + site().dnsPort();
  const std::map<std::string, std::string> wrongEnv = {{"TAV_DNS_PORT", nowhere}};
  // The first row can succeed only if --dns goes before the environment. The second lists the dead
  // address first, so the tool has to go on to the next one. In the third the environment is
  // right, yet a list without any host is still a usage error.
  const Row rows[] = {
      {{"tav", "--dns", here, "get", "conv/value"}, 0, Shape::Text, "conv/value [7]", wrongEnv},
      {{"tav", "list", "conv/*", "--dns", "127.0.0.1:" + nowhere + "," + here},
       0,
       Shape::Text,
       "conv/value",
       wrongEnv},
      {{"tav", "get", "conv/value", "--dns", ","}, 2, Shape::Empty, "--dns names no host"},
  };
  for (const auto& row : rows) check(row);
}

// Whether a thread of the process blocks SIGINT: the tav tool's threads do
// once the library runs and the command waits for a stop signal (the waiting
// thread itself shows it unblocked while it waits), read from /proc.
bool blocksInterrupt(pid_t pid) {
  // Signal masks belong to threads, not to the process, so each entry under task is read. A thread
  // that has just ended yields no lines and is passed over.
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("SigBlk:", 0) != 0) continue;
      // The mask is hexadecimal; substr(7) drops the label, and stoull skips the white space after
      // it.
      const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      // Signal n has bit n - 1. SIGINT is 2, so a mask of 2 means that it is blocked.
      if ((mask >> (SIGINT - 1) & 1) != 0) return true;
    }
  }
  return false;
}

TEST(ToolConventions, GetStopsAtOnceOnInterrupt) {
  // A registered service whose server is held: get waits for a value.
  Process held({testsupport::binaryPath("tav"), "serve", "--server", "held", "--service", "held/x",
                "I:1", "[1]"},
               site().env());
  ASSERT_TRUE(held.waitFor("ready")) << held.err();
  // A stopped process keeps its sockets open but answers nothing, so held/x stays registered while
  // no value comes.
  held.signal(SIGSTOP);
  Process get({testsupport::binaryPath("tav"), "get", "held/x", "--timeout", "60"}, site().env());
  // The signal must not be sent sooner. Before the tool has blocked SIGINT, the default action
  // would end it, and waitExit would give 130 (128 + 2) instead of 1.
  ASSERT_TRUE(testsupport::eventually([&] { return blocksInterrupt(get.pid()); }));
  get.signal(SIGINT);
  // Five seconds are far below the 60 of --timeout, so an end within them comes from the signal.
  // If get were still running, the result would be nullopt, which is not equal to 1 either.
  EXPECT_EQ(get.waitExit(5s), 1) << get.err();
  EXPECT_NE(get.err().find("tav get: stopped before a value came"), std::string::npos) << get.err();
  held.signal(SIGCONT);
}

TEST(ToolConventions, ACountedWatchEndingOnNoLinkExitsOne) {
  // Not a row for check(), which wants standard output empty after a failure: here the no-link
  // line is printed as JSON although the status is 1.
  auto result = site().run({"tav", "watch", "conv/none", "--count", "1", "--json"});
  EXPECT_EQ(result.status, 1) << result.out << result.err;
  expectJsonLines(result.out, "tav value", "watch --count 1 on no link");
  EXPECT_NE(result.err.find("tav watch: no link to conv/none"), std::string::npos) << result.err;
  // The counterpart: a watch that has its one value ends with 0.
  EXPECT_EQ(site().run({"tav", "watch", "conv/value", "--count", "1"}).status, 0);
}

// Every JSON time has its epoch_ms beside it, the serve events' too.
TEST(ToolConventions, ServeEventsCarryTheirTimeTwice) {
  // Started as a Process and not through run(), because it has to stay up while the get and the
  // send below cause the events.
  Process serve({testsupport::binaryPath("tav"), "serve", "--json", "--server", "ev", "--service",
                 "ev/x", "I:1", "[1]", "--command", "ev/cmd", "I:1"},
                site().env());
  ASSERT_TRUE(serve.waitFor("ready")) << serve.err();
  ASSERT_EQ(site().run({"tav", "get", "ev/x"}).status, 0);
  ASSERT_EQ(site().run({"tav", "send", "ev/cmd", "--values", "[5]"}).status, 0);
  // The event must be out before the input is closed, or serve could end without having printed
  // it.
  ASSERT_TRUE(serve.waitFor("\"command\"")) << serve.out();
  serve.closeStdin();
  // waitExit also waits for the output streams to end, so serve.out() below holds complete lines;
  // a line cut in half would not parse.
  serve.waitExit();
  expectJsonLines(serve.out(), "tav event", "serve --json");
  EXPECT_NE(serve.out().find("\"subscribe\""), std::string::npos) << serve.out();
}

TEST(ToolConventions, DaemonLogLinesCarryTheirUtcTime) {
  site();
  for (Process* daemon : {&site().dns(), &site().event()}) {
    auto lines = linesOf(daemon->out());
    ASSERT_FALSE(lines.empty());
    for (const auto& line : lines) {
      // 24 characters of time, a space and at least one character of text make 26. The check also
      // keeps line[24] within the line.
      ASSERT_GT(line.size(), 25u) << line;
      EXPECT_TRUE(std::regex_match(line.substr(0, 24), kIsoTime)) << line;
      EXPECT_EQ(line[24], ' ') << line;
    }
  }
}

// Texts on the network and in plants are bytes, often Latin-1.
TEST(ToolConventions, TextsThatAreNotUtf8NeverEndATool) {
  auto& serve = site().serve();
  // The byte ff occurs in no valid UTF-8 text, so serve has to print data here that JSON or a
  // terminal could not take as they are.
  ASSERT_EQ(site().run({"tav", "send", "conv/cmd", "--hex", "ff00"}).status, 0);
  ASSERT_TRUE(serve.waitFor("conv/cmd client=")) << serve.err();
  EXPECT_TRUE(serve.running());

  serve.writeStdin("@hex conv/text 4dfc6c6c657200\n");  // "Müller" in Latin-1
  // serve reads its input in its own time, so get is repeated until the new value shows. The
  // single byte fc is printed as c3 bc, which is the same character in UTF-8.
  ASSERT_TRUE(testsupport::eventually([] {
    return site().run({"tav", "get", "conv/text"}).out == "conv/text [\"M\xc3\xbcller\"]\n";
  }));
  auto json = site().run({"tav", "get", "conv/text", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  auto object = nlohmann::json::parse(json.out);
  EXPECT_EQ(object["values"], nlohmann::json::parse("[\"M\xc3\xbcller\"]"));
  // Unlike the value, the hex shows the bytes as sent, with fc as one byte and the closing zero
  // included.
  EXPECT_EQ(object["hex"], "4dfc6c6c657200");

  // A text given in Latin-1 goes out as the bytes typed.
  Process latin({testsupport::binaryPath("tav"), "serve", "--server", "latin", "--service",
                 "latin/x", "C", "[\"M\xfcller\"]"},
                site().env());
  ASSERT_TRUE(latin.waitFor("ready")) << latin.err();
  auto typed = site().run({"tav", "get", "latin/x", "--json"});
  ASSERT_EQ(typed.status, 0) << typed.err;
  // Had the argument been converted to UTF-8 on its way, c3bc would stand here in place of fc.
  EXPECT_EQ(nlohmann::json::parse(typed.out)["hex"], "4dfc6c6c657200");
  EXPECT_EQ(site().run({"tav", "send", "conv/cmd", "--values", "[\"\xfc\"]"}).status, 0);

  ASSERT_EQ(site().run({"oa", "set", "pump1.label", "M\xfcller"}).status, 0);
  auto dp = site().run({"oa", "--json", "get", "pump1.label"});
  ASSERT_EQ(dp.status, 0) << dp.err;
  // JSON needs UTF-8, so the label comes out converted. The plain output checked next gives the
  // byte fc back unchanged, which differs from the plain tav get of conv/text above.
  EXPECT_EQ(nlohmann::json::parse(dp.out)["value"], "M\xc3\xbcller");
  EXPECT_EQ(site().run({"oa", "get", "pump1.label"}).out, "System1:pump1.label M\xfcller\n");
}

// A name whose bytes are not UTF-8 prints, in JSON, as text that is no longer
// the name; its name_hex (server_hex, service_hex) gives the bytes, which
// --hex-name takes back on every command that takes a name.
struct HexNameRow {
  std::vector<std::string> argv;
  std::string key;          // of the first JSON line
  nlohmann::json expected;  // null: the key is absent
};

TEST(ToolConventions, ANameThatIsNotUtf8GoesBackByItsHex) {
  // The escape ends where it should only because l is no hex digit. A letter from a to f after
  // \xfc would be read as part of it, and the literal would have to be split.
  const std::string name = "plant/M\xfcller";  // in Latin-1 bytes
  const std::string hex = toolsupport::hexOf(name);
  const std::string server = "latin\xfc";
  Process serve({testsupport::binaryPath("tav"), "serve", "--json", "--server", server, "--service",
                 name, "I:1", "[5]", "--command", name + "/cmd", "I:1"},
                site().env());
  ASSERT_TRUE(serve.waitFor("\"ready\"")) << serve.err();
  // The first line serve prints is its ready event, and waitFor has made sure that it is there.
  const auto ready = nlohmann::json::parse(linesOf(serve.out()).front());
  EXPECT_EQ(ready["server"], "latin\xc3\xbc");
  // value() with a default turns a missing server_hex into a failed comparison instead of an
  // exception.
  EXPECT_EQ(ready.value("server_hex", ""), toolsupport::hexOf(server));

  // --hex-name is a flag that says how the name is to be read, not an option that takes the name:
  // in the fifth row it stands after it. The two rows with a * find the service by a pattern and
  // look at its server's name instead.
  const HexNameRow rows[] = {
      {{"tav", "list", "--json", "--hex-name", toolsupport::hexOf("plant/M\xfcller")},
       "name_hex",
       hex},
      {{"tav", "list", "--json", "plant/M*ller"}, "server_hex", toolsupport::hexOf(server)},
      {{"tav", "servers", "--json", "plant/M*"}, "server_hex", toolsupport::hexOf(server)},
      {{"tav", "get", "--json", "--hex-name", hex}, "name_hex", hex},
      {{"tav", "get", "--json", hex, "--hex-name"}, "name", "plant/M\xc3\xbcller"},
      {{"tav", "watch", "--json", "--hex-name", hex, "--count", "1"}, "name_hex", hex},
      {{"tav", "rpc", "--json", "--hex-name", toolsupport::hexOf("conv/rpc"), "--hex", "6100"},
       "name",
       "conv/rpc"},
      // A name that is UTF-8 has no hex beside it.
      {{"tav", "get", "--json", "conv/value"}, "name_hex", nullptr},
  };
  for (const auto& row : rows) {
    std::string where;
    for (const auto& arg : row.argv) where += arg + " ";
    auto result = site().run(row.argv);
    ASSERT_EQ(result.status, 0) << where << result.err;
    const auto lines = linesOf(result.out);
    ASSERT_FALSE(lines.empty()) << where;
    const auto object = nlohmann::json::parse(lines.front(), nullptr, false);
    ASSERT_TRUE(object.is_object()) << where << lines.front();
    // A missing key needs its own check, because value() below would give null both for a key that
    // is absent and for one that is present and null.
    if (row.expected.is_null())
      EXPECT_FALSE(object.contains(row.key)) << where << lines.front();
    else
      EXPECT_EQ(object.value(row.key, nlohmann::json()), row.expected) << where << lines.front();
  }

  // Commands that print no JSON, and names that are not proper hex. Hex has two digits per byte
  // and no separators, so the hex of a longer name is that of its parts put together, as in the
  // send row.
  const Row plainRows[] = {
      {{"tav", "send", "--hex-name", hex + toolsupport::hexOf("/cmd"), "--values", "[3]"},
       0,
       Shape::Empty,
       ""},
      {{"tav", "get", "--hex-name", "636f6e762f76616c7565"}, 0, Shape::Text, "conv/value [7]"},
      {{"tav", "get", "--hex-name", "zz"}, 2, Shape::Empty, "--hex-name zz: bad hex digit"},
      {{"tav", "watch", "--hex-name", "abc"}, 2, Shape::Empty, "even number of digits"},
  };
  for (const auto& row : plainRows) check(row);
  ASSERT_TRUE(serve.waitFor("\"command\"")) << serve.out();
  // The command's name must come back whole: the hex of the service's name followed by that of
  // /cmd.
  EXPECT_NE(serve.out().find("\"name_hex\":\"" + hex + "2f636d64\""), std::string::npos)
      << serve.out();

  // The server's own name goes back too: kill by its hex ends it.
  auto kill = site().run({"tav", "kill", "--json", "--hex-name", toolsupport::hexOf(server)});
  ASSERT_EQ(kill.status, 0) << kill.err;
  EXPECT_EQ(nlohmann::json::parse(kill.out)["server_hex"], toolsupport::hexOf(server));
  // Only the end itself is checked, not the status. A server that ignored the kill would make
  // waitExit run into its time-out and return nullopt.
  EXPECT_TRUE(serve.waitExit().has_value());
}

// Names in a serve's input lines are taken by hex as well.
TEST(ToolConventions, ServeTakesItsInputNamesByHexWithHexName) {
  const std::string name = "hexin/\xe9t\xe9";
  Process serve({testsupport::binaryPath("tav"), "serve", "--hex-name", "--server",
                 toolsupport::hexOf("hexin"), "--service", toolsupport::hexOf(name), "I:1", "[1]"},
                site().env());
  ASSERT_TRUE(serve.waitFor("ready")) << serve.err();
  // Two lines at once: a valid one that sets the value to 9, and one whose name is no hex. The
  // second must be reported on standard error, and the get that follows shows that serve is still
  // answering.
  serve.writeStdin(toolsupport::hexOf(name) + " [9]\nnothex [1]\n");
  EXPECT_TRUE(serve.waitFor("tav serve: --hex-name nothex", 10s, testsupport::Stream::Err))
      << serve.err();
  // Plain output gives the name in its own bytes, so the comparison uses name as it is and not a
  // UTF-8 form of it.
  EXPECT_TRUE(testsupport::eventually([&] {
    return site().run({"tav", "get", "--hex-name", toolsupport::hexOf(name)}).out ==
           name + " [9]\n";
  }));
}

TEST(ToolConventions, ServeExitsOneWhenItsServerNameIsRefused) {
  site();
  // The site's serve already holds the name conv. The second one must fail without ever saying
  // that it is ready, and the first must go on running, as the last check makes sure.
  auto second =
      site().run({"tav", "serve", "--server", "conv", "--service", "other/x", "I:1", "[1]"});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("tav serve: server name refused"), std::string::npos) << second.err;
  EXPECT_EQ(second.out.find("ready"), std::string::npos) << second.out;
  EXPECT_TRUE(site().serve().running());
}

// One manager's link to the event manager that carries the greeting and then
// nothing more the manager sends: to the manager, an event manager that took
// it in and stopped answering.
class StalledLink {
 public:
  // Listens on a port the kernel picks, which getsockname then reads back. Listening starts before
  // address() can be asked, so a manager may connect even before the thread accepts. The thread is
  // started last, because run() needs listener_ and target_.
  explicit StalledLink(std::uint16_t target) : target_(target) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(0);
    socklen_t size = sizeof addr;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), size), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size);
    port_ = ntohs(addr.sin_port);
    relay_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
  }
  // The thread is joined before listener_ is closed, since it may still be polling it, and a
  // closed descriptor's number can be given to something else.
  ~StalledLink() {
    relay_.request_stop();
    relay_.join();
    ::close(listener_);
  }
  // The thread holds a pointer to this object, so a copy must not be made.
  StalledLink(const StalledLink&) = delete;
  StalledLink& operator=(const StalledLink&) = delete;

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
  }
  // Waits for fd to be readable; false when stopped first.
  static bool readable(int fd, const std::stop_token& stop) {
    // Waits in steps of 50 ms, so a stop is noticed that soon although nothing arrives. A time-out
    // or an interrupted poll just starts the next step.
    pollfd p{fd, POLLIN, 0};
    while (!stop.stop_requested())
      if (::poll(&p, 1, 50) > 0) return true;
    return false;
  }
  void run(const std::stop_token& stop) {
    // One connection is served and then the thread ends. The link to the real event manager is
    // opened only once a manager has connected.
    if (!readable(listener_, stop)) return;
    const int manager = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    const int event = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(target_);
    if (manager >= 0 && ::connect(event, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
      relay(manager, event, stop);
    ::close(event);
    if (manager >= 0) ::close(manager);
  }
  // The manager sends its greeting and waits for the answer before it sends
  // anything else: what it sends once an answer came is held back.
  static void relay(int manager, int event, const std::stop_token& stop) {
    // Set by the first bytes from the event manager and never cleared. After that the manager's
    // data are still read but dropped, so its writes do not block, while the other direction keeps
    // flowing.
    bool answered = false;
    std::array<char, 65536> buffer{};
    std::array<pollfd, 2> fds{{{manager, POLLIN, 0}, {event, POLLIN, 0}}};
    while (!stop.stop_requested()) {
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (const auto& p : fds) {
        // A hang-up or an error sets revents as well; the read then returns 0 or less and ends the
        // relay, whereupon run() closes both sides.
        if (p.revents == 0) continue;
        const ssize_t n = ::read(p.fd, buffer.data(), buffer.size());
        if (n <= 0) return;
        if (p.fd == event) answered = true;
        // MSG_NOSIGNAL matters here: sending to a peer that has gone would otherwise raise SIGPIPE
        // and end the whole test program.
        if (p.fd == event || !answered)
          ::send(p.fd == event ? manager : event, buffer.data(), static_cast<std::size_t>(n),
                 MSG_NOSIGNAL);
      }
    }
  }

  std::uint16_t target_, port_ = 0;
  int listener_ = -1;
  std::jthread relay_;
};

// A long-running command says on standard error what it waits for, and only
// while it waits.
TEST(ToolConventions, LongRunningCommandsSayWhatTheyWaitFor) {
  auto env = site().env();
  auto closed = std::to_string(testsupport::freePort());
  // Started first, it has passed the quiet time when the others said theirs.
  Process answered({testsupport::binaryPath("oa"), "watch", "c1"}, env);
  // Its value has arrived, so from here on this watch has nothing to wait for and must stay silent
  // on standard error.
  ASSERT_TRUE(answered.waitFor("System1:c1")) << answered.err();
  Process watch({testsupport::binaryPath("tav"), "watch", "conv/none"}, env);
  // A copy, so that only serve is sent to the closed port and the commands that use env keep the
  // real name server.
  auto noDns = env;
  noDns["TAV_DNS_PORT"] = closed;
  Process serve({testsupport::binaryPath("tav"), "serve", "--server", "lonely"}, noDns);
  Process bridge(
      {testsupport::binaryPath("PVSS00tav"), "-num", "7", "-event", "127.0.0.1:" + closed}, env);
  // Declared before stalled and so destroyed after it: the link is there for as long as the watch
  // that uses it.
  StalledLink link(site().eventPort());
  Process stalled({testsupport::binaryPath("oa"), "--event", link.address(), "watch", "c1"}, env);
  // The commands wait side by side, so their quiet times overlap and the test does not take the
  // sum of them.
  EXPECT_TRUE(
      watch.waitFor("tav watch: waiting for a value of conv/none", 8s, testsupport::Stream::Err))
      << watch.err();
  EXPECT_TRUE(serve.waitFor("tav serve: waiting for the name server at 127.0.0.1:" + closed, 8s,
                            testsupport::Stream::Err))
      << serve.err();
  EXPECT_TRUE(bridge.waitFor("PVSS00tav: waiting for the event manager at 127.0.0.1:" + closed, 8s,
                             testsupport::Stream::Err))
      << bridge.err();
  EXPECT_TRUE(stalled.waitFor("oa watch: waiting for the current values from the event manager", 8s,
                              testsupport::Stream::Err))
      << stalled.err();
  // No value got through, so the message came from a watch that was really waiting.
  EXPECT_EQ(stalled.out(), "");
  answered.signal(SIGTERM);
  // 0 shows that the tool ended by itself on SIGTERM; killed by the signal it would give 143 (128
  // + 15).
  EXPECT_EQ(answered.waitExit(), 0);
  EXPECT_EQ(answered.err(), "");
}

}  // namespace
