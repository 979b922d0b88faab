// DP values out to the Tav network across real processes: server services
// of the bridge as a subscriber sees them, client commands as the receiving
// server gets them, and a passive replica that sends nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <testsupport/bridge_project.hxx>
#include <utility>
#include <vector>

#include "BridgeRig.hxx"
#include "DiagnosticsWatch.hxx"

namespace {

using namespace std::chrono_literals;
using bridgerig::CommandSink;
using bridgerig::Delivery;
using bridgerig::Rig;
using bridgerig::Set;
using bridgerig::Subscriber;
using testsupport::Process;

// DPs w1 to w8 of type WIDTH, each with the same values.
std::string widthDps() {
  std::string text;
  for (int n = 1; n <= 8; ++n) {
    const std::string dp = "w" + std::to_string(n);
    text += "dp " + dp + " WIDTH\nset " + dp + ".f 1.5\nset " + dp + ".i -2\nset " + dp +
            ".df [0.5, 2]\nset " + dp + ".dl [-7, 8]\nset " + dp + ".db [true, false, true]\nset " +
            dp + ".s \"abcdef\"\n";
  }
  return text;
}

const std::string kProject =
    testsupport::bridgeProject(testsupport::kAllType + std::string(R"(type PAIR
  x int
  y float
type TRIPLE
  a int
  b int
  c int
type CMD
  i int
  f float
  s string
  di dyn_int
  file string
type WIDTH
  c int
  f float
  i int
  df dyn_float
  dl dyn_long
  db dyn_bool
  s string
dp qoTavDefaultConfig TavConfig
dp a1 ALL
dp p1 PAIR
dp p2 PAIR
dp t1 TRIPLE
dp k1 CMD
dp k2 CMD
dp k3 CMD
dp k4 CMD
dp k5 CMD
dp k6 CMD
set a1.s "abc"
set a1.i -2
set a1.f 1.5
set a1.di [1, 2]
set a1.df [1.5, -2]
set a1.ds ["ab", "c"]
set a1.b true
set a1.db [true, false]
set a1.bf 0x80000001
set a1.dbf [3]
set a1.c 65
set a1.dc [97, 98]
set a1.u 4294967294
set a1.du [7]
set a1.t 16909060
set a1.dt [2]
set a1.l -1
set a1.ul 0x0102030405060708
set a1.dl [-1]
set a1.dul [2]
set a1.b64 0xffffffff00000001
set a1.db64 [1]
set p1.x 7
set p1.y 0.5
set t1.a 1
set t1.b 2
set t1.c 3
set k1.i 5
set k1.f 1.5
set k1.s "hi"
set k1.di [1, 2, 3]
)") + widthDps());

// One line of the server services section and what its first delivery must look like. The name is
// repeated from the entry because the subscriber needs it alone; the two must agree, or the
// subscriber waits for a service nobody offers.
struct ServiceCase {
  const char* entry;  // DP list, name [, format]
  const char* name;
  const char* format;
  // Expected as -2 where the entry holds a dyn element and -1 otherwise. The exception is a1.dc on
  // its own: a dyn_char is sent as plain C and keeps -1.
  int quality;
  const char* hex;
};

// The config, the subscribers and the checks all walk this one list, so an index means the same
// case in each of them.
const std::vector<ServiceCase>& serviceCases() {
  // The less obvious rows: C:2 cuts "abc" to one character and its zero, 6100. I:3 fills the two
  // Ints of a1.di with a third zero Int. Under X:1 the signed -2 is sign-extended to
  // feffffffffffffff, while the unsigned 4294967294 is filled with zeros to feffffff00000000.
  // Strings of a dyn_string follow each other, each with its zero: "ab" and "c" give 6162006300.
  static const std::vector<ServiceCase> cases = {
      {"a1.s, out/s", "out/s", "C", -1, "61626300"},
      {"a1.s, out/s4, C:2", "out/s4", "C:2", -1, "6100"},
      {"a1.i, out/i", "out/i", "I:1", -1, "feffffff"},
      {"a1.i, out/ix, X:1", "out/ix", "X:1", -1, "feffffffffffffff"},
      {"a1.f, out/f", "out/f", "F:1", -1, "0000c03f"},
      {"a1.f, out/fd, D:1", "out/fd", "D:1", -1, "000000000000f83f"},
      {"a1.i;a1.f;a1.di, out/ifdi", "out/ifdi", "I:1;F:1;I", -2,
       "feffffff0000c03f0100000002000000"},
      {"a1.i;a1.f, out/if", "out/if", "I:1;F:1", -1, "feffffff0000c03f"},
      {"a1.i;a1.i, out/i2, I:2", "out/i2", "I:2", -1,
       "feffffff"
       "feffffff"},
      {"a1.di, out/di3, I:3", "out/di3", "I:3", -2, "010000000200000000000000"},
      {"a1.df, out/df", "out/df", "F", -2, "0000c03f000000c0"},
      {"a1.df, out/dfd, D", "out/dfd", "D", -2, "000000000000f83f00000000000000c0"},
      {"a1.ds, out/ds", "out/ds", "C", -2, "6162006300"},
      {"a1.b, out/b", "out/b", "I:1", -1, "01000000"},
      {"a1.b, out/bc, C:1", "out/bc", "C:1", -1, "01"},
      {"a1.db, out/db", "out/db", "I", -2, "0100000000000000"},
      {"a1.db, out/dbc, C", "out/dbc", "C", -2, "0100"},
      {"a1.bf, out/bf", "out/bf", "I:1", -1, "01000080"},
      {"a1.dbf, out/dbf", "out/dbf", "I", -2, "03000000"},
      {"a1.c, out/c", "out/c", "C:1", -1, "41"},
      {"a1.dc, out/dc", "out/dc", "C", -1, "6162"},
      {"a1.u, out/u", "out/u", "I:1", -1, "feffffff"},
      {"a1.u, out/ux, X:1", "out/ux", "X:1", -1, "feffffff00000000"},
      {"a1.du, out/du", "out/du", "I", -2, "07000000"},
      {"a1.t, out/t", "out/t", "I:1", -1, "04030201"},
      {"a1.dt, out/dt", "out/dt", "I", -2, "02000000"},
      {"a1.l, out/l", "out/l", "X:1", -1, "ffffffffffffffff"},
      {"a1.l, out/li, I:1", "out/li", "I:1", -1, "ffffffff"},
      {"a1.ul, out/ul", "out/ul", "X:1", -1, "0807060504030201"},
      {"a1.dl, out/dl", "out/dl", "X", -2, "ffffffffffffffff"},
      {"a1.dul, out/dul", "out/dul", "X", -2, "0200000000000000"},
      {"a1.b64, out/b64", "out/b64", "X:1", -1, "01000000ffffffff"},
      {"a1.db64, out/db64", "out/db64", "X", -2, "0100000000000000"},
      // The whole DP: every leaf in the order of its type.
      {"a1, out/all", "out/all", "C;I:1;F:1;I;F;C;I:1;I;I:1;I;C:1;C;I:1;I;I:1;I;X:1;X:1;X;X;X:1;X",
       -2,
       "61626300"
       "feffffff"
       "0000c03f"
       "0100000002000000"
       "0000c03f000000c0"
       "6162006300"
       "01000000"
       "0100000000000000"
       "01000080"
       "03000000"
       "41"
       "6162"
       "feffffff"
       "07000000"
       "04030201"
       "02000000"
       "ffffffffffffffff"
       "0807060504030201"
       "ffffffffffffffff"
       "0200000000000000"
       "01000000ffffffff"
       "0100000000000000"},
  };
  return cases;
}

// The tests share one running project, so a value set by one test is still there for the next. A
// test that depends on initial values needs a DP that no other test changes, as with a1, p1 and
// t1. The bridge, in contrast, is started anew by each test.
class OutProcess : public ::testing::Test {
 protected:
  // Starts the project first, then makes this test process a Tav server called OUTTEST. The
  // command sinks live in this process, so the bridge's commands come to it.
  static void SetUpTestSuite() {
    rig = std::make_unique<Rig>();
    ASSERT_TRUE(rig->start(kProject)) << rig->error;
    ASSERT_EQ(TavServer::start("OUTTEST"), 1);
  }
  // Ends the rig when the suite is done instead of leaving it to static destruction at process
  // exit.
  static void TearDownTestSuite() { rig.reset(); }

  // Static because gtest builds a new fixture object for each test, while the project has to
  // outlive them.
  static std::unique_ptr<Rig> rig;
};

std::unique_ptr<Rig> OutProcess::rig;

// One bridge serves the whole case list at once. No test changes a1, so the first delivery of each
// service carries the initial values from the project text.
TEST_F(OutProcess, ServerServicesCarryTheElementsAsTheirFormatsLayThemOut) {
  std::string config = "[TAV Server Services]\n";
  for (const auto& c : serviceCases()) config += std::string(c.entry) + "\n";
  auto bridge = rig->startBridge(config);
  std::vector<std::unique_ptr<Subscriber>> subscribers;
  for (const auto& c : serviceCases()) subscribers.push_back(std::make_unique<Subscriber>(c.name));
  for (std::size_t i = 0; i < serviceCases().size(); ++i) {
    const ServiceCase& c = serviceCases()[i];
    // Has to be an ASSERT: front() below needs at least one delivery.
    ASSERT_TRUE(subscribers[i]->waitFor(1, 15s)) << c.entry << "\n" << bridge->out();
    const Delivery d = subscribers[i]->deliveries().front();
    EXPECT_EQ(d.format, c.format) << c.entry;
    EXPECT_EQ(d.quality, c.quality) << c.entry;
    EXPECT_EQ(d.hex, c.hex) << c.entry;
  }
}

// Checks that changes are neither merged nor reordered. p1.y stays 0.5, so each payload ends in
// 0000003f and just the leading Int tells the updates apart.
TEST_F(OutProcess, EveryStoredValueIsOneUpdateInArrivalOrder) {
  auto bridge = rig->startBridge("[TAV Server Services]\np1.x;p1.y, out/pair\n");
  // Receiving the initial pair, 7 and 0.5, shows that the service is up before the second
  // subscriber joins.
  Subscriber first("out/pair");
  ASSERT_TRUE(first.waitFor(1, 15s)) << bridge->out();
  EXPECT_EQ(first.deliveries()[0].hex, "070000000000003f");
  // With true the subscriber skips the value already there. An initial delivery would be counted
  // as a fourth update and shift the indexes below.
  Subscriber updates("out/pair", true);
  // Subscribed before the changes: wait until the service holds it.
  rig->pump(200ms);
  // Three changes of one element in one set message reach the bridge
  // before its next publish.
  ASSERT_TRUE(rig->set({{"p1.x", std::make_shared<IntegerVar>(1)},
                        {"p1.x", std::make_shared<IntegerVar>(2)},
                        {"p1.x", std::make_shared<IntegerVar>(3)}}))
      << rig->error;
  ASSERT_TRUE(updates.waitFor(3)) << bridge->out();
  // Leaves time for a surplus update to arrive, so that the size check means exactly three and not
  // at least three.
  rig->pump(200ms);
  const std::vector<Delivery> got = updates.deliveries();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].hex, "010000000000003f");
  EXPECT_EQ(got[1].hex, "020000000000003f");
  EXPECT_EQ(got[2].hex, "030000000000003f");
}

