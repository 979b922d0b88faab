// Flow control across processes: a slow subscriber beside a fast one gets
// conflated updates and the newest value, a lossless service delivers a whole
// stream without application acknowledgements, and a subscriber that stops
// reading is cut after the write time-out with the reason reported.
#include <csignal>
#include <sstream>

#include "network_fixture.hxx"

namespace tavtest {
namespace {

Network& net() { return Network::get(); }
[[maybe_unused]] const bool installed = Network::install();

std::unique_ptr<Process> helper(std::vector<std::string> args) {
  args.insert(args.begin(), testsupport::binaryPath("tav_flow_helper"));
  return std::make_unique<Process>(std::move(args), net().env());
}

// A slow subscriber process (the helper's "slow" role with its arguments) of
// the service, once it has the first value and the service counts it among
// its `clients`.
std::unique_ptr<Process> slowSubscriber(TavService& service, const std::string& name,
                                        std::vector<std::string> args, int clients = 1) {
  args.insert(args.begin(), {"slow", name});
  auto slow = helper(std::move(args));
  EXPECT_TRUE(slow->waitFor("value 0 skipped 0")) << slow->out() << slow->err();
  EXPECT_TRUE(testsupport::eventually([&] { return service.getClientCount() == clients; }));
  return slow;
}

// "value V skipped S" lines of the slow helper.
struct Seen {
  int value;
  int skipped;
};
std::vector<Seen> slowLines(const std::string& out) {
  std::vector<Seen> seen;
  std::istringstream lines(out);
  std::string word;
  Seen one{};
  while (lines >> word)
    if (word == "value" && lines >> one.value >> word >> one.skipped) seen.push_back(one);
  return seen;
}

class ExitReasons : public TavClientExitHandler {
 public:
  void clientExitHandler() override { reasons_.add(TavServer::getClientExitReason()); }
  bool waitReason(const std::string& part, std::chrono::milliseconds timeout = 20s) {
    return reasons_.waitUntil(
        [&](const std::vector<std::string>& all) {
          return std::any_of(all.begin(), all.end(), [&](const std::string& reason) {
            return reason.find(part) != std::string::npos;
          });
        },
        timeout);
  }

