// DP values out to the Tav network across real processes: server services
// of the bridge as a subscriber sees them, client commands as the receiving
// server gets them, and a passive replica that sends nothing.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "BridgeRig.hxx"

namespace {

using namespace std::chrono_literals;
using bridgerig::Delivery;
using bridgerig::Rig;
using bridgerig::Set;
using bridgerig::Subscriber;
using testsupport::Process;

constexpr const char* kProject = R"(system System1 1
type TAVCONFIG
  clientServices dyn_string
  clientCommands dyn_string
  serverServices dyn_string
  serverCommands dyn_string
  clientRPCs dyn_string
  serverRPCs dyn_string
  DnsInfo struct
    searchString string
    serviceList dyn_string
  ApiParams struct
    dispatchRate int
    aliveRate int
    exit int
  ApiInfo struct
    manState bool
    manNum int
    lastUpdate time
type ALL
  s string
  i int
  f float
  di dyn_int
  df dyn_float
  ds dyn_string
  b bool
  db dyn_bool
  bf bit32
  dbf dyn_bit32
  c char
  dc dyn_char
  u uint
  du dyn_uint
  t time
  dt dyn_time
  l long
  ul ulong
  dl dyn_long
  dul dyn_ulong
  b64 bit64
  db64 dyn_bit64
type PAIR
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
dp qoTavDefaultConfig TAVCONFIG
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
)";

struct ServiceCase {
  const char* entry;  // DP list, name [, format]
  const char* name;
  const char* format;
  int quality;
  const char* hex;
};

const std::vector<ServiceCase>& serviceCases() {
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

class OutProcess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rig = std::make_unique<Rig>();
    ASSERT_TRUE(rig->start(kProject)) << rig->error;
    ASSERT_EQ(TavServer::start("OUTTEST"), 1);
  }
  static void TearDownTestSuite() { rig.reset(); }

  static std::unique_ptr<Rig> rig;
};

std::unique_ptr<Rig> OutProcess::rig;

TEST_F(OutProcess, ServerServicesCarryTheElementsAsTheirFormatsLayThemOut) {
  std::string config = "[TAV Server Services]\n";
  for (const auto& c : serviceCases()) config += std::string(c.entry) + "\n";
  auto bridge = rig->startBridge(config);
  std::vector<std::unique_ptr<Subscriber>> subscribers;
  for (const auto& c : serviceCases()) subscribers.push_back(std::make_unique<Subscriber>(c.name));
  for (std::size_t i = 0; i < serviceCases().size(); ++i) {
    const ServiceCase& c = serviceCases()[i];
    ASSERT_TRUE(subscribers[i]->waitFor(1, 15s)) << c.entry << "\n" << bridge->out();
    const Delivery d = subscribers[i]->deliveries().front();
    EXPECT_EQ(d.format, c.format) << c.entry;
    EXPECT_EQ(d.quality, c.quality) << c.entry;
    EXPECT_EQ(d.hex, c.hex) << c.entry;
  }
}

TEST_F(OutProcess, EveryStoredValueIsOneUpdateInArrivalOrder) {
  auto bridge = rig->startBridge("[TAV Server Services]\np1.x;p1.y, out/pair\n");
  Subscriber first("out/pair");
  ASSERT_TRUE(first.waitFor(1, 15s)) << bridge->out();
  EXPECT_EQ(first.deliveries()[0].hex, "070000000000003f");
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
  rig->pump(300ms);
  const std::vector<Delivery> got = s.deliveries();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].hex, "010000000200000003000000");
  EXPECT_EQ(got[0].format, "I:1;I:1;I:1");
}

TEST_F(OutProcess, ADeletedEntryWithdrawsItsService) {
  auto bridge = rig->startBridge("");
  auto list = std::make_shared<DynVar>(DYNTEXT_VAR);
  list->append(TextVar("p2.x, out/listed"));
  ASSERT_TRUE(rig->set({{"qoTavDefaultConfig.serverServices", list}}));
  Subscriber s("out/listed");
  ASSERT_TRUE(s.waitFor(1, 15s)) << bridge->out();
  ASSERT_TRUE(
      rig->set({{"qoTavDefaultConfig.serverServices", std::make_shared<DynVar>(DYNTEXT_VAR)}}));
  ASSERT_TRUE(bridge->waitFor("*** 1 TAV Server Service(s) Deleted")) << bridge->out();
  EXPECT_TRUE(testsupport::eventually([&] {
    std::lock_guard<std::mutex> guard(s.mutex);
    return s.nolinks > 0;
  })) << "the subscriber is told that the service is gone";
}

}  // namespace
