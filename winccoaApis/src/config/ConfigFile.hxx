#pragma once
// The configuration file and the set-up of one configuration entry.
//
// Thread contract: main thread (platform calls), from TavManager::initialize,
// the configuration DP's callbacks and the switch-over handling. setUpEntry
// takes the Tav lock while it resolves the DP lists and while it builds the
// items.

#include <cstdint>
#include <string>

class TavManager;

// Reads manager.configFile. reread false: all sections (start); true: only
// the server sections, each entry after a wait pass (after becoming active).
// Prints the " Set Up" summaries per kind. False when the file cannot be
// opened (nothing printed).
bool readConfigFile(TavManager& manager, bool reread);

// Sets up one entry of kind 0..5 from origin 0 (file) or 1 (configuration
// DP). Creates the item(s), registers the entry in manager.items and makes
// the items live. An entry that is not valid (ends early, a field over its
// limit) is reported once and creates nothing. Returns 1; with waitOnly it
// creates nothing and returns the number of services of the entry's Tav name
// that the name server still reports (0 when the wait does not apply).
int setUpEntry(TavManager& manager, const std::string& text, std::int32_t kind, std::int32_t origin,
               bool waitOnly);
