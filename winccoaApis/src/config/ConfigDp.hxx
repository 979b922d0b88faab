#pragma once
// The configuration DP: the bridge's run-time parameters (dispatch rate,
// alive rate, exit request, name-server search) and, in a later step, its
// six entry lists.
//
// Thread contract: main thread only; valueChanged runs inside the platform
// dispatch with the Tav lock held.

#include <optional>
#include <string>

#include "dpaccess/DP.hxx"

class TavManager;

// The elements the bridge connects, in connect order.
inline constexpr const char* kConfigDpElements[] = {
    ".clientServices",      ".clientCommands", ".serverServices",       ".serverCommands",
    ".clientRPCs",          ".serverRPCs",     ".DnsInfo.searchString", ".ApiParams.dispatchRate",
    ".ApiParams.aliveRate", ".ApiParams.exit",
};

class ConfigDp : public DP {
 public:
  ConfigDp(const char* name, TavManager* owner);
  ~ConfigDp() override = default;

  void valueChanged(DPCallback& record) override;
  // Connects the configuration elements.
  void connectElements();
  // The part of the canonical name after the first ':' (all of it without
  // one); empty means there is nothing to connect.
  std::string localName() const;

  TavManager* owner;
  // A search text waiting for doWork.
  std::optional<std::string> searchText;

 private:
  void takeDispatchRate(const Variable* value);
  void takeAliveRate(const Variable* value);
  void takeExit(const Variable* value);
  void takeSearch(const Variable* value);
};

// Reads a value as an integer the way the configuration elements are read:
// integers, unsigned, bits and floats convert; anything else gives 0.
int readIntegerValue(const Variable* value);
