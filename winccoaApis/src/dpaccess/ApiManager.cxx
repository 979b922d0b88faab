#include "dpaccess/ApiManager.hxx"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

#include "dpaccess/ApiLibLog.hxx"
#include "shell/Globals.hxx"

namespace {

constexpr const char* kOnline = ":_online.._value";
constexpr const char* kShortOnline = ":online..value";

void requestExit(int) { exitRequested.store(1); }

void installSignalHandlers() {
  struct sigaction action = {};
  action.sa_handler = requestExit;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

std::string normalizeCallbackName(const char* name) {
  std::string work(name ? name : "");
  if (work.size() >= kNormalizeBuffer) work.resize(kNormalizeBuffer - 1);
  std::size_t at = work.find(kShortOnline);
  if (at != std::string::npos) work.replace(at, std::string::npos, kOnline);
  return work;
}

std::string composeConnectName(const char* prefix, const char* element) {
  std::string name(prefix ? prefix : "");
  name.append(element ? element : "");
  std::size_t colons = 0;
  for (char c : name) colons += c == ':';
  if (colons < 2) name.append(kOnline);
  return name;
}

ApiManager::ApiManager() : ReduManager(ManagerIdentifier(API_MAN, Resources::getManNum())) {
  installSignalHandlers();
}

ApiManager::~ApiManager() = default;

// --- callback table ------------------------------------------------------------

void ApiManager::registerCallback(DPCallback* record, const char* name) {
  TavLock lock;
  // Stored in the long form that every lookup normalises to, so a connect
  // made with the short form still receives its hotlinks.
  callbacks.add(normalizeCallbackName(name).c_str(), record);
}

DPCallback* ApiManager::findCallback(const char* name) {
  TavLock lock;
  return static_cast<DPCallback*>(callbacks.find(normalizeCallbackName(name).c_str()));
}

DPCallback* ApiManager::findNextCallback(const char* name) {
  TavLock lock;
  return static_cast<DPCallback*>(callbacks.findNext(normalizeCallbackName(name).c_str()));
}

int ApiManager::countCallbacks(const char* name) {
  TavLock lock;
  return callbacks.count(normalizeCallbackName(name).c_str());
}

void ApiManager::unregisterCallback(DPCallback* record, const char* /*name*/) {
  TavLock lock;
  // The record's own key names the bucket it is linked in.
  callbacks.remove(record->name.c_str(), record);
  record->connectName.reset();
}

bool ApiManager::isLiveRecord(const std::string& name, const DPCallback* record,
                              std::uint64_t serial) {
  for (NamedItem* r = callbacks.find(name.c_str()); r != nullptr;
       r = callbacks.findNext(name.c_str())) {
    if (r == record) return static_cast<const DPCallback*>(r)->serial == serial;
  }
  return false;
}

void ApiManager::releaseRecordsOf(const DP* dp) {
  TavLock lock;
  for (NamedItem* item = callbacks.first(); item != nullptr;) {
    NamedItem* following = callbacks.next();
    auto* record = static_cast<DPCallback*>(item);
    if (record->dp == dp) {
      DpIdentifier id;
      if (Manager::getId(record->name.c_str(), id)) Manager::dpDisconnect(id, Manager::eventId);
      delete record;
    }
    item = following;
  }
  for (DLLItem* link = pendingReads.getHead(); link != nullptr; link = pendingReads.getNext()) {
    auto* record = static_cast<DPCallback*>(link);
    if (record->dp == dp) record->dp = nullptr;
  }
}

bool ApiManager::disconnectDPValue(const char* name) {
  TavLock lock;
  std::string full = composeConnectName(name, "");
  if (full.size() > kMaxIdentifierName) return false;
  DPCallback* record = findCallback(full.c_str());
  DpIdentifier id;
  bool result = Manager::getId(full.c_str(), id) && Manager::dpDisconnect(id, Manager::eventId);
  delete record;
  return result;
}

// --- hotlinks --------------------------------------------------------------------

void ApiManager::doReceive(DpMsg& message) {
  TavLock lock;
  if (message.isA() == DP_MSG_HOTLINK) {
    dispatchHotLink(static_cast<DpMsgHotLink&>(message));
  } else {
    Manager::doReceive(message);
  }
}

void ApiManager::dispatchHotLink(DpMsgHotLink& message) {
  TavLock lock;
  std::string name;
  for (auto& group : message.groups()) {
    for (const auto& item : group.items()) {
      if (!Manager::getName(item.getDpIdentifier(), name)) continue;
      deliverValue(name, item.getValuePtr());
    }
  }
  afterHotLinks();
}

void ApiManager::deliverValue(const std::string& rawName, Variable* value) {
  TavLock lock;
  std::string name = normalizeCallbackName(rawName.c_str());
  // The receivers are fixed before the first delivery: a handler may
  // connect, disconnect or destroy records, which must neither move this
  // delivery's position nor be delivered to once gone.
  struct Receiver {
    DPCallback* record;
    std::uint64_t serial;
  };
  std::vector<Receiver> receivers;
  for (NamedItem* r = callbacks.find(name.c_str()); r != nullptr;
       r = callbacks.findNext(name.c_str())) {
    auto* record = static_cast<DPCallback*>(r);
    receivers.push_back({record, record->serial});
  }
  for (const Receiver& receiver : receivers) {
    if (!isLiveRecord(name, receiver.record, receiver.serial)) continue;
    DPCallback* record = receiver.record;
    record->value = value;
    if (record->dp != nullptr) record->dp->valueChanged(*record);
    if (!isLiveRecord(name, record, receiver.serial)) continue;
    record->value = nullptr;
    if (record->oneShot != 0) delete record;
  }
}

// --- write batch ------------------------------------------------------------------

bool ApiManager::openBatch() {
  if (!batchList) batchList = std::make_unique<DpIdValueList>();
  return true;
}

bool ApiManager::queueWrite(const DpIdentifier& id, const Variable& value, const char* key) {
  TavLock lock;
  int delay = pendingValues.count(key);
  // Owned by the table from here on; purgePending destroys it once sent.
  pendingValues.add(key, std::make_unique<PendingValue>(id, value, delay).release());
  if (pendingValues.size() >= kBatchLimit) {
    dpSetMultiple();
    openBatch();
  }
  return true;
}

void ApiManager::fillBatch() {
  if (!batchList) return;
  for (NamedItem* item = pendingValues.first(); item != nullptr; item = pendingValues.next()) {
    auto* pending = static_cast<PendingValue*>(item);
    if (pending->delay == 0) {
      batchList->appendItem(pending->vcItem.getDpIdentifier(), *pending->vcItem.getValuePtr());
    }
  }
}

void ApiManager::purgePending() {
  for (NamedItem* item = pendingValues.first(); item != nullptr;) {
    NamedItem* following = pendingValues.next();
    auto* pending = static_cast<PendingValue*>(item);
    if (pending->delay != 0) {
      --pending->delay;
    } else {
      pendingValues.remove(pending->name.c_str(), pending);
      std::unique_ptr<PendingValue> sent(pending);
    }
    item = following;
  }
}

bool ApiManager::dpSetMultiple() {
  TavLock lock;
  fillBatch();
  if (!batchList || batchList->getNumberOfItems() == 0) return false;
  bool result = Manager::dpSet(*batchList, Manager::eventId, nullptr, true);
  if (!result) {
    printApiLibPrefix();
    std::printf("dpSetMultiple: returned PVSS_FALSE, Exiting...\n");
    exitRequested.store(1);
  }
  batchList.reset();
  purgePending();
  return result;
}

bool ApiManager::dpSetMultipleAttributes(DpIdValueList& list) {
  TavLock lock;
  bool result = Manager::dpSet(list, Manager::eventId, nullptr, true);
  if (!result) {
    printApiLibPrefix();
    std::printf("dpSetMultipleAttributes: returned PVSS_FALSE, Exiting...\n");
    std::printf("Setting Attributes: %zu\n", list.getNumberOfItems());
    exitRequested.store(1);
  }
  return result;
}
