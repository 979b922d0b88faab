#pragma once
// One set-up configuration entry as the item registry keeps it.
//
// Ownership: the entry owns its one or two items; the registry table
// (TavManager::items) links entries but does not own them: entries are
// created by setUpEntry and destroyed by deleteEntry (config/Registry.hxx).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/ServerNames.hxx"
#include "dpaccess/NameHashTable.hxx"
#include "items/TavObject.hxx"

// The six configuration kinds, in the order of the file sections and of the
// configuration DP's lists.
enum EntryKind : std::int32_t {
  ENTRY_CLIENT_SERVICE = 0,
  ENTRY_CLIENT_COMMAND = 1,
  ENTRY_SERVER_SERVICE = 2,
  ENTRY_SERVER_COMMAND = 3,
  ENTRY_CLIENT_RPC = 4,
  ENTRY_SERVER_RPC = 5,
};
inline constexpr std::int32_t kEntryKindCount = 6;

// Where an entry came from.
enum EntryOrigin : std::int32_t {
  ORIGIN_FILE = 0,
  ORIGIN_CONFIG_DP = 1,
};

// Kinds 2, 3 and 5 exist only while this manager is active.
constexpr bool isServerKind(std::int32_t kind) {
  return kind == ENTRY_SERVER_SERVICE || kind == ENTRY_SERVER_COMMAND || kind == ENTRY_SERVER_RPC;
}

class ConfigEntry : public NamedItem {
 public:
  ConfigEntry(std::unique_ptr<TavObject> firstItem, std::unique_ptr<TavObject> secondItem,
              std::int32_t entryOrigin, std::string entryText, std::int32_t entryKind)
      : item(std::move(firstItem)),
        serviceItem(std::move(secondItem)),
        origin(entryOrigin),
        text(std::move(entryText)),
        kind(entryKind) {}
  ~ConfigEntry() override = default;

  std::unique_ptr<TavObject> item;         // for an RPC entry the command item
  std::unique_ptr<TavObject> serviceItem;  // the service item of an RPC entry, else null
  std::int32_t origin;                     // EntryOrigin
  std::string text;                        // the entry text exactly as set up
  std::int32_t kind;                       // EntryKind
  std::int32_t present = 1;                // marker of the configuration DP's difference pass
  // The names the entry's server items serve; they are free again once the
  // entry is gone.
  std::vector<ServerNames::Claim> names;
};