 private:
  Gathered<std::string> reasons_;
};

TEST(Flow, ASlowHandlerGetsTheNewestValueWithTheSkippedCountBesideAFastOne) {
  net().ensureServer();
  std::string name = uniqueName("level");
  std::int32_t value = 0;
  TavService service(name.c_str(), "I:1", &value, 4);
  ASSERT_EQ(TavServer::waitRegistered(5000), 1);
  auto fast = net().tool({"watch", name, "--json"});
  auto slow = helper({"slow", name, "100"});
  ASSERT_TRUE(fast->waitFor("\"values\":[0]"));
  ASSERT_TRUE(slow->waitFor("value 0 skipped 0"));
  ASSERT_TRUE(testsupport::eventually([&] { return service.getClientCount() == 2; }));

  // The slow one is soon paced: its updates wait here, the newest
  // replacing the older ones, while the fast one's go out as they come.
  const int updates = 200;
  bool held = false;
  for (value = 1; value <= updates; ++value) {
    ASSERT_EQ(service.updateService(&value, 4), 2) << value;
    held = held || service.getConflatingCount() == 1;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(held);
  ASSERT_TRUE(slow->waitFor("value 200 ", 20s)) << slow->out();
  ASSERT_TRUE(fast->waitFor("\"values\":[200]", 20s));

  // The fast one: every update in order, none skipped.
  std::istringstream lines(fast->out());
  std::string line;
  int expected = 0;
  while (std::getline(lines, line)) {
    auto delivery = nlohmann::json::parse(line);
    EXPECT_FALSE(delivery["nolink"].get<bool>());
    EXPECT_EQ(delivery["skipped"], 0) << line;
    EXPECT_EQ(delivery["values"][0], expected++) << line;
  }
  EXPECT_EQ(expected, updates + 1);

  // The slow one: in order, ending with the newest, and every update it did
  // not get is counted in the skipped number of a later one.
  auto seen = slowLines(slow->out());
  ASSERT_GE(seen.size(), 2u);
  int accounted = 0, previous = 0;
  bool conflated = false;
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_GT(seen[i].value, previous);
    EXPECT_EQ(seen[i].value - previous - 1, seen[i].skipped) << "delivery " << i;
    previous = seen[i].value;
    accounted += 1 + seen[i].skipped;
    conflated = conflated || seen[i].skipped > 0;
  }
  EXPECT_TRUE(conflated);
  EXPECT_EQ(accounted, updates);
  EXPECT_EQ(seen.back().value, updates);
  EXPECT_EQ(slow->count("nolink"), 0);
  EXPECT_EQ(service.getClientCount(), 2);
  EXPECT_TRUE(testsupport::eventually([&] { return service.getConflatingCount() == 0; }));
}

// Once the updates come slower than the handler takes them, a paced
// subscription gets every update as it comes again: three published back to
// back all arrive (paced, the third would have replaced the second). The
// handler lag is long beside the three handler runs, so only pacing could
// skip one.
TEST(Flow, APacedHandlerThatCatchesUpGetsEveryUpdateAsItComesAgain) {
  net().ensureServer();
  std::string name = uniqueName("catch");
  std::int32_t value = 0;
  TavService service(name.c_str(), "I:1", &value, 4);
  ASSERT_EQ(TavServer::waitRegistered(5000), 1);
  auto slow = slowSubscriber(service, name, {"20", "200"});
  ASSERT_FALSE(HasFailure());
  auto publish = [&](int v) {
    value = v;
    ASSERT_EQ(service.updateService(&value, 4), 1) << v;
  };

  bool held = false;
  for (int v = 1; v <= 400; ++v) {
    publish(v);
    held = held || service.getConflatingCount() == 1;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(held);
  ASSERT_TRUE(slow->waitFor("value 400 ", 20s)) << slow->out();
  for (int v = 401; v <= 402; ++v) {
    publish(v);
    ASSERT_TRUE(slow->waitFor("value " + std::to_string(v) + " skipped 0", 20s)) << slow->out();
    std::this_thread::sleep_for(100ms);
  }
  for (int v = 403; v <= 405; ++v) publish(v);
  ASSERT_TRUE(slow->waitFor("value 405 ", 20s)) << slow->out();

  auto seen = slowLines(slow->out());
  ASSERT_GE(seen.size(), 5u);
  auto last = seen.end() - 5;
  for (int v = 401; v <= 405; ++v, ++last) {
    EXPECT_EQ(last->value, v) << slow->out();
    EXPECT_EQ(last->skipped, 0) << slow->out();
  }
  EXPECT_EQ(service.getConflatingCount(), 0);
}

// A subscriber that keeps every value itself turns the handler lag off: its
// slow handler then gets every update, in order, none skipped.
TEST(Flow, WithoutAHandlerLagASlowHandlerGetsEveryUpdate) {
  net().ensureServer();
  std::string name = uniqueName("every");
  std::int32_t value = 0;
  TavService service(name.c_str(), "I:1", &value, 4);
  ASSERT_EQ(TavServer::waitRegistered(5000), 1);
  auto slow = slowSubscriber(service, name, {"20", "0"});
  ASSERT_FALSE(HasFailure());
  const int updates = 30;
  for (value = 1; value <= updates; ++value) {
    ASSERT_EQ(service.updateService(&value, 4), 1) << value;
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(slow->waitFor("value 30 ", 20s)) << slow->out();
  auto seen = slowLines(slow->out());
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(updates + 1)) << slow->out();
  for (int i = 0; i <= updates; ++i) {
    EXPECT_EQ(seen[i].value, i);
    EXPECT_EQ(seen[i].skipped, 0);
  }
}

TEST(Flow, AReaderThatPausesGetsTheNewestValueWithTheSkippedCountWhenItResumes) {
  net().ensureServer();
  tav_set_write_timeout(0);
  std::string name = uniqueName("big");
  std::vector<std::uint8_t> data(64 * 1024);
  std::int32_t value = 0;
  TavService service(name.c_str(), "I:1;C:65532", data.data(), static_cast<int>(data.size()));
  ASSERT_EQ(TavServer::waitRegistered(5000), 1);
  auto reader = slowSubscriber(service, name, {"0"});
  ASSERT_FALSE(HasFailure());
  reader->signal(SIGSTOP);
  // Far more than the socket buffers and the window hold: the publisher
  // conflates the paused reader's output.
  const int updates = 400;
  for (value = 1; value <= updates; ++value) {
    std::memcpy(data.data(), &value, sizeof value);
    ASSERT_EQ(service.updateService(data.data(), static_cast<int>(data.size())), 1);
  }
  EXPECT_EQ(service.getConflatingCount(), 1);
  reader->signal(SIGCONT);
  ASSERT_TRUE(reader->waitFor("value 400 ", 20s)) << reader->out();
  auto seen = slowLines(reader->out());
  int accounted = 0, previous = 0;
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].value - previous - 1, seen[i].skipped) << "delivery " << i;
    previous = seen[i].value;
    accounted += 1 + seen[i].skipped;
  }
  EXPECT_EQ(accounted, updates);
  EXPECT_LT(seen.size(), static_cast<std::size_t>(updates));
  ASSERT_TRUE(testsupport::eventually([&] { return service.getConflatingCount() == 0; }));
}

