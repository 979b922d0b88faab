#include "dpaccess/DP.hxx"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string_view>

#include "dpaccess/ApiLibLog.hxx"
#include "dpaccess/ApiManager.hxx"
#include "dpaccess/DPElem.hxx"
#include "shell/Globals.hxx"

namespace {

constexpr const char* kOnline = ":_online.._value";
constexpr int kSetAttempts = 5;

std::atomic<std::uint64_t> nextSerial{1};

// The parts back to back, or nothing when the result would pass the limit of
// composed identifier names.
std::optional<std::string> compose(std::initializer_list<const char*> parts) {
  std::string name;
  for (const char* part : parts) name.append(part ? part : "");
  if (name.size() > kMaxIdentifierName) return std::nullopt;
  return name;
}

std::string_view orEmpty(const char* text) { return text ? std::string_view(text) : ""; }

}  // namespace

// --- DPCallback and MyWait --------------------------------------------------

DPCallback::DPCallback(ApiManager* owner, DP* target, const char* elementPart, const char* tagText,
                       int oneShotFlag)
    : dp(target), manager(owner), serial(nextSerial.fetch_add(1)), oneShot(oneShotFlag != 0) {
  if (tagText != nullptr) tag = tagText;
  // Until the record gets its key (a one-shot record never does) the key
  // holds the element part itself.
  name = orEmpty(elementPart);
  keyChanged(name);
}

std::string_view DPCallback::element() const {
  if (ownElement_) return *ownElement_;
  return std::string_view(name).substr(elementAt_, elementSize_);
}

void DPCallback::keyChanged(std::string_view elementText) {
  const std::size_t at = name.find(elementText);
  if (at != std::string::npos &&
      at + elementText.size() <= std::numeric_limits<std::uint16_t>::max()) {
    elementAt_ = static_cast<std::uint16_t>(at);
    elementSize_ = static_cast<std::uint16_t>(elementText.size());
    ownElement_ = nullptr;
  } else {
    ownElement_ = elementText;
  }
}

DPCallback::~DPCallback() {
  if (registered) manager->unregisterCallback(this, name.c_str());
  if (pendingTarget != nullptr) pendingTarget->record = nullptr;
  if (next != nullptr) {
    TavLock lock;
    manager->pendingReads.remove(this);
    if (dp != nullptr) --dp->recordCount;
  }
}

void destroyRecord(DPCallback* record) { std::unique_ptr<DPCallback> ended(record); }

MyWait::MyWait(ApiManager* owner, DPCallback* target)
    : manager(owner),
      record(target),
      serial(target->serial),
      key(target->name),
      oneShot(target->oneShot) {}

bool MyWait::recordAlive() {
  // A one-shot record lives until its answer; a connect record until its
  // disconnect, which may come first.
  return oneShot || manager->isLiveRecord(key.c_str(), record, serial);
}

void MyWait::answerCallBack(DpMsgAnswer& answer) {
  TavLock lock;
  if (!recordAlive()) return;
  auto& groups = answer.groups();
  if (!groups.empty() && groups.front().getErrorPtr() != nullptr) {
    ErrHdl::error(*groups.front().getErrorPtr());
    if (oneShot) destroyRecord(record);
    return;
  }
  for (auto& group : groups) {
    for (auto& item : group.items()) {
      record->value = item.getValuePtr();
      if (record->dp != nullptr) record->dp->valueChanged(*record);
      if (oneShot) {
        destroyRecord(record);
        return;
      }
      if (!recordAlive()) return;
      record->value = nullptr;
    }
  }
  if (oneShot) destroyRecord(record);
}

MyListWait::MyListWait(std::vector<ListTarget> targets) : targets_(std::move(targets)) {
  for (ListTarget& target : targets_) target.record->pendingTarget = &target;
}

MyListWait::~MyListWait() { release(); }

void MyListWait::release() {
  for (ListTarget& target : targets_) {
    if (target.record != nullptr) target.record->pendingTarget = nullptr;
  }
  targets_.clear();
  targets_.shrink_to_fit();
}

void MyListWait::answerCallBack(DpMsgAnswer& answer) {
  TavLock lock;
  // The values come in request order, without the refused elements; several
  // targets may carry the same identifier, each gets the next value of it.
  std::size_t next = 0;
  for (auto& group : answer.groups()) {
    if (group.getErrorPtr() != nullptr) {
      ErrHdl::error(*group.getErrorPtr());
      continue;
    }
    for (auto& item : group.items()) {
      while (next < targets_.size() && !(targets_[next].id == item.getDpIdentifier())) ++next;
      if (next == targets_.size()) break;
      ListTarget& target = targets_[next++];
      DPCallback* record = target.record;
      if (record == nullptr) continue;
      record->value = item.getValuePtr();
      if (record->dp != nullptr) record->dp->valueChanged(*record);
      // The handler may have disconnected the record.
      if (target.record != nullptr) record->value = nullptr;
    }
  }
  release();
}

// --- DP: construction and connections ----------------------------------------

DP::DP(const char* dpText, ApiManager* owner) : manager(owner) {
  TavLock lock;
  DpIdentifier id;
  std::string canonical;
  if (dpText != nullptr && Manager::getId(dpText, id) && Manager::getName(id, canonical)) {
    // A DP's root element is spelt with a trailing dot; elements are appended
    // with their own leading dot.
    if (!canonical.empty() && canonical.back() == '.') canonical.pop_back();
    dpName = canonical;
  }
}

DP::~DP() {
  TavLock lock;
  if (manager != nullptr) manager->releaseRecordsOf(this);
}

