// "PVSS00tav -check" across real processes: a name server, an event manager
// with the bridge's project and a `tav serve` peer holding some names. Each
// broken configuration gives the one line the check must print and its exit
// status; a clean one checks clean (also while the bridge itself holds its
// names); the JSON form; and the plant (DPs, attributes, the name server's
// names) is the same after a check as before.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include <testsupport/bridge_rig.hxx>
#include <utility>

namespace {

using namespace std::chrono_literals;
using testsupport::Process;
using testsupport::RunResult;

// The rig and the peer start once for the suite and are shared by its tests, so a DP or list value
// that one test sets is still there for the next. Tests that fill a configuration list therefore
// set it back to "[]". The temporary directory and the last file path belong to one test object
// and start fresh.
class CheckProcessTest : public ::testing::Test {
 protected:
  // Order matters: the project and the peer need the name server that is started first. A failed
  // ASSERT leaves this function at once, so later steps do not run on a half-started rig.
  static void SetUpTestSuite() {
    rig = std::make_unique<testsupport::BridgeRig>();
    ASSERT_TRUE(rig->startNameServer()) << rig->error;
    ASSERT_TRUE(rig->serveProject(std::string(PROJECT_SOURCE_ROOT) +
                                  "/winccoaApis/tests/config/bridge.proj"))
        << rig->error;
    // Another server with the names the configurations use.
    peer = rig->startTav({"serve",     "--server",    "OTHER",      "--service",  "remote/svc",
                          "F:1",       "[1.5]",       "--command",  "remote/cmd", "I:1",
                          "--command", "remote/file", "C",          "--command",  "held/cmd",
                          "I:1",       "--rpc",       "remote/add", "I:2",        "I:1"});
    // The checks look up the peer's names and formats on the name server. Going on before "ready"
    // could turn an expected format error into a "No server offers" warning.
    ASSERT_TRUE(peer->waitFor("ready")) << peer->out() << peer->err();
  }

  // Reverse of set-up: the peer goes before the rig whose servers it uses.
  static void TearDownTestSuite() {
    peer.reset();
    rig.reset();
  }

  // PVSS00tav -num 6 against the rig with the options.
  static std::vector<std::string> bridgeArgv(const std::vector<std::string>& options) {
    // 6 is the manager number of the checks and also of the running bridge in the clean test,
    // which relies on both being the same.
    return rig->bridgeArgv(6, "", options);
  }

  // Runs the check of the configuration text (file "F") with the options.
  RunResult check(const std::string& config, std::vector<std::string> options = {}) {
    // A second check in the same test writes to the same file name, so a path remembered from an
    // earlier call names the new text.
    const std::string file = dir.write("check.cfg", config);
    // withPath() puts this path into expected lines, so it is meaningful after a call of check().
    filePath = file;
    // The fixed options go in front of the caller's. With {"-json"} the bridge gets -tav_config,
    // the file, -check, -json.
    options.insert(options.begin(), {"-tav_config", file, "-check"});
    RunResult result = testsupport::run(bridgeArgv(options), 30s);
    // Many cases expect status 1, and a process stopped by a sanitizer can end with that status
    // too. The search in stderr keeps such a run from passing as a found configuration error.
    EXPECT_EQ(result.err.find("Sanitizer"), std::string::npos) << result.err;
    return result;
  }

  static RunResult oa(std::vector<std::string> args) { return rig->oa(std::move(args)); }

  static std::string tavList() { return rig->tav({"list"}).out; }

  // The line with the configuration file's path written as FILE.
  std::string withPath(std::string line) const {
    // The search covers more than the start of the line, because a message can name the file
    // again, as in "(held by FILE:2)". It resumes behind the inserted path, so a path that itself
    // contains "FILE:" is not replaced again without end.
    for (std::size_t at = line.find("FILE:"); at != std::string::npos;
         at = line.find("FILE:", at + filePath.size())) {
      // Four characters are replaced and the colon stays: with /tmp/d/check.cfg, "FILE:2: error"
      // becomes "/tmp/d/check.cfg:2: error".
      line.replace(at, 4, filePath);
    }
    return line;
  }