TEST(Flow, ALosslessServiceDeliversAWholeStreamWithoutAcknowledgements) {
  net().ensureServer();
  std::string name = uniqueName("stream");
  const std::size_t size = 256;
  const std::uint64_t count = 40000;  // 10 MB: many windows
  std::vector<std::uint8_t> data(size);
  TavService service(name.c_str(), "C", data.data(), static_cast<int>(size));
  service.setLossless(true);
  EXPECT_TRUE(service.isLossless());
  ASSERT_EQ(TavServer::waitRegistered(5000), 1);
  auto checker = helper({"check", name, std::to_string(size), std::to_string(count)});
  ASSERT_TRUE(checker->waitFor("subscribed"));
  ASSERT_TRUE(testsupport::eventually([&] { return service.getClientCount() == 1; }));
  for (std::uint64_t seq = 0; seq < count; ++seq) {
    std::memcpy(data.data(), &seq, sizeof seq);
    for (std::size_t i = sizeof seq; i < size; ++i) data[i] = static_cast<std::uint8_t>(seq + i);
    ASSERT_EQ(service.updateService(data.data(), static_cast<int>(size)), 1) << seq;
  }
  ASSERT_TRUE(checker->waitFor("done " + std::to_string(count) + " errors 0", 60s))
      << checker->out();
  EXPECT_EQ(checker->count("nolink"), 0);
}

// A subscriber process of the "stream" kind; its memory is measured with
// freed memory given back at once (the address checker would hold it).
std::unique_ptr<Process> streamHelper(std::vector<std::string> args) {
  args.insert(args.begin(), {testsupport::binaryPath("tav_flow_helper"), "stream"});
  auto env = net().env();
  const char* asan = std::getenv("ASAN_OPTIONS");
  env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":quarantine_size_mb=0";
  return std::make_unique<Process>(std::move(args), env);
}

// "done N errors E gap MS grew KIB" of a stream helper.
struct StreamEnd {
  int errors = -1;
  long gapMs = -1;
  long grewKib = -1;
};
StreamEnd streamEnd(const std::string& out) {
  StreamEnd end;
  auto at = out.find("done ");
  if (at == std::string::npos) return end;
  std::istringstream line(out.substr(at));
  std::string word;
  int count = 0;
  line >> word >> count >> word >> end.errors >> word >> end.gapMs >> word >> end.grewKib;
  return end;
}

struct SlowReader {
  const char* what;
  int count;
  std::vector<std::string> slowArgs;  // after NAME DELAY_MS COUNT
};

// Updates of 8 KiB: what a slow reader let pile up in its process before
// (its dispatcher queue's bound of 64 MiB) is minutes of its handler's work.
constexpr int kStreamSize = 8 << 10;