bool DP::connectName(const std::string& name, std::unique_ptr<DPCallback> owned) {
  DpIdentifier id;
  if (name.size() > kMaxIdentifierName || !Manager::getId(name.c_str(), id)) return false;
  manager->registerCallback(owned.get(), name.c_str());
  DPCallback* record = owned.release();
  if (manager->queueConnect(record, id)) return true;
  // Ownership of the wait object passes to the platform with the request.
  return Manager::dpConnect(id, new MyWait(manager, record), true);
}

bool DP::connectDPValue1(const char* element) {
  TavLock lock;
  auto name = compose({dpName.c_str(), element, kOnline});
  if (!name) return false;
  return connectName(*name, std::make_unique<DPCallback>(manager, this, element, nullptr, 0));
}

bool DP::connectDPValue2(const char* prefix, const char* element) {
  TavLock lock;
  std::string name = composeConnectName(prefix, element);
  return connectName(
      name, std::make_unique<DPCallback>(manager, this, element, orEmpty(prefix).data(), 0));
}

bool DP::disconnectName(const std::string& name) {
  if (name.size() > kMaxIdentifierName) return false;
  DPCallback* found = nullptr;
  for (DPCallback* r = manager->findCallback(name.c_str()); r != nullptr;
       r = manager->findNextCallback(name.c_str())) {
    if (r->dp == this) {
      found = r;
      break;
    }
  }
  return manager->endConnection(name.c_str(), found);
}

bool DP::disconnectDPValue1(const char* element) {
  TavLock lock;
  auto name = compose({dpName.c_str(), element, kOnline});
  return name && disconnectName(*name);
}

bool DP::disconnectDPValue2(const char* prefix, const char* element) {
  TavLock lock;
  return disconnectName(composeConnectName(prefix, element));
}

// --- DP: one-shot reads --------------------------------------------------------

bool DP::readName(const std::string& name, std::unique_ptr<DPCallback> owned) {
  DpIdentifier id;
  if (!Manager::getId(name.c_str(), id)) return false;
  manager->pendingReads.add(owned.get());
  ++recordCount;
  auto* wait = new MyWait(manager, owned.get());
  if (!Manager::dpGet(id, wait, true)) return false;  // no answer will come: drop the record
  owned.release();                                    // lives until its answer
  return true;
}

bool DP::getDPValue1(const char* element) {
  TavLock lock;
  auto name = compose({dpName.c_str(), element, kOnline});
  return name && readName(*name, std::make_unique<DPCallback>(manager, this, element, nullptr, 1));
}

bool DP::getDPValue2(const char* tag, const char* element) {
  TavLock lock;
  auto name = compose({dpName.c_str(), element, kOnline});
  return name && readName(*name, std::make_unique<DPCallback>(manager, this, element, tag, 1));
}

// --- DP: single writes -------------------------------------------------------------

bool DP::setAtOnce(const DpIdentifier& id, const Variable& value, const char* name) {
  for (int attempt = 0; attempt < kSetAttempts; ++attempt) {
    bool accepted =
        stampSec != 0
            ? Manager::dpSetTimed(TimeVar(PVSSTime(stampSec, std::int64_t{stampMsec} * 1000000)),
                                  id, value, Manager::eventId, nullptr, true)
            : Manager::dpSet(id, value, Manager::eventId, nullptr, true);
    if (accepted) return true;
  }
  printApiLibPrefix();
  std::printf("dpSet: %s returned PVSS_FALSE, Exiting...\n", name);
  exitRequested.store(1);
  return false;
}

bool DP::sendOrQueue(const DpIdentifier& id, const Variable& value, const char* key) {
  if (manager->batchOpen() && stampSec == 0) return manager->queueWrite(id, value, key);
  return setAtOnce(id, value, key);
}

bool DP::doSetDpValue(const char* name, const Variable& value) {
  TavLock lock;
  DpIdentifier id;
  if (!Manager::getId(name, id)) {
    // The heartbeat DP is optional: its absence is no news.
    if (std::strstr(name, ".heart_beat:") != nullptr) return false;
    printApiLibPrefix();
    std::printf("dpSet: %s Does Not Exist\n", name);
    return false;
  }
  return sendOrQueue(id, value, name);
}

bool DP::doSetDpValueById(DPElem* elem, const Variable& value, int slot) {
  if (elem == nullptr || slot < 0 || slot >= ELEM_ID_COUNT) return false;
  TavLock lock;
  const DpIdentifier id = elem->ids(slot);
  if (id.isEmpty()) {
    // An element that never resolved (or whose DP is gone) would be refused
    // five times and end the process, or spoil a whole batch.
    printApiLibPrefix();
    std::printf("dpSet: %s Does Not Exist\n", elem->name.c_str());
    return false;
  }
  return sendOrQueue(id, value, elem->name.c_str());
}

bool DP::setComposed(std::initializer_list<const char*> parts, const Variable& value) {
  auto name = compose(parts);
  return name && doSetDpValue(name->c_str(), value);
}

bool DP::resolvesComposed(std::initializer_list<const char*> parts) {
  auto name = compose(parts);
  DpIdentifier id;
  return name && Manager::getId(name->c_str(), id);
}

bool DP::queueComposed(std::initializer_list<const char*> parts, const Variable& value) {
  auto name = compose(parts);
  if (!name) return false;
  TavLock lock;
  DpIdentifier id;
  if (!Manager::getId(name->c_str(), id)) return false;
  return manager->queueWrite(id, value, name->c_str());
}
