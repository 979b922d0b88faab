/*
 * Builds a JSON text of the configured items and publishes it as a Tav service.
 * Diagnostics::refresh decides whether a new text is due and holds the Tav lock through the walk
 * over the manager's item table and the publication, so threads that take that lock cannot change
 * items in between. buildDiagnostics writes the outer object by hand and gets each element from
 * entryOf, which merges an entry's item and its optional serviceItem into one object.
 */
#include "shell/Diagnostics.hxx"

#include <nlohmann/json.hpp>

#include "config/ConfigEntry.hxx"
#include "dpaccess/NameHashTable.hxx"
#include "items/TavObject.hxx"
#include "shell/TavManager.hxx"
#include "toolsupport/Text.hxx"
#include "toolsupport/Time.hxx"

namespace {

const char* kindName(std::int32_t kind) {
  switch (kind) {
    case ENTRY_CLIENT_SERVICE:
      return "client service";
    case ENTRY_CLIENT_COMMAND:
      return "client command";
    case ENTRY_SERVER_SERVICE:
      return "server service";
    case ENTRY_SERVER_COMMAND:
      return "server command";
    case ENTRY_CLIENT_RPC:
      return "client RPC";
    case ENTRY_SERVER_RPC:
      return "server RPC";
    default:
      return "unknown";
  }
}

// elementNames holds the names one after another, each ended by a NUL: for "a.x" and "b.y" the
// first starts at 0 and the next at 4. The walk ends at the element count or at the end of the
// buffer, whichever comes first, so a last name without its NUL is still read within bounds.
nlohmann::json elementsOf(const TavObject& item) {
  nlohmann::json names = nlohmann::json::array();
  const std::vector<char>& packed = item.elementNames;
  std::size_t at = 0;
  for (std::int32_t i = 0; i < item.elementCount && at < packed.size(); ++i) {
    std::size_t end = at;
    while (end < packed.size() && packed[end] != '\0') ++end;
    names.push_back(toolsupport::utf8Of(std::string_view(packed.data() + at, end - at)));
    at = end + 1;
  }
  return names;
}

// Adds to what object already holds, a missing key counting as zero, so it can run for the item
// and again for its serviceItem: 3 updates and then 2 give 5. Times are not summed; the later one
// is kept.
void addCounters(nlohmann::json& object, const ItemCounters& counters) {
  object["updates"] = object.value("updates", std::uint64_t{0}) + counters.updates;
  object["writes"] = object.value("writes", std::uint64_t{0}) + counters.writes;
  object["drops"] = object.value("drops", std::uint64_t{0}) + counters.drops;
  object["type_errors"] = object.value("type_errors", std::uint64_t{0}) + counters.typeErrors;
  object["relinks"] = object.value("relinks", std::uint64_t{0}) + counters.relinks;
  object["refused"] = object.value("refused", std::uint64_t{0}) + counters.refused;
  if (counters.lastLossMs > object.value("last_loss_epoch_ms", std::int64_t{0})) {
    object["last_loss_epoch_ms"] = counters.lastLossMs;
    object["last_loss"] = toolsupport::isoUtc(counters.lastLossMs);
  }
  // lastUpdate counts seconds, the document milliseconds. A value of 0 leaves last_update null.
  std::int64_t last = counters.lastUpdate * 1000;
  if (last > object.value("last_update_epoch_ms", std::int64_t{0})) {
    object["last_update_epoch_ms"] = last;
    object["last_update"] = toolsupport::isoUtc(last);
  }
}

// entry.item must be set. The epoch fields start at 0 and not at null because addCounters reads
// them as numbers, and value() throws when it finds a null there.
nlohmann::json entryOf(ConfigEntry& entry) {
  TavObject& item = *entry.item;
  nlohmann::json object = {
      {"kind", kindName(entry.kind)},
      {"name", toolsupport::utf8Of(item.serviceName)},
      {"dps", elementsOf(item)},
      {"format", toolsupport::utf8Of(item.format.value_or(""))},
      {"link", (entry.serviceItem ? *entry.serviceItem : item).linkText()},
      {"origin", entry.origin == ORIGIN_FILE ? "file" : "config DP"},
      {"last_update", nullptr},
      {"last_update_epoch_ms", 0},
      {"last_loss", nullptr},
      {"last_loss_epoch_ms", 0},
  };
  addCounters(object, item.counters);
  if (entry.serviceItem) {
    object["reply_dps"] = elementsOf(*entry.serviceItem);
    object["reply_format"] = toolsupport::utf8Of(entry.serviceItem->format.value_or(""));
    addCounters(object, entry.serviceItem->counters);
  }
  if (const std::optional<int> clients = item.servedClients()) object["clients"] = *clients;
  return object;
}

}  // namespace

std::string diagnosticsServiceName(const std::string& serverName) {
  return serverName + "/Diagnostics";
}

std::string buildDiagnostics(const std::string& serverName, NameHashTable& items,
                             std::int64_t nowMillis) {
  int total = 0;
  // Counted in a pass of its own, since item_count is written ahead of the items.
  for (NamedItem* named = items.first(); named != nullptr; named = items.next()) {
    if (static_cast<ConfigEntry*>(named)->item) ++total;
  }
  // The document's keys in the order a JSON object of them prints in. Each
  // item is written as soon as it is built: the JSON values of thousands of
  // items at once would cost several times their text.
  std::string text = "{\"epoch_ms\":" + toolsupport::dumpJson(nowMillis) +
                     ",\"item_count\":" + toolsupport::dumpJson(total) + ",\"items\":[";
  int listed = 0;
  for (NamedItem* named = items.first(); named != nullptr; named = items.next()) {
    auto& entry = static_cast<ConfigEntry&>(*named);
    // Entries without an item are skipped before listed is raised, which keeps the comma test
    // below right. With 5001 items the first 5000 are written, the last is passed over and
    // truncated becomes true.
    if (!entry.item || ++listed > kDiagnosticsMaxItems) continue;
    if (listed > 1) text += ',';
    text += toolsupport::dumpJson(entryOf(entry));
  }
  text += "],\"server\":" + toolsupport::dumpJson(toolsupport::utf8Of(serverName)) +
          ",\"time\":" + toolsupport::dumpJson(toolsupport::isoUtc(nowMillis)) +
          ",\"truncated\":" + toolsupport::dumpJson(total > kDiagnosticsMaxItems) + "}";
  return text;
}

void Diagnostics::refresh(TavManager& manager, std::chrono::steady_clock::time_point now) {
  if (manager.serverName.empty()) return;
  TavLock lock;
  if (service_) {
    // The interval is chosen anew on each call: with a text 4 s old and no client nothing happens,
    // but once a client is connected the next call rebuilds it.
    auto interval = service_->getClientCount() > 0 ? kRefresh : kRefreshUnread;
    if (now - last_ < interval) return;
  }
  last_ = now;
  std::string text = buildDiagnostics(manager.serverName, manager.items, toolsupport::nowMillis());
  if (!service_) {
    service_ = std::make_unique<TavService>(diagnosticsServiceName(manager.serverName).c_str(),
                                            text.c_str());
    return;
  }
  service_->updateService(text.c_str());
}