  // Compares whole lines, since a substring search would be too lenient: "0 error(s), 1
  // warning(s)" is also found inside "10 error(s), 1 warning(s)". A last line without a newline
  // still counts.
  static bool hasLine(const std::string& out, const std::string& line) {
    std::istringstream lines(out);
    for (std::string l; std::getline(lines, l);) {
      if (l == line) return true;
    }
    return false;
  }

  testsupport::TempDir dir;
  std::string filePath;
  // Static because gtest makes a new fixture object for every test, while the servers must outlive
  // them all.
  static inline std::unique_ptr<testsupport::BridgeRig> rig;
  static inline std::unique_ptr<Process> peer;
};

// One configuration with one expected problem. The rows are also joined into one large file by two
// other tests, so a changed or added row can shift the counts expected there.
struct BrokenCase {
  const char* label;
  std::string config;  // the configuration file
  // JSON array text. Its items are counted from 1 in messages: in the row with two items the
  // second one collides with calc/RpcIn, a name the file's RPC calc takes, and is reported as
  // serverCommands[2].
  const char* list;    // qoTavDefaultConfig.serverCommands while checking (null: empty)
  std::string line;    // what -check prints (FILE: the file's path)
  // 1 when the row's problem is an error, 0 when it is a warning.
  int status;
};

// One character over the limit of 131. It must stand before kBroken, which uses it during its own
// initialization; objects at namespace scope in one file are initialized in order of definition.
const std::string kLongName(132, 'n');

// One row per problem class.
const BrokenCase kBroken[] = {
    {"an entry that ends early", "[TAV Client Services]\npump1.state, plant/x, none, 10\n", nullptr,
     "FILE:2: error: Entry Not Valid (no stamp mode after the update time): pump1.state, plant/x, "
     "none, 10",
     1},
    {"a name over its limit", "[TAV Server Services]\npump1, " + kLongName + "\n", nullptr,
     "FILE:2: error: Entry Not Valid (name longer than 131 characters): pump1, " + kLongName, 1},
    {"a number that is none", "[TAV Client Services]\npump1.speed, remote/svc, none, ten, 1\n",
     nullptr,
     "FILE:2: error: update time \"ten\" is no number: 0 is taken; entry: pump1.speed, remote/svc, "
     "none, ten, 1",
     1},
    {"an unknown DP", "[TAV Client Services]\npump9, remote/svc, none, 0, 1\n", nullptr,
     "FILE:2: error: DP pump9 Does Not Exist; entry: pump9, remote/svc, none, 0, 1", 1},
    {"an unknown element", "\n# comment\n[TAV Server Commands]\npump1.nosuch;pump1.state, s/c\n",
     nullptr, "FILE:4: error: DP pump1.nosuch Does Not Exist; entry: pump1.nosuch;pump1.state, s/c",
     1},
    {"an unsupported type", "[TAV Server Services]\nlt1, lang\n", nullptr,
     "FILE:2: error: DP lt1 Type Not Supported (System1:lt1.title is of a type the bridge does not "
     "carry); entry: lt1, lang",
     1},
    {"the entry's format does not fit a command",
     "[TAV Client Commands]\npump1.speed, remote/cmd, 0, I:1\n", nullptr,
     "FILE:2: error: System1:pump1.speed: Wrong type, expected Float received 'I' (with the "
     "entry's "
     "format I:1); entry: pump1.speed, remote/cmd, 0, I:1",
     1},
    {"the registered format does not fit a service",
     "[TAV Client Services]\npump1.state, remote/svc, , 0, 1\n", nullptr,
     "FILE:2: error: System1:pump1.state: Wrong type, expected Int received 'F' (with the format "
     "registered for remote/svc, F:1); entry: pump1.state, remote/svc, , 0, 1",
     1},
    {"a dynamic item before the end",
     "[TAV Server Commands]\npump1.history;pump1.state, s/cmd, F:0;I:1\n", nullptr,
     "FILE:2: error: System1:pump1.history: Dynamic item must be at the end (DynFloat) (with the "
     "entry's format F:0;I:1); entry: pump1.history;pump1.state, s/cmd, F:0;I:1",
     1},
    {"format items left over", "[TAV Server Commands]\npump1.state, s/cmd, I:1;I:1\n", nullptr,
     "FILE:2: error: System1:pump1.state: PVSS Size/Type Mismatch (Int) (with the entry's format "
     "I:1;I:1); entry: pump1.state, s/cmd, I:1;I:1",
     1},
    {"a command larger than one command carries",
     "[TAV Client Commands]\npump1.label, remote/file, 0, C:100000000\n", nullptr,
     "FILE:2: error: Command remote/file not sent: 100000000 bytes are more than one command "
     "carries (with the entry's format C:100000000); entry: pump1.label, remote/file, 0, "
     "C:100000000",
     1},
    {"a server command no command can fill",
     "[TAV Server Commands]\npump1.history, s/big, F:9000000\n", nullptr,
     "FILE:2: error: Command s/big takes 36000000 bytes, more than one command carries (with the "
     "entry's format F:9000000); entry: pump1.history, s/big, F:9000000",
     1},
    {"two entries with one name", "[TAV Server Commands]\npump1, dup/cmd\n  #b, c1, dup/cmd\n",
     nullptr,
     "FILE:3: error: Name dup/cmd Already Served, Entry Not Set Up:   #b, c1, dup/cmd (held by "
     "FILE:2)",
     1},
    {"a list item with a name of the file", "[TAV Server RPCs]\npump2.state, pump2.speed, calc\n",
     R"(["pump1, other/cmd", "pump2, calc/RpcIn"])",
     "qoTavDefaultConfig.serverCommands[2]: error: Name calc/RpcIn Already Served, Entry Not Set "
     "Up: pump2, calc/RpcIn (held by FILE:2)",
     1},
    {"a name another server holds", "[TAV Server Services]\npump1.state, held/cmd\n", nullptr,
     "FILE:2: error: Name held/cmd is held by OTHER on the name server (the name server refuses it "
     "to this bridge); entry: pump1.state, held/cmd",
     1},
    {"a service no server offers", "[TAV Client Services]\npump1.state, nobody/svc, , 0, 1\n",
     nullptr,
     "FILE:2: warning: No server offers the service nobody/svc yet; entry: pump1.state, "
     "nobody/svc, "
     ", 0, 1",
     0},
    {"a command no server offers", "[TAV Client Commands]\npump1.state, nobody/cmd\n", nullptr,
     "FILE:2: warning: No server offers the command nobody/cmd yet; entry: pump1.state, nobody/cmd",
     0},
    {"a file-mode path that is a device", "[TAV Client Commands]\npump2.label, remote/file, -1\n",
     nullptr,
     "FILE:2: error: File not sent: /dev/null (not a regular file) (System1:pump2.label names it); "
     "entry: pump2.label, remote/file, -1",
     1},
};

// Each row runs its own check process, and SCOPED_TRACE adds the row's label to a failure message.
TEST_F(CheckProcessTest, EachBrokenConfigurationPrintsItsLineAndStatus) {
  // Needed by the last row, whose entry with -1 takes the element's text as the path of a file to
  // send. /dev/null exists but is no regular file.
  ASSERT_EQ(oa({"set", "pump2.label", "\"/dev/null\""}).status, 0);
  for (const auto& c : kBroken) {
    SCOPED_TRACE(c.label);
    // Set for every row, also to "[]", so that no list of an earlier row adds problems. If the set
    // fails the test stops, because the following check would read the wrong list.
    ASSERT_EQ(oa({"set", "qoTavDefaultConfig.serverCommands", c.list ? c.list : "[]"}).status, 0);
    const RunResult result = check(c.config);
    EXPECT_EQ(result.status, c.status) << result.out << result.err;
    EXPECT_TRUE(hasLine(result.out, withPath(c.line))) << withPath(c.line) << "\n" << result.out;
    // For rows that expect a warning the totals must match as well, which shows that the entry
    // caused nothing beyond that one warning.
    if (c.status == 0) {
      EXPECT_TRUE(hasLine(result.out, "0 error(s), 1 warning(s)")) << result.out;
    }
  }
  // The list lives in the shared project, and the other tests expect it to be empty.
  ASSERT_EQ(oa({"set", "qoTavDefaultConfig.serverCommands", "[]"}).status, 0);
}

TEST_F(CheckProcessTest, EveryProblemOfOneFileInOneRun) {
  std::string config;
  // The extra newline puts a blank line between the rows, and section headers may repeat in one
  // file.
  for (const auto& c : kBroken) config += c.config + "\n";
  const RunResult result = check(config);
  EXPECT_EQ(result.status, 1) << result.out;
  // The file's problems in line order, then the summaries per kind.
  EXPECT_LT(result.out.find("Entry Not Valid"), result.out.find("DP pump9 Does Not Exist"));
  // The rows hold five client service entries, four of them with an error. The one that ends early
  // and the one for pump9 drop out, which leaves 3. So an error does not always stop an entry: for
  // the update time "ten", 0 is taken and the entry still counts.
  EXPECT_NE(result.out.find("*** 3 TAV Client Service(s) Would Be Set Up (of 5)"),
            std::string::npos)
      << result.out;
}

// The remote/ names are those the peer serves and the clean/ names are free, so neither a missing
// nor a taken name is reported. The formats fit too: pump1.state and c1 fill the I:2 request of
// remote/add, and pump2.state takes its I:1 answer.
const char* const kClean = R"([TAV Client Services]
pump1.speed, remote/svc, , 0, 1
[TAV Client Commands]
pump1.state, remote/cmd
pump1.label, remote/file, -1
[TAV Server Services]
pump1, clean/svc
[TAV Server Commands]
pump2, clean/cmd
[TAV Client RPCs]
pump1.state;c1, pump2.state, remote/add
[TAV Server RPCs]
pump2.state, pump2.speed, clean/calc
)";

