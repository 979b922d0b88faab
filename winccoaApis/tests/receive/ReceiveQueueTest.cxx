// The element queues of received values: the bound, the remembered value of
// the only-changes filter and the write passes an item asks for.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "items/Format.hxx"
#include "items/ReceiveQueue.hxx"
#include "receive/ClientService.hxx"

namespace {

class ReceiveQueue : public ::testing::Test {
 protected:
  // An item of no platform and no bridge: it queues no pending nodes.
  void SetUp() override {
    item = std::make_unique<ClientService>("none", nullptr, nullptr);
    const std::int32_t types[] = {TYPE_INT, TYPE_INT};
    const char names[] = "e0\0e1";
    item->setupElements("svc", 2, names, sizeof names, types);
  }
  void TearDown() override {
    TavLock lock;
    item.reset();
  }

  // One delivery of two Ints.
  void deliver(std::int32_t a, std::int32_t b, bool onlyChanges = false) {
    const std::int32_t data[] = {a, b};
    item->decodeBuffer(reinterpret_cast<const std::uint8_t*>(data), sizeof data, "I:2",
                       onlyChanges);
  }

  ElementSlot& slot(int i) { return *item->elements[static_cast<std::size_t>(i)]; }

  TavLock held;
  std::unique_ptr<ClientService> item;
};

TEST_F(ReceiveQueue, AnElementKeepsItsNewestValuesUpToTheBound) {
  const std::size_t before = queuedReceivedBytes();
  for (std::int32_t i = 0; i < static_cast<std::int32_t>(kMaxQueuedValues) + 5; ++i) deliver(i, i);
  EXPECT_EQ(slot(0).queue.size(), kMaxQueuedValues);
  EXPECT_EQ(item->counters.drops, 10u);  // five per element
  std::int32_t oldest = 0;
  std::memcpy(&oldest, slot(0).queue.front().data.data(), sizeof oldest);
  EXPECT_EQ(oldest, 5);
  EXPECT_EQ(slot(0).dropReported, 1);
  EXPECT_EQ(queuedReceivedBytes() - before, 2 * kMaxQueuedValues * sizeof(std::int32_t));
  // One pass per value of the longest queue, no more.
  EXPECT_EQ(item->valuePasses, static_cast<std::int32_t>(kMaxQueuedValues));
  item.reset();
  EXPECT_EQ(queuedReceivedBytes(), before);
}

TEST_F(ReceiveQueue, TheOnlyChangesFilterDropsRepeatsPerElement) {
  deliver(1, 1, true);
  deliver(1, 2, true);
  deliver(1, 2, true);
  EXPECT_EQ(slot(0).queue.size(), 1u);
  EXPECT_EQ(slot(1).queue.size(), 2u);
  EXPECT_EQ(item->valuePasses, 2);
  EXPECT_EQ(item->counters.drops, 0u);
}

TEST_F(ReceiveQueue, DiscardOldDataKeepsOneValueAndOnePass) {
  item->discardOldData = true;
  for (std::int32_t i = 0; i < 5; ++i) deliver(i, i);
  EXPECT_EQ(slot(0).queue.size(), 1u);
  EXPECT_EQ(item->valuePasses, 1);
  EXPECT_EQ(item->counters.drops, 0u);
}

TEST_F(ReceiveQueue, EachValueKeepsTheStampOfItsDelivery) {
  item->stampSec = 100;
  item->stampMsec = 5;
  deliver(1, 2);
  item->stampSec = 200;
  item->stampMsec = 6;
  deliver(3, 4);
  EXPECT_EQ(slot(1).queue.front().stampSec, 100);
  EXPECT_EQ(slot(1).queue.front().stampMsec, 5);
  EXPECT_EQ(slot(1).queue.back().stampSec, 200);
  EXPECT_EQ(slot(1).queue.back().stampMsec, 6);
}

}  // namespace
