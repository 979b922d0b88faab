#include "config/ConfigFile.hxx"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "base/Log.hxx"
#include "config/ConfigEntry.hxx"
#include "config/ConfigText.hxx"
#include "config/DpExpansion.hxx"
#include "config/EntryParser.hxx"
#include "config/ItemFactory.hxx"
#include "config/Registry.hxx"
#include "config/Summary.hxx"
#include "dpaccess/ApiManager.hxx"
#include "platform/Tav.hxx"
#include "redu/SwitchOverTiming.hxx"

namespace {

// The elements one DP list resolved to.
struct ResolvedList {
  // The two vectors run in parallel: one type code per element, and its zero-terminated name in
  // the same order. Two names of 5 characters give count() 2 and namesSize() 12, as the
  // terminators are counted.
  std::vector<std::int32_t> types;
  std::vector<char> names;
  bool unsupported = false;

  std::int32_t count() const { return static_cast<std::int32_t>(types.size()); }
  std::int32_t namesSize() const { return static_cast<std::int32_t>(names.size()); }
};

// Resolves one list; false when nothing of it exists (the missing parts are
// reported by the count).
bool resolveList(const std::string& dpList, ResolvedList& out) {
  // True as soon as one element was counted, so a list with some missing parts is still set up
  // with the rest. An unsupported element is counted too; the caller has to test that flag
  // separately.
  return expandDpElements(dpList.c_str(), out.types, out.names, out.unsupported) != 0;
}

void report(const std::string& text) { logReport("*** %s", text.c_str()); }

// Holds every name the entry serves; nullopt (reported) when another entry
// holds one of them already.
std::optional<std::vector<ServerNames::Claim>> claimNames(ConfigOwner& owner,
                                                          const std::string& text,
                                                          std::int32_t kind,
                                                          const ParsedEntry& entry) {
  const std::vector<ServerNames::Key> served = servedNames(kind, entry);
  for (const auto& [role, name] : served) {
    if (owner.heldNames().held(role, name)) {
      report(nameHeldText(name, text));
      return std::nullopt;
    }
  }
  std::vector<ServerNames::Claim> claims;
  for (const auto& [role, name] : served) claims.push_back(owner.heldNames().claim(role, name));
  return claims;
}

ElementList elementsOf(const ResolvedList& list) {
  return {list.count(), list.names.data(), list.namesSize(), list.types.data()};
}

void setUpSingle(ConfigOwner& owner, const std::string& text, std::int32_t kind,
                 std::int32_t origin, const ParsedEntry& entry, const ResolvedList& list,
                 std::vector<ServerNames::Claim> names) {
  std::unique_ptr<TavObject> item = makeItem(owner, kind, entry.name, elementsOf(list), entry);
  auto record = std::make_unique<ConfigEntry>(std::move(item), nullptr, origin, text, kind);
  record->names = std::move(names);
  addEntry(owner.registry(), std::move(record));
}

void setUpRpc(ConfigOwner& owner, const std::string& text, std::int32_t kind, std::int32_t origin,
              const ParsedEntry& entry, const ResolvedList& requestList,
              const ResolvedList& answerList, std::vector<ServerNames::Claim> names) {
  // Held until the halves are registered: once the command half exists, a
  // request may reach its handler, which answers through the partner.
  TavLock lock;
  EntryItems halves =
      makeRpcItems(owner, kind, entry, elementsOf(requestList), elementsOf(answerList));
  auto record = std::make_unique<ConfigEntry>(std::move(halves.item), std::move(halves.serviceItem),
                                              origin, text, kind);
  record->names = std::move(names);
  addEntry(owner.registry(), std::move(record));
}

using FilePtr = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// Opens the file for reading; null with errno set when it cannot be read. A
// folder opens as a stream too, but gives nothing but a read error.
FilePtr openConfigFile(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    errno = EISDIR;
    return {nullptr, &std::fclose};
  }
  return {std::fopen(path.c_str(), "r"), &std::fclose};
}

void reportUnreadable(const std::string& path, int error) {
  const std::string reason = std::generic_category().message(error);
  logReport("*** TAV Config File Not Read (%s): %s", reason.c_str(), path.c_str());
}

}  // namespace

