/*
 * Keeps configuration entries in a name table and deletes those that are no longer wanted. A
 * refresh of one kind runs in three steps: unmarkEntries clears the marks, markEntry sets them
 * again for each text still in use, and deleteUnmarkedEntries removes the rest. The deletions here
 * all end in deleteEntry, which needs the bucket the entry is linked in. The ConfigOwner overloads
 * forward to the table versions with the owner's registry and purge.
 */
#include "config/Registry.hxx"

#include "dpaccess/NameHashTable.hxx"
#include "platform/Tav.hxx"

namespace {

// The result refers to the owner and must not outlive it; the callers below use it for one call.
PendingPurge ownerPurge(ConfigOwner& owner) {
  return [&owner](const TavObject* item) { owner.purgePending(item); };
}

}  // namespace

void addEntry(NameHashTable& items, std::unique_ptr<ConfigEntry> entry) {
  // The table links the record; deleteEntry takes it back.
  ConfigEntry* record = entry.release();
  const std::string key = record->text;
  items.add(key.c_str(), record);
}

void unmarkEntries(NameHashTable& items, std::int32_t kind) {
  TavLock lock;
  for (NamedItem* item = items.first(); item != nullptr; item = items.next()) {
    auto* entry = static_cast<ConfigEntry*>(item);
    if (entry->kind == kind) entry->present = 0;
  }
}

ConfigEntry* markEntry(NameHashTable& items, const char* text, std::int32_t kind) {
  TavLock lock;
  auto* entry = static_cast<ConfigEntry*>(items.find(text));
  if (entry == nullptr || entry->kind != kind) return nullptr;
  entry->present = 1;
  return entry;
}

int deleteEntriesIf(NameHashTable& items, const EntryTest& doomed, const PendingPurge& purge) {
  TavLock lock;
  int deleted = 0;
  NamedItem* item = items.first();
  while (item != nullptr) {
    // Step on before deciding, so the current entry may go.
    const int bucket = items.currentBucket();
    // The bucket is read first because this step may move the cursor into another one.
    NamedItem* following = items.next();
    auto* entry = static_cast<ConfigEntry*>(item);
    if (doomed(*entry)) {
      deleteEntry(items, bucket, entry, purge);
      ++deleted;
    }
    item = following;
  }
  return deleted;
}

int deleteUnmarkedEntries(NameHashTable& items, std::int32_t kind, const PendingPurge& purge) {
  return deleteEntriesIf(
      items,
      [kind](const ConfigEntry& entry) {
        // Entries of ORIGIN_FILE stay even when unmarked.
        return entry.origin != ORIGIN_FILE && entry.kind == kind && entry.present == 0;
      },
      purge);
}

void deleteEntry(NameHashTable& items, int bucket, ConfigEntry* entry, const PendingPurge& purge) {
  if (entry == nullptr) return;
  TavLock lock;
  items.removeAt(bucket, entry);
  // An empty purge skips this step; otherwise it runs while both items still exist.
  if (purge) {
    purge(entry->item.get());
    purge(entry->serviceItem.get());
  }
  std::unique_ptr<ConfigEntry> owned(entry);
  // The explicit resets fix the order: item, then serviceItem, then the rest of the entry.
  owned->item.reset();
  owned->serviceItem.reset();
}

void unmarkEntries(ConfigOwner& owner, std::int32_t kind) { unmarkEntries(owner.registry(), kind); }

ConfigEntry* markEntry(ConfigOwner& owner, const char* text, std::int32_t kind) {
  return markEntry(owner.registry(), text, kind);
}

int deleteUnmarkedEntries(ConfigOwner& owner, std::int32_t kind) {
  return deleteUnmarkedEntries(owner.registry(), kind, ownerPurge(owner));
}

int deleteEntriesIf(ConfigOwner& owner, const EntryTest& doomed) {
  return deleteEntriesIf(owner.registry(), doomed, ownerPurge(owner));
}

void deleteEntry(ConfigOwner& owner, int bucket, ConfigEntry* entry) {
  deleteEntry(owner.registry(), bucket, entry, ownerPurge(owner));
}