TEST_F(CheckProcessTest, ACleanConfigurationChecksClean) {
  // kClean sends pump1.label in file mode, so the element must name an existing regular file, or
  // the check would report an error.
  const std::string path = dir.write("sent.txt", "contents\n");
  ASSERT_EQ(oa({"set", "pump1.label", "\"" + path + "\""}).status, 0);
  const RunResult result = check(kClean);
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_EQ(result.out.find("error:"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("warning:"), std::string::npos) << result.out;
  for (const char* line :
       {"*** 1 TAV Client Service(s) Would Be Set Up (of 1)",
        "*** 2 TAV Client Command(s) Would Be Set Up (of 2)",
        "*** 1 TAV Server RPC(s) Would Be Set Up (of 1)", "0 error(s), 0 warning(s)"}) {
    EXPECT_TRUE(hasLine(result.out, line)) << line << "\n" << result.out;
  }

  // The bridge of the same manager number holding the names is no other server.
  const std::string file = dir.write("bridge.cfg", kClean);
  // Runs the same configuration for real, under number 6 like the check, and stays up during the
  // second check.
  Process bridge(bridgeArgv({"-tav_config", file}));
  // Registration takes time after the start. Without this wait the second check could run before
  // the names are held and would prove no more than the first.
  ASSERT_TRUE(testsupport::eventually(
      [&] { return tavList().find("clean/calc/RpcIn") != std::string::npos; }, 20s))
      << bridge.out();
  // Must not report the clean/ names as held by another server, in contrast to held/cmd, which
  // belongs to OTHER.
  const RunResult again = check(kClean);
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_TRUE(hasLine(again.out, "0 error(s), 0 warning(s)")) << again.out;
}

TEST_F(CheckProcessTest, TheJsonFormHasOneObjectPerProblem) {
  const RunResult result = check(
      "[TAV Client Services]\npump9, remote/svc, none, 0, 1\npump1.state, nobody/svc, , 0, 1\n",
      {"-json"});
  EXPECT_EQ(result.status, 1) << result.out;
  std::vector<nlohmann::json> objects;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    // Each output line has to be a complete JSON text by itself; the first one that does not parse
    // ends the test with that line shown.
    ASSERT_NO_THROW(objects.push_back(nlohmann::json::parse(line))) << line;
  }
  // Two problems, one summary for client services and one object with the totals. Kinds without
  // entries give no summary here.
  ASSERT_EQ(objects.size(), 4U) << result.out;
  EXPECT_EQ(objects[0]["source"], filePath + ":2");
  EXPECT_EQ(objects[0]["file"], filePath);
  EXPECT_EQ(objects[0]["line"], 2);
  EXPECT_EQ(objects[0]["severity"], "error");
  EXPECT_EQ(objects[0]["problem"], "missing_dp");
  EXPECT_EQ(objects[0]["kind"], "client service");
  EXPECT_EQ(objects[0]["message"], "DP pump9 Does Not Exist");
  EXPECT_EQ(objects[0]["entry"], "pump9, remote/svc, none, 0, 1");
  EXPECT_EQ(objects[1]["severity"], "warning");
  EXPECT_EQ(objects[1]["problem"], "name_not_offered");
  EXPECT_EQ(objects[2]["summary"], "client service");
  EXPECT_EQ(objects[2]["entries"], 2);
  // The pump9 entry is lost; the one with the warning is still set up.
  EXPECT_EQ(objects[2]["set_up"], 1);
  EXPECT_EQ(objects[3]["errors"], 1);
  EXPECT_EQ(objects[3]["warnings"], 1);
  EXPECT_EQ(objects[3]["name_server"], true);

  ASSERT_EQ(
      oa({"set", "qoTavDefaultConfig.serverCommands", R"(["pump1, j/cmd", "c1, j/cmd"])"}).status,
      0);
  // With an empty file the problem can come from the DP list alone, so the object names the DP,
  // the list and the index in place of a file and a line.
  const RunResult list = check("", {"-json"});
  // Reset before the output is parsed, because parse() throws on bad text and would leave the list
  // filled for later tests.
  ASSERT_EQ(oa({"set", "qoTavDefaultConfig.serverCommands", "[]"}).status, 0);
  // The problem comes first and summaries follow, so the text up to the first newline is one
  // object.
  const auto first = nlohmann::json::parse(list.out.substr(0, list.out.find('\n')));
  EXPECT_EQ(first["source"], "qoTavDefaultConfig.serverCommands[2]") << list.out;
  EXPECT_EQ(first["dp"], "qoTavDefaultConfig");
  EXPECT_EQ(first["list"], "serverCommands");
  EXPECT_EQ(first["index"], 2);
  EXPECT_EQ(first["problem"], "name_served_twice");
}

