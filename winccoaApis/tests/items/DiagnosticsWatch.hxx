#pragma once
// The bridge's diagnostics service as a subscriber of this process sees it,
// for tests that check an item's counters across processes. Subscribed for
// the watch's whole life, so the bridge refreshes the document every second.
//
// Thread contract: infoHandler runs on the Tav dispatcher thread and keeps
// the latest document under a mutex; counter may be called on any thread.

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <testsupport/bridge_rig.hxx>

#include "platform/Tav.hxx"

namespace bridgerig {

class DiagnosticsWatch : public TavInfoHandler {
 public:
  // Subscribes to the diagnostics service of the bridge whose Tav server is
  // serverName.
  explicit DiagnosticsWatch(const std::string& serverName)
      : info_(std::make_unique<TavInfo>((serverName + "/Diagnostics").c_str(), "", 0, this)) {}
  ~DiagnosticsWatch() override {
    TavLock lock;
    info_.reset();
  }
  DiagnosticsWatch(const DiagnosticsWatch&) = delete;
  DiagnosticsWatch& operator=(const DiagnosticsWatch&) = delete;

  void infoHandler() override {
    TavInfo* from = getInfo();
    if (from->isNoLink()) return;
    const auto* data = static_cast<const char*>(from->getData());
    std::string text(data, static_cast<std::size_t>(from->getSize()));
    // A text service carries its terminating zero.
    while (!text.empty() && text.back() == '\0') text.pop_back();
    std::lock_guard<std::mutex> guard(mutex_);
    latest_ = std::move(text);
  }

  // The counter (e.g. "drops") of the item named `item` in the latest
  // document; nothing while no document lists the item.
  std::optional<std::uint64_t> counter(const std::string& item, const std::string& counter) {
    const nlohmann::json field = fieldOf(item, counter);
    if (!field.is_number_unsigned()) return std::nullopt;
    return field.get<std::uint64_t>();
  }
  // A text field (e.g. "link") of the item, the same way.
  std::optional<std::string> text(const std::string& item, const std::string& name) {
    const nlohmann::json field = fieldOf(item, name);
    if (!field.is_string()) return std::nullopt;
    return field.get<std::string>();
  }

 private:
  // The field of the item in the latest document; null when it is missing.
  nlohmann::json fieldOf(const std::string& item, const std::string& name) {
    std::string text;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      text = latest_;
    }
    const nlohmann::json entry = testsupport::diagnosticsItem(text, item);
    if (!entry.is_object() || !entry.contains(name)) return nullptr;
    return entry[name];
  }

  std::mutex mutex_;
  std::string latest_;
  // Last: its first delivery may come before the constructor returns, and
  // must find the members above built.
  std::unique_ptr<TavInfo> info_;
};

}  // namespace bridgerig
