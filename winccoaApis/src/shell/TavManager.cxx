#include "shell/TavManager.hxx"

#include "base/Clock.hxx"
#include "base/Globals.hxx"
#include "base/Log.hxx"
#include "config/ConfigDp.hxx"
#include "config/ConfigEntry.hxx"
#include "config/ConfigFile.hxx"
#include "config/Registry.hxx"
#include "items/ClientCommand.hxx"
#include "redu/SwitchOverTiming.hxx"
#include "shell/Heartbeat.hxx"
#include "shell/NameServerQueries.hxx"
#include "shell/PendingWork.hxx"

namespace {
constexpr unsigned kConnectFlags = DATA_CONNECT_VALUES | DATA_CONNECT_IDENT;
}

TavManager::TavManager(const char* configFilePath, const char* configDpText, bool ownSystem,
                       const ManagerSettings& managerSettings, std::atomic<int>& exitFlag)
    : api(exitFlag),
      redu(api, this),
      settings(managerSettings),
      configFile(configFilePath ? configFilePath : ""),
      configDpName(configDpText && *configDpText ? configDpText : kDefaultConfigDp) {
  api.addHotLinksDone([this] { afterHotLinks(); });
  dnsQuery = std::make_unique<TavRpcInfo>("TAS_DNS/SERVICE_INFO", "");
  api.ownSystemOnly = ownSystem;
  mainLoop();
}

TavManager::~TavManager() = default;

// --- main loop -------------------------------------------------------------------

void TavManager::mainLoop() {
  Manager::connectToData(
      api.ownSystemOnly ? kConnectFlags | DATA_CONNECT_OWN_SYSTEM_ONLY : kConnectFlags, nullptr,
      false);
  bool initialized = false;
  while (api.exitRequested.load() == 0) runOneTurn(initialized);
  exiting();
  endProcess(0);
}

// The library's threads are stopped and joined before the process exits: a
// handler still decoding a delivery would otherwise run on into the static
// destructors (of the decoder's buffers among them). Stopping also closes
// the Tav connections, so servers drop this bridge's subscriptions at once.
void TavManager::endProcess(int code) {
  tav_stop();
  Manager::exit(code);
}

void TavManager::runOneTurn(bool& initialized) {
  if (api.burstDispatches.load() > 0) {
    Manager::dispatch(0, 0);
    api.burstDispatches.fetch_sub(1);
  } else {
    DispatchWait wait = computeDispatchWait(api.dispatchRate);
    Manager::dispatch(wait.seconds, wait.microseconds);
  }
  int state = Manager::getManagerState();
  if (!initialized) connectNote.update(Manager::isEvConnOpen(), bridgeClock().now());
  if (state == STATE_ADJUST) {
    Manager::connectToEvent(false);
  } else if (state == STATE_RUNNING) {
    if (!Manager::isEvConnOpen()) api.exitRequested.store(1);
    if (!initialized) {
      initialized = true;
      initialize();
    }
    doWork();
  } else if (initialized && !Manager::isEvConnOpen()) {
    // A lost event connection may also drop the manager out of the running
    // state; it ends the manager all the same.
    api.exitRequested.store(1);
  }
}

// --- hooks -------------------------------------------------------------------------

void TavManager::initialize() {
  redu.initializeRedu();
  tac_disable_padding();
  tas_disable_padding();
  int systemNumber = Manager::getDpIdentificationPtr()->getDefaultSystem();
  int number = Manager::getMyManagerId().getManNum();
  serverName =
      buildServerName(systemNumber, number, Resources::isRedundant(), Resources::getReplica());
  managerNumber.store(number);
  if (!configFile.empty()) {
    logReport("*** Using TAV Config File: %s", configFile.c_str());
    readConfigFile(*this, false);
  }
  openConfigDp();
  identityService = std::make_unique<TavService>(serverName.c_str(), serverName.c_str());
  TavServer::addExitHandler(this);
  TavServer::start(serverName.c_str());
}

void TavManager::openConfigDp() {
  configDp.reset();
  logReport("*** Using TAV Config DP: %s", configDpName.c_str());
  auto dp = std::make_unique<ConfigDp>(configDpName.c_str(), this);
  if (dp->dpName.empty()) {
    logLine("Config DP does not exist, exiting...");
    // Whoever started the bridge learns from the status that it did not run.
    endProcess(1);
  }
  if (!dp->localName().empty()) {
    dp->connectElements();
    dp->setDPValue1(".ApiInfo.manState", BitValue{1});
    dp->setDPValue1(".ApiInfo.manNum", std::int32_t{managerNumber.load()});
  }
  configDp = std::move(dp);
}