// Every element and the attributes a bridge writes, as `oa get` shows them.
std::string plantSnapshot(const std::function<RunResult(std::vector<std::string>)>& oaRun) {
  // Collects the names for a single oa call: 2 DPs with 6 elements, each as value plus 5
  // attributes, make 72, and 17 further elements follow.
  std::vector<std::string> args = {"--json", "get"};
  for (const char* dp : {"pump1", "pump2"}) {
    for (const char* element : {"state", "speed", "label", "limits.lo", "limits.hi", "history"}) {
      const std::string name = std::string(dp) + "." + element;
      args.push_back(name);
      // The time is included because a write that repeats the old value leaves the value equal but
      // still moves _stime.
      for (const char* attribute : {"_userbit1", "_userbit4", "_exp_inv", "_bad", "_stime"}) {
        args.push_back(name + ":_original.." + attribute);
      }
    }
  }
  for (const char* element :
       {"c1.", "lt1.value", "lt1.title", "qoTavDefaultConfig.clientServices",
        "qoTavDefaultConfig.clientCommands", "qoTavDefaultConfig.serverServices",
        "qoTavDefaultConfig.serverCommands", "qoTavDefaultConfig.clientRPCs",
        "qoTavDefaultConfig.serverRPCs", "qoTavDefaultConfig.DnsInfo.searchString",
        "qoTavDefaultConfig.DnsInfo.serviceList", "qoTavDefaultConfig.ApiParams.dispatchRate",
        "qoTavDefaultConfig.ApiParams.aliveRate", "qoTavDefaultConfig.ApiParams.exit",
        "qoTavDefaultConfig.ApiInfo.manState", "qoTavDefaultConfig.ApiInfo.manNum",
        "qoTavDefaultConfig.ApiInfo.lastUpdate"}) {
    args.push_back(element);
  }
  const RunResult result = oaRun(args);
  // Status and stderr are part of the text, so a read that fails on one side shows up as a
  // difference.
  return std::to_string(result.status) + "\n" + result.out + result.err;
}

