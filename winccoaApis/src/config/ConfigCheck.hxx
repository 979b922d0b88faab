#pragma once
// The check of a configuration ("PVSS00tav -check"): every entry of the
// configuration file and of the configuration DP's lists is taken through
// the set-up's own rules (the entry parser, the DP list expansion, the
// served-name rule, the format, sizing and decoding code) without creating an
// item, connecting or registering anything, and every problem is recorded
// with the place it comes from.
//
// Thread contract: main thread of a connected platform manager (the DP list
// expansion asks the platform's identification), like setUpEntry.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "config/ConfigEntry.hxx"
#include "config/EntryParser.hxx"
#include "config/ServerNames.hxx"
#include "platform/Tav.hxx"

// Where an entry comes from: a line of the configuration file or an item of
// one of the configuration DP's lists (index counted from 1, as lines are).
struct EntrySource {
  std::string file;  // empty for a list item
  int line = 0;
  std::string dp;    // the configuration DP, for a list item
  std::string list;  // "serverCommands" ...
  int index = 0;

  // "FILE:LINE" or "DP.list[index]" ("FILE", "DP", "DP.list" for a problem
  // of the whole file, DP or list).
  std::string text() const;
};

enum class Severity { Error, Warning };

// The classes of problems, as the JSON form names them.
enum class ProblemClass {
  InvalidEntry,       // the parser refuses the entry
  BadNumber,          // a number field that is not read as written
  MissingDp,          // a part of a DP list does not exist
  UnsupportedType,    // an element of a type the bridge does not carry
  FormatMismatch,     // an element's type does not fit the format
  Oversize,           // more data than one command carries
  NameServedTwice,    // a name an earlier entry of this bridge serves
  NameHeldElsewhere,  // a name another server holds on the name server
  NameNotOffered,     // no server offers the service or command yet
  FileNotRegular,     // a file-mode path that is no regular file
  NoConfiguration,    // the configuration file or DP cannot be read
};

// "invalid entry", "missing DP" ...
const char* problemClassName(ProblemClass problem);

struct CheckProblem {
  EntrySource source;
  std::int32_t kind = -1;  // EntryKind; -1 for a problem of no entry
  std::string entry;       // the entry as the parser reads it (up to its line end)
  Severity severity = Severity::Error;
  ProblemClass problem = ProblemClass::InvalidEntry;
  std::string message;             // the set-up's own report where it has one
  std::string detail;              // what the check adds (the format, the holder ...); may be empty
  bool messageShowsEntry = false;  // the message itself ends with the entry
  int order = 0;                   // the entry's place in the check (problems sort by it)
};

// What the name server holds, asked once: every registered name with its
// kind, format and server. Not reachable: the name checks are left out.
struct NameServerView {
  bool reachable = false;
  std::unordered_map<std::string, TavServiceEntry> names;
};

// A file-mode command's file element, whose value (the path) is read after
// the entries are checked.
struct FileModeElement {
  EntrySource source;
  std::int32_t kind = 0;
  std::string entry;
  std::string element;  // the canonical element name
  int order = 0;
};

class ConfigCheck {
 public:
  // ownServers: this bridge's Tav server names (with a redundant pair, both
  // replicas'), whose names are no one else's.
  ConfigCheck(NameServerView network, std::vector<std::string> ownServers);

  // Checks one entry of the kind; in the set-up's order (the file first,
  // then the DP's lists), since the first entry of a name holds it. A list
  // item equal to an entry set up before with the same kind is skipped as
  // the set-up skips it.
  void checkEntry(const EntrySource& source, const std::string& text, std::int32_t kind,
                  bool fromList);
  // The value of a file-mode element: the path it names now.
  void checkFilePath(const FileModeElement& element, const std::string& path);
  // A problem that is no entry's (a file that cannot be read).
  void addProblem(CheckProblem problem);

  // Puts the problems in the order of their entries (the file's lines, then
  // the lists'); the file-mode paths are checked after all entries.
  void sortProblems();
  const std::vector<CheckProblem>& problems() const { return problems_; }
  const std::vector<FileModeElement>& fileModeElements() const { return fileElements_; }
  // Per kind: entries the set-up counts in its summary, and of those the
  // entries that create their items.
  const std::array<int, kEntryKindCount>& counted() const { return counted_; }
  const std::array<int, kEntryKindCount>& setUp() const { return setUp_; }
  int errorCount() const;
  int warningCount() const;
  const NameServerView& network() const { return network_; }

 private:
  struct Resolved;
  struct Context;
  // The format an element list is checked with, and the words that say
  // where it came from.
  struct ChosenFormat {
    std::string text;
    std::string detail;
  };
  // Without a format in the entry: the one registered at the name server
  // (nothing to check while none is), or the one built from the types.
  enum class FormatFallback { Registered, Built };

  bool resolve(Context& c, const std::string& dpList, Resolved& out);
  bool claim(Context& c, const ParsedEntry& entry);
  void checkNetworkNames(Context& c, const ParsedEntry& entry);
  void checkOffered(Context& c, const std::string& name, bool command);
  void checkFit(Context& c, const ParsedEntry& entry, const Resolved& first,
                const Resolved& second);
  std::optional<ChosenFormat> formatFor(const std::string& name, const Resolved& list,
                                        const std::optional<std::string>& given,
                                        FormatFallback fallback, bool command) const;
  void checkDecoding(Context& c, const std::string& name, const Resolved& list,
                     const std::optional<std::string>& given, FormatFallback fallback,
                     bool asCommand);
  void checkSizing(Context& c, const std::string& name, const Resolved& list,
                   const std::optional<std::string>& given);
  const TavServiceEntry* offered(const std::string& name, bool command) const;
  void report(const Context& c, Severity severity, ProblemClass problem, std::string message,
              std::string detail = {});

  NameServerView network_;
  std::vector<std::string> ownServers_;
  ServerNames held_;
  std::vector<ServerNames::Claim> claims_;
  std::map<ServerNames::Key, std::string> holders_;  // where each held name was set up
  // The texts of the entries set up so far, per kind (the registry's keys).
  std::array<std::unordered_set<std::string>, kEntryKindCount> registered_;
  std::vector<CheckProblem> problems_;
  std::vector<FileModeElement> fileElements_;
  int entries_ = 0;  // entries checked so far
  std::array<int, kEntryKindCount> counted_{};
  std::array<int, kEntryKindCount> setUp_{};
};