void TavManager::doWork() {
  std::int64_t now = wallSeconds();
  if (configDp) writeHeartbeat(*configDp, now);
  writeAliveTime(now);
  handleExitRequest();
  api.openBatch();
  processPending();
  api.dpSetMultiple();
  // A flush carries one value per element; later values of the same element
  // wait for the next turns, which should not wait for the dispatch rate.
  if (api.pendingValues.size() > 0) Manager::wakeDispatch();
  runSearch();
  diagnostics.refresh(*this, bridgeClock().now());
}

void TavManager::writeAliveTime(std::int64_t now) {
  if (aliveRate <= 0 || now - lastAliveUpdate <= aliveRate || !configDp) return;
  lastAliveUpdate = now;
  configDp->setDPValue2(configDpName.c_str(), ".ApiInfo.lastUpdate", CurrentTime{});
}

void TavManager::handleExitRequest() {
  if (exitCode == 0) return;
  if (configDp) configDp->setDPValue2(configDpName.c_str(), ".ApiInfo.manState", BitValue{0});
  // Writes queued before (manState false among them, when the last turn
  // left the batch open) would be lost with the process.
  api.flushAll();
  exiting();
  endProcess(exitCode);
}

void TavManager::runSearch() {
  if (!configDp || !configDp->searchText) return;
  queryServiceInfo(*this, configDp->searchText->c_str(), nullptr);
  configDp->searchText.reset();
}

void TavManager::exiting() { logReport("Exiting... "); }

void TavManager::exitHandler(int) { api.exitRequested.store(1); }

// --- switch-over ---------------------------------------------------------------------

namespace {
bool activeState(int state) { return state == ReduActive || state == SplitActive; }
}  // namespace

void TavManager::reduStateChanged(int oldState, int newState) {
  if (activeState(oldState) && !activeState(newState)) {
    dropServerItems();
  } else if (!activeState(oldState) && activeState(newState)) {
    // The other side needs a moment to withdraw its services.
    pauseMainThread(settings.switchOver.pauseMs);
    reloadServerItems();
  }
}

void TavManager::pauseMainThread(int ms) {
  pauseWithBeats(ms, [this] {
    if (configDp) writeHeartbeat(*configDp, wallSeconds());
    // An open batch holds the heartbeat until the next periodic step; send it
    // (with whatever else waits) now.
    api.dpSetMultiple();
  });
}

void TavManager::dropServerItems() {
  deleteEntriesIf(*this, [](const ConfigEntry& entry) { return isServerKind(entry.kind); });
}

void TavManager::reloadServerItems() {
  switchOverTime = wallSeconds();
  if (configDp) {
    // One-shot reads: the answers set the listed entries up again.
    configDp->getDPValue1(".serverServices");
    configDp->getDPValue1(".serverCommands");
    configDp->getDPValue1(".serverRPCs");
  }
  if (!configFile.empty()) readConfigFile(*this, true);
}

// --- pending list ----------------------------------------------------------------------

void TavManager::queuePending(TavObject* item, int action) {
  if (api.exitRequested.load() != 0) return;
  TavLock lock;
  // Owned by the list; the pending work destroys it once visited.
  pending.add(std::make_unique<PendingNode>(item, action).release());
  // The main loop may be waiting in the platform dispatch for up to
  // dispatchRate; the work should not wait that long.
  Manager::wakeDispatch();
}

bool TavManager::isActive() { return redu.reduHandler->isActive(); }

bool TavManager::isReceiving() { return redu.reduHandler->isReceiving(); }

void TavManager::requestBurst() { api.burstDispatches = kBurstDispatches; }

void TavManager::purgePending(const TavObject* item) { purgePendingNodes(pending, item); }

bool TavManager::withinSwitchOver() { return ::withinSwitchOver(switchOverTime); }

int TavManager::waitForServiceRelease(const char* name) {
  return ::waitForServiceRelease(switchOverTime, name, settings.switchOver.retryMs,
                                 [this](int ms) { pauseMainThread(ms); });
}

void TavManager::lookupFormat(ClientCommand& item) {
  std::string name;
  {
    TavLock lock;
    name = item.serviceName;
  }
  queryServiceInfo(*this, name.c_str(), &item);
}

int TavManager::processPending() {
  return runPendingPasses(pending, kPendingBudget, [this](PendingNode& node, int& work) {
    return doNodeWork(node, work, [this](ClientCommand& item) { lookupFormat(item); });
  });
}

void TavManager::afterHotLinks() { sendReadyCommands(pending); }