TEST_F(CheckProcessTest, NothingOfThePlantChanges) {
  // Puts a valid and a broken item into a DP list, so the check also handles list entries while
  // the plant is being compared.
  ASSERT_EQ(
      oa({"set", "qoTavDefaultConfig.serverServices", R"(["pump1, p/svc", "pump9, q"])"}).status,
      0);
  std::string config;
  for (const auto& c : kBroken) config += c.config + "\n";
  // Broken and clean entries together take the check through all six kinds, with and without
  // problems.
  config += kClean;
  const std::string dpsBefore = plantSnapshot(oa);
  const std::string namesBefore = tavList();
  const std::string namesOfOthers = oa({"names", "*"}).out;
  // Two failed reads could give equal texts and let the comparison pass, so the first snapshot
  // must really contain an element.
  ASSERT_NE(dpsBefore.find("pump1.state"), std::string::npos) << dpsBefore;
  const RunResult result = check(config);
  EXPECT_EQ(result.status, 1) << result.out;
  EXPECT_EQ(plantSnapshot(oa), dpsBefore);
  EXPECT_EQ(tavList(), namesBefore);
  EXPECT_EQ(oa({"names", "*"}).out, namesOfOthers);
  // No server of the check's own on the network.
  EXPECT_EQ(namesBefore.find("PVSSSys1Man6"), std::string::npos) << namesBefore;
  ASSERT_EQ(oa({"set", "qoTavDefaultConfig.serverServices", "[]"}).status, 0);
}

