/*
 * Checks the table of configuration entries: adding, finding by text, marking, deleting what
 * stayed unmarked, and what a deletion must take along. The tests follow the cycle of a
 * configuration update: unmarkEntries clears the marks of a kind, markEntry sets them for texts
 * still wanted, and deleteUnmarkedEntries removes the rest. Entries are built around items that
 * record their own destruction in the fixture, and a purge callback records which items were
 * announced. Both records hold bare addresses, used for comparison only.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "config/Registry.hxx"
#include "items/ServerService.hxx"
#include "shell/PendingWork.hxx"
#include "shell/TavManager.hxx"

namespace {

// An item that needs no platform (no DP text, no elements) and tells its
// destruction.
class CountedItem : public ServerService {
 public:
  // The set belongs to the fixture and is held by reference, so each item must be destroyed before
  // the set is.
  explicit CountedItem(std::set<const TavObject*>& gone)
      : ServerService(nullptr, nullptr, nullptr), gone_(gone) {}
  // Stores the address of an object that is about to vanish; it may be compared later but not
  // dereferenced.
  ~CountedItem() override { gone_.insert(this); }

 private:
  std::set<const TavObject*>& gone_;
};

class RegistryTest : public ::testing::Test {
 protected:
  // Runs before the members are destroyed. Since gone is destroyed before items, the entries have
  // to go here, while the set their items write to still exists.
  void TearDown() override {
    // Entries left in the table belong to the test.
    std::vector<std::pair<int, ConfigEntry*>> left;
    // Collects first and deletes afterwards, so that no entry disappears under the walk. The
    // bucket is noted along with the entry because deleteEntry needs it and currentBucket changes
    // with the walk.
    for (NamedItem* i = items.first(); i != nullptr; i = items.next()) {
      left.emplace_back(items.currentBucket(), static_cast<ConfigEntry*>(i));
    }
    for (auto& [bucket, entry] : left) deleteEntry(items, bucket, entry, nullptr);
  }

  // Builds an entry directly, without parsing, so a text may be anything, such as "same". With
  // pair set it gets a second item, as RPC entries have.
  ConfigEntry* add(const std::string& text, std::int32_t kind, std::int32_t origin,
                   bool pair = false) {
    auto first = std::make_unique<CountedItem>(gone);
    std::unique_ptr<TavObject> second;
    if (pair) second = std::make_unique<CountedItem>(gone);
    auto entry =
        std::make_unique<ConfigEntry>(std::move(first), std::move(second), origin, text, kind);
    // Taken before the move, which leaves the unique_ptr empty. The pointer is valid until the
    // table's entry is deleted.
    ConfigEntry* raw = entry.get();
    addEntry(items, std::move(entry));
    return raw;
  }

  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (NamedItem* i = items.first(); i != nullptr; i = items.next()) {
      out.push_back(static_cast<ConfigEntry*>(i)->text);
    }
    // The walk follows the hash buckets, so the texts are sorted to compare them without regard to
    // that order.
    std::sort(out.begin(), out.end());
    return out;
  }

  PendingPurge recordPurge() {
    return [this](const TavObject* item) {
      // Leaves out null, so that purged counts real items only, also for an entry without a second
      // item.
      if (item != nullptr) purged.push_back(item);
    };
  }

  ServerNames names;  // outlives the entries that hold its names
  NameHashTable items;
  std::set<const TavObject*> gone;
  std::vector<const TavObject*> purged;
};

// The key is the text as given, with tag, leading blanks and line feed. Leaving out the two
// leading blanks is enough to find nothing. A new entry starts as marked.
TEST_F(RegistryTest, AddedEntriesAreFoundUnderTheirWholeText) {
  ConfigEntry* entry = add("  #t, dp1, svc\n", ENTRY_SERVER_SERVICE, ORIGIN_FILE);
  EXPECT_EQ(items.size(), 1);
  EXPECT_EQ(entry->present, 1);
  EXPECT_EQ(markEntry(items, "  #t, dp1, svc\n", ENTRY_SERVER_SERVICE), entry);
  EXPECT_EQ(markEntry(items, "#t, dp1, svc\n", ENTRY_SERVER_SERVICE), nullptr);
}

TEST_F(RegistryTest, MarkingWithAnotherKindGivesNullAndLeavesTheEntryUnmarked) {
  ConfigEntry* entry = add("dp1,svc", ENTRY_SERVER_SERVICE, ORIGIN_CONFIG_DP);
  // Needed because adding marks the entry; otherwise present would be 1 whether or not the failed
  // call had touched it.
  unmarkEntries(items, ENTRY_SERVER_SERVICE);
  EXPECT_EQ(markEntry(items, "dp1,svc", ENTRY_CLIENT_SERVICE), nullptr);
  EXPECT_EQ(entry->present, 0);
  EXPECT_EQ(markEntry(items, "dp1,svc", ENTRY_SERVER_SERVICE), entry);
  EXPECT_EQ(entry->present, 1);
}

// The search stops at the first entry with the text. Here that is the server command, whose kind
// does not match, so the result is null although a client command with the same text follows.
TEST_F(RegistryTest, OnlyTheFirstEntryOfADuplicateTextIsMarked) {
  add("same", ENTRY_SERVER_COMMAND, ORIGIN_CONFIG_DP);
  ConfigEntry* later = add("same", ENTRY_CLIENT_COMMAND, ORIGIN_CONFIG_DP);
  unmarkEntries(items, ENTRY_CLIENT_COMMAND);
  EXPECT_EQ(markEntry(items, "same", ENTRY_CLIENT_COMMAND), nullptr);
  EXPECT_EQ(later->present, 0);
}

// Each survivor is spared for a different reason: "file entry" by its origin, "kept b" by its
// mark, "other kind" by its kind.
TEST_F(RegistryTest, DeletesUnmarkedConfigDpEntriesOfTheKindOnly) {
  add("file entry", ENTRY_CLIENT_COMMAND, ORIGIN_FILE);
  add("dp entry a", ENTRY_CLIENT_COMMAND, ORIGIN_CONFIG_DP);
  add("dp entry b", ENTRY_CLIENT_COMMAND, ORIGIN_CONFIG_DP);
  add("kept b", ENTRY_CLIENT_COMMAND, ORIGIN_CONFIG_DP);
  add("other kind", ENTRY_SERVER_SERVICE, ORIGIN_CONFIG_DP);
  unmarkEntries(items, ENTRY_CLIENT_COMMAND);
  // Takes the mark from "other kind" too, so that nothing but its kind protects it from the
  // deletion below.
  unmarkEntries(items, ENTRY_SERVER_SERVICE);
  markEntry(items, "kept b", ENTRY_CLIENT_COMMAND);
  EXPECT_EQ(deleteUnmarkedEntries(items, ENTRY_CLIENT_COMMAND, recordPurge()), 2);
  EXPECT_EQ(texts(), (std::vector<std::string>{"file entry", "kept b", "other kind"}));
  EXPECT_EQ(gone.size(), 2u);
  EXPECT_EQ(purged.size(), 2u);
  EXPECT_EQ(deleteUnmarkedEntries(items, ENTRY_CLIENT_COMMAND, recordPurge()), 0);
}

TEST_F(RegistryTest, DeletingDuringTheWalkVisitsEveryEntry) {
  // Many entries, some sharing a bucket (equal texts) so that the walk
  // steps within a bucket as well as between buckets.
  for (int i = 0; i < 300; ++i) {
    // The remainder gives 150 different texts, each used twice, and so 300 entries.
    add("entry " + std::to_string(i % 150), ENTRY_SERVER_RPC, ORIGIN_CONFIG_DP);
  }
  unmarkEntries(items, ENTRY_SERVER_RPC);
  EXPECT_EQ(deleteUnmarkedEntries(items, ENTRY_SERVER_RPC, recordPurge()), 300);
  EXPECT_EQ(items.size(), 0);
  EXPECT_EQ(items.first(), nullptr);
  // All items exist before the first is deleted, so their addresses differ and the set can count
  // them.
  EXPECT_EQ(gone.size(), 300u);
}

TEST_F(RegistryTest, AnRpcEntryDeletesAndPurgesBothItems) {
  ConfigEntry* entry = add("req,ans,calc", ENTRY_SERVER_RPC, ORIGIN_CONFIG_DP, true);
  // Both addresses are read while the entry lives; after the deletion they serve only for
  // comparison.
  const TavObject* request = entry->item.get();
  const TavObject* answer = entry->serviceItem.get();
  unmarkEntries(items, ENTRY_SERVER_RPC);
  EXPECT_EQ(deleteUnmarkedEntries(items, ENTRY_SERVER_RPC, recordPurge()), 1);
  // A vector, so the order counts: the request item is announced before the answer item.
  EXPECT_EQ(purged, (std::vector<const TavObject*>{request, answer}));
  EXPECT_EQ(gone, (std::set<const TavObject*>{request, answer}));
}

TEST_F(RegistryTest, AWalkDeletingAllServerKindsRegardlessOfOrigin) {
  add("a", ENTRY_SERVER_SERVICE, ORIGIN_FILE);
  add("b", ENTRY_SERVER_COMMAND, ORIGIN_CONFIG_DP);
  add("c", ENTRY_CLIENT_SERVICE, ORIGIN_FILE);
  add("d", ENTRY_SERVER_RPC, ORIGIN_FILE, true);
  NamedItem* item = items.first();
  while (item != nullptr) {
    // Bucket and successor must both be fetched before the deletion, and in this order: next moves
    // the walk on, after which currentBucket no longer belongs to item, and a deleted item cannot
    // lead to its successor.
    const int bucket = items.currentBucket();
    NamedItem* following = items.next();
    auto* entry = static_cast<ConfigEntry*>(item);
    if (isServerKind(entry->kind)) deleteEntry(items, bucket, entry, recordPurge());
    item = following;
  }
  EXPECT_EQ(texts(), (std::vector<std::string>{"c"}));
  // One item each for "a" and "b" and two for the pair "d".
  EXPECT_EQ(gone.size(), 4u);
}

TEST_F(RegistryTest, PurgingRemovesEveryPendingNodeOfTheItemOnly) {
  ConfigEntry* entry = add("req,ans,calc", ENTRY_SERVER_RPC, ORIGIN_CONFIG_DP, true);
  TavObject* request = entry->item.get();
  TavObject* answer = entry->serviceItem.get();
  DLList pending;
  // Gives six nodes, request and answer in turn, so that each removal happens between nodes that
  // must stay. The action is used twice for publishing to show that equal nodes all go.
  for (int action : {kActionPublish, kActionWriteQuality, kActionPublish}) {
    // The list takes a bare pointer, hence the release.
    pending.add(std::make_unique<PendingNode>(request, action).release());
    pending.add(std::make_unique<PendingNode>(answer, action).release());
  }
  purgePendingNodes(pending, request);
  std::vector<const TavObject*> left;
  for (DLLItem* node = pending.getHead(); node != nullptr; node = pending.getNext()) {
    left.push_back(static_cast<PendingNode*>(node)->item);
  }
  EXPECT_EQ(left, (std::vector<const TavObject*>(3, answer)));
  purgePendingNodes(pending, answer);
  EXPECT_TRUE(pending.isEmpty());
}

TEST_F(RegistryTest, TheNamesAnEntryServesAreFreeOnceItIsDeleted) {
  ConfigEntry* rpc = add("dp1, dp2, calc", ENTRY_SERVER_RPC, ORIGIN_CONFIG_DP, true);
  // The claim is stored in the entry, which ties the name to the entry's life: it is held until
  // the entry is deleted.
  rpc->names.push_back(names.claim(ServerNames::Role::Command, "calc/RpcIn"));
  rpc->names.push_back(names.claim(ServerNames::Role::Service, "calc/RpcOut"));
  ConfigEntry* other = add("dp1, svc", ENTRY_SERVER_SERVICE, ORIGIN_FILE);
  other->names.push_back(names.claim(ServerNames::Role::Service, "svc"));
  // Services and commands are separate tables of the Tav server.
  EXPECT_FALSE(names.held(ServerNames::Role::Service, "calc/RpcIn"));
  EXPECT_TRUE(names.held(ServerNames::Role::Command, "calc/RpcIn"));

  unmarkEntries(items, ENTRY_SERVER_RPC);
  // Works without a purge callback. The entry for "svc" is of another kind, so its claim is the
  // one left at the end.
  EXPECT_EQ(deleteUnmarkedEntries(items, ENTRY_SERVER_RPC, nullptr), 1);
  EXPECT_FALSE(names.held(ServerNames::Role::Command, "calc/RpcIn"));
  EXPECT_FALSE(names.held(ServerNames::Role::Service, "calc/RpcOut"));
  EXPECT_TRUE(names.held(ServerNames::Role::Service, "svc"));
  EXPECT_EQ(names.size(), 1u);
}

}  // namespace
