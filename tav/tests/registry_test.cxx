#include "registry.hxx"

#include <gtest/gtest.h>

namespace tav::dns {
namespace {

wire::RegisterName name(const char* n, const char* format, wire::Kind kind = wire::Kind::Service) {
  return wire::RegisterName{n, format, static_cast<std::uint8_t>(kind)};
}

class RegistryTest : public ::testing::Test {
 protected:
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
  EXPECT_EQ(registry.addName(2, name("svc/A", "C"), holder), Registry::NameResult::Refused);
  EXPECT_EQ(holder, "S1");
  EXPECT_EQ(registry.lookup(1, "svc/A").server, "S1");
  EXPECT_NE(registry.addServer(3, "S1", "h", 1, 1), "");
  EXPECT_EQ(registry.addName(9, name("x", "C"), holder), Registry::NameResult::NotServer);
}

TEST_F(RegistryTest, LookupAndDeparture) {
  auto answer = registry.lookup(5, "svc/B");
  EXPECT_EQ(answer.found, 1);
  EXPECT_EQ(answer.host, "10.0.0.2");
  EXPECT_EQ(answer.port, 4001);
  auto departure = registry.dropConnection(2);
  EXPECT_EQ(departure.server, "S2");
  EXPECT_EQ(departure.names, std::vector<std::string>{"svc/B"});
  EXPECT_EQ(registry.lookup(6, "svc/B").found, 0);
  EXPECT_EQ(registry.addServer(3, "S2", "h", 1, 1), "");  // the name is free again
}

TEST_F(RegistryTest, ServiceInfoLinesAndBrowseFilters) {
  EXPECT_EQ(registry.serviceInfo("svc/A"), "svc/A|I:1;F:2|CMD\n");
  EXPECT_EQ(registry.serviceInfo("svc/*"), "svc/A|I:1;F:2|CMD\nsvc/B|C|\n");
  EXPECT_EQ(registry.serviceInfo("nothing"), "");
  EXPECT_EQ(registry.browse("svc/*", 0).size(), 1u);
  EXPECT_EQ(registry.browse("svc/*", 1).size(), 1u);
  EXPECT_EQ(registry.browse("*", 2).size(), 5u);  // with the name server's own three
  EXPECT_EQ(registry.serviceInfo("TAS_DNS/SERVICE_INFO"), "TAS_DNS/SERVICE_INFO|C,C|RPC\n");
}

TEST_F(RegistryTest, WatchersAreTakenOnceAndDroppedWithTheirConnection) {
  EXPECT_TRUE(registry.addWatch(7, 100, "later"));
  EXPECT_TRUE(registry.addWatch(8, 200, "later"));
  EXPECT_TRUE(registry.addWatch(8, 201, "later"));
  registry.cancelWatch(8, 201);
  registry.dropConnection(7);
  auto watchers = registry.takeWatchers("later");
  ASSERT_EQ(watchers.size(), 1u);
  EXPECT_EQ(watchers[0], std::make_pair(ConnId{8}, std::uint32_t{200}));
  EXPECT_TRUE(registry.takeWatchers("later").empty());
}

TEST(Registry, WatchesPerConnectionAreBounded) {
  Registry registry;
  for (std::size_t i = 0; i < Registry::kMaxWatchesPerConn; ++i)
    ASSERT_TRUE(registry.addWatch(1, static_cast<std::uint32_t>(i), "n"));
  EXPECT_FALSE(registry.addWatch(1, 0, "n"));
  EXPECT_TRUE(registry.addWatch(2, 0, "n"));
}

}  // namespace
}  // namespace tav::dns

namespace tav::dns {
namespace {

TEST(Registry, NamesPerServerAreBounded) {
  Registry registry;
  ASSERT_EQ(registry.addServer(1, "S", "h", 1, 1), "");
  std::string holder;
  for (std::size_t i = 0; i < Registry::kMaxNamesPerServer; ++i)
    ASSERT_EQ(registry.addName(1, wire::RegisterName{"n" + std::to_string(i), "C", 0}, holder),
              Registry::NameResult::Added);
  EXPECT_EQ(registry.addName(1, wire::RegisterName{"one-more", "C", 0}, holder),
            Registry::NameResult::Refused);
  EXPECT_EQ(registry.addName(1, wire::RegisterName{"n0", "I:1", 0}, holder),
            Registry::NameResult::Added);  // an update of its own name still works
  ASSERT_TRUE(registry.removeName(1, "n1"));
  EXPECT_EQ(registry.addName(1, wire::RegisterName{"one-more", "C", 0}, holder),
            Registry::NameResult::Added);
}

}  // namespace
}  // namespace tav::dns
