#pragma once
// The bridge's diagnostics service: one JSON text service of the bridge's own
// server, named "<server name>/Diagnostics", that tells any Tav client what
// the bridge bridges: every configured item with its kind, Tav name, DP
// elements, format, link state and counters. Rebuilt at most once a second
// (every 10 s while no client reads it), on the main thread, under the Tav
// lock.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/Tav.hxx"

class NameHashTable;
class TavManager;

// The service's name for a server name.
std::string diagnosticsServiceName(const std::string& serverName);

// The JSON text of the diagnostics: the bridge's server, the time, the number
// of items and at most kDiagnosticsMaxItems of them (a bound on what one
// answer carries; "truncated" says when more exist). Under the Tav lock.
inline constexpr int kDiagnosticsMaxItems = 5000;
std::string buildDiagnostics(const std::string& serverName, NameHashTable& items,
                             std::int64_t nowMillis);

class Diagnostics {
 public:
  static constexpr std::chrono::seconds kRefresh{1};
  static constexpr std::chrono::seconds kRefreshUnread{10};

  // Called every doWork turn once the manager runs; publishes the first time
  // and then whenever the refresh interval has passed.
  void refresh(TavManager& manager, std::chrono::steady_clock::time_point now);

 private:
  std::unique_ptr<TavService> service_;
  std::chrono::steady_clock::time_point last_{};
};