TEST_F(OutProcess, TheFirstPublishWaitsForEveryElement) {
  // Three elements, three first deliveries: the one publish that follows
  // carries all three initial values.
  auto bridge = rig->startBridge("[TAV Server Services]\nt1, out/triple\n");
  Subscriber s("out/triple");
  ASSERT_TRUE(s.waitFor(1, 15s)) << bridge->out();
  // A publish per element would show up during this pause as further deliveries, the early ones
  // with elements still missing.
  rig->pump(300ms);
  const std::vector<Delivery> got = s.deliveries();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].hex, "010000000200000003000000");
  EXPECT_EQ(got[0].format, "I:1;I:1;I:1");
}

// The service list comes from the DP element here, not from the config file: the first set adds an
// entry, and the second replaces the list with an empty one while the bridge is running.
TEST_F(OutProcess, ADeletedEntryWithdrawsItsService) {
  auto bridge = rig->startBridge("");
  auto list = std::make_shared<DynVar>(DYNTEXT_VAR);
  list->append(TextVar("p2.x, out/listed"));
  ASSERT_TRUE(rig->set({{"qoTavDefaultConfig.serverServices", list}}));
  // The subscriber must have had a value before the entry is deleted; otherwise a lost link could
  // not be told from one that never existed.
  Subscriber s("out/listed");
  ASSERT_TRUE(s.waitFor(1, 15s)) << bridge->out();
  ASSERT_TRUE(
      rig->set({{"qoTavDefaultConfig.serverServices", std::make_shared<DynVar>(DYNTEXT_VAR)}}));
  ASSERT_TRUE(bridge->waitFor("*** 1 TAV Server Service(s) Deleted")) << bridge->out();
  // The lock is taken anew for each poll and released between polls, so that whoever updates the
  // counter is not shut out while the test waits.
  EXPECT_TRUE(testsupport::eventually([&] {
    std::lock_guard<std::mutex> guard(s.mutex);
    return s.nolinks > 0;
  })) << "the subscriber is told that the service is gone";
}

