// The event manager with real managers in separate processes: oa_testmanager
// (scripted through its standard input) and the oa tool.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <array>
#include <csignal>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <testsupport/bridge_project.hxx>
#include <testsupport/process.hxx>
#include <thread>

#include "api/Connection.hxx"
#include "core/ProjectFile.hxx"
#include "core/Protocol.hxx"
#include "core/TimeText.hxx"

namespace {

using namespace std::chrono_literals;
using testsupport::Process;

// The raw text continues the PUMP type that kPumpType leaves open, so its first line is indented
// as one more element of that type. No set line names pump1.state or c1, and several tests rely on
// both reading 0 at the start.
const std::string kProject = std::string(testsupport::kPumpType) + R"(  history dyn_float
type COUNTER int
dp pump1 PUMP
dp c1 COUNTER
set pump1.speed 2.5
set pump1.label "main pump"
set pump1.history [1.5, 2.5]
)";

// Each test gets its own event manager process, port and directory. startEvent comes first as a
// rule, because manager() and oa() build their command lines from the port it settles. Members are
// destroyed in reverse order, so the event manager goes before the directory that holds its
// project file, and managers held as locals of a test go before both.
class Platform : public testing::Test {
 protected:
  void startEvent(std::vector<std::string> extra = {}) {
    // A port chosen beforehand is kept. Tests that need the address before the event manager runs
    // set port_ themselves and call this later.
    if (port_ == 0) port_ = testsupport::freePort();
    std::vector<std::string> argv{testsupport::binaryPath("oa-event"), "--project",
                                  dir_.write("plant.proj", kProject), "--port",
                                  std::to_string(port_)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    event_ = std::make_unique<Process>(argv);
    // Returning earlier would let a manager or the tool connect before the port is open. A failed
    // ASSERT leaves only this helper, not the calling test, so the test body still runs on.
    ASSERT_TRUE(event_->waitFor("oa-event: listening on 127.0.0.1:" + std::to_string(port_)))
        << event_->out() << event_->err();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Returns a manager that has already printed "ready", so commands can be written to it at once.
  // The check is an EXPECT because an ASSERT cannot be used in a function that returns a value.
  std::unique_ptr<Process> manager(int number) {
    auto m = std::make_unique<Process>(
        std::vector<std::string>{testsupport::binaryPath("oa_testmanager"), "-num",
                                 std::to_string(number), "-event", address()});
    EXPECT_TRUE(m->waitFor("ready")) << m->err();
    return m;
  }

  testsupport::RunResult oa(std::vector<std::string> args) {
    args.insert(args.begin(), {testsupport::binaryPath("oa"), "--event", address()});
    return testsupport::run(args);
  }

  // Sends a command and waits for the line that shows it was handled.
  static void send(Process& m, const std::string& command, const std::string& expect) {
    m.writeStdin(command + "\n");
    EXPECT_TRUE(m.waitFor(expect)) << command << "\n" << m.out();
  }

  testsupport::TempDir dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Process> event_;
};

TEST_F(Platform, ConnectAnswersThenHotlinksFromOtherManagers) {
  startEvent();
  auto m1 = manager(1);
  auto m2 = manager(2);
  send(*m1, "connect pump1.speed:_online.._value",
       "answer System1:pump1.speed:_online.._value=2.5");
  // The set comes from a second manager, and the next one from the tool, so the hotlinks at m1
  // must have travelled through the event manager.
  send(*m2, "set pump1.speed 7", "accepted");
  EXPECT_TRUE(m1->waitFor("hotlink System1:pump1.speed:_online.._value=7"));
  ASSERT_EQ(oa({"set", "pump1.speed", "8.25"}).status, 0);
  EXPECT_TRUE(m1->waitFor("hotlink System1:pump1.speed:_online.._value=8.25"));

  // After the disconnect no more hotlinks of speed: the later c1 hotlink
  // arrives on the same stream, so one of speed would have come first.
  send(*m1, "disconnect pump1.speed:_online.._value", "accepted");
  send(*m1, "connect c1.:_online.._value", "answer System1:c1.:_online.._value=0");
  ASSERT_EQ(oa({"set", "pump1.speed", "9"}).status, 0);
  ASSERT_EQ(oa({"set", "c1", "5"}).status, 0);
  EXPECT_TRUE(m1->waitFor("hotlink System1:c1.:_online.._value=5"));
  // Checked only after the c1 hotlink has been seen. Any earlier and a count of 0 could just mean
  // that the hotlink of 9 was still on its way.
  EXPECT_EQ(m1->count("=9"), 0) << m1->out();
}

// A disconnect ends the oldest connect that holds the identifier, also when
// that connect is a list: its other identifiers go on, and so does a later
// connect of the same identifier.
TEST_F(Platform, DisconnectEndsTheOldestConnectOfAList) {
  startEvent();
  auto m1 = manager(1);
  auto m2 = manager(2);
  // Each command's own result line: the n-th "accepted" of the manager.
  int accepted = 0;
  // Every command here ends in the same word, so waiting for "accepted" alone could be satisfied
  // by an earlier line. The running count per manager ties each wait to its own command, which
  // means every command that prints "accepted" has to be counted.
  const auto command = [&](Process& m, const std::string& line, int& count) {
    m.writeStdin(line + "\n");
    EXPECT_TRUE(m.waitForCount("accepted", ++count)) << line << "\n" << m.out();
  };
  int m2Accepted = 0;
  // This connect is the older one and holds speed and state; the next holds speed alone. The first
  // disconnect therefore takes speed out of this list and leaves state in it, and the plain
  // connect keeps speed.
  command(*m1, "hlconnect pump1.speed:_online.._value pump1.state:_online.._value", accepted);
  command(*m1, "connect pump1.speed:_online.._value", accepted);
  // Two answers for speed show that both connects are in place before the first disconnect has to
  // choose between them.
  ASSERT_TRUE(m1->waitForCount("answer System1:pump1.speed:_online.._value=2.5", 2)) << m1->out();
  command(*m1, "disconnect pump1.speed:_online.._value", accepted);
  command(*m2, "setlist pump1.speed 4 pump1.state 5", m2Accepted);
  // The newline in the expected text matters: it shows that the callback line ends after state and
  // carries no speed item behind it.
  EXPECT_TRUE(m1->waitFor("hlcallback System1:pump1.state:_online.._value=5\n")) << m1->out();
  EXPECT_TRUE(m1->waitFor("hotlink System1:pump1.speed:_online.._value=4\n")) << m1->out();
  EXPECT_EQ(m1->count("hlcallback System1:pump1.speed"), 0) << m1->out();
  // This ends the plain connect, the last one holding speed, so the same command once more finds
  // nothing and is refused.
  command(*m1, "disconnect pump1.speed:_online.._value", accepted);
  send(*m1, "disconnect pump1.speed:_online.._value", "refused");
  command(*m1, "disconnect pump1.state:_online.._value", accepted);
  // Nothing is connected now. The list also changes c1, so that the answer of 8 to the next
  // connect proves this set was applied; hotlinks of 6 or 7 would have reached m1 before that
  // answer.
  command(*m2, "setlist pump1.speed 6 pump1.state 7 c1. 8", m2Accepted);
  send(*m1, "connect c1.:_online.._value", "answer System1:c1.:_online.._value=8");
  EXPECT_EQ(m1->count("=6"), 0) << m1->out();
  EXPECT_EQ(m1->count("=7"), 0) << m1->out();
  // The index the first disconnect built takes later connects in as well.
  ++accepted;  // the connect of c1 above
  command(*m1, "disconnect c1.:_online.._value", accepted);
  send(*m1, "disconnect c1.:_online.._value", "refused");
}

TEST_F(Platform, ListSetIsOneHotlinkInOrder) {
  startEvent();
  auto m1 = manager(1);
  auto m2 = manager(2);
  send(*m1, "connect pump1.state:_online.._value pump1.speed:_online.._value", "answer");
  // The set names speed twice, and names it before state although the connect lists state first.
  // The hotlink must follow the order of the set and keep both speeds, 1 and 3, instead of merging
  // them into the last value.
  send(*m2, "setlist pump1.speed 1 pump1.state 2 pump1.speed 3", "accepted");
  EXPECT_TRUE(m1->waitFor(
      "hotlink System1:pump1.speed:_online.._value=1 System1:pump1.state:_online.._value=2 "
      "System1:pump1.speed:_online.._value=3\n"))
      << m1->out();
}

TEST_F(Platform, ConnectsOfPlainWaitsMergeKeptWaitsGetTheirOwn) {
  startEvent();
  auto m1 = manager(1);
  // The three connects go out in one write, without waiting for an answer between them. All name
  // the same identifier; they differ only in the command, two connect and one hlconnect.
  m1->writeStdin(
      "connect c1.:_online.._value\nconnect c1.:_online.._value\nhlconnect c1.:_online.._value\n");
  // Each connect is in place at the event manager once its answer is back.
  ASSERT_TRUE(m1->waitForCount("answer System1:c1.:_online.._value=0", 3)) << m1->out();
  ASSERT_EQ(oa({"set", "c1", "4"}).status, 0);
  EXPECT_TRUE(m1->waitFor("hlcallback System1:c1.:_online.._value=4"));
  EXPECT_TRUE(m1->waitFor("hotlink System1:c1.:_online.._value=4\n")) << m1->out();
  // Two plain connects yield one hotlink line between them, while the hlconnect reports through
  // its own hlcallback line, which this pattern does not match.
  EXPECT_EQ(m1->count("hotlink"), 1);
}

TEST_F(Platform, TimedSetsKeepTheirSourceTime) {
  startEvent();
  auto m1 = manager(1);
  send(*m1, "settimed 2024-03-04T09:15:02.123Z pump1.speed 4", "accepted");
  send(*m1, "get pump1.speed", "answer System1:pump1.speed=4");  // the set is applied
  auto got = oa({"--json", "get", "pump1.speed"});
  ASSERT_EQ(got.status, 0) << got.err;
  auto json = nlohmann::json::parse(got.out);
  EXPECT_EQ(json["time"], "2024-03-04T09:15:02.123Z");
  // The same instant as the text form above: 19786 days of 86400 s plus 33302 s for 09:15:02 make
  // 1709543702 s, and the .123 adds 123 ms.
  EXPECT_EQ(json["epoch_ms"], 1709543702123);
  EXPECT_EQ(json["value"], 4.0);
  EXPECT_EQ(json["type"], "float");

  // A set without a time must not inherit the 2024 time of the one before; it gets the current
  // time.
  send(*m1, "set pump1.speed 5", "accepted\naccepted");
  send(*m1, "get pump1.speed", "answer System1:pump1.speed=5");
  got = oa({"--json", "get", "pump1.speed"});
  json = nlohmann::json::parse(got.out);
  const auto stime = oa::parseIsoTime(json["time"].get<std::string>());
  // An ASSERT, because the next line dereferences the result. The 60 second margin there leaves
  // room for slow runs and still rules out the old source time.
  ASSERT_TRUE(stime);
  EXPECT_LT(std::abs(stime->getSeconds() - PVSSTime::now().getSeconds()), 60);
}

TEST_F(Platform, AttributesAreSetReadAndConnected) {
  startEvent();
  auto m1 = manager(1);
  auto m2 = manager(2);
  // The answer lists the attributes in the order of the connect. The hotlink further down lists
  // them in the order of the set, which is the other way round.
  send(*m1, "connect pump1.state:_original.._userbit1 pump1.state:_original.._bad",
       "answer System1:pump1.state:_original.._userbit1=false "
       "System1:pump1.state:_original.._bad=false");
  // One value is written as true and the other as 1; both arrive as true.
  send(*m2, "setlist pump1.state:_original.._bad true pump1.state:_original.._userbit1 1",
       "accepted");
  EXPECT_TRUE(
      m1->waitFor("hotlink System1:pump1.state:_original.._bad=true "
                  "System1:pump1.state:_original.._userbit1=true"))
      << m1->out();
  // Each attribute is written and read back under its full name, so a mix-up between two of them
  // would show as a false in the output.
  for (const char* attr :
       {"_userbit1", "_userbit2", "_userbit3", "_userbit4", "_exp_inv", "_bad"}) {
    const std::string name = std::string("pump1.speed:_original..") + attr;
    ASSERT_EQ(oa({"set", name, "true"}).status, 0) << name;
    EXPECT_EQ(oa({"get", name}).out, "System1:" + name + " true\n");
  }
}

TEST_F(Platform, DpsCreatedAndDeletedAtRunTimeReachEveryManager) {
  startEvent();
  auto m1 = manager(1);
  ASSERT_EQ(oa({"create", "p2", "PUMP"}).status, 0);
  // The star covers one level: limits is listed itself, but its children lo and hi are not.
  const std::string p2 =
      "names System1:p2.state System1:p2.speed System1:p2.label System1:p2.limits "
      "System1:p2.history\n";
  // The tool's success does not mean m1 has heard of the new DP yet, so the question is repeated
  // until the full list comes back.
  EXPECT_TRUE(testsupport::eventually([&] {
    m1->writeStdin("names p2.*\n");
    return m1->count(p2) > 0;
  }));
  send(*m1, "connect p2.speed", "answer System1:p2.speed=0");
  ASSERT_EQ(oa({"delete", "p2"}).status, 0);
  EXPECT_TRUE(testsupport::eventually([&] {
    m1->writeStdin("names p2\n");
    // A name that matches nothing gives a bare "names" line. When something matches, a space and
    // the first name follow the word, so this pattern cannot hit the earlier lists.
    return m1->count("names\n") > 0;
  }));
  // Once the deletion has arrived, the name no longer resolves, so the set ends as an unknown
  // name.
  send(*m1, "set p2.speed 1", "error unknown p2.speed");
  auto again = oa({"create", "pump1", "PUMP"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "oa: create pump1: DP pump1 exists already\n");
  EXPECT_EQ(oa({"create", "p3", "NOPE"}).err, "oa: create p3: unknown DP type NOPE\n");
}

TEST_F(Platform, WildcardsExpandInThePlatformsOrder) {
  startEvent();
  auto names = oa({"names", "pump1.*"});
  EXPECT_EQ(names.out,
            "System1:pump1.state\nSystem1:pump1.speed\nSystem1:pump1.label\nSystem1:pump1.limits\n"
            "System1:pump1.history\n");
  // DPs and elements are ordered differently: c1 comes before pump1 although the project declares
  // pump1 first, while the elements above are not alphabetical, with state ahead of speed and
  // label.
  EXPECT_EQ(oa({"names", "*"}).out, "System1:c1.\nSystem1:pump1.\n");
  EXPECT_EQ(oa({"names", "pump1.limits.*"}).out,
            "System1:pump1.limits.lo\nSystem1:pump1.limits.hi\n");
  EXPECT_EQ(oa({"names", "pump1..x"}).status, 1);
  // Reading a struct gives one line for each leaf below it, here lo and hi, in place among the
  // other names asked for.
  EXPECT_EQ(oa({"get", "pump1.limits", "c1"}).out,
            "System1:pump1.limits.lo 0\nSystem1:pump1.limits.hi 0\nSystem1:c1. 0\n");
}

TEST_F(Platform, RedundancySwitchesReachEveryManager) {
  // With replica 2 the event manager starts passive, which both the manager and the tool must
  // report before the first switch.
  startEvent({"--replica", "2"});
  auto m1 = manager(1);
  send(*m1, "redu", "redu redundant=1 replica=2 active=0");
  EXPECT_EQ(oa({"redu", "status"}).out, "passive\n");
  EXPECT_EQ(oa({"redu", "active"}).out, "active\n");
  // The switch was made through the tool, so this message shows that connected managers are told
  // without asking.
  EXPECT_TRUE(m1->waitFor("sysmsg 12 1 active=1"));
  EXPECT_TRUE(event_->waitFor("oa-event: redundancy: replica 2 is now active"));
  EXPECT_EQ(oa({"redu", "passive"}).out, "passive\n");
  EXPECT_TRUE(m1->waitFor("sysmsg 12 2 active=0"));
  // Wildcards work in the DP part and the element part together: two DPs with two elements each
  // give four names. None of them is in the project text; the event manager has them when it runs
  // as a replica.
  EXPECT_EQ(oa({"names", "_ReduManager*.*"}).out,
            "System1:_ReduManager.SplitMode\nSystem1:_ReduManager.SplitActive\n"
            "System1:_ReduManager_2.SplitMode\nSystem1:_ReduManager_2.SplitActive\n");
}

TEST_F(Platform, ReplicaOneStartsActiveUnlessTold) {
  startEvent({"--replica", "1", "--passive"});
  EXPECT_EQ(oa({"redu", "status"}).out, "passive\n");
  // The option settles only the state at the start. A later switch goes through and the tool
  // reports the new state.
  auto refused = oa({"redu", "active"});
  EXPECT_EQ(refused.out, "active\n");
}

TEST_F(Platform, NotRedundantRefusesSwitches) {
  startEvent();
  auto r = oa({"redu", "active"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "oa: redu active: the project is not redundant\n");
}

TEST_F(Platform, AManagerSeesTheEventManagerGo) {
  startEvent();
  auto m1 = manager(1);
  // The event manager ends on this signal in an orderly way, with exit status 0 and a last line of
  // its own. The manager must notice the lost connection without being sent anything.
  event_->signal(SIGTERM);
  EXPECT_EQ(event_->waitExit(), 0);
  EXPECT_TRUE(event_->waitFor("oa-event: stopped"));
  EXPECT_TRUE(m1->waitFor("connection lost"));
  // Without a connection a set is refused at once, so the caller learns that it did not go out.
  send(*m1, "set pump1.speed 1", "refused");
}

TEST_F(Platform, AManagerStartedFirstConnectsOnceTheEventManagerIsUp) {
  // The port is fixed here because the manager needs an address to try while nothing listens
  // there. startEvent then takes over the same port.
  port_ = testsupport::freePort();
  Process early({testsupport::binaryPath("oa_testmanager"), "-event", address()});
  startEvent();
  ASSERT_TRUE(early.waitFor("ready")) << early.err();
  send(early, "get c1", "answer System1:c1.=0");
}

TEST_F(Platform, SetsBeyondTheFrameLimitAreRefusedAndTheConnectionStays) {
  startEvent();
  auto m1 = manager(1);
  // The text of 17000000 characters does not fit into one frame, and the manager refuses it before
  // anything is sent. The second one fits and shows that the connection is still in use
  // afterwards.
  send(*m1, "setbig pump1.label 17000000", "refused");
  send(*m1, "setbig pump1.label 1000000", "accepted");
  send(*m1, "get c1", "answer System1:c1.=0");
  // The get before this was answered on the same connection, so an oversize frame sent earlier
  // would have been logged by now.
  EXPECT_EQ(event_->count("malformed"), 0);
}

TEST_F(Platform, RefusedSetsFromTheTestSeam) {
  startEvent();
  auto m1 = manager(1);
  // failsets 2 makes the next two sets fail and then wears off. Of the values 1, 2 and 3 only the
  // last gets through, which the reads from the manager and from the tool both confirm.
  m1->writeStdin("failsets 2\nset c1 1\nset c1 2\nset c1 3\n");
  EXPECT_TRUE(m1->waitFor("refused\nrefused\naccepted\n")) << m1->out();
  send(*m1, "get c1", "answer System1:c1.=3");
  EXPECT_EQ(oa({"get", "c1"}).out, "System1:c1. 3\n");
}

// A raw connection speaking the protocol, for input no manager would send.
class RawPeer {
 public:
  // An EXPECT, since an ASSERT cannot be used in a constructor. After a failed open the object
  // still exists, and the later sends fail in turn.
  explicit RawPeer(int port) {
    std::string error;
    EXPECT_TRUE(conn_.open("127.0.0.1", port, 2s, error)) << error;
  }
  void send(const std::string& bytes) { EXPECT_TRUE(conn_.send(bytes)); }
  // The next frame, or nothing when the connection closed first.
  std::optional<oa::wire::Frame> next() {
    oa::wire::Frame frame;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      // The buffer is asked before the socket: one read can bring several frames, and a complete
      // one already held must be handed out before waiting for more input.
      if (conn_.next(frame) == oa::wire::FrameBuffer::Result::Frame) return frame;
      if (!conn_.poll(100ms)) return std::nullopt;
    }
    return std::nullopt;
  }
  // next() also returns nothing when its ten seconds run out, so the end of the loop alone does
  // not prove a close. The state of the connection decides between the two.
  bool closedByPeer() {
    while (next()) {
    }
    return !conn_.isOpen();
  }

 private:
  oa::api::Connection conn_;
};

TEST_F(Platform, MalformedFramesCloseOnlyThatConnection) {
  startEvent();
  auto m1 = manager(1);
  // The lengths are passed explicitly because the bytes contain zeros, at which a plain C string
  // would end. A frame starts with four length bytes, lowest first, and the type byte counts
  // towards the length: in the last row, length 3 covers type 1 and two bytes of payload.
  const std::string badFrames[] = {
      std::string("\xff\xff\xff\xff", 4),           // oversize length
      std::string("\0\0\0\0", 4),                   // empty frame
      std::string("\x01\0\0\0\x05", 5),             // a set before the hello
      oa::wire::encode(oa::wire::Hello{99, 8, 5}),  // unknown protocol version
      std::string("\x03\0\0\0\x01\x01\x00", 7),     // truncated hello
  };
  for (const auto& bytes : badFrames) {
    RawPeer peer(port_);
    peer.send(bytes);
    EXPECT_TRUE(peer.closedByPeer());
  }
  // One line for each of the five frames above; adding a row to the table means raising this
  // number.
  EXPECT_TRUE(event_->waitForCount("malformed frame from", 5));
  send(*m1, "get c1", "answer System1:c1.=0");
}

TEST_F(Platform, ValuesOfTheWrongKindAreRefusedByTheEventManager) {
  startEvent();
  auto m1 = manager(1);
  send(*m1, "connect pump1.speed", "answer");
  RawPeer peer(port_);
  // The 8 and 9 sent here come back in the log line below as "manager 8/9".
  peer.send(oa::wire::encode(oa::wire::Hello{oa::wire::kProtocolVersion, 8, 9}));
  auto welcome = peer.next();
  ASSERT_TRUE(welcome);
  oa::wire::Welcome w;
  ASSERT_TRUE(oa::wire::decode(welcome->payload, w));
  // The welcome carries the catalog, which this peer needs to turn names into the identifiers that
  // a set consists of.
  DpIdentifier state, speed;
  ASSERT_TRUE(w.catalog.resolve("pump1.state:_original.._value", state));
  ASSERT_TRUE(w.catalog.resolve("pump1.speed:_original.._value", speed));
  oa::wire::Set set;
  set.reqId = 77;
  // The message mixes one item that cannot be converted, a text for an integer element, with one
  // that can, an integer for a float element. Items are judged one by one, so the first is refused
  // and the second still takes effect.
  set.items.push_back({state, std::make_unique<TextVar>("abc")});
  set.items.push_back({speed, std::make_unique<IntegerVar>(12)});
  peer.send(oa::wire::encode(set));
  auto answerFrame = peer.next();
  ASSERT_TRUE(answerFrame);
  oa::wire::Answer answer;
  ASSERT_TRUE(oa::wire::decode(answerFrame->payload, answer));
  EXPECT_EQ(answer.reqId, 77u);
  // The answer holds one group, for the refused item; it is an ASSERT because the group is
  // accessed right after.
  ASSERT_EQ(answer.groups.size(), 1u);
  ASSERT_TRUE(answer.groups[0].error);
  EXPECT_EQ(answer.groups[0].error->text, "a value of type string does not fit int");
  EXPECT_TRUE(
      event_->waitFor("oa-event: set of System1:pump1.state:_original.._value from manager 8/9"));
  // The fitting item was applied and converted.
  EXPECT_TRUE(m1->waitFor("hotlink System1:pump1.speed=12"));
  EXPECT_EQ(oa({"get", "pump1.state"}).out, "System1:pump1.state 0\n");
}

// Sets that name nothing but unknown identifiers, half a million a message:
// one line for each would grow the log by hundreds of megabytes and hold up
// every other manager while it is written. The lines of one manager are
// bounded (the rest counted in one line), and the others are served.
TEST_F(Platform, RefusalLinesOfOneManagerAreBounded) {
  startEvent();
  auto flood = std::make_unique<RawPeer>(port_);
  flood->send(oa::wire::encode(oa::wire::Hello{oa::wire::kProtocolVersion, 8, 6}));
  auto welcome = flood->next();
  ASSERT_TRUE(welcome);
  oa::wire::Welcome w;
  ASSERT_TRUE(oa::wire::decode(welcome->payload, w));
  oa::wire::Get get{42, {}};
  get.ids.emplace_back();
  ASSERT_TRUE(w.catalog.resolve("c1.", get.ids.back()));
  constexpr int kFrames = 6, kUnknownPerFrame = 500000;
  oa::wire::Set set;
  // The DP numbers run from 1000 to 500999, far above those of the two DPs in the project, so each
  // item is unknown to the event manager.
  for (int i = 0; i < kUnknownPerFrame; ++i)
    set.items.push_back(
        {DpIdentifier(1, 1000 + i, 1, 1, DPATTR_VALUE), std::make_unique<IntegerVar>(i)});
  const std::string frame = oa::wire::encode(set);
  // The frame must stay within what a manager may send. If it were too large, it would be rejected
  // as a whole and no item would ever be looked at.
  ASSERT_TRUE(oa::wire::fitsManagerFrame(frame));
  for (int i = 0; i < kFrames; ++i) flood->send(frame);
  // Another manager meanwhile, and then the flooder's own read, which the
  // event manager answers once it has handled every set before it.
  EXPECT_EQ(oa({"get", "c1"}).out, "System1:c1. 0\n");
  flood->send(oa::wire::encode(get));
  std::optional<oa::wire::Frame> answer;
  // Other frames may arrive ahead of the answer, so up to ten are read and the rest dropped. A
  // closed connection leaves answer empty, which the ASSERT after the loop reports.
  for (int frames = 0; frames < 10 && !(answer && answer->type == oa::wire::MsgType::Answer);
       ++frames)
    answer = flood->next();
  ASSERT_TRUE(answer && answer->type == oa::wire::MsgType::Answer) << event_->out().size();
  EXPECT_EQ(oa({"get", "c1"}).out, "System1:c1. 0\n");

  const int lines = event_->count("refused: unknown identifier");
  EXPECT_EQ(lines, 100);  // a manager's budget of refusal lines a minute
  EXPECT_LT(event_->out().size(), 64u << 10);
  // The count of what was left out is told once the manager goes.
  flood.reset();
  // 6 frames of 500000 items make 3000000 refusals. With 100 of them logged one by one, the
  // closing line must speak of 2999900.
  EXPECT_TRUE(event_->waitFor(std::to_string(kFrames * kUnknownPerFrame - lines) +
                              " refused set items from manager 8/6 (127.0.0.1:"))
      << event_->out().substr(0, 4096);
}

// A stand-in event manager that greets a manager and then sends garbage.
class FakeEventManager {
 public:
  // The socket listens as soon as the constructor is done, so a manager started afterwards can
  // connect before acceptAndSend is called; the connection waits in the queue.
  explicit FakeEventManager(std::uint16_t port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    // This has to come before bind to have an effect. It lets the port be bound even if earlier
    // connections on it are still in their closing phase.
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
  }
  ~FakeEventManager() {
    if (peer_ >= 0) ::close(peer_);
    ::close(listener_);
  }
  void acceptAndSend(const std::string& bytes) {
    // Blocks until a manager connects, so the manager process has to be started first.
    peer_ = ::accept(listener_, nullptr, nullptr);
    ASSERT_GE(peer_, 0);
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the whole test program.
    EXPECT_EQ(::send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }

 private:
  int listener_ = -1, peer_ = -1;
};

TEST_F(Platform, AManagerDropsAnEventManagerThatSendsGarbage) {
  port_ = testsupport::freePort();
  FakeEventManager fake(port_);
  Process m({testsupport::binaryPath("oa_testmanager"), "-event", address()});
  // The greeting and the bad frame, one of length zero, go out in one piece. The manager must
  // still handle them in order: it becomes ready from the first and drops the connection on the
  // second.
  fake.acceptAndSend(oa::wire::encode(oa::wire::Welcome{}) + std::string("\0\0\0\0", 4));
  EXPECT_TRUE(m.waitFor("ready\nconnection lost\n")) << m.out() << m.err();
  EXPECT_TRUE(m.waitFor("malformed frame from the event manager", 10s, testsupport::Stream::Err));
  // The greeting held an empty catalog, so no name is known to this manager.
  send(m, "get c1", "error unknown c1");
}

// A plain blocking socket, for peers that hold the event manager's resources.
class HeldSocket {
 public:
  // A failed connect is not reported here; connected() tells. The object is usable for its
  // destructor either way.
  explicit HeldSocket(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~HeldSocket() { ::close(fd_); }
  // The destructor closes the descriptor, so a copy would close it a second time. Holders that
  // need to move or drop one early use a unique_ptr.
  HeldSocket(const HeldSocket&) = delete;
  HeldSocket& operator=(const HeldSocket&) = delete;

  bool connected() const { return connected_; }
  // False when the event manager closed the connection before all was sent.
  bool sendAll(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      // A blocking send may still take only part of the bytes, so the loop goes on from where the
      // last call stopped.
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Reads (and drops) what arrives until the event manager closes the
  // connection; false when it is still open at the deadline.
  bool closedWithin(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::array<char, 65536> buf;
    while (std::chrono::steady_clock::now() < deadline) {
      // Waiting in steps of 50 ms keeps the deadline in force even when nothing arrives. A plain
      // recv would block past it.
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      // Zero is an orderly close and a negative result covers a reset, which is what arrives when
      // the other side closes with unread input. Both count as closed.
      if (n <= 0) return true;
    }
    return false;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

std::string hello(int num) {
  return oa::wire::encode(oa::wire::Hello{oa::wire::kProtocolVersion, 8, num});
}

// The start of a set frame that announces `length` bytes and brings `sent`.
std::string partialSet(std::uint32_t length, std::size_t sent) {
  // `sent` must be at least 1, since the type byte is the first of the bytes it counts. The four
  // length bytes come on top: partialSet(900000, 700000) gives 700004 bytes, starting with A0 BB
  // 0D 00, and leaves 200000 bytes of the frame owing.
  std::string bytes(4 + sent, 'x');
  for (int i = 0; i < 4; ++i)
    bytes[static_cast<std::size_t>(i)] = static_cast<char>(length >> (8 * i));
  bytes[4] = static_cast<char>(oa::wire::MsgType::Set);
  return bytes;
}

// CPU time (user and system) the process has used, in clock ticks.
long cpuTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The second field is the program name in parentheses, which may itself contain spaces or
  // parentheses. Counting fields from behind the last closing one avoids being thrown off by it;
  // the 2 skips that character and the space after it.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  long user = 0, system = 0;
  fields >> user >> system;
  return user + system;
}

TEST_F(Platform, ConnectionsThatDoNotIdentifyThemselvesAreClosedInTime) {
  startEvent({"--handshake-timeout", "300"});
  auto m1 = manager(1);
  HeldSocket silent(port_);
  HeldSocket halfHello(port_);
  // Six bytes are the length field and two bytes of the frame, so this peer has started to speak
  // but never completes its hello. It must be treated like the silent one.
  ASSERT_TRUE(halfHello.sendAll(hello(3).substr(0, 6)));
  EXPECT_TRUE(silent.closedWithin(5s));
  EXPECT_TRUE(halfHello.closedWithin(5s));
  EXPECT_TRUE(event_->waitForCount("did not identify itself in time, connection closed", 2))
      << event_->out();
  // An identified manager has no such deadline.
  send(*m1, "get c1", "answer System1:c1.=0");
}

TEST_F(Platform, BeforeItsHelloAPeerMayNotAnnounceALargeFrame) {
  // The handshake timeout is set to a minute so that it cannot be what closes the connection
  // within the five seconds below.
  startEvent({"--handshake-timeout", "60000"});
  HeldSocket peer(port_);
  ASSERT_TRUE(peer.sendAll(partialSet(1u << 20, 1000)));
  EXPECT_TRUE(peer.closedWithin(5s));
  EXPECT_TRUE(event_->waitFor("malformed frame from connection from")) << event_->out();
}

TEST_F(Platform, IncompleteFramesAreBoundedInTotal) {
  startEvent({"--max-partial-input", "1000000"});
  auto m1 = manager(1);
  // Each frame alone fits the bound, the two together do not: one of the
  // connections is closed, the other and every manager go on.
  HeldSocket first(port_), second(port_);
  // Both peers identify themselves first, because without a hello a frame of this size would be
  // cut off for another reason.
  ASSERT_TRUE(first.sendAll(hello(3)));
  ASSERT_TRUE(second.sendAll(hello(4)));
  // The two hold 700004 bytes each, 1400008 together against a bound of 1000000. The results of
  // sendAll are left unchecked because the event manager may close either connection in the middle
  // of its send.
  first.sendAll(partialSet(900000, 700000));
  second.sendAll(partialSet(900000, 700000));
  // Either of the two may be the one that is closed, so each is given a short wait in turn and the
  // pair is tried again until one has gone.
  const auto closed = [&](HeldSocket& s) { return s.closedWithin(300ms); };
  EXPECT_TRUE(testsupport::eventually([&] { return closed(first) || closed(second); }, 10s));
  EXPECT_TRUE(event_->waitFor("more than the incomplete input of all connections may hold"))
      << event_->out();
  EXPECT_EQ(event_->count("more than the incomplete input"), 1) << event_->out();
  send(*m1, "get c1", "answer System1:c1.=0");
}

TEST_F(Platform, QueuedOutputIsBoundedInTotal) {
  startEvent({"--max-queued-output", "2000000"});
  auto m1 = manager(1);
  // A manager that connects and then never reads. The identifiers are the
  // event manager's: the same project gives the same numbers.
  oa::Project project;
  std::string error;
  ASSERT_TRUE(oa::readProjectText(kProject, "plant.proj", project, error)) << error;
  // The peer must not read, so it cannot take the identifier from the welcome. It is resolved from
  // the same project text instead.
  oa::wire::Connect connect{1, false, {}};
  connect.ids.emplace_back();
  ASSERT_TRUE(project.catalog.resolve("pump1.label:_online.._value", connect.ids.back()));
  HeldSocket deaf(port_);
  ASSERT_TRUE(deaf.sendAll(hello(6) + oa::wire::encode(connect)));
  // Far below one manager's own limit, far above the total.
  for (int i = 0; i < 20 && event_->count("does not read its messages") == 0; ++i)
    send(*m1, "setbig pump1.label 1000000", "accepted");
  EXPECT_TRUE(event_->waitFor("manager 8/6 (127.0.0.1:")) << event_->out();
  EXPECT_TRUE(event_->waitFor("does not read its messages, connection closed")) << event_->out();
  // This reads from the socket, so it may come only after the close has been logged. Reading
  // earlier would drain the queue that is meant to fill up.
  EXPECT_TRUE(deaf.closedWithin(10s));
  send(*m1, "get c1", "answer System1:c1.=0");
}

TEST_F(Platform, ConnectionsBeyondTheLimitAreClosedAtOnce) {
  startEvent({"--max-connections", "3"});
  auto m1 = manager(1);
  // The manager, this socket and the third fill the limit of 3. This one sits in a unique_ptr so
  // that it can be closed in the middle of the test.
  auto held = std::make_unique<HeldSocket>(port_);
  HeldSocket third(port_);
  ASSERT_TRUE(third.sendAll(hello(5)));
  // The kernel completes these connects on its own, so they succeed at first and the peers see the
  // refusal as a close. Two refusals still give only one log line.
  HeldSocket fourth(port_), fifth(port_);
  EXPECT_TRUE(fourth.closedWithin(5s));
  EXPECT_TRUE(fifth.closedWithin(5s));
  EXPECT_TRUE(event_->waitFor("connection limit of 3 reached")) << event_->out();
  EXPECT_EQ(event_->count("connection limit of 3 reached"), 1) << event_->out();
  // A connection that ends makes room.
  held.reset();
  // The tool needs a connection for itself and gets the place that was freed. It is retried
  // because the event manager may take a moment to notice the close.
  EXPECT_TRUE(testsupport::eventually([&] { return oa({"get", "c1"}).status == 0; }, 10s));
  send(*m1, "get c1", "answer System1:c1.=0");
}

TEST_F(Platform, AcceptingAtTheDescriptorLimitBacksOffAndRecovers) {
  port_ = testsupport::freePort();
  // startEvent cannot put a program in front of the event manager, so the process is started here.
  // prlimit sets the limit and then replaces itself with the daemon, so pid() below is that of the
  // daemon.
  event_ = std::make_unique<Process>(std::vector<std::string>{
      "/usr/bin/prlimit", "--nofile=24", "--", testsupport::binaryPath("oa-event"), "--project",
      dir_.write("plant.proj", kProject), "--port", std::to_string(port_)});
  ASSERT_TRUE(event_->waitFor("listening on")) << event_->out() << event_->err();
  std::vector<std::unique_ptr<HeldSocket>> peers;
  // Forty connections are more than 24 descriptors can hold. Those that cannot be accepted stay in
  // the listen queue, which keeps the listening socket readable and would make a simple loop spin.
  for (int i = 0; i < 40; ++i) peers.push_back(std::make_unique<HeldSocket>(port_));
  ASSERT_TRUE(event_->waitFor("accept failed: Too many open files; retrying with back-off"))
      << event_->out();
  // While the limit holds the daemon waits instead of spinning on accept.
  const long before = cpuTicks(event_->pid());
  std::this_thread::sleep_for(1s);
  // At the usual 100 ticks a second, 30 ticks are 0.3 s of CPU time in the second just slept; a
  // loop that spins would come close to 100.
  EXPECT_LT(cpuTicks(event_->pid()) - before, 30);
  EXPECT_EQ(event_->count("accept failed"), 1) << event_->out();

  peers.clear();
  // The generous limit allows for a back-off wait that is still running when the descriptors
  // become free.
  EXPECT_TRUE(testsupport::eventually([&] { return oa({"get", "c1"}).status == 0; }, 20s));
  EXPECT_TRUE(event_->waitFor("accepting connections again")) << event_->out();
}

TEST_F(Platform, BadProjectFilesStopTheEventManager) {
  const auto file = dir_.write("bad.proj", "type T\n  x flaot\n");
  // Started with run() and not startEvent(), because the process is expected to end by itself and
  // its exit status is what counts.
  auto r =
      testsupport::run({testsupport::binaryPath("oa-event"), "--project", file, "--port", "1"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "oa-event: " + file + ":2: unknown element type \"flaot\"\n");
  EXPECT_EQ(testsupport::run({testsupport::binaryPath("oa-event")}).status, 2);
}

TEST_F(Platform, ToolErrorsAreOneLine) {
  startEvent();
  // Failures exit 1, usage errors (a value the element's type cannot take,
  // an unknown command) 2.
  const struct {
    // args[0] serves as the label of a failing row, so it must not be empty.
    std::vector<std::string> args;
    int status;
    std::string err;
  } table[] = {
      {{"get", "nope"}, 1, "oa: unknown element nope\n"},
      {{"set", "pump1.limits", "1"}, 1, "oa: pump1.limits is no leaf element\n"},
      {{"set", "pump1.state", "x"}, 2, "oa: System1:pump1.state: \"x\" is no integer\n"},
      {{"frob"}, 2, "oa: unknown command frob (see oa --help)\n"},
  };
  for (const auto& row : table) {
    auto r = oa(row.args);
    EXPECT_EQ(r.status, row.status) << row.args[0];
    EXPECT_EQ(r.err, row.err);
  }
  // The port is free and nothing listens on it. Failing to connect counts as a failure, status 1,
  // and not as a usage error.
  auto unreachable =
      testsupport::run({testsupport::binaryPath("oa"), "--event",
                        "127.0.0.1:" + std::to_string(testsupport::freePort()), "types"});
  EXPECT_EQ(unreachable.status, 1);
}

TEST_F(Platform, WatchPrintsCurrentValueThenChanges) {
  startEvent();
  // A count of 2 covers the current value and one change, after which the tool ends by itself;
  // waitExit relies on that.
  Process watch({testsupport::binaryPath("oa"), "--event", address(), "--json", "watch",
                 "pump1.history", "--count", "2"});
  // The set has to wait for this line. If it came earlier, the first value printed could already
  // be the new one and no second would follow.
  ASSERT_TRUE(watch.waitFor("\"value\":[1.5,2.5]"));
  ASSERT_EQ(oa({"set", "pump1.history", "[3, 4.5]"}).status, 0);
  EXPECT_EQ(watch.waitExit(), 0);
  // The elements are floats, so the 3 that was set comes out as 3.0.
  EXPECT_TRUE(watch.waitFor("\"value\":[3.0,4.5]")) << watch.out();

  // The same course for an attribute and in the plain output form, where each line is the full
  // name and the value.
  Process attr({testsupport::binaryPath("oa"), "--event", address(), "watch",
                "pump1.state:_original.._bad", "--count", "2"});
  ASSERT_TRUE(attr.waitFor("System1:pump1.state:_original.._bad false\n"));
  ASSERT_EQ(oa({"set", "pump1.state:_original.._bad", "true"}).status, 0);
  EXPECT_EQ(attr.waitExit(), 0);
  EXPECT_TRUE(attr.waitFor("System1:pump1.state:_original.._bad true\n")) << attr.out();
}

}  // namespace
