/*
 * Exercises the name server's table of servers, names and watches by direct calls, with plain
 * numbers standing for connections. A connection first becomes a server through addServer, then
 * adds names; watches need no such step. Most failures come back as text or through the string
 * passed to addName, so the tests check the wording as well as the result. Dropping a connection
 * is the common way to give back what it held, and several tests finish by checking that the byte
 * count has returned to its start.
 */
#include "registry.hxx"

#include <gtest/gtest.h>

namespace tav::dns {
namespace {

wire::RegisterName name(const char* n, const char* format, wire::Kind kind = wire::Kind::Service) {
  return wire::RegisterName{n, format, static_cast<std::uint8_t>(kind)};
}

// GoogleTest builds a new fixture for each test, so a test may drop connections or take names
// without affecting the next one.
class RegistryTest : public ::testing::Test {
 protected:
  // Connection 1 ends up holding svc/A as a command, since the second addName replaces the kind of
  // the first; the CMD in the service-information test depends on this. A failed ASSERT here keeps
  // the test body from running.
  void SetUp() override {
    ASSERT_EQ(registry.addServer(1, "S1", "10.0.0.1", 4000, 11), "");
    ASSERT_EQ(registry.addServer(2, "S2", "10.0.0.2", 4001, 12), "");
    std::string holder;
    ASSERT_EQ(registry.addName(1, name("svc/A", "I:1;F:2"), holder), Registry::NameResult::Added);
    ASSERT_EQ(registry.addName(1, name("svc/A", "I:1;F:2", wire::Kind::Command), holder),
              Registry::NameResult::Added);  // its own name again: an update
    ASSERT_EQ(registry.addName(2, name("svc/B", "C"), holder), Registry::NameResult::Added);
  }
  Registry registry;
};

TEST_F(RegistryTest, ASecondServerCannotTakeAName) {
  std::string holder;
  // On Held the string receives the name of the server that has the service, here S1, and the
  // entry itself stays unchanged.
  EXPECT_EQ(registry.addName(2, name("svc/A", "C"), holder), Registry::NameResult::Held);
  EXPECT_EQ(holder, "S1");
  EXPECT_EQ(registry.lookup(1, "svc/A").server, "S1");
  EXPECT_NE(registry.addServer(3, "S1", "h", 1, 1), "");
  // Connection 9 never called addServer, so it is turned away although the name x is free.
  EXPECT_EQ(registry.addName(9, name("x", "C"), holder), Registry::NameResult::NotServer);
}

TEST_F(RegistryTest, LookupAndDeparture) {
  auto answer = registry.lookup(5, "svc/B");
  EXPECT_EQ(answer.found, 1);
  EXPECT_EQ(answer.host, "10.0.0.2");
  EXPECT_EQ(answer.port, 4001);
  // The returned departure carries the server and its names, because after this call the registry
  // can no longer be asked for them.
  auto departure = registry.dropConnection(2);
  EXPECT_EQ(departure.server, "S2");
  EXPECT_EQ(departure.names, std::vector<std::string>{"svc/B"});
  EXPECT_EQ(registry.lookup(6, "svc/B").found, 0);
  EXPECT_EQ(registry.addServer(3, "S2", "h", 1, 1), "");  // the name is free again
}

TEST_F(RegistryTest, ServiceInfoLinesAndBrowseFilters) {
  EXPECT_EQ(registry.serviceInfo("svc/A"), "svc/A|I:1;F:2|CMD\n");
  // One pattern can give several lines, in name order. The last field is empty for a plain service
  // such as svc/B.
  EXPECT_EQ(registry.serviceInfo("svc/*"), "svc/A|I:1;F:2|CMD\nsvc/B|C|\n");
  EXPECT_EQ(registry.serviceInfo("nothing"), "");
  // Filters 0 and 1 each pick one of the two names, while 2 lets every kind through.
  EXPECT_EQ(registry.browse("svc/*", 0).size(), 1u);
  EXPECT_EQ(registry.browse("svc/*", 1).size(), 1u);
  EXPECT_EQ(registry.browse("*", 2).size(), 5u);  // with the name server's own three
  EXPECT_EQ(registry.serviceInfo("TAS_DNS/SERVICE_INFO"), "TAS_DNS/SERVICE_INFO|C,C|RPC\n");
}

TEST_F(RegistryTest, WatchersAreTakenOnceAndDroppedWithTheirConnection) {
  EXPECT_EQ(registry.addWatch(7, 100, "later"), "");
  EXPECT_EQ(registry.addWatch(8, 200, "later"), "");
  EXPECT_EQ(registry.addWatch(8, 201, "later"), "");
  // Of the three watches, 201 is cancelled by its request id and 100 goes with connection 7, which
  // leaves only request 200 of connection 8.
  registry.cancelWatch(8, 201);
  registry.dropConnection(7);
  auto watchers = registry.takeWatchers("later");
  ASSERT_EQ(watchers.size(), 1u);
  EXPECT_EQ(watchers[0], std::make_pair(ConnId{8}, std::uint32_t{200}));
  EXPECT_TRUE(registry.takeWatchers("later").empty());
}

// Watches count against the bytes of their connection and of all together;
// one beyond says why, and one taken or moved frees its share.
TEST(Registry, WatchesAreBoundedByTheBytesTheyHold) {
  // Starting at 1000 keeps the names used here at equal length, so each watch costs exactly kCost
  // and the bounds can be given as whole numbers of watches.
  auto name = [](std::uint32_t i) { return "n" + std::to_string(1000 + i); };  // 5 bytes
  constexpr std::size_t kCost = Registry::kEntryCost + 2 * 5;
  Registry::Limits limits;
  limits.bytesPerConn = 100 * kCost;
  limits.bytes = 150 * kCost;
  Registry registry(limits);
  for (std::uint32_t i = 0; i < 100; ++i) ASSERT_EQ(registry.addWatch(1, i, name(i)), "") << i;
  EXPECT_NE(registry.addWatch(1, 100, name(100)).find("per connection"), std::string::npos);
  // A repeated request id moves its watch; a taken watch frees its share.
  EXPECT_EQ(registry.addWatch(1, 0, name(200)), "");
  // Request 0 now waits for n1200, so nothing may be left under n1000. The move succeeded with the
  // connection at its bound because the old share was released.
  EXPECT_TRUE(registry.takeWatchers(name(0)).empty());
  EXPECT_EQ(registry.takeWatchers(name(1)).size(), 1u);
  EXPECT_EQ(registry.addWatch(1, 100, name(100)), "");
  std::uint32_t added = 0;
  while (registry.addWatch(2, added, name(added)).empty()) ++added;
  // Connection 1 is back at 100 watches, so 50 more reach the total of 150. Connection 2 is then
  // at only half its own bound, which is why the refusal below names the whole server.
  EXPECT_EQ(added, 50u);
  EXPECT_NE(registry.addWatch(2, added, name(added)).find("name server full"), std::string::npos);
  registry.dropConnection(1);
  registry.dropConnection(2);
  EXPECT_EQ(registry.bytesHeld(), 0u);
}

}  // namespace
}  // namespace tav::dns