// Sets the element again and again until the sink has a command (the
// bridge's first deliveries, which send nothing, may still be on their way)
// and returns the last command.
std::string commandAfterSetting(Rig& rig, CommandSink& sink, const std::string& element,
                                std::shared_ptr<Variable> value) {
  const bool got = testsupport::eventually(
      [&] {
        // The result is ignored on purpose: a set that fails is simply repeated on the next poll
        // until the time limit.
        rig.set({{element, value}});
        rig.pump(20ms);
        return !sink.commands().empty();
      },
      15s);
  // This text can equal no hex payload, so the caller's comparison fails and says why.
  if (!got) return "(no command)";
  // Several sets may have gone out before the first command came in. The pause lets their commands
  // arrive too, so callers that count afterwards start from a settled sink.
  rig.pump(100ms);
  return sink.commands().back();
}

// One client command entry, the sink that receives it, the change that triggers it and the payload
// expected. The name occurs both in the entry and alone for the sink, and must be the same in
// both.
struct CommandCase {
  const char* entry;
  const char* name;
  const char* sinkFormat;  // as the receiving server registers it
  const char* element;     // set to trigger the command
  std::shared_ptr<Variable> value;
  const char* hex;
};

TEST_F(OutProcess, ClientCommandsCarryTheFieldsTheReceivingFormatAsksFor) {
  // The cases run on one bridge and share k1, so setting k1.i triggers several of these commands,
  // including those whose turn comes later. That does no harm because the k1.i cases all set 6 and
  // k1.f is set to the 1.5 it already has. A case with a different value would change what its
  // neighbours carry.
  const std::vector<CommandCase> cases = {
      {"k1.i;k1.f, cmd/if, 0, I:1;F:1", "cmd/if", "I:1;F:1", "k1.i",
       std::make_shared<IntegerVar>(6), "060000000000c03f"},
      {"k1.i, cmd/is, 0, S:1", "cmd/is", "S:1", "k1.i", std::make_shared<IntegerVar>(6), "0600"},
      {"k1.f, cmd/fd, 0, D:1", "cmd/fd", "D:1", "k1.f", std::make_shared<FloatVar>(1.5),
       "000000000000f83f"},
      {"k1.s, cmd/s8, 0, C:8", "cmd/s8", "C:8", "k1.s", std::make_shared<TextVar>("hi"),
       "6869000000000000"},
      {"k1.i;k1.di, cmd/idi, 0, I:1;I", "cmd/idi", "I:1;I", "k1.i", std::make_shared<IntegerVar>(6),
       "06000000010000000200000003000000"},
      {"k1.i;k1.i;k1.i;k1.f, cmd/i3f, 0, I:3;F:1", "cmd/i3f", "I:3;F:1", "k1.i",
       std::make_shared<IntegerVar>(6), "0600000006000000060000000000c03f"},
      // No format in the entry: the name server's is taken. The Float,
      // laid out before it was known, goes out in its 64 bits.
      {"k2.i;k2.f, cmd/learned", "cmd/learned", "I:1;D:1", "k2.i", std::make_shared<IntegerVar>(6),
       "06000000"
       "0000000000000000"},
  };
  // The sinks exist before the bridge starts, so their formats can be known at the name server
  // when the entry without a format looks for one.
  std::vector<std::unique_ptr<CommandSink>> sinks;
  std::string config = "[TAV Client Commands]\n";
  for (const auto& c : cases) {
    sinks.push_back(std::make_unique<CommandSink>(c.name, c.sinkFormat));
    config += std::string(c.entry) + "\n";
  }
  auto bridge = rig->startBridge(config);
  ASSERT_TRUE(bridge->waitFor("Client Command(s) Set Up")) << bridge->out();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const CommandCase& c = cases[i];
    EXPECT_EQ(commandAfterSetting(*rig, *sinks[i], c.element, c.value), c.hex) << c.entry;
  }
}

