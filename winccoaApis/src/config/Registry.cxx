#include "config/Registry.hxx"

#include <vector>

#include "platform/Tav.hxx"
#include "shell/TavManager.hxx"

namespace {

PendingPurge managerPurge(TavManager& manager) {
  return [&manager](const TavObject* item) { purgePendingNodes(manager.pending, item); };
}

}  // namespace

void purgePendingNodes(DLList& pending, const TavObject* item) {
  if (item == nullptr) return;
  TavLock lock;
  std::vector<DLLItem*> doomed;
  for (DLLItem* node = pending.getHead(); node != nullptr; node = pending.getNext()) {
    if (static_cast<PendingNode*>(node)->item == item) doomed.push_back(node);
  }
  for (DLLItem* node : doomed) {
    pending.remove(node);
    // Pending nodes belong to the list's owner; the node goes with its link.
    std::unique_ptr<PendingNode> owned(static_cast<PendingNode*>(node));
  }
}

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
        return entry.origin != ORIGIN_FILE && entry.kind == kind && entry.present == 0;
      },
      purge);
}

void deleteEntry(NameHashTable& items, int bucket, ConfigEntry* entry, const PendingPurge& purge) {
  if (entry == nullptr) return;
  TavLock lock;
  items.removeAt(bucket, entry);
  if (purge) {
    purge(entry->item.get());
    purge(entry->serviceItem.get());
  }
  std::unique_ptr<ConfigEntry> owned(entry);
  owned->item.reset();
  owned->serviceItem.reset();
}

void unmarkEntries(TavManager& manager, std::int32_t kind) { unmarkEntries(manager.items, kind); }

ConfigEntry* markEntry(TavManager& manager, const char* text, std::int32_t kind) {
  return markEntry(manager.items, text, kind);
}

int deleteUnmarkedEntries(TavManager& manager, std::int32_t kind) {
  return deleteUnmarkedEntries(manager.items, kind, managerPurge(manager));
}

int deleteEntriesIf(TavManager& manager, const EntryTest& doomed) {
  return deleteEntriesIf(manager.items, doomed, managerPurge(manager));
}

void deleteEntry(TavManager& manager, int bucket, ConfigEntry* entry) {
  deleteEntry(manager.items, bucket, entry, managerPurge(manager));
}
