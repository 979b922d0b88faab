#pragma once
// Operations on the item registry: the table of set-up configuration entries
// keyed by their entry text (TavManager::items).
//
// Thread contract: main thread only. The operations that change or mark
// entries take the Tav lock (re-entrant) for their whole run; adding needs
// none since no other thread touches the registry. They use the table's one
// walk cursor: do not call them while walking the same table.

#include <cstdint>
#include <functional>
#include <memory>

#include "config/ConfigEntry.hxx"
#include "config/ConfigOwner.hxx"

// Removes every pending node that refers to the item (called before an item
// is destroyed, so no later pass touches it).
using PendingPurge = std::function<void(const TavObject* item)>;

// Adds the entry under its text; ownership passes to the registry.
void addEntry(NameHashTable& items, std::unique_ptr<ConfigEntry> entry);
// Sets present = 0 on every entry of the kind.
void unmarkEntries(NameHashTable& items, std::int32_t kind);
// The first entry registered under text when it has the kind (its present
// set to 1), else null (also when a later entry of that text has the kind).
ConfigEntry* markEntry(NameHashTable& items, const char* text, std::int32_t kind);
// Deletes every entry for which doomed holds; returns how many.
using EntryTest = std::function<bool(const ConfigEntry& entry)>;
int deleteEntriesIf(NameHashTable& items, const EntryTest& doomed, const PendingPurge& purge);
// Deletes every entry of the kind with origin != 0 and present == 0; returns
// how many.
int deleteUnmarkedEntries(NameHashTable& items, std::int32_t kind, const PendingPurge& purge);
// Unlinks the entry from its bucket, purges the pending nodes of its items
// and destroys it with its items.
void deleteEntry(NameHashTable& items, int bucket, ConfigEntry* entry, const PendingPurge& purge);

// The same on the owner's registry, purging the owner's pending work.
void unmarkEntries(ConfigOwner& owner, std::int32_t kind);
ConfigEntry* markEntry(ConfigOwner& owner, const char* text, std::int32_t kind);
int deleteUnmarkedEntries(ConfigOwner& owner, std::int32_t kind);
int deleteEntriesIf(ConfigOwner& owner, const EntryTest& doomed);
void deleteEntry(ConfigOwner& owner, int bucket, ConfigEntry* entry);
