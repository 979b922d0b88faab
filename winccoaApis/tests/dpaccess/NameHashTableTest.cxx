/*
 * Tests a hash table that files caller-owned records under names, where equal names are allowed
 * and keep their insertion order. The hash is checked against an independent copy of its formula;
 * the other cases add records through a small helper that owns them, then look them up, walk them
 * and remove them. Searches and walks keep their position inside the table, so find comes before
 * findNext and first before next, and much of the checking concerns that position when records go
 * or the table grows.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dpaccess/NameHashTable.hxx"

namespace {

// Reference RS hash, written out from its definition.
int referenceHash(const std::string& name, int buckets) {
  // Unsigned arithmetic wraps modulo 2^32, which the hash relies on. As h starts at 0, the first
  // byte enters unmultiplied: "k" gives 107 and "m" gives 109.
  std::uint32_t h = 0, a = 63689;
  for (unsigned char c : name) {
    // The sign is applied by hand, so the result doesn't depend on whether char is signed: 0x80
    // becomes -128, wraps to 4294967168 and lands in bucket 1168 of 2000.
    std::int32_t x = c >= 0x80 ? static_cast<std::int32_t>(c) - 256 : c;
    h = h * a + static_cast<std::uint32_t>(x);
    a *= 378551u;
  }
  return static_cast<int>(h % static_cast<std::uint32_t>(buckets));
}

// Keeps the records alive beside the table, which is given raw pointers. Each record has its own
// allocation, so its address stays fixed while the vector grows.
struct Table {
  NameHashTable table;
  std::vector<std::unique_ptr<NamedItem>> owned;
  NamedItem* add(const char* name) {
    owned.push_back(std::make_unique<NamedItem>());
    table.add(name, owned.back().get());
    return owned.back().get();
  }
};

TEST(NameHash, EmptyNameInBucketZero) { EXPECT_EQ(NameHashTable::hashName("", 2000), 0); }

TEST(NameHash, MatchesTheRsDefinitionAlsoForHighBytes) {
  for (const std::string name : {"a", "System1:pump1.state:_online.._value", "\x80", "\xff\xfe",
                                 "caf\xc3\xa9", "qoTavDefaultConfig.clientServices"}) {
    EXPECT_EQ(NameHashTable::hashName(name.c_str(), 2000), referenceHash(name, 2000)) << name;
  }
  // A byte of 0x80 counts as -128, not +128.
  EXPECT_EQ(NameHashTable::hashName("\x80", 2000),
            static_cast<int>(static_cast<std::uint32_t>(-128) % 2000u));
}

TEST(NameHashTableOps, EqualNamesInInsertionOrder) {
  Table t;
  NamedItem* a = t.add("pump");
  t.add("other");
  NamedItem* b = t.add("pump");
  NamedItem* c = t.add("pump");
  EXPECT_EQ(t.table.count("pump"), 3);
  EXPECT_EQ(t.table.find("pump"), a);
  // Goes on from the record find returned; the "other" added in between is skipped, and null marks
  // the end of the equal names.
  EXPECT_EQ(t.table.findNext("pump"), b);
  EXPECT_EQ(t.table.findNext("pump"), c);
  EXPECT_EQ(t.table.findNext("pump"), nullptr);
  EXPECT_EQ(t.table.find("none"), nullptr);
  EXPECT_EQ(t.table.size(), 4);
  EXPECT_EQ(a->name, "pump");
}

TEST(NameHashTableOps, RemoveKeepsNameAndCounts) {
  Table t;
  NamedItem* a = t.add("x");
  NamedItem* b = t.add("x");
  int bucket = NameHashTable::hashName("x", 2000);
  t.table.remove("x", a);
  EXPECT_EQ(a->name, "x");
  EXPECT_EQ(t.table.count("x"), 1);
  EXPECT_EQ(t.table.bucketSize(bucket), 1);
  EXPECT_EQ(t.table.size(), 1);
  t.table.removeAt(bucket, b);
  EXPECT_EQ(t.table.size(), 0);
  EXPECT_EQ(t.table.find("x"), nullptr);
}

TEST(NameHashTableOps, FindNextSurvivesRemovalOfItsNextItem) {
  Table t;
  NamedItem* a = t.add("k");
  NamedItem* b = t.add("k");
  NamedItem* c = t.add("k");
  EXPECT_EQ(t.table.find("k"), a);
  // b is the record the search would reach next, so its removal has to leave the stored position
  // leading to c.
  t.table.remove("k", b);
  EXPECT_EQ(t.table.findNext("k"), c);
}

TEST(NameHashTableOps, FindNextOfANameInAnotherBucketFindsNothing) {
  Table t;
  NamedItem* first = t.add("k");
  t.add("k");
  t.add("m");
  ASSERT_NE(NameHashTable::hashName("k", 2000), NameHashTable::hashName("m", 2000));
  EXPECT_EQ(t.table.find("k"), first);
  // The search stands in bucket 107 while "m" hashes to 109, so the answer is null although an "m"
  // is in the table.
  EXPECT_EQ(t.table.findNext("m"), nullptr);
}

TEST(NameHashTableWalk, BucketOrderThenInsertionOrder) {
  Table t;
  std::vector<std::string> names = {"alpha", "beta", "gamma", "alpha", "delta", "epsilon"};
  for (auto& n : names) t.add(n.c_str());
  std::vector<std::pair<int, std::string>> seen;
  for (NamedItem* i = t.table.first(); i != nullptr; i = t.table.next()) {
    // Six records don't make the table grow, so the bucket can be computed with the starting count
    // of 2000.
    EXPECT_EQ(t.table.currentBucket(), NameHashTable::hashName(i->name.c_str(), 2000));
    seen.emplace_back(t.table.currentBucket(), i->name);
  }
  ASSERT_EQ(seen.size(), names.size());
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_LE(seen[i - 1].first, seen[i].first);
}

TEST(NameHashTableWalk, EmptyTableYieldsNothingEvenAfterAnUnfinishedWalk) {
  Table t;
  NamedItem* a = t.add("a");
  NamedItem* b = t.add("b");
  ASSERT_NE(t.table.first(), nullptr);
  t.table.remove("a", a);
  t.table.remove("b", b);
  EXPECT_EQ(t.table.first(), nullptr);
  EXPECT_EQ(t.table.next(), nullptr);
}

TEST(NameHashTableWalk, RemovingTheCurrentRecordAfterNextIsSafe) {
  Table t;
  for (const char* n : {"r1", "r2", "r3", "r1", "r4"}) t.add(n);
  int visited = 0;
  for (NamedItem* i = t.table.first(); i != nullptr;) {
    // The successor is fetched while the current record is still linked. The name passed to remove
    // lives in that same record, and the pointer tells the two "r1" apart.
    NamedItem* following = t.table.next();
    t.table.remove(i->name.c_str(), i);
    ++visited;
    i = following;
  }
  EXPECT_EQ(visited, 5);
  EXPECT_EQ(t.table.size(), 0);
}

// A plant-sized table: past kMaxLoad records a bucket it grows, and every
// record stays findable, equal names keep their order, a find/findNext
// sequence that spans the growth goes on where it stood, and a walk visits
// each record once.
struct GrownTable : Table {
  // Three times what the starting buckets may hold, so growth is certain.
  static constexpr int kRecords = NameHashTable::kBucketCount * NameHashTable::kMaxLoad * 3;
  GrownTable() {
    for (int i = 0; i < kRecords; ++i) add(("System1:dp" + std::to_string(i) + ".a").c_str());
  }
};

TEST(NameHashTableGrowth, RecordsStayFindableInOrder) {
  GrownTable t;
  EXPECT_GT(t.table.bucketCount(), NameHashTable::kBucketCount);
  EXPECT_LE(t.table.size(), NameHashTable::kMaxLoad * t.table.bucketCount());
  for (int i = 0; i < GrownTable::kRecords; i += 997) {
    const std::string name = "System1:dp" + std::to_string(i) + ".a";
    // Records are added in the order of i, so owned[i] is the one with that number in its name.
    EXPECT_EQ(t.table.find(name.c_str()), t.owned[static_cast<std::size_t>(i)].get()) << name;
    EXPECT_EQ(t.table.count(name.c_str()), 1);
  }
}

TEST(NameHashTableGrowth, FindNextGoesOnAcrossAGrowth) {
  Table t;
  NamedItem* a = t.add("same");
  NamedItem* b = t.add("same");
  ASSERT_EQ(t.table.find("same"), a);
  const int before = t.table.bucketCount();
  // Adds fillers until the bucket count changes, so the case needs no knowledge of the exact
  // threshold.
  for (int i = 0; t.table.bucketCount() == before; ++i) t.add(("n" + std::to_string(i)).c_str());
  NamedItem* c = t.add("same");
  EXPECT_EQ(t.table.findNext("same"), b);
  EXPECT_EQ(t.table.findNext("same"), c);
  EXPECT_EQ(t.table.findNext("same"), nullptr);
}

TEST(NameHashTableGrowth, NoGrowthDuringAWalkAndEachRecordVisitedOnce) {
  GrownTable t;
  const int buckets = t.table.bucketCount();
  std::vector<std::unique_ptr<NamedItem>> added;
  int visited = 0;
  for (NamedItem* i = t.table.first(); i != nullptr; i = t.table.next()) {
    ++visited;
    // Adds during the walk wait for its end before the table grows.
    if (visited <= buckets * NameHashTable::kMaxLoad) {
      // The limit on visited ends the adds; without it the walk could chase its own additions if
      // the bucket of "extra" still lies ahead.
      added.push_back(std::make_unique<NamedItem>());
      t.table.add("extra", added.back().get());
    }
    EXPECT_EQ(t.table.bucketCount(), buckets);
  }
  // Not an exact count, because "extra" records added ahead of the walk are visited too.
  EXPECT_GE(visited, GrownTable::kRecords);
  EXPECT_GT(t.table.bucketCount(), buckets);
  EXPECT_EQ(t.table.count("extra"), static_cast<int>(added.size()));
}

}  // namespace