// Every value goes out in the width of its letter: also one that was laid
// out before the command's format was known (learned from the name server
// after the element's first delivery), and an array entry under a letter
// narrower than the element's type (its low bytes). Each command is sent by
// a change of the Int before the element, so the element's value is the
// one stored at its first delivery.
TEST_F(OutProcess, EveryValueGoesOutInTheWidthOfItsLetter) {
  struct WidthCase {
    const char* element;      // of the DP wN; the entry is wN.c;wN.<element>
    const char* sinkFormat;   // as the receiving server registers it
    const char* entryFormat;  // null: learned from the name server
    const char* hex;          // the element's field
  };
  const std::vector<WidthCase> cases = {
      {"f", "I:1;D:1", nullptr, "000000000000f83f"},                   // Float 1.5
      {"i", "I:1;X:1", nullptr, "feffffffffffffff"},                   // Int -2
      {"df", "I:1;D:2", nullptr, "000000000000e03f0000000000000040"},  // DynFloat [0.5, 2]
      {"dl", "I:1;I:2", "I:1;I:2", "f9ffffff08000000"},                // DynLong [-7, 8]
      {"db", "I:1;S:3", "I:1;S:3", "010000000100"},                    // DynBool [1, 0, 1]
      {"dl", "I:1;I:2", nullptr, "f9ffffff08000000"},
      {"db", "I:1;S:3", nullptr, "010000000100"},
      {"s", "I:1;C:4", nullptr, "61626300"},  // "abcdef" cut to three and its zero
  };
  std::vector<std::unique_ptr<CommandSink>> sinks;
  std::string config = "[TAV Client Commands]\n";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string dp = "w" + std::to_string(i + 1);
    const std::string name = "cmd/width" + std::to_string(i + 1);
    sinks.push_back(std::make_unique<CommandSink>(name, cases[i].sinkFormat));
    config += dp + ".c;" + dp + "." + cases[i].element + ", " + name;
    if (cases[i].entryFormat) config += std::string(", 0, ") + cases[i].entryFormat;
    config += "\n";
  }
  auto bridge = rig->startBridge(config);
  ASSERT_TRUE(bridge->waitFor("Client Command(s) Set Up")) << bridge->out();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string dp = "w" + std::to_string(i + 1);
    EXPECT_EQ(commandAfterSetting(*rig, *sinks[i], dp + ".c", std::make_shared<IntegerVar>(6)),
              std::string("06000000") + cases[i].hex)
        << dp << "." << cases[i].element << " under " << cases[i].sinkFormat;
  }
}

