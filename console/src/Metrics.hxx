// The per-item series of /metrics: one set per item of each bridge, so that
// an alert can name the one tag that went stale or lost its link.
#ifndef TAV_CONSOLE_METRICS_HXX
#define TAV_CONSOLE_METRICS_HXX

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

namespace tav::console {

// Items of one bridge given one by one; a bridge with more gets only its
// totals and tav_bridge_items_truncated 1, so that one document cannot make
// a scrape grow without bound.
constexpr std::size_t kMaxItemSeries = 10000;

// A Prometheus label value: backslash, double quote and line feed escaped.
std::string promLabel(const std::string& text);

// The per-item series of the bridges (as Network::bridges() lists them),
// with the ages of the last updates taken at nowMillis.
void writeItemSeries(std::ostream& out, const nlohmann::json& bridges, std::int64_t nowMillis);

}  // namespace tav::console

#endif
