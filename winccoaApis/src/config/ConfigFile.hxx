#pragma once
// The configuration file and the set-up of one configuration entry.
//
// Thread contract: main thread (platform calls), from TavManager::initialize,
// the configuration DP's callbacks and the switch-over handling. setUpEntry
// takes the Tav lock while it resolves the DP lists and while it builds the
// items.

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include <vector>

#include "config/ConfigEntry.hxx"
#include "config/ConfigOwner.hxx"
#include "config/EntryParser.hxx"
#include "config/ServerNames.hxx"

// Reads the owner's configuration file. reread false: all sections (start); true: only
// the server sections, each entry after a wait pass (after becoming active).
// Prints the " Set Up" summaries per kind. False when the file cannot be
// opened or is a folder, reported in one line
// ("*** TAV Config File Not Read (<reason>): <path>").
bool readConfigFile(ConfigOwner& owner, bool reread);

// The reading rules of readConfigFile without the manager: walks the file
// and hands each entry line that is due to setUp (kind, wait-only flag),
// with a wait pass before each server entry on a re-read. active tells
// whether server entries are due at all. Returns the number of entries per
// kind that were set up (whatever the set-up did with them).
using EntrySetUp = std::function<void(const std::string& line, std::int32_t kind, bool waitOnly)>;
std::array<int, kEntryKindCount> readConfigEntries(std::FILE* file, bool reread, bool active,
                                                   const EntrySetUp& setUp);

// Sets up one entry of kind 0..5 from origin 0 (file) or 1 (configuration
// DP). Creates the item(s), registers the entry in the owner's registry and makes
// the items live. An entry that is not valid (ends early, a field over its
// limit) is reported once and creates nothing. Returns 1; with waitOnly it
// creates nothing and returns the number of services of the entry's Tav name
// that the name server still reports (0 when the wait does not apply).
int setUpEntry(ConfigOwner& owner, const std::string& text, std::int32_t kind, std::int32_t origin,
               bool waitOnly);

// The names an entry of the kind serves on this bridge's Tav server: a server
// service's or command's name, both halves of a server RPC; none for the
// client kinds.
std::vector<ServerNames::Key> servedNames(std::int32_t kind, const ParsedEntry& entry);

// The texts of setUpEntry's reports (without the log prefix and "*** "); the
// entry is shown as the parser read it, up to its line end.
std::string invalidEntryText(const std::string& text, const std::string& reason);
std::string unsupportedTypeText(const std::string& dpList);
std::string nameHeldText(const std::string& name, const std::string& text);