// The names an entry of the kind serves on this bridge's Tav server.
std::vector<ServerNames::Key> servedNames(std::int32_t kind, const ParsedEntry& entry) {
  using Role = ServerNames::Role;
  // Client kinds serve nothing and so can never collide. An RPC entry named calc holds two names,
  // the command calc/RpcIn and the service calc/RpcOut.
  switch (kind) {
    case ENTRY_SERVER_SERVICE:
      return {{Role::Service, entry.name}};
    case ENTRY_SERVER_COMMAND:
      return {{Role::Command, entry.name}};
    case ENTRY_SERVER_RPC:
      return {{Role::Command, entry.name}, {Role::Service, entry.serviceName}};
    default:
      return {};
  }
}

// Shows what the parser read: without the line end, and one line even
// for a configuration DP text that holds line feeds.
std::string invalidEntryText(const std::string& text, const std::string& reason) {
  return "Entry Not Valid (" + reason + "): " + std::string(entryLine(text));
}

std::string unsupportedTypeText(const std::string& dpList) {
  return "DP " + dpList + " Type Not Supported";
}

std::string nameHeldText(const std::string& name, const std::string& text) {
  return "Name " + name + " Already Served, Entry Not Set Up: " + std::string(entryLine(text));
}

int setUpEntry(ConfigOwner& owner, const std::string& text, std::int32_t kind, std::int32_t origin,
               bool waitOnly) {
  if (isServerKind(kind) && !owner.isActive()) return 1;
  std::string error;
  const std::optional<ParsedEntry> entry = parseEntry(text, kind, error);
  if (!entry) {
    // The wait pass goes before the real pass; only the real one reports.
    if (!waitOnly) report(invalidEntryText(text, error));
    return waitOnly ? 0 : 1;
  }
  const bool rpc = kind == ENTRY_CLIENT_RPC || kind == ENTRY_SERVER_RPC;
  ResolvedList first;
  ResolvedList second;
  {
    TavLock lock;
    if (!resolveList(entry->dpList, first)) return 1;
    if (rpc && !resolveList(entry->dpList2, second)) return 1;
  }
  if (first.unsupported || second.unsupported) {
    report(unsupportedTypeText(entry->dpList));
    return 1;
  }
  if (waitOnly) {
    // The wait may take a minute; what earlier entries connected goes first.
    owner.platformManager().flushConnects();
    return owner.waitForServiceRelease(entry->name.c_str());
  }
  auto names = claimNames(owner, text, kind, *entry);
  if (!names) return 1;
  if (rpc) {
    setUpRpc(owner, text, kind, origin, *entry, first, second, std::move(*names));
  } else {
    setUpSingle(owner, text, kind, origin, *entry, first, std::move(*names));
  }
  return 1;
}

// The counts cover lines handed over for real, not wait passes or successes. With two client
// services and one server command, an active re-read calls setUp twice, both times for the
// command, and returns 1 for kind 3 and 0 elsewhere.
std::array<int, kEntryKindCount> readConfigEntries(std::FILE* file, bool reread, bool active,
                                                   const EntrySetUp& setUp) {
  std::array<int, kEntryKindCount> counts{};
  scanConfigLines(file, [&](const std::string& line, std::int32_t kind) {
    if (isServerKind(kind) && !active) return;
    if (reread) {
      // Client entries do not depend on the active state and stay set up from the start; handing
      // them over again would set them up twice.
      if (!isServerKind(kind)) return;
      setUp(line, kind, true);
    }
    setUp(line, kind, false);
    ++counts[static_cast<std::size_t>(kind)];
  });
  return counts;
}

bool readConfigFile(ConfigOwner& owner, bool reread) {
  const std::string& path = owner.configFilePath();
  const FilePtr file = openConfigFile(path);
  if (!file) {
    reportUnreadable(path, errno);
    return false;
  }
  SwitchOverClock clock;
  std::array<int, kEntryKindCount> counts{};
  {
    // The entries' elements are connected with a few list requests.
    std::optional<ConnectBatch> batch;
    batch.emplace(&owner.platformManager());
    counts = readConfigEntries(
        file.get(), reread, owner.isActive(),
        [&owner, &clock](const std::string& line, std::int32_t kind, bool waitOnly) {
          clock.book(waitOnly, [&] { setUpEntry(owner, line, kind, ORIGIN_FILE, waitOnly); });
        });
    // Sending the connects is part of the set-up.
    clock.book(false, [&] { batch.reset(); });
  }
  for (int kind = 0; kind < kEntryKindCount; ++kind) {
    printSummary(kind, counts[static_cast<std::size_t>(kind)], " Set Up");
  }
  if (reread && owner.withinSwitchOver()) clock.report(" TAV Config File");
  return true;
}
