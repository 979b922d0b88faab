/*
 * Derives one redundancy state from two inputs: the replica's role, kept in replicaActive, and the
 * two split-mode values held by the listener. System messages and changed split-mode elements both
 * end in evaluateState, which stores the result, logs a change and tells the callback. In a
 * redundant project initializeRedu has to create the listener first, otherwise each evaluation
 * reports that it is missing.
 */
#include "redu/ReduManager.hxx"

#include "base/Log.hxx"
#include "dpaccess/ApiManager.hxx"
#include "redu/SplitModeListener.hxx"

namespace {
constexpr const char* kNoSplitListener =
    "Handling of the split mode is not initialized properly. Please call method "
    "initializeRedu() in your manager/driver";
}

const char* reduStateText(int state) {
  switch (state) {
    case ReduPassive:
      return "REDU PASSIVE";
    case ReduActive:
      return "REDU ACTIVE";
    case SplitPassive:
      return "SPLIT PASSIVE";
    case SplitActive:
      return "SPLIT ACTIVE";
    default:
      return "UNDEFINED";
  }
}

ReduHandler::ReduHandler(ReduCallback* owner) : callback(owner) {}

ReduHandler::~ReduHandler() = default;

bool ReduHandler::isActive() {
  if (replicaActive == -1) evaluateState();
  int s = state.load();
  return s == ReduActive || s == SplitActive;
}

bool ReduHandler::isReceiving() {
  if (replicaActive == -1) evaluateState();
  // A single load serves all three comparisons, so a state stored by the main thread meanwhile
  // cannot mix two states in one answer.
  int s = state.load();
  return s == ReduActive || s == SplitPassive || s == SplitActive;
}

// Split mode overrides the replica's role only when both its values are known and the mode is 1.
// For example, mode 1 with active 0 gives SplitPassive even if replicaActive is 1, while mode 1
// with active -1 still follows replicaActive.
int ReduHandler::stateFromSplitMode() const {
  if (splitListener && splitListener->splitMode != -1 && splitListener->splitActive != -1 &&
      splitListener->splitMode == 1) {
    return splitListener->splitActive == 1 ? SplitActive : SplitPassive;
  }
  return replicaActive == 1 ? ReduActive : ReduPassive;
}

void ReduHandler::reportMissingSplitListener() const {
  logLine("%s", kNoSplitListener);
  ErrHdl::error(PRIO_WARNING, ERR_IMPL, 54, "Redundant Manager", "run", kNoSplitListener);
}

void ReduHandler::evaluateState() {
  int old = state.load();
  bool redundant = Resources::isRedundant();
  // The platform is asked only while the role is unknown; afterwards system messages alone change
  // it. A project that is not redundant counts as active.
  if (replicaActive == -1) replicaActive = !redundant || Resources::isRedActive() ? 1 : 0;
  if (!splitListener && redundant) reportMissingSplitListener();
  int now = stateFromSplitMode();
  // Stored before the callback runs, so that a query made from there already sees the new state.
  state.store(now);
  if (old == Undefined || old == now) return;
  logLine("Redu Status changed: %s -> %s", reduStateText(old), reduStateText(now));
  if (callback) callback->reduStateChanged(old, now);
}

void ReduHandler::checkSystemMessage(const SysMsg& message) {
  if (message.isA() != SYS_MSG || !(message.getSource() == Manager::eventId)) return;
  switch (message.getSysMsgSubType()) {
    case 1:
      replicaActive = 1;
      evaluateState();
      break;
    case 2:
      // The role is recorded even while split mode hides it, and it counts again once the split
      // ends.
      replicaActive = 0;
      evaluateState();
      break;
    default:
      break;
  }
}

ReduManager::ReduManager(ApiManager& manager, ReduCallback* callback)
    : reduHandler(std::make_unique<ReduHandler>(callback)), manager_(manager) {
  manager_.addSystemMessageStep([this](const SysMsg& message) { doReceive(message); });
  manager_.addHotLinksDone([this] { afterHotLinks(); });
}

ReduManager::~ReduManager() = default;

void ReduManager::initializeRedu() {
  // A project that is not redundant has no split mode to follow.
  if (!Resources::isRedundant()) return;
  const char* reduDp = Resources::getReplica() == 2 ? "_ReduManager_2" : "_ReduManager";
  reduHandler->splitListener =
      std::make_unique<SplitModeListener>(reduDp, reduHandler.get(), &manager_);
}

void ReduManager::doReceive(const SysMsg& message) { reduHandler->checkSystemMessage(message); }

void ReduManager::afterHotLinks() {
  SplitModeListener* listener = reduHandler->splitListener.get();
  // takeChange clears its mark, so a message that changed both elements leads to one evaluation.
  if (listener != nullptr && listener->takeChange()) reduHandler->evaluateState();
}