// The entry also names k4.f, but the payload holds just the element that changed and its value.
TEST_F(OutProcess, TextModeSendsTheChangedElementAsText) {
  CommandSink sink("cmd/text", "C");
  auto bridge = rig->startBridge("[TAV Client Commands]\nk4.i;k4.f, cmd/text, 1\n");
  ASSERT_TRUE(bridge->waitFor("Client Command(s) Set Up")) << bridge->out();
  // The entry names two DPs' elements, so each is connected by its full
  // name and shown without its system: "k4.i 42", its zero, and zero fill
  // up to 16 + 2 + the name's length.
  std::string expected = bridgerig::hexOf("k4.i 42", 7);
  // Works in hex digits, two per byte: 16 + 2 + 4 is 22 bytes or 44 digits, of which "k4.i 42"
  // takes 14. The '0' fill therefore stands for zero bytes, the terminator among them.
  expected.resize(2 * (16 + 2 + 4), '0');
  EXPECT_EQ(commandAfterSetting(*rig, sink, "k4.i", std::make_shared<IntegerVar>(42)), expected);
}

// Setting k5.file sends the contents of the file it names, not the path. k5.i is never set, which
// is why the payload opens with four zero bytes.
TEST_F(OutProcess, FileModeSendsTheNamedFilesContents) {
  CommandSink sink("cmd/file", "I:1;C");
  auto bridge = rig->startBridge("[TAV Client Commands]\nk5.i;k5.file, cmd/file, -1, I:1;C\n");
  ASSERT_TRUE(bridge->waitFor("Client Command(s) Set Up")) << bridge->out();
  const std::string path = rig->dir.write("report.txt", "0123456789");
  // Ten bytes and a zero after the Int's four.
  EXPECT_EQ(commandAfterSetting(*rig, sink, "k5.file", std::make_shared<TextVar>(path)),
            "00000000" + bridgerig::hexOf("0123456789", 10) + "00");
  EXPECT_TRUE(bridge->waitFor("\tReading file: " + path + "\n")) << bridge->out();
  const std::string out = bridge->out();
  // The helper may have set the path several times, each with its own log line, so the search
  // takes the last one and then goes backwards to the prefix in front of it.
  const std::size_t line = out.rfind("\tReading file: ");
  // The prefix carries the milliseconds: "PVSS00tav(5) - <ctime>.<ms>".
  const std::size_t prefix = out.rfind("PVSS00tav(5) - ", line);
  ASSERT_NE(prefix, std::string::npos) << out;
  // The search stops where the message begins, because the path behind it has a dot of its own in
  // "report.txt" and would satisfy the check without any milliseconds.
  EXPECT_NE(out.substr(prefix, line - prefix).find('.'), std::string::npos) << out;
}