// One publisher of a lossless service, a fast subscriber and one whose
// handler takes 1 ms per update (and, in the second case, stops for 30 s
// once, longer than the write time-out): the publisher goes at the slow
// one's pace, nobody is cut off, the fast one never waits long for its next
// update while the slow one consumes, both get every update in order, and
// the slow one's process holds no more than a small window of undelivered
// updates.
TEST(Flow, ALosslessStreamFollowsItsSlowestReaderWithoutStallsOrCutOffs) {
  net().ensureServer();
  tav_set_write_timeout(20);
  const SlowReader cases[] = {
      {"1 ms per update", 12000, {}},
      {"stopping 30 s once", 3000, {"500", "30000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ExitReasons exits;
    TavServer::addClientExitHandler(&exits);
    std::string name = uniqueName("paced");
    std::vector<std::uint8_t> data(kStreamSize);
    TavService service(name.c_str(), "I:1;C", data.data(), kStreamSize);
    service.setLossless(true);
    ASSERT_EQ(TavServer::waitRegistered(5000), 1);
    const std::string count = std::to_string(c.count);
    const std::string size = std::to_string(kStreamSize);
    auto fast = streamHelper({name, size, "0", count});
    std::vector<std::string> slowArgs{name, size, "1", count};
    slowArgs.insert(slowArgs.end(), c.slowArgs.begin(), c.slowArgs.end());
    auto slow = streamHelper(slowArgs);
    ASSERT_TRUE(fast->waitFor("subscribed")) << fast->err();
    ASSERT_TRUE(slow->waitFor("subscribed")) << slow->err();
    ASSERT_TRUE(testsupport::eventually([&] { return service.getClientCount() == 2; }));
    for (std::int32_t value = 1; value <= c.count; ++value) {
      std::memcpy(data.data(), &value, sizeof value);
      ASSERT_EQ(service.updateService(data.data(), kStreamSize), 2) << value;
    }
    const std::string done = "done " + count + " ";
    ASSERT_TRUE(slow->waitFor(done, 60s)) << slow->out() << slow->err();
    ASSERT_TRUE(fast->waitFor(done, 10s)) << fast->out() << fast->err();
    StreamEnd fastEnd = streamEnd(fast->out());
    StreamEnd slowEnd = streamEnd(slow->out());
    EXPECT_EQ(fastEnd.errors, 0) << fast->out();
    EXPECT_EQ(slowEnd.errors, 0) << slow->out();
    if (c.slowArgs.empty()) {
      // Beyond the slow one's pace the fast one waits a scheduler's hiccup
      // at most (the bench measures the gap; before, it was 20 s).
      EXPECT_LT(fastEnd.gapMs, 500) << fast->out();
    }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The sanitizers' allocators and shadow memory add megabytes of their own.
    EXPECT_LT(slowEnd.grewKib, 2 * 1024) << slow->out();
#endif
    // (Helpers of earlier tests may still be seen going, closed by peer.)
    EXPECT_FALSE(exits.waitReason("output progress", 0ms));
    EXPECT_EQ(service.getClientCount(), 2);
    EXPECT_EQ(slow->count("nolink") + fast->count("nolink"), 0);
    TavServer::removeClientExitHandler(&exits);
  }
  tav_set_write_timeout(0);
}

// A subscriber in the publisher's own process: a lossless update that
// waited for it would hold the lock its handlers need. A stream of many
// windows reaches it whole.
TEST(Flow, ALosslessStreamReachesASubscriberInThePublishersOwnProcess) {
  net().ensureServer();
  std::string name = uniqueName("own");
  std::vector<std::uint8_t> data(kStreamSize);
  TavService service(name.c_str(), "I:1;C", data.data(), kStreamSize);
  service.setLossless(true);
  ASSERT_EQ(TavServer::waitRegistered(5000), 1);
  Recorder own;
  TavInfo info(name.c_str(), kNoLink, sizeof kNoLink, &own);
  ASSERT_TRUE(own.waitCount(1));
  const std::int32_t count = 1000;  // 8 MiB
  for (std::int32_t value = 1; value <= count; ++value) {
    std::memcpy(data.data(), &value, sizeof value);
    ASSERT_EQ(service.updateService(data.data(), kStreamSize), 1) << value;
  }
  ASSERT_TRUE(own.waitCount(count + 1, 30s));
  std::int32_t last = 0;
  std::memcpy(&last, own.last().data.data(), sizeof last);
  EXPECT_EQ(last, count);
  EXPECT_EQ(own.noLinkCount(), 0u);
}

// A subscriber process that is stopped consumes nothing and sends nothing:
// the lossless publisher waits for it only until the write time-out, and
// the other subscriber then gets the rest of the stream.
TEST(Flow, AStoppedReaderOfALosslessStreamIsCutAfterTheWriteTimeout) {
  net().ensureServer();
  tav_set_write_timeout(2);
  ExitReasons exits;
  TavServer::addClientExitHandler(&exits);
  std::string name = uniqueName("stopped");
  std::vector<std::uint8_t> data(kStreamSize);
  TavService service(name.c_str(), "I:1;C", data.data(), kStreamSize);
  service.setLossless(true);
  ASSERT_EQ(TavServer::waitRegistered(5000), 1);
  // Far more than the socket buffers hold.
  const int count = 5000;
  const std::string size = std::to_string(kStreamSize);
  auto fast = streamHelper({name, size, "0", std::to_string(count)});
  auto stopped = streamHelper({name, size, "0", std::to_string(count)});
  ASSERT_TRUE(fast->waitFor("subscribed"));
  ASSERT_TRUE(stopped->waitFor("subscribed"));
  ASSERT_TRUE(testsupport::eventually([&] { return service.getClientCount() == 2; }));
  stopped->signal(SIGSTOP);
  for (std::int32_t value = 1; value <= count; ++value) {
    std::memcpy(data.data(), &value, sizeof value);
    ASSERT_GE(service.updateService(data.data(), kStreamSize), 1) << value;
  }
  EXPECT_TRUE(exits.waitReason("write time-out"));
  EXPECT_EQ(service.getClientCount(), 1);
  ASSERT_TRUE(fast->waitFor("done " + std::to_string(count) + " ", 30s)) << fast->out();
  EXPECT_EQ(streamEnd(fast->out()).errors, 0) << fast->out();
  stopped->signal(SIGCONT);
  TavServer::removeClientExitHandler(&exits);
  tav_set_write_timeout(0);
}

TEST(Flow, ASubscriberThatStopsReadingIsCutAfterTheWriteTimeoutWithTheReason) {
  net().ensureServer();
  tav_set_write_timeout(2);
  ErrorReports errors;
  ExitReasons exits;
  TavServer::addErrorHandler(&errors);
  TavServer::addClientExitHandler(&exits);
  std::string name = uniqueName("bulk");
  std::vector<std::uint8_t> data(64 * 1024);
  TavService service(name.c_str(), "C", data.data(), static_cast<int>(data.size()));
  ASSERT_EQ(TavServer::waitRegistered(5000), 1);
  Recorder good;
  TavInfo watch(name.c_str(), kNoLink, sizeof kNoLink, &good);
  ASSERT_TRUE(good.waitCount(1));
  EXPECT_TRUE(watch.isLive());
  auto stopped = net().tool({"watch", name, "--count", "100000"});
  ASSERT_TRUE(testsupport::eventually([&] { return service.getClientCount() == 2; }));
  stopped->signal(SIGSTOP);

  // Far more than the socket buffers and the window hold: the stopped one's
  // updates conflate, and then its output makes no progress at all.
  std::string conflation;
  int round = 0;
  for (; round < 2000 && !errors.waitCode(TAV_ERR_CONFLATING, conflation, 0ms); ++round) {
    data[0] = static_cast<std::uint8_t>(round);
    ASSERT_EQ(service.updateService(data.data(), static_cast<int>(data.size())), 2);
  }
  EXPECT_NE(conflation.find("conflated"), std::string::npos) << conflation;
  EXPECT_EQ(service.getConflatingCount(), 1);

  std::string lost;
  ASSERT_TRUE(errors.waitCode(TAV_ERR_CLIENT_LOST, lost));
  EXPECT_NE(lost.find("write time-out"), std::string::npos) << lost;
  EXPECT_TRUE(exits.waitReason("write time-out"));
  ASSERT_TRUE(testsupport::eventually([&] { return service.getClientCount() == 1; }));
  data[0] = 'z';
  EXPECT_EQ(service.updateService(data.data(), static_cast<int>(data.size())), 1);
  ASSERT_TRUE(testsupport::eventually([&] { return good.last().data[0] == 'z'; }));
  EXPECT_EQ(good.noLinkCount(), 0u);
  EXPECT_TRUE(watch.isLive());

  stopped->signal(SIGCONT);
  TavServer::removeClientExitHandler(&exits);
  TavServer::removeErrorHandler(&errors);
  tav_set_write_timeout(0);
}

TEST(Flow, LivenessAndTheRpcAnswerCopiedOut) {
  std::string echo = uniqueName("echo");
  auto server = net().serve({"--server", uniqueName("S"), "--rpc", echo, "C", "C"});
  TavRpcInfo rpc(echo.c_str(), "nolink", 5);
  std::vector<std::uint8_t> answer;
  ASSERT_EQ(rpc.doIt("hello", 6, answer), 1);
  EXPECT_STREQ(reinterpret_cast<const char*>(answer.data()), "hello");
  const char nolink[] = {'n', 'o', 0};
  TavRpcInfo unknown(uniqueName("none").c_str(), nolink, 3, 5);
  EXPECT_EQ(unknown.doIt("x", 2, answer), 0);
  EXPECT_EQ(answer, (std::vector<std::uint8_t>{'n', 'o', 0}));

  Recorder recorder;
  TavInfo missing(uniqueName("missing").c_str(), kNoLink, sizeof kNoLink, &recorder);
  ASSERT_TRUE(recorder.waitCount(1));
  EXPECT_FALSE(missing.isLive());
}

}  // namespace
}  // namespace tavtest
