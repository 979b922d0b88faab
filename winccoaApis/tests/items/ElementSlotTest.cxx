/*
 * Checks how an element slot buffers values until they are taken, and how the byte buffer
 * SmallBytes grows and shrinks. Values go in through storeValue, which fits them to a field, or
 * pushValue, which can leave out repeats; the tests then compare current and the queue with the
 * expected bytes. Each test or table row starts from a new slot, since earlier values shape what
 * the next call does. The helpers read only the stated size, because a buffer may be longer than
 * its value.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "items/ElementSlot.hxx"

namespace {

template <typename Bytes>
std::string bytes(const Bytes& data, std::int32_t size) {
  return std::string(reinterpret_cast<const char*>(data.data()), static_cast<std::size_t>(size));
}

std::string currentOf(const ElementSlot& slot) { return bytes(slot.current, slot.currentSize); }

void store(ElementSlot& slot, const std::string& value, std::int32_t fieldSize) {
  slot.storeValue(value.data(), static_cast<std::int32_t>(value.size()), fieldSize);
}

std::vector<std::string> queued(const ElementSlot& slot) {
  std::vector<std::string> out;
  for (const auto& buffer : slot.queue) out.push_back(bytes(buffer.data, buffer.size()));
  return out;
}

TEST(StoreValue, OneValueLivesInCurrentOnly) {
  ElementSlot slot;
  store(slot, "abcd", 4);
  EXPECT_EQ(currentOf(slot), "abcd");
  EXPECT_TRUE(slot.queue.empty());
  // The count includes the value in current, so it is 1 while the queue is empty.
  EXPECT_EQ(slot.queuedCount, 1);
}

// The second store puts the first value into the queue ahead of its own, so takeNextValue hands
// them out in the order stored.
TEST(StoreValue, FromTheSecondValueAllWaitInTheQueue) {
  ElementSlot slot;
  store(slot, "ab", 2);
  store(slot, "cd", 2);
  store(slot, "ef", 2);
  EXPECT_EQ(queued(slot), (std::vector<std::string>{"ab", "cd", "ef"}));
  EXPECT_EQ(slot.queuedCount, 3);
  slot.takeNextValue();
  EXPECT_EQ(currentOf(slot), "ab");
  slot.takeNextValue();
  slot.takeNextValue();
  EXPECT_EQ(currentOf(slot), "ef");
  slot.takeNextValue();  // nothing queued: the last value stays
  EXPECT_EQ(currentOf(slot), "ef");
}

struct FieldCase {
  std::string value;
  std::int32_t fieldSize;
  std::string stored;
};

TEST(StoreValue, CutsAndPadsToTheField) {
  // A field size of 0 or below stores an empty value; -5 is not an error.
  const std::vector<FieldCase> cases = {
      {"abcdef", 4, "abcd"},
      {"ab", 4, std::string("ab\0\0", 4)},
      {"abc", 0, ""},
      {"abc", -5, ""},
  };
  for (const auto& c : cases) {
    ElementSlot first;
    store(first, c.value, c.fieldSize);
    EXPECT_EQ(currentOf(first), c.stored) << c.value;
    ElementSlot queuedSlot;
    // With one value already stored, the next takes the path through the queue, which has to cut
    // and pad like the one into current.
    store(queuedSlot, "zz", 2);
    store(queuedSlot, c.value, c.fieldSize);
    EXPECT_EQ(queued(queuedSlot).back(), c.stored) << c.value;
  }
}

TEST(StoreValue, ALargerBufferStaysAndOnlyItsFieldIsUsed) {
  ElementSlot slot;
  store(slot, "abcdefgh", 8);
  // With the count at 0 the next store goes to current again instead of the queue.
  slot.queuedCount = 0;  // as after a publish
  store(slot, "xy", 2);
  EXPECT_EQ(slot.current.size(), 8u);
  EXPECT_EQ(currentOf(slot), "xy");
  store(slot, "zw", 2);  // the copy in the queue has the field's own length
  EXPECT_EQ(queued(slot).front(), "xy");
}

std::vector<bool> pushAll(ElementSlot& slot, const std::vector<std::string>& values,
                          bool onlyChanges, bool remember, bool newestOnly = false) {
  // An entry is true when pushValue left the value out as unchanged.
  std::vector<bool> results;
  for (const auto& v : values) {
    results.push_back(slot.pushValue(v.data(), static_cast<std::int32_t>(v.size()), onlyChanges,
                                     remember, newestOnly));
  }
  return results;
}

struct PushCase {
  const char* name;
  bool onlyChanges;
  bool remember;
  bool discard;
  std::vector<std::string> pushed;
  std::vector<bool> results;
  std::vector<std::string> queue;
};

// two is the start of four, so the comparison has to include the length: of four, two, two, four
// only the repeated two is dropped. An empty value counts as remembered, so a second one is
// dropped too. Discarding five values down to the newest still returns false for each.
TEST(PushValue, RemembersFiltersAndDiscards) {
  const std::string four("\x01\x02\x03\x04", 4);
  const std::string two("\x01\x02", 2);
  const std::vector<PushCase> cases = {
      {"all kept", false, false, false, {"a", "a", "b"}, {false, false, false}, {"a", "a", "b"}},
      {"only changes",
       true,
       true,
       false,
       {four, two, two, four},
       {false, false, true, false},
       {four, two, four}},
      {"without remember nothing is filtered",
       true,
       false,
       false,
       {"a", "a"},
       {false, false},
       {"a", "a"}},
      {"an empty value is remembered too", true, true, false, {"", ""}, {false, true}, {""}},
      {"discard keeps the newest",
       false,
       false,
       true,
       {"1", "2", "3", "4", "5"},
       {false, false, false, false, false},
       {"5"}},
  };
  for (const auto& c : cases) {
    ElementSlot slot;
    EXPECT_EQ(pushAll(slot, c.pushed, c.onlyChanges, c.remember, c.discard), c.results) << c.name;
    // Unlike storeValue, pushValue queues even a lone value.
    EXPECT_EQ(queued(slot), c.queue) << c.name;
  }
}

TEST(PushValue, TheRememberedSizeIsTheLastValuesOwn) {
  ElementSlot slot;
  pushAll(slot, {"abcd", "ab"}, true, true);
  EXPECT_EQ(slot.lastSize, 2);
  EXPECT_GE(slot.lastValue.size(), 4u);  // the buffer grows, never shrinks
}

// Values of up to eight bytes stay in the slot; a longer one moves the
// bytes to the heap, keeping them; a size given back and taken again reads
// zeros, as a vector's would.
TEST(SmallBytes, GrowsFromInPlaceToTheHeapKeepingItsBytes) {
  SmallBytes b;
  EXPECT_TRUE(b.empty());
  b.resize(4);
  std::memcpy(b.data(), "abcd", 4);
  b.resize(SmallBytes::kInPlace);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), b.size()),
            std::string("abcd\0\0\0\0", 8));
  b.resize(20);
  EXPECT_EQ(b.size(), 20u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), 5), std::string("abcd\0", 5));
  std::memcpy(b.data() + 16, "wxyz", 4);
  // The bytes written at 16 to 19 must not come back: growing from 2 to 20 gives ab and 18 zeros.
  b.resize(2);
  b.resize(20);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), 20),
            std::string("ab") + std::string(18, '\0'));
  EXPECT_EQ(static_cast<std::size_t>(b.end() - b.begin()), 20u);
}

}  // namespace
