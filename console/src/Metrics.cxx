/*
 * Writes the samples of single bridge items in the Prometheus text format. writeItemSeries goes
 * through the bridges once for each metric, because the format wants all samples of a metric
 * together under its HELP and TYPE lines. A small function passed to itemSeries picks the sample
 * from an item or declines it. The documents must have passed the type check of Diagnostics.cxx,
 * since value() throws on a wrong type.
 */
#include "Metrics.hxx"

#include <toolsupport/Text.hxx>

#include <algorithm>
#include <array>
#include <cstdio>

namespace tav::console {

namespace {

void describe(std::ostream& out, const char* name, const char* help, const char* type) {
  out << "# HELP " << name << " " << help << "\n# TYPE " << name << " " << type << "\n";
}

std::string bridgeLabel(const nlohmann::json& bridge) {
  return "bridge=\"" + promLabel(bridge.value("server", "")) + "\"";
}

std::string itemLabels(const std::string& bridge, const nlohmann::json& item) {
  return "{" + bridge + ",kind=\"" + promLabel(item.value("kind", "")) + "\",name=\"" +
         promLabel(item.value("name", "")) + "\"}";
}

// The limit is inclusive: 10000 items are still given one by one, 10001 give none at all rather
// than the first 10000.
bool itemsGivenOneByOne(const nlohmann::json& bridge) {
  return bridge.value("items", nlohmann::json::array()).size() <= kMaxItemSeries;
}

// Any other text counts as down, and so does an item without a link, which is read as "".
bool isUp(const std::string& link) {
  return link == "linked" || link == "served" || link == "ready";
}

// One series per item of every bridge given item by item: value(item)
// gives the sample, or false for an item that has none.
template <typename Value>
void itemSeries(std::ostream& out, const nlohmann::json& bridges, const char* name,
                const char* help, const char* type, Value value) {
  // The header is written even if no item yields a sample.
  describe(out, name, help, type);
  for (const auto& b : bridges) {
    if (!itemsGivenOneByOne(b)) continue;
    const std::string bridge = bridgeLabel(b);
    for (const auto& item : b.value("items", nlohmann::json::array())) {
      std::string sample;
      if (value(item, sample)) out << name << itemLabels(bridge, item) << " " << sample << "\n";
    }
  }
}

// With always, an item lacking the key gets a sample of 0; without it the item gets no sample, so
// a missing count is not mistaken for zero.
auto counter(const char* key, bool always) {
  return [key, always](const nlohmann::json& item, std::string& sample) {
    if (!always && !item.contains(key)) return false;
    sample = std::to_string(item.value(key, std::uint64_t{0}));
    return true;
  };
}

}  // namespace

// The text is made UTF-8 before the escaping. A quote in a"b becomes \", and a line feed becomes
// the two characters \n, since a raw one would end the sample's line.
std::string promLabel(const std::string& text) {
  std::string out;
  for (char c : toolsupport::utf8Of(text)) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

void writeItemSeries(std::ostream& out, const nlohmann::json& bridges, std::int64_t nowMillis) {
  describe(out, "tav_bridge_items_truncated",
           "Whether the bridge has more items than the console gives one by one (then only its "
           "totals).",
           "gauge");
  for (const auto& b : bridges)
    out << "tav_bridge_items_truncated{" << bridgeLabel(b) << "} "
        << (itemsGivenOneByOne(b) ? 0 : 1) << "\n";
  itemSeries(out, bridges, "tav_bridge_item_up",
             "Whether the item's link is up (linked, served or ready).", "gauge",
             [](const nlohmann::json& item, std::string& sample) {
               sample = isUp(item.value("link", "")) ? "1" : "0";
               return true;
             });
  itemSeries(out, bridges, "tav_bridge_item_updates_total",
             "Tav deliveries taken in, or publishes and sends made, by the item.", "counter",
             counter("updates", true));
  itemSeries(out, bridges, "tav_bridge_item_writes_total",
             "Values the item wrote into DP elements.", "counter", counter("writes", true));
  itemSeries(out, bridges, "tav_bridge_item_drops_total",
             "Values of the item dropped over a queue bound.", "counter", counter("drops", true));
  itemSeries(out, bridges, "tav_bridge_item_relinks_total",
             "Times the item's link was lost and came back.", "counter", counter("relinks", false));
  itemSeries(out, bridges, "tav_bridge_item_refused_total",
             "Commands and RPC requests to the item that the access file refused.", "counter",
             counter("refused", false));
  itemSeries(out, bridges, "tav_bridge_item_last_update_age_seconds",
             "Seconds since the item's last update (none before the first).", "gauge",
             [nowMillis](const nlohmann::json& item, std::string& sample) {
               const auto last = item.value("last_update_epoch_ms", std::int64_t{0});
               // A missing or zero time means no update yet; without this the age would be counted
               // from 1970.
               if (last <= 0) return false;
               std::array<char, 32> text{};
               // Milliseconds become seconds with three decimals: now 10500 and last 9000 give
               // "1.500". A bridge whose clock runs ahead gives 0.000, not a negative age.
               std::snprintf(
                   text.data(), text.size(), "%.3f",
                   static_cast<double>(std::max<std::int64_t>(0, nowMillis - last)) / 1000.0);
               sample = text.data();
               return true;
             });
}

}  // namespace tav::console