// Files whose status reports no size (those of /proc) are read to their end.
TEST_F(OutProcess, FileModeReadsAFileToItsEndWhateverItsStatusSays) {
  const std::string path = "/proc/version";
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  ASSERT_EQ(status.st_size, 0) << "the case needs a file that reports no size";
  std::ifstream file(path, std::ios::binary);
  const std::string contents((std::istreambuf_iterator<char>(file)), {});
  ASSERT_FALSE(contents.empty());
  CommandSink sink("cmd/proc", "C");
  auto bridge = rig->startBridge("[TAV Client Commands]\nk6.s, cmd/proc, -1, C\n");
  ASSERT_TRUE(bridge->waitFor("Client Command(s) Set Up")) << bridge->out();
  EXPECT_EQ(commandAfterSetting(*rig, sink, "k6.s", std::make_shared<TextVar>(path)),
            bridgerig::hexOf(contents.data(), contents.size()) + "00");
  EXPECT_TRUE(bridge->waitFor("\tReading file: " + path + "\n")) << bridge->out();
}

// Each refused file must still produce a command of a single zero byte, and the bridge must
// survive it. /dev/zero has no end, and opening a pipe that has no writer blocks, so trying to
// read either one would hang the main loop.
TEST_F(OutProcess, FileModeRefusesWhatIsNoRegularFileAndSendsOneZeroByte) {
  const std::string fifo = rig->dir.path() + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Sparse: larger than a frame carries without taking the disk.
  const std::string large = rig->dir.write("large", "");
  // 17 << 20 is 17825792 bytes, or 17 MiB. Resizing an empty file sets the length without writing
  // data.
  std::filesystem::resize_file(large, std::uintmax_t{17} << 20);
  struct Case {
    const char* name;
    std::string file;
    const char* line;  // the one log line, or none
  };
  const std::vector<Case> cases = {
      {"cmd/zero", "/dev/zero", "File not sent: /dev/zero (not a regular file)"},
      {"cmd/fifo", fifo, "(not a regular file)"},
      {"cmd/none", rig->dir.path() + "/missing", nullptr},
      {"cmd/large", large, "(larger than one command carries)"},
  };
  std::vector<std::unique_ptr<CommandSink>> sinks;
  std::string config = "[TAV Client Commands]\n";
  // One element per case, in the order of the cases, so a path set for one case cannot trigger the
  // command of another. k6.s is an ordinary string element and serves as a file name just as well.
  const char* elements[] = {"k6.file", "k6.s", "k3.file", "k4.file"};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    sinks.push_back(std::make_unique<CommandSink>(cases[i].name, "C"));
    config += std::string(elements[i]) + ", " + cases[i].name + ", -1, C\n";
  }
  auto bridge = rig->startBridge(config);
  ASSERT_TRUE(bridge->waitFor("Client Command(s) Set Up")) << bridge->out();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(
        commandAfterSetting(*rig, *sinks[i], elements[i], std::make_shared<TextVar>(cases[i].file)),
        "00")
        << cases[i].file;
    // The missing file has no expected line; for it just the zero byte is checked.
    if (cases[i].line) {
      EXPECT_TRUE(bridge->waitFor(cases[i].line)) << bridge->out();
    }
  }
  // No case may get as far as the reading message: the refusal comes before the file is read.
  EXPECT_EQ(bridge->count("Reading file: "), 0) << bridge->out();
  EXPECT_TRUE(bridge->running()) << "the main loop goes on";
}

