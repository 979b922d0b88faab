// Subscriptions across processes: current value, updates, timing, stamps,
// no-link and recovery after server and name-server restarts.
#include <csignal>

#include "network_fixture.hxx"

namespace tavtest {
namespace {

// Tests share this one Network, so the services they register get their names from uniqueName and
// one test's services do not answer another's look-ups.
Network& net() { return Network::get(); }
// The call matters for its side effect: as a namespace-scope initialiser it runs before the tests
// do. The value is not read, hence maybe_unused.
[[maybe_unused]] const bool installed = Network::install();

TEST(Subscription, CurrentValueThenEveryUpdateAndUpdatedOnlyTheUpdates) {
  std::string name = uniqueName("temp");
  auto server = net().serve({"--server", uniqueName("S"), "--service", name, "F:1", "[20]"});
  Recorder all, updated;
  TavInfo info(name.c_str(), kNoLink, sizeof kNoLink, &all);
  ASSERT_TRUE(all.waitCount(1));
  TavUpdatedInfo updates(name.c_str(), kNoLink, sizeof kNoLink, &updated);
  // One "subscribed" line per subscription to the name. Writing before the second appears could
  // let [21] pass before the updates-only subscription exists, and its count would then stay at 1.
  ASSERT_TRUE(server->waitForCount("subscribed " + name, 2));
  server->writeStdin(name + " [21]\n" + name + " [22]\n");
  // The plain subscription gets 20 at once, then 21 and 22, so three deliveries; the updates-only
  // one gets 21 and 22, so two.
  ASSERT_TRUE(all.waitCount(3));
  ASSERT_TRUE(updated.waitCount(2));
  auto seen = all.deliveries();
  EXPECT_EQ(seen[0].number(), 20.0f);
  EXPECT_EQ(seen[0].format, "F:1");
  EXPECT_EQ(seen[1].number(), 21.0f);
  EXPECT_EQ(seen[2].number(), 22.0f);
  auto onlyUpdates = updated.deliveries();
  // The first delivery being 21 and not 20 shows that the value current at subscription was left
  // out.
  EXPECT_EQ(onlyUpdates.front().number(), 21.0f);
  EXPECT_EQ(onlyUpdates.back().number(), 22.0f);
}

TEST(Subscription, QualityAndTimeStampsOfTheUpdate) {
  std::string name = uniqueName("q");
  auto server = net().serve({"--server", uniqueName("S"), "--service", name, "I:1", "[1]"});
  Recorder recorder;
  TavStampedInfo info(name.c_str(), kNoLink, sizeof kNoLink, &recorder);
  ASSERT_TRUE(recorder.waitCount(1));
  EXPECT_EQ(recorder.last().quality, 0);
  // The quality line stands before the value line, so it is already set when [2] goes out and
  // travels with that update.
  server->writeStdin("@quality " + name + " 5\n" + name + " [2]\n");
  ASSERT_TRUE(recorder.waitCount(2));
  Delivery update = recorder.last();
  EXPECT_EQ(update.quality, 5);
  long now = static_cast<long>(time(nullptr));
  // The stamp is made in the server process and compared here a little later, so up to five
  // seconds of difference are allowed.
  EXPECT_LE(std::labs(now - update.time), 5);
  EXPECT_GE(update.millis, 0);
  EXPECT_LT(update.millis, 1000);
  // The tool subscribes afresh from another process, so finding quality 5 here shows that it stays
  // with the current value and is not sent with the one update only.
  auto json = net().runTool({"get", name, "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  auto object = nlohmann::json::parse(json.out);
  EXPECT_EQ(object["quality"], 5);
  EXPECT_EQ(object["values"], nlohmann::json::parse("[2]"));
  // The integer 2 as four bytes, least significant first.
  EXPECT_EQ(object["hex"], "02000000");
}

// A server may give the source time of its updates, or none (0, as no-link
// data have), and go back to the time of each update.
TEST(Subscription, TheSourceTimeAServerGivesItsUpdates) {
  std::string name = uniqueName("st");
  auto server = net().serve({"--server", uniqueName("S"), "--service", name, "I:1", "[1]"});
  Recorder recorder;
  TavStampedInfo info(name.c_str(), kNoLink, sizeof kNoLink, &recorder);
  ASSERT_TRUE(recorder.waitCount(1));
  // Three settings, each followed by one value: [2] goes out with a given time, [3] with time 0,
  // and -1 puts [4] back on the time of its own update. With the initial [1] that makes four
  // deliveries, so seen[1] to seen[3] match the three settings in order.
  server->writeStdin("@time " + name + " 1000000000 250\n" + name + " [2]\n@time " + name +
                     " 0 0\n" + name + " [3]\n@time " + name + " -1 0\n" + name + " [4]\n");
  ASSERT_TRUE(recorder.waitCount(4));
  auto seen = recorder.deliveries();
  EXPECT_EQ(seen[1].time, 1000000000);
  EXPECT_EQ(seen[1].millis, 250);
  EXPECT_EQ(seen[2].time, 0);
  EXPECT_EQ(seen[2].millis, 0);
  EXPECT_LE(std::labs(static_cast<long>(time(nullptr)) - seen[3].time), 5);
}

TEST(Subscription, ATimedSubscriptionIsDeliveredAgainWithoutUpdates) {
  std::string name = uniqueName("slow");
  auto server = net().serve({"--server", uniqueName("S"), "--service", name, "I:1", "[7]"});
  Recorder timed, plain;
  // The 1 is the interval in seconds. The value never changes here, so deliveries after the first
  // come from the interval: three need about two seconds, well inside the five allowed.
  TavInfo every1s(name.c_str(), 1, kNoLink, sizeof kNoLink, &timed);
  TavInfo onChange(name.c_str(), kNoLink, sizeof kNoLink, &plain);
  ASSERT_TRUE(timed.waitCount(3, 5s));
  for (const auto& delivery : timed.deliveries()) EXPECT_FALSE(delivery.nolink);
  // Checked after the timed subscription has had its third delivery, so there was time for a stray
  // repeat to show up here too.
  EXPECT_EQ(plain.deliveries().size(), 1u);
}

TEST(Subscription, NoLinkOnceWhenTheServerDiesAndResumeAfterItsRestart) {
  std::string name = uniqueName("svc");
  std::string serverName = uniqueName("S");
  auto server = net().serve({"--server", serverName, "--service", name, "I:1", "[1]"});
  Recorder recorder;
  TavInfo info(name.c_str(), kNoLink, sizeof kNoLink, &recorder);
  ASSERT_TRUE(recorder.waitCount(1));
  // SIGKILL cannot be caught, so the server has no chance to sign off and the client must notice
  // the lost connection itself.
  server->signal(SIGKILL);
  ASSERT_TRUE(recorder.waitCount(2));
  EXPECT_TRUE(recorder.last().nolink);
  // The no-link data are the very bytes given to the constructor.
  EXPECT_EQ(recorder.last().text(), kNoLink);
  // Same server and service name but another value, so the delivery after the restart cannot be
  // mistaken for the old [1].
  server = net().serve({"--server", serverName, "--service", name, "I:1", "[2]"});
  ASSERT_TRUE(recorder.waitCount(3));
  auto seen = recorder.deliveries();
  EXPECT_FALSE(seen[2].nolink);
  EXPECT_EQ(seen[2].data, (std::vector<std::uint8_t>{2, 0, 0, 0}));
  // The deliveries are 1, no link, 2: the time spent without a server adds no second no-link.
  EXPECT_EQ(recorder.noLinkCount(), 1u);
}

TEST(Subscription, AnUpdatedInfoResumesWithTheCurrentValueAfterALoss) {
  std::string name = uniqueName("svc");
  std::string serverName = uniqueName("S");
  auto server = net().serve({"--server", serverName, "--service", name, "I:1", "[1]"});
  Recorder recorder;
  TavUpdatedInfo info(name.c_str(), kNoLink, sizeof kNoLink, &recorder);
  // An updates-only subscription delivers nothing at first, so the server's log line is the sign
  // that it is in place.
  ASSERT_TRUE(server->waitFor("subscribed " + name));
  server->writeStdin(name + " [2]\n");
  ASSERT_TRUE(recorder.waitCount(1));
  EXPECT_EQ(recorder.last().data, (std::vector<std::uint8_t>{2, 0, 0, 0}));
  server->signal(SIGKILL);
  ASSERT_TRUE(recorder.waitCount(2));
  EXPECT_TRUE(recorder.last().nolink);
  server = net().serve({"--server", serverName, "--service", name, "I:1", "[3]"});
  // Nothing is written to the restarted server, so 3 can only be its current value: after a loss
  // this subscription does get the current value, unlike at its start, when [1] was not delivered.
  ASSERT_TRUE(recorder.waitCount(3));
  EXPECT_EQ(recorder.last().data, (std::vector<std::uint8_t>{3, 0, 0, 0}));
}

TEST(Subscription, NoLinkForAServiceNotRegisteredYetThenItsValue) {
  std::string name = uniqueName("later");
  Recorder recorder;
  TavInfo info(name.c_str(), kNoLink, sizeof kNoLink, &recorder);
  // No server offers the name yet, and the subscriber is told so instead of being left waiting.
  ASSERT_TRUE(recorder.waitCount(1));
  EXPECT_TRUE(recorder.last().nolink);
  auto server = net().serve({"--server", uniqueName("S"), "--service", name, "C", "[\"hi\"]"});
  ASSERT_TRUE(recorder.waitCount(2));
  EXPECT_EQ(recorder.last().text(), "hi");
  EXPECT_EQ(recorder.noLinkCount(), 1u);
}

TEST(Subscription, ServersAndClientsRecoverFromANameServerRestart) {
  std::string name = uniqueName("svc");
  std::string serverName = uniqueName("S");
  auto server = net().serve({"--server", serverName, "--service", name, "I:1", "[5]"});
  Recorder recorder;
  TavInfo info(name.c_str(), kNoLink, sizeof kNoLink, &recorder);
  ASSERT_TRUE(recorder.waitCount(1));
  net().stopDns();
  net().startDns();
  // The server process was not restarted, so it must register again by itself. Waiting for both
  // lines makes sure that the later look-up can find the service.
  ASSERT_TRUE(net().dns().waitFor("registered server " + serverName)) << net().dns().out();
  ASSERT_TRUE(net().dns().waitFor("registered service " + name));
  // The running subscription kept its server connection.
  server->writeStdin(name + " [6]\n");
  ASSERT_TRUE(recorder.waitCount(2));
  EXPECT_FALSE(recorder.last().nolink);
  // New look-ups go to the new name server.
  Recorder fresh;
  TavInfo again(name.c_str(), kNoLink, sizeof kNoLink, &fresh);
  ASSERT_TRUE(fresh.waitCount(1));
  EXPECT_FALSE(fresh.last().nolink);
  EXPECT_EQ(fresh.last().data, (std::vector<std::uint8_t>{6, 0, 0, 0}));
}

TEST(Subscription, NameServerNodesAreTriedInOrder) {
  std::string name = uniqueName("svc");
  auto server = net().serve({"--server", uniqueName("S"), "--service", name, "I:1", "[4]"});
  // A free port has no listener, so the first node in the list fails and the tool must go on to
  // the second.
  std::string dead = "127.0.0.1:" + std::to_string(testsupport::freePort());
  std::string live = "127.0.0.1:" + std::to_string(net().port());
  auto value = net().runTool({"get", name}, 20s, {{"TAV_DNS_NODE", dead + "," + live}});
  EXPECT_EQ(value.status, 0) << value.err;
  EXPECT_EQ(value.out, name + " [4]\n");
}

TEST(Subscription, WithoutANameServerToolsFailWithOneLine) {
  std::map<std::string, std::string> nowhere = {
      {"TAV_DNS_NODE", "127.0.0.1:" + std::to_string(testsupport::freePort())}};
  auto list = net().runTool({"list"}, 20s, nowhere);
  EXPECT_EQ(list.status, 1);
  EXPECT_NE(list.err.find("tav list: no answer from the name server"), std::string::npos)
      << list.err;
  // The two commands report the same cause differently: list needs the name server's answer
  // itself, while get only sees that its value has no link once the one-second time-out is over.
  auto get = net().runTool({"get", "x", "--timeout", "1"}, 20s, nowhere);
  EXPECT_EQ(get.status, 1);
  EXPECT_NE(get.err.find("tav get: no link"), std::string::npos) << get.err;
}

TEST(Subscription, ASecondServerCannotTakeARegisteredName) {
  std::string name = uniqueName("dup");
  auto first = net().serve({"--server", uniqueName("A"), "--service", name, "I:1", "[1]"});
  auto second = net().serve({"--server", uniqueName("B"), "--service", name, "I:1", "[2]"});
  EXPECT_TRUE(
      second->waitFor("is held by server " + uniqueName("A"), 10s, testsupport::Stream::Err))
      << second->err();
  // The value is still the first server's 1, so the refused registration did not replace the
  // entry.
  auto value = net().runTool({"get", name});
  EXPECT_EQ(value.out, name + " [1]\n");
  EXPECT_TRUE(net().dns().waitFor("refused " + name));
}

}  // namespace
}  // namespace tavtest