TEST_F(CheckProcessTest, WithoutTheNameServerTheNamesAreNotChecked) {
  const std::string file =
      dir.write("names.cfg", "[TAV Client Services]\npump1.state, nobody/svc, , 0, 1\n");
  // The last -tav_dns_node wins: a port nobody listens on.
  const RunResult result = testsupport::run(
      bridgeArgv({"-tav_config", file, "-tav_dns_node",
                  "127.0.0.1:" + std::to_string(testsupport::freePort()), "-check"}),
      30s);
  // An unreachable name server is reported as a line of its own but counts neither as an error nor
  // as a warning.
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_TRUE(hasLine(result.out, "the name server was not reachable: names not checked"))
      << result.out;
  // The same entry gives a warning in kBroken when the name server answers. Zero warnings here
  // show that the lookup was skipped, not taken as "nobody offers it".
  EXPECT_TRUE(hasLine(result.out, "0 error(s), 0 warning(s)")) << result.out;
}

TEST_F(CheckProcessTest, AFileOrDpThatCannotBeReadIsAnError) {
  // The path is in the test's own directory, where no file of this name is written.
  const std::string missing = dir.path() + "/missing.cfg";
  RunResult result = testsupport::run(bridgeArgv({"-tav_config", missing, "-check"}), 30s);
  EXPECT_EQ(result.status, 1) << result.out;
  // With no line to point to, the source in front of "error:" is the bare path, and below it is
  // the bare DP name.
  EXPECT_TRUE(
      hasLine(result.out, missing + ": error: Config file " + missing + " cannot be opened"))
      << result.out;
  result = testsupport::run(bridgeArgv({"-tav_dp_config", "noSuchConfig", "-check"}), 30s);
  EXPECT_EQ(result.status, 1) << result.out;
  EXPECT_TRUE(hasLine(result.out, "noSuchConfig: error: Config DP noSuchConfig does not exist"))
      << result.out;
}

TEST_F(CheckProcessTest, AnEventManagerThatCannotBeReachedEndsTheCheckWithStatus1) {
  // An empty file has no problems of its own, so status 1 can come from the failed connection
  // alone.
  const std::string file = dir.write("none.cfg", "");
  const RunResult result =
      testsupport::run(rig->bridgeArgvAt("127.0.0.1:" + std::to_string(testsupport::freePort()), 6,
                                         "", {"-tav_config", file, "-check"}),
                       30s);
  EXPECT_EQ(result.status, 1) << result.out << result.err;
  // This message goes to stderr, unlike the problem lines. The search stops at the colon because
  // the port is picked at run time.
  EXPECT_NE(result.err.find("PVSS00tav: -check: the event manager at 127.0.0.1:"),
            std::string::npos)
      << result.err;
}

}  // namespace
