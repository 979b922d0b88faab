#pragma once
// What the configuration needs of the manager that owns the item registry:
// the registry and the names its entries serve, the platform manager the
// configuration's DPs and items are bound to, the wait for names the other
// replica still holds, and the parameters the configuration DP sets. The
// manager shell implements it; the configuration knows nothing else of its
// owner, so it sits below the shell.
//
// Thread contract: main thread only.

#include <string>

#include "items/ItemOwner.hxx"

class ApiManager;
class NameHashTable;
class ServerNames;

class ConfigOwner : public ItemOwner {
 public:
  // The manager whose connects, writes and dispatch rate the configuration
  // uses; the same object as the owner.
  virtual ApiManager& platformManager() = 0;
  // The item registry: set-up entries keyed by their entry text.
  virtual NameHashTable& registry() = 0;
  // The names the registry's server entries hold on the bridge's Tav server.
  virtual ServerNames& heldNames() = 0;
  // Removes the pending work of an item about to be destroyed.
  virtual void purgePending(const TavObject* item) = 0;
  // The configuration file path ("" for none).
  virtual const std::string& configFilePath() = 0;
  // True within a minute after this manager last became active: server
  // entries set up meanwhile wait for names the other replica still holds.
  virtual bool withinSwitchOver() = 0;
  // That wait for one Tav name; returns the number of services of the name
  // the name server still reports at its end (0 outside the minute).
  virtual int waitForServiceRelease(const char* name) = 0;
  // Parameters from the configuration DP: the seconds between alive writes
  // (negative: none) and an exit request with its code.
  virtual void setAliveRate(int seconds) = 0;
  virtual void setExitCode(int code) = 0;

 protected:
  ~ConfigOwner() = default;
};