namespace tav::dns {
namespace {

TEST(Registry, NamesPerServerAreBounded) {
  Registry registry;
  ASSERT_EQ(registry.addServer(1, "S", "h", 1, 1), "");
  std::string holder;
  // The default byte limits must leave room for this many names, otherwise this loop would fail
  // before the count bound is reached.
  for (std::size_t i = 0; i < Registry::kMaxNamesPerServer; ++i)
    ASSERT_EQ(registry.addName(1, wire::RegisterName{"n" + std::to_string(i), "C", 0}, holder),
              Registry::NameResult::Added);
  EXPECT_EQ(registry.addName(1, wire::RegisterName{"one-more", "C", 0}, holder),
            Registry::NameResult::Refused);
  EXPECT_EQ(registry.addName(1, wire::RegisterName{"n0", "I:1", 0}, holder),
            Registry::NameResult::Added);  // an update of its own name still works
  // Removing one name frees one place, so the name refused above is now accepted.
  ASSERT_TRUE(registry.removeName(1, "n1"));
  EXPECT_EQ(registry.addName(1, wire::RegisterName{"one-more", "C", 0}, holder),
            Registry::NameResult::Added);
}

}  // namespace
}  // namespace tav::dns

namespace tav::dns {
namespace {

struct BadName {
  std::string name;
  std::string format;
  // Text that must occur somewhere in the refusal, not the whole message.
  const char* reason;
};

// A name or format with a line feed or "|" would forge lines of the
// service-information answer, a zero byte would end it early.
TEST(Registry, NamesThatWouldForgeOrHideAnswerLinesAreRefusedWithTheReason) {
  // The name with the zero byte needs its explicit length of 7; built from the bare literal it
  // would end at "hid" and be a valid name.
  const BadName cases[] = {
      {"evil\nforged|I:1|", "C", "line feed"},
      {"a|b", "C", "\"|\""},
      {std::string("hid\0den", 7), "C", "zero byte"},
      {"", "C", "empty"},
      {"tab\there", "C", "control character 0x09"},
      {"fine", "I:1\nx|C|", "the format contains a line feed"},
      {"fine", "I:1|x", "the format contains \"|\""},
  };
  Registry registry;
  ASSERT_EQ(registry.addServer(1, "S", "h", 1, 1), "");
  for (const auto& c : cases) {
    std::string detail;
    EXPECT_EQ(registry.addName(1, wire::RegisterName{c.name, c.format, 0}, detail),
              Registry::NameResult::Refused)
        << c.reason;
    EXPECT_NE(detail.find(c.reason), std::string::npos) << detail;
  }
  // Only the name server's own three entries are listed, so no refused name left a trace.
  EXPECT_EQ(registry.serviceInfo("*"),
            "TAS_DNS/SERVICE_INFO|C,C|RPC\nTAS_DNS/SERVICE_INFO/RpcIn|C|CMD\n"
            "TAS_DNS/SERVICE_INFO/RpcOut|C|\n");
  EXPECT_NE(registry.addServer(2, "bad\nserver", "h", 1, 1).find("line feed"), std::string::npos);
  EXPECT_NE(registry.addServer(3, "", "h", 1, 1).find("empty"), std::string::npos);
  std::string detail;
  EXPECT_EQ(
      registry.addName(1, wire::RegisterName{std::string(wire::kMaxText, 'x'), "C", 0}, detail),
      Registry::NameResult::Added);  // at the limit
}

TEST(Registry, BytesPerConnectionAndInTotalAreBounded) {
  Registry::Limits limits;
  limits.bytesPerConn = 10000;
  limits.bytes = 15000;
  Registry registry(limits);
  // Taken before the servers are added, so the last check also covers the bytes of the server
  // entries.
  std::size_t empty = registry.bytesHeld();
  ASSERT_EQ(registry.addServer(1, "S", "h", 1, 1), "");
  ASSERT_EQ(registry.addServer(2, "T", "h", 1, 1), "");
  std::string big(1000, 'n'), detail;
  int added = 0;
  while (registry.addName(1, wire::RegisterName{big + std::to_string(added), "C", 0}, detail) ==
         Registry::NameResult::Added)
    ++added;
  EXPECT_EQ(added, 4);  // 4 x (2 x 1001 + 1 + 128) plus the server fit 10000
  EXPECT_NE(detail.find("per connection"), std::string::npos) << detail;
  added = 0;
  while (registry.addName(2, wire::RegisterName{big + "t" + std::to_string(added), "C", 0},
                          detail) == Registry::NameResult::Added)
    ++added;
  // Each name has 1002 bytes and costs 2 x 1002 + 1 + 128 = 2133. With the 8524 of connection 1,
  // two make 12790; a third would make 14923, and the server entries take that past 15000.
  EXPECT_EQ(added, 2);  // the total bound comes first
  EXPECT_NE(detail.find("name server full"), std::string::npos) << detail;
  EXPECT_NE(registry.addWatch(3, 1, big).find("name server full"), std::string::npos);
  registry.dropConnection(1);
  // The same watch was refused just before; it fits once the four names of connection 1 are gone.
  EXPECT_EQ(registry.addWatch(3, 1, big), "");
  registry.dropConnection(2);
  registry.dropConnection(3);
  EXPECT_EQ(registry.bytesHeld(), empty);
}

TEST(Registry, BrowsePagesResumeAfterTheLastNameAndCoverEveryMatch) {
  Registry registry;
  ASSERT_EQ(registry.addServer(1, "S", "h", 1, 1), "");
  std::string detail;
  // Numbers from 100 to 149 all have three digits, so name order equals number order and the pages
  // can be compared by index.
  for (int i = 0; i < 50; ++i)
    ASSERT_EQ(
        registry.addName(1, wire::RegisterName{"p/" + std::to_string(100 + i), "C", 0}, detail),
        Registry::NameResult::Added);
  ASSERT_EQ(registry.addName(1, wire::RegisterName{"q/1", "C", 0}, detail),
            Registry::NameResult::Added);
  std::vector<std::string> seen;
  std::string after;
  int pages = 0;
  for (bool more = true; more; ++pages) {
    auto page = registry.browse("p/*", 2, after, 100, &more);
    // An empty page would leave no last name to resume from, and page.back() on it would be
    // undefined.
    ASSERT_FALSE(page.empty());
    for (const auto& entry : page) seen.push_back(entry.name);
    after = page.back().name;
  }
  EXPECT_GT(pages, 5);
  // Exactly 50 means that no name was repeated or skipped where one page ends and the next begins;
  // q/1 does not match.
  ASSERT_EQ(seen.size(), 50u);
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(seen[static_cast<std::size_t>(i)], "p/" + std::to_string(100 + i));
  EXPECT_EQ(registry.browse("p/1", 2).size(), 0u);  // no "*": that name only
  EXPECT_EQ(registry.browse("p/101", 2).size(), 1u);
  // A "*" may also stand at the front: the 50 names under p/ and q/1 make 51.
  EXPECT_EQ(registry.browse("*/1*", 2).size(), 51u);
}

TEST(Registry, AServiceInfoAnswerBeyondItsBoundEndsWithALineSayingSo) {
  Registry::Limits limits;
  limits.serviceInfo = 200;
  Registry registry(limits);
  ASSERT_EQ(registry.addServer(1, "S", "h", 1, 1), "");
  std::string detail;
  // Ten lines of 11 bytes and ten of 12 make 230, more than the 200 allowed.
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(registry.addName(1, wire::RegisterName{"svc/" + std::to_string(i), "I:1", 0}, detail),
              Registry::NameResult::Added);
  std::string answer = registry.serviceInfo("svc/*");
  // The closing notice counts towards the bound too, so room for it has to be kept while lines are
  // added.
  EXPECT_LE(answer.size(), 200u);
  EXPECT_EQ(answer.rfind("svc/0|I:1|\nsvc/1|I:1|\n", 0), 0u);
  EXPECT_NE(answer.find("\n(more matches than one answer holds: narrow the pattern)\n"),
            std::string::npos)
      << answer;
  // The narrower pattern needs 11 + 10 x 12 = 131 bytes, so the answer is complete and carries no
  // notice.
  EXPECT_EQ(registry.serviceInfo("svc/1*"),
            "svc/1|I:1|\nsvc/10|I:1|\nsvc/11|I:1|\nsvc/12|I:1|\nsvc/13|I:1|\nsvc/14|I:1|\n"
            "svc/15|I:1|\nsvc/16|I:1|\nsvc/17|I:1|\nsvc/18|I:1|\nsvc/19|I:1|\n");
}

}  // namespace
}  // namespace tav::dns