// A format that makes a command larger than one command carries: sent, it
// would cost the connection to that server, and with it every other command
// beside it.
TEST_F(OutProcess, ACommandLargerThanOneCommandCarriesIsDroppedWithOneLine) {
  // This sink is there to stay empty. The one named beside it proves that the bridge and its
  // connection still work.
  CommandSink big("cmd/big", "C");
  CommandSink beside("cmd/beside", "I:1");
  bridgerig::DiagnosticsWatch diagnostics("PVSSSys1Man5:TAVHandler");
  auto bridge = rig->startBridge(
      "[TAV Client Commands]\nk3.s, cmd/big, 0, C:100000000\nk2.i, cmd/beside, 0, I:1\n");
  ASSERT_TRUE(bridge->waitFor("*** 2 TAV Client Command(s) Set Up")) << bridge->out();
  // Both commands' elements are connected together: once the one beside
  // sends, the large one's changes reach it too.
  ASSERT_EQ(commandAfterSetting(*rig, beside, "k2.i", std::make_shared<IntegerVar>(1)), "01000000")
      << bridge->out();
  // Two separate messages make two refusals, which the drop counter must show as 2 while the log
  // keeps to one line.
  ASSERT_TRUE(rig->set({{"k3.s", std::make_shared<TextVar>("first")}}));
  ASSERT_TRUE(rig->set({{"k3.s", std::make_shared<TextVar>("second")}}));
  // Sent after both changes: once it is in, both have been handled.
  const std::size_t before = beside.commands().size();
  ASSERT_TRUE(rig->set({{"k2.i", std::make_shared<IntegerVar>(2)}}));
  ASSERT_TRUE(testsupport::eventually([&] {
    rig->pump(20ms);
    return beside.commands().size() > before;
  })) << bridge->out();
  EXPECT_EQ(beside.commands().back(), "02000000");
  const std::string line =
      "Command cmd/big not sent: 100000000 bytes are more than one command carries\n";
  ASSERT_TRUE(bridge->waitFor(line)) << bridge->out();
  EXPECT_TRUE(testsupport::eventually([&] {
    rig->pump(20ms);
    return diagnostics.counter("cmd/big", "drops") == 2u;
  })) << "each refusal is a drop: "
      << diagnostics.counter("cmd/big", "drops").value_or(0);
  // The counter is an optional: it has to be present and zero, as an absent one would not compare
  // equal.
  EXPECT_EQ(diagnostics.counter("cmd/beside", "drops"), 0u);
  EXPECT_EQ(bridge->count(line), 1) << bridge->out();
  EXPECT_TRUE(big.commands().empty());
  EXPECT_TRUE(bridge->running());
}

// A server command whose name the Tav library refuses is not shown as
// served: the diagnostics say "not registered" and the log says so once. The
// summary still counts every entry.
TEST_F(OutProcess, AServerCommandTheLibraryRefusesIsShownAsNotRegistered) {
  bridgerig::DiagnosticsWatch diagnostics("PVSSSys1Man5:TAVHandler");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"bad|cmd", "not registered"},
      {"ctl\x01cmd", "not registered"},
      {"good/cmd", "served"},
  };
  std::string config = "[TAV Server Commands]\n";
  for (const auto& [name, link] : cases) config += "k2.s, " + name + "\n";
  auto bridge = rig->startBridge(config);
  ASSERT_TRUE(bridge->waitFor("*** 3 TAV Server Command(s) Set Up")) << bridge->out();
  for (const auto& [name, link] : cases) {
    EXPECT_TRUE(testsupport::eventually([&, &name = name, &link = link] {
      rig->pump(20ms);
      return diagnostics.text(name, "link") == link;
    })) << name
        << ": " << diagnostics.text(name, "link").value_or("(not listed)");
    const std::string line = "Server command " + name + " not registered";
    EXPECT_EQ(bridge->count(line), link == "served" ? 0 : 1) << bridge->out();
  }
}

