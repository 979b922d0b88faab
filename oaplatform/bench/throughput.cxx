// Throughput from one manager's sets to another manager's hotlinks through a
// real oa-event. This process is the receiving manager; it starts oa-event
// and a second copy of itself as the sending manager ("--send MODE PORT").
// Prints one table row per case: values delivered per second, measured from
// the first hotlink to the last.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <testsupport/process.hxx>

#include "oa/oaapi.hxx"

namespace {

// Also the period of the sender's cycle through the DPs: a list set of 1000 writes each one once,
// while list sets of 10 need 100 messages to come round.
constexpr int kElements = 1000;

// messages times perMessage is the count the receiver waits for, for example 5000 * 10 = 50000
// values. The sender compares mode with "list" only; any other text means single sets.
struct Case {
  const char* name;
  const char* mode;
  int messages;
  int perMessage;
};

constexpr Case kCases[] = {
    {"list sets of 1000 values", "list", 200, 1000},
    {"list sets of 10 values", "list", 5000, 10},
    {"single sets", "single", 50000, 1},
};

std::string projectText() {
  std::string text = "type F float\n";
  for (int i = 0; i < kElements; ++i) text += "dp f" + std::to_string(i) + " F\n";
  return text;
}

// Needs the DP identification, so connectToData must have succeeded first. The ids come back
// addressed for connecting; the sender switches them to the original config before writing.
DpIdentList elements() {
  DpIdentList ids;
  Manager::getIdSet("f*", ids);
  for (auto& id : ids) {
    id.setConfig(DPCONFIG_ONLINE);
    id.setAttr(DPATTR_VALUE);
  }
  return ids;
}

class Ignore : public WaitForAnswer {
 public:
  // Only the arrival of an answer counts; its groups are not read.
  void answerCallBack(DpMsgAnswer&) override { done = true; }
  bool done = false;
};

class Receiver : public Manager {
 public:
  Receiver() : Manager(ManagerIdentifier(API_MAN, 1)) {}
  void doReceive(DpMsg& message) override {
    if (message.isA() != DP_MSG_HOTLINK) return;
    // A count of zero marks the first hotlink of a case, so resetting received also restarts the
    // clock. Starting and connecting the sender stays outside the measured time.
    if (received == 0) first = std::chrono::steady_clock::now();
    for (const auto& g : static_cast<DpMsgHotLink&>(message).groups())
      received += static_cast<long>(g.getNumberOfItems());
    last = std::chrono::steady_clock::now();
  }
  long received = 0;
  std::chrono::steady_clock::time_point first, last;
};

// Resources::init takes its options out of argv and lowers argc, so it gets a local, writable
// array. address must live until that call returns because argv[2] points into it.
void connectTo(int port) {
  char* argv[] = {const_cast<char*>("bench"), const_cast<char*>("-event"), nullptr, nullptr};
  std::string address = "127.0.0.1:" + std::to_string(port);
  argv[2] = address.data();
  int argc = 3;
  Resources::init(argc, argv);
}

int sender(const char* mode, int port, int messages, int perMessage) {
  connectTo(port);
  Manager manager(ManagerIdentifier(API_MAN, 2));
  if (!Manager::connectToData(DATA_CONNECT_VALUES | DATA_CONNECT_IDENT)) return 1;
  Manager::connectToEvent(false);
  DpIdentList ids = elements();
  for (auto& id : ids) id.setConfig(DPCONFIG_ORIGINAL);
  const bool list = std::strcmp(mode, "list") == 0;
  // Runs on across messages: with 10 values each, message 0 writes ids 0 to 9, message 1 ids 10 to
  // 19, and message 100 starts again at id 0.
  std::size_t next = 0;
  for (int m = 0; m < messages; ++m) {
    if (list) {
      DpIdValueList values;
      for (int i = 0; i < perMessage; ++i)
        values.appendItem(ids[next++ % ids.size()], FloatVar(m + i));
      if (!Manager::dpSet(values, Manager::eventId, nullptr, true)) return 1;
    } else if (!Manager::dpSet(ids[next++ % ids.size()], FloatVar(m), Manager::eventId, nullptr,
                               true)) {
      return 1;
    }
    if (m % 64 == 0) Manager::dispatch(0, 0);  // drain what the socket holds
  }
  Ignore done;  // the answer proves every set before it was applied
  // passWait is false, so done stays owned by this stack frame, which waits for the answer or for
  // the loss of the connection.
  Manager::dpGet(ids.front(), &done, false);
  while (!done.done && Manager::isEvConnOpen()) Manager::dispatch(0, 10000);
  return 0;
}

bool runCase(const Case& c, int port, Receiver& receiver) {
  receiver.received = 0;
  const long expected = static_cast<long>(c.messages) * c.perMessage;
  // Program name plus five arguments give the argc of 6 by which main recognises the sender role.
  testsupport::Process send({"/proc/self/exe", "--send", c.mode, std::to_string(port),
                             std::to_string(c.messages), std::to_string(c.perMessage)});
  // Bounds a case whose values do not all arrive; the 10 ms dispatch lets the loop recheck the
  // limit.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (receiver.received < expected && std::chrono::steady_clock::now() < deadline &&
         Manager::isEvConnOpen())
    Manager::dispatch(0, 10000);
  send.waitExit();
  if (receiver.received < expected) {
    std::fprintf(stderr, "%s: only %ld of %ld values arrived\n", c.name, receiver.received,
                 expected);
    return false;
  }
  // If everything arrives in one hotlink the span can be zero, and the rate is then printed as 0.
  const double seconds = std::chrono::duration<double>(receiver.last - receiver.first).count();
  std::printf("| %-26s | %9ld | %8.3f | %12.0f |\n", c.name, expected, seconds,
              seconds > 0 ? expected / seconds : 0.0);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "--send") == 0)
    return sender(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
  // Declared before event, so the directory is destroyed after the process that uses the project
  // file in it.
  testsupport::TempDir dir;
  const int port = testsupport::freePort();
  testsupport::Process event({testsupport::binaryPath("oa-event"), "--project",
                              dir.write("bench.proj", projectText()), "--port",
                              std::to_string(port)});
  if (!event.waitFor("oa-event: listening on")) {
    std::fprintf(stderr, "oa-event did not start: %s\n", event.err().c_str());
    return 1;
  }
  connectTo(port);
  Receiver receiver;
  if (!Manager::connectToData(DATA_CONNECT_VALUES | DATA_CONNECT_IDENT)) return 1;
  Manager::connectToEvent(false);
  Ignore answer;
  // The answer is awaited before any sender starts, so the connects are in place for the first
  // set. They are made once and serve all cases.
  Manager::dpConnect(elements(), &answer, false);
  while (!answer.done) Manager::dispatch(0, 10000);
  std::printf(
      "oa-event: sets from one manager to the hotlinks of another (%d elements connected)\n",
      kElements);
  std::printf("| %-26s | %9s | %8s | %12s |\n", "case", "values", "seconds", "values/s");
  std::printf("|----------------------------|-----------|----------|--------------|\n");
  for (const auto& c : kCases)
    if (!runCase(c, port, receiver)) return 1;
  return 0;
}
