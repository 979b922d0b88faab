#pragma once
// TavManager: the one object of the bridge, the bridge's Tav server, which
// holds the platform manager (ApiManager, the datapoint access layer) and the
// redundancy supervision on it (ReduManager), and drives both from its main
// loop. Its constructor runs the main loop until the process ends.
//
// Thread contract: the main loop, initialize, doWork, afterHotLinks and
// exiting run on the main thread. exitHandler runs on the Tav dispatcher
// thread; queuePending may be called from any thread. `pending` and `items`
// are touched only with the Tav lock held.
//
// Ownership: the manager owns the item registry's entries, the pending nodes
// (not the items they point to), the configuration DP object and the
// name-server query. Nothing is torn down before the process ends.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "config/ConfigOwner.hxx"
#include "config/ServerNames.hxx"
#include "dpaccess/ApiManager.hxx"
#include "dpaccess/NameHashTable.hxx"
#include "items/RpcRequests.hxx"
#include "platform/Tav.hxx"
#include "redu/ReduManager.hxx"
#include "redu/SwitchOverTiming.hxx"
#include "shell/ConnectNote.hxx"
#include "shell/Diagnostics.hxx"

class ClientCommand;
class TavObject;
class ConfigDp;

// The configuration DP used when "-tav_dp_config" gives none.
inline constexpr const char* kDefaultConfigDp = "qoTavDefaultConfig";
// Work units one doWork turn may spend on pending nodes.
inline constexpr int kPendingBudget = 500;
// Dispatches that poll without waiting after Tav traffic.
inline constexpr int kBurstDispatches = 10;

// One entry of TavManager::pending: an item with work for doWork.
class PendingNode : public DLLItem {
 public:
  PendingNode(TavObject* forItem, int todo) : item(forItem), action(todo) {}
  TavObject* item;  // not owned
  int action;       // kActionLookupFormat, kActionPublish or kActionWriteQuality
};

// The wait of one dispatch for a rate in milliseconds. A negative rate waits
// nothing.
struct DispatchWait {
  long seconds;
  long microseconds;
};
DispatchWait computeDispatchWait(int dispatchRateMs);

// The bridge's Tav server name: "PVSSSys%dMan%d:TAVHandler", or with the
// replica "PVSSSys%dMan%d_%d:TAVHandler" in a redundant project.
std::string buildServerName(int systemNumber, int managerNum, bool redundant, int replica);

// What the command line and the environment set, read once at start.
struct ManagerSettings {
  SwitchOverTiming switchOver;
  RpcRequestLimits rpc;
  // "-discard_old_data": an element keeps only its newest unsent value.
  bool discardOldData = false;
};

class TavManager : public TavServer, public ConfigOwner, public ReduCallback {
 public:
  // Builds the manager and runs the main loop; returns only if the loop ends
  // without the platform ending the process. exitFlag (set by signals, the
  // library's exit callback, a refused write) outlives the manager.
  TavManager(const char* configFilePath, const char* configDpText, bool ownSystem,
             const ManagerSettings& managerSettings, std::atomic<int>& exitFlag);
  ~TavManager() override;
  TavManager(const TavManager&) = delete;
  TavManager& operator=(const TavManager&) = delete;

  // The main loop's steps: once when the manager is first running, every
  // turn while it runs, once when the loop ends.
  void initialize();
  void doWork();
  void exiting();
  // Once at the end of every hotlink message, with the Tav lock held: the
  // client commands it made ready leave at once.
  void afterHotLinks();
  // The library was told to exit this server (tav kill).
  void exitHandler(int code) override;
  // Server items move with the active side: dropped when this manager stops
  // being active, rebuilt (after a pause of 5 s, settings.switchOver.pauseMs)
  // when it becomes active. Main thread, inside the platform dispatch; the
  // pause and the rebuild block it.
  void reduStateChanged(int oldState, int newState) override;
  // Blocks the main thread for ms milliseconds (the switch-over pause and
  // the wait passes) and keeps writing the heartbeat meanwhile, so that
  // supervision does not take a waiting bridge for a dead one.
  void pauseMainThread(int ms);
  // Deletes every registry entry of the server kinds (2, 3, 5).
  void dropServerItems();
  // Notes the switch-over time and has the server entries read again from
  // the configuration DP and the configuration file.
  void reloadServerItems();

  // Appends a node for item (any thread; takes the Tav lock) and wakes the
  // main loop's dispatch wait. Nothing is added once exitRequested is set.
  // The list has no bound of its own: each node is removed when doWork
  // visits it, and items add at most a few per update (received values: one
  // per value waiting in the longest bounded element queue).
  void queuePending(TavObject* item, int action) override;
  // The redundancy state as the items see it: without supervision (before
  // initialize, or in a project without redundancy) this manager is the
  // only one, so active and receiving.
  bool isActive() override;
  bool isReceiving() override;
  // kBurstDispatches dispatches without waiting.
  void requestBurst() override;
  bool discardsOldData() override { return settings.discardOldData; }
  const RpcRequestLimits& rpcRequestLimits() override { return settings.rpc; }

  // The configuration's view of the manager (ConfigOwner).
  ApiManager& platformManager() override { return api; }
  NameHashTable& registry() override { return items; }
  ServerNames& heldNames() override { return serverNames; }
  void purgePending(const TavObject* item) override;
  const std::string& configFilePath() override { return configFile; }
  bool withinSwitchOver() override;
  // The wait keeps the heartbeat going (pauseMainThread).
  int waitForServiceRelease(const char* name) override;
  void setAliveRate(int seconds) override { aliveRate = seconds; }
  void setExitCode(int code) override { exitCode = code; }

  // Works through `pending` with the budget; returns the work spent.
  int processPending();

  // The platform manager and the redundancy supervision on it; constructed
  // first, so that every other member may use them.
  ApiManager api;
  ReduManager redu;
  const ManagerSettings settings;
  // The names the server entries of `items` hold on the Tav server.
  ServerNames serverNames;
  NameHashTable items;
  DLList pending;
  std::unique_ptr<TavRpcInfo> dnsQuery;
  std::string serverName;
  std::string configFile;
  std::string configDpName;
  std::unique_ptr<ConfigDp> configDp;
  int aliveRate = -1;
  std::int64_t lastAliveUpdate = 0;
  int exitCode = 0;
  std::int64_t switchOverTime = 0;
  // The identity service: a text service named serverName holding that name.
  std::unique_ptr<TavService> identityService;

 private:
  ConnectNote connectNote;
  Diagnostics diagnostics;

  void mainLoop();
  void runOneTurn(bool& initialized);
  // Stops the Tav library's threads, then ends the process with code.
  [[noreturn]] void endProcess(int code);
  void writeAliveTime(std::int64_t now);
  void handleExitRequest();
  void runSearch();
  void lookupFormat(ClientCommand& item);
  void openConfigDp();
};