// The entry names calc/add, and the request goes out as a command to that name with /RpcIn added.
// A plain command sink can therefore stand in for the RPC's server, and the value 9 arrives as
// 09000000.
TEST_F(OutProcess, AClientRpcSendsItsRequestAsTheInCommand) {
  CommandSink sink("calc/add/RpcIn", "I:1");
  auto bridge = rig->startBridge("[TAV Client RPCs]\nk3.i, k3.f, calc/add\n");
  ASSERT_TRUE(bridge->waitFor("Client RPC(s) Set Up")) << bridge->out();
  EXPECT_EQ(commandAfterSetting(*rig, sink, "k3.i", std::make_shared<IntegerVar>(9)), "09000000");
}

TEST_F(OutProcess, APassiveReplicaSendsAndPublishesNothing) {
  CommandSink sink("cmd/passive", "I:1");
  const std::uint16_t port = testsupport::freePort();
  auto passive = testsupport::startEventManager(rig->dir.write("passive.proj", kProject), port,
                                                {"--replica", "1", "--passive"});
  ASSERT_TRUE(passive->waitFor(testsupport::kEventListening)) << passive->err();
  const std::string endpoint = "127.0.0.1:" + std::to_string(port);
  Process bridge(rig->bridgeArgvAt(endpoint, 6,
                                   "[TAV Client Commands]\nk1.i, cmd/passive, 0, "
                                   "I:1\n[TAV Server Services]\nk1.i, out/passive\n"));
  ASSERT_TRUE(bridge.waitFor("*** 1 TAV Client Command(s) Set Up")) << bridge.out();
  ASSERT_TRUE(testsupport::eventually([] {
    TavBrowser browser;
    return browser.getServices("PVSSSys1Man6_1:TAVHandler", 2) == 1;
  })) << "the passive bridge runs its own server";
  for (int value = 1; value <= 5; ++value) {
    rig->oa({"set", "k1.i", std::to_string(value)}, endpoint);
  }
  rig->pump(300ms);
  EXPECT_TRUE(sink.commands().empty());
  TavBrowser browser;
  EXPECT_EQ(browser.getServices("out/passive", 2), 0);
  EXPECT_EQ(bridge.count("Server Service(s) Set Up"), 0) << bridge.out();
}

TEST_F(OutProcess, ManyChangesInOneMessageAreOneCommandEach) {
  CommandSink sink("cmd/many", "I:1");
  auto bridge = rig->startBridge("[TAV Client Commands]\nk6.i, cmd/many, 0, I:1\n");
  ASSERT_TRUE(bridge->waitFor("Client Command(s) Set Up")) << bridge->out();
  // Only a warm-up, so the returned command is ignored: once it is back, the element is connected
  // and later changes are sent.
  commandAfterSetting(*rig, sink, "k6.i", std::make_shared<IntegerVar>(0));
  const std::size_t before = sink.commands().size();
  // Three messages of 100 changes to the same element, numbered 1 to 300 without gaps: round 2
  // with i = 100 sets 300.
  for (int round = 0; round < 3; ++round) {
    std::vector<Set> values;
    for (int i = 1; i <= 100; ++i) {
      values.push_back({"k6.i", std::make_shared<IntegerVar>(round * 100 + i)});
    }
    ASSERT_TRUE(rig->set(values));
  }
  ASSERT_TRUE(sink.waitFor(before + 300)) << sink.commands().size() - before;
  const std::vector<std::string> got = sink.commands();
  // Change i must sit exactly i - 1 places after the warm-up commands, so a lost, merged or
  // swapped command shows up as a wrong value from that place on.
  for (int i = 1; i <= 300; ++i) {
    // hexOf reads the bytes behind a pointer, so the number needs a variable of exactly four
    // bytes.
    std::int32_t value = i;
    EXPECT_EQ(got[before + static_cast<std::size_t>(i) - 1], bridgerig::hexOf(&value, 4));
  }
}

}  // namespace
