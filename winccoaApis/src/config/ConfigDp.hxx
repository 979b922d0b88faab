#pragma once
// The configuration DP: its six entry lists, applied as differences to the
// item registry, and the bridge's run-time parameters (dispatch rate, alive
// rate, exit request, name-server search).
//
// Thread contract: main thread only; valueChanged runs inside the platform
// dispatch with the Tav lock held.

#include <optional>
#include <string>
#include <vector>

#include "config/ConfigOwner.hxx"
#include "dpaccess/DP.hxx"

// The elements the bridge connects, in connect order.
inline constexpr const char* kConfigDpElements[] = {
    ".clientServices",      ".clientCommands", ".serverServices",       ".serverCommands",
    ".clientRPCs",          ".serverRPCs",     ".DnsInfo.searchString", ".ApiParams.dispatchRate",
    ".ApiParams.aliveRate", ".ApiParams.exit",
};

class ConfigDp : public DP {
 public:
  // Bound to the owner's platform manager.
  ConfigDp(const char* name, ConfigOwner* owner);
  ~ConfigDp() override = default;

  void valueChanged(DPCallback& record) override;
  // Applies a new content of one of the six lists as a difference: entries
  // of that kind from the DP that left the list are deleted, new ones set
  // up, unchanged ones stay. Server kinds only while this manager is active.
  void applyList(int kind, const std::vector<std::string>& texts);
  // Connects the configuration elements.
  void connectElements();
  // The part of the canonical name after the first ':' (all of it without
  // one); empty means there is nothing to connect.
  std::string localName() const;

  ConfigOwner* owner;  // not owned
  // A search text waiting for doWork.
  std::optional<std::string> searchText;

 private:
  void takeDispatchRate(const Variable* value);
  void takeAliveRate(const Variable* value);
  void takeExit(const Variable* value);
  void takeSearch(const Variable* value);
  // Marks the registered entry of the text and kind; false when there is
  // none.
  bool isSetUp(const std::string& text, int kind);
};

// The texts of a dyn value (non-text entries read as ""), or nothing when the
// value is no dyn.
std::optional<std::vector<std::string>> readTextList(const Variable* value);

// Reads a value as an integer the way the configuration elements are read:
// integers, unsigned, longs, bits and floats convert (cut towards zero,
// saturating at the int range; a float that is no number gives 0); anything
// else gives 0.
int readIntegerValue(const Variable* value);
