#include "dpaccess/ApiManager.hxx"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <vector>

#include "base/Log.hxx"
#include "dpaccess/BatchBytes.hxx"

namespace {

constexpr const char* kShortOnline = ":online..value";

// The flag of the process's one manager, for the signal handler, which may
// store to lock-free atomics only.
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<std::atomic<int>*>::is_always_lock_free);
std::atomic<std::atomic<int>*> signalExitFlag{nullptr};

void requestExitOnSignal(int) {
  if (std::atomic<int>* flag = signalExitFlag.load()) flag->store(1);
}

// Read by the Tav threads (the receive bound) while the main thread flushes.
std::atomic<std::size_t> batchBytesHeld{0};

// What a value object of the platform holds, estimated from its kind: the
// object and its allocation, a text's characters, and for a dyn a pointer
// and an object per entry.
constexpr std::size_t kValueObjectBytes = 48;

std::size_t heldBytesOf(const Variable& value) {
  if (value.isA() == TEXT_VAR)
    return kValueObjectBytes + static_cast<const TextVar&>(value).getString().size();
  if (value.isA() != DYN_VAR) return kValueObjectBytes;
  const auto& dyn = static_cast<const DynVar&>(value);
  std::size_t bytes = kValueObjectBytes;
  for (std::size_t i = 0; i < dyn.getArrayLength(); ++i)
    bytes += sizeof(void*) + heldBytesOf(*dyn.getAt(i));
  return bytes;
}

void installSignalHandlers() {
  struct sigaction action = {};
  action.sa_handler = requestExitOnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

std::size_t batchedBytes() { return batchBytesHeld.load(std::memory_order_relaxed); }

const char* normalizeCallbackName(const char* name, NameBuffer& buffer) {
  std::size_t length = 0;
  if (name != nullptr) {
    while (length < buffer.size() - 1 && name[length] != '\0') ++length;
    std::memcpy(buffer.data(), name, length);
  }
  buffer[length] = '\0';
  char* at = std::strstr(buffer.data(), kShortOnline);
  if (at != nullptr) {
    std::size_t room = buffer.data() + buffer.size() - 1 - at;
    std::size_t copied = std::min(room, std::strlen(kOnline));
    std::memcpy(at, kOnline, copied);
    at[copied] = '\0';
  }
  return buffer.data();
}

ApiManager::ApiManager(std::atomic<int>& exitFlag)
    : Manager(ManagerIdentifier(API_MAN, Resources::getManNum())), exitRequested(exitFlag) {
  signalExitFlag = &exitRequested;
  installSignalHandlers();
}

void ApiManager::addHotLinksDone(std::function<void()> step) {
  hotLinksDone_.push_back(std::move(step));
}

void ApiManager::addSystemMessageStep(std::function<void(const SysMsg&)> step) {
  systemMessageSteps_.push_back(std::move(step));
}

ApiManager::~ApiManager() {
  std::atomic<int>* mine = &exitRequested;
  signalExitFlag.compare_exchange_strong(mine, nullptr);
}

// --- callback table ------------------------------------------------------------

void ApiManager::registerCallback(DPCallback* record, const char* name) {
  TavLock lock;
  NameBuffer buffer;
  DpIdentifier id;
  const bool resolves = Manager::getId(normalizeCallbackName(name, buffer), id);
  registerCallback(record, name, resolves ? id : DpIdentifier());
}

void ApiManager::registerCallback(DPCallback* record, const char* name, const DpIdentifier& id) {
  TavLock lock;
  // Stored in the long form that every lookup normalises to, so a connect
  // made with the short form still receives its hotlinks.
  NameBuffer buffer;
  const std::string element(record->element());
  callbacks.add(normalizeCallbackName(name, buffer), record);
  record->keyChanged(element);
  record->registered = true;
  if (record->dp != nullptr) ++record->dp->recordCount;
  linkReceiver(record, id);
}

void ApiManager::linkReceiver(DPCallback* record, const DpIdentifier& id) {
  // A hotlink reaches the records whose key is its identifier's name, so
  // only a key spelt as the platform names the identifier receives any.
  std::string own;
  if (id.isEmpty() || !Manager::getName(id, own) || own != record->name) return;
  auto& entry = *receivers.try_emplace(id).first;
  ReceiverChain& chain = entry.second;
  record->nextReceiver = chain.tail != nullptr ? chain.head() : record;
  if (chain.tail != nullptr) chain.tail->nextReceiver = record;
  chain.tail = record;
  record->receiverEntry = &entry;
}

void ApiManager::unlinkReceiver(DPCallback* record) {
  auto* entry = record->receiverEntry;
  if (entry == nullptr) return;
  ReceiverChain& chain = entry->second;
  // One record per element is the rule, and a disconnect walks the
  // element's records anyway: a link back would cost every record its size.
  DPCallback* before = record;
  while (before->nextReceiver != record) before = before->nextReceiver;
  before->nextReceiver = record->nextReceiver;
  if (chain.tail == record) chain.tail = before == record ? nullptr : before;
  record->nextReceiver = nullptr;
  record->receiverEntry = nullptr;
  ++receiverUnlinks;
  if (chain.tail == nullptr) {
    const DpIdentifier id = entry->first;  // the entry goes with the erase
    receivers.erase(id);
  }
}

std::size_t IdentifierHash::operator()(const DpIdentifier& id) const noexcept {
  std::uint64_t h = static_cast<std::uint32_t>(id.getDp());
  h = h * 0x9E3779B97F4A7C15ULL ^ static_cast<std::uint32_t>(id.getElement());
  h = h * 0x9E3779B97F4A7C15ULL ^ id.getAttr();
  h = h * 0x9E3779B97F4A7C15ULL ^
      (static_cast<std::uint64_t>(static_cast<std::uint32_t>(id.getSystem())) << 8 |
       static_cast<std::uint8_t>(id.getConfig()));
  return static_cast<std::size_t>(h ^ (h >> 29));
}

DPCallback* ApiManager::findCallback(const char* name) {
  TavLock lock;
  NameBuffer buffer;
  return static_cast<DPCallback*>(callbacks.find(normalizeCallbackName(name, buffer)));
}

DPCallback* ApiManager::findNextCallback(const char* name) {
  TavLock lock;
  NameBuffer buffer;
  return static_cast<DPCallback*>(callbacks.findNext(normalizeCallbackName(name, buffer)));
}

int ApiManager::countCallbacks(const char* name) {
  TavLock lock;
  NameBuffer buffer;
  return callbacks.count(normalizeCallbackName(name, buffer));
}

void ApiManager::unregisterCallback(DPCallback* record, const char* /*name*/) {
  TavLock lock;
  // The record's own key names the bucket it is linked in.
  callbacks.remove(record->name.c_str(), record);
  unlinkReceiver(record);
  if (record->dp != nullptr) --record->dp->recordCount;
  record->registered = false;
}

bool ApiManager::isLiveReceiver(const DpIdentifier& id, const DPCallback* record,
                                std::uint64_t serial) {
  auto found = receivers.find(id);
  if (found == receivers.end()) return false;
  const ReceiverChain& chain = found->second;
  for (const DPCallback* r = chain.head();; r = r->nextReceiver) {
    if (r == record) return r->serial == serial;
    if (r == chain.tail) return false;
  }
}

bool ApiManager::isLiveRecord(const char* name, const DPCallback* record, std::uint64_t serial) {
  for (NamedItem* r = callbacks.find(name); r != nullptr; r = callbacks.findNext(name)) {
    if (r == record) return static_cast<const DPCallback*>(r)->serial == serial;
  }
  return false;
}

void ApiManager::releaseRecordsOf(DP* dp) {
  TavLock lock;
  // Items disconnect their elements themselves; the walk is for the rest.
  if (dp->recordCount == 0) return;
  for (NamedItem* item = callbacks.first(); item != nullptr;) {
    NamedItem* following = callbacks.next();
    auto* record = static_cast<DPCallback*>(item);
    if (record->dp == dp) endConnection(record->name.c_str(), record);
    item = following;
  }
  for (DLLItem* link = pendingReads.getHead(); link != nullptr; link = pendingReads.getNext()) {
    auto* record = static_cast<DPCallback*>(link);
    if (record->dp == dp) {
      record->dp = nullptr;
      --dp->recordCount;
    }
  }
}

bool ApiManager::disconnectDPValue(const char* name) {
  TavLock lock;
  std::string full = composeConnectName(name, "");
  if (full.size() > kMaxIdentifierName) return false;
  return endConnection(full.c_str(), findCallback(full.c_str()));
}

bool ApiManager::endConnection(const char* name, DPCallback* record) {
  TavLock lock;
  // A connect still waiting in the batch would otherwise go out after its
  // disconnect and stay for good.
  flushConnects();
  DpIdentifier id;
  bool result = Manager::getId(name, id) && Manager::dpDisconnect(id, Manager::eventId);
  if (record != nullptr) destroyRecord(record);
  return result;
}

// --- records of the DPs -------------------------------------------------------

bool ApiManager::connectRecord(std::unique_ptr<DPCallback> owned, const std::string& name,
                               const DpIdentifier& id) {
  TavLock lock;
  registerCallback(owned.get(), name.c_str(), id);
  DPCallback* record = owned.release();  // the callback table's until its disconnect
  if (queueConnect(record, id)) return true;
  // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): the request's final flag hands it over
  return Manager::dpConnect(id, new MyWait(this, record), true);
}

bool ApiManager::disconnectRecord(const std::string& name, const DP* dp) {
  TavLock lock;
  DPCallback* found = nullptr;
  for (DPCallback* r = findCallback(name.c_str()); r != nullptr;
       r = findNextCallback(name.c_str())) {
    if (r->dp == dp) {
      found = r;
      break;
    }
  }
  return endConnection(name.c_str(), found);
}

bool ApiManager::readRecord(std::unique_ptr<DPCallback> owned, const DpIdentifier& id) {
  TavLock lock;
  pendingReads.add(owned.get());
  if (owned->dp != nullptr) ++owned->dp->recordCount;
  // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): the request's final flag hands it over
  auto* wait = new MyWait(this, owned.get());
  if (!Manager::dpGet(id, wait, true)) return false;  // no answer will come: drop the record
  // The record lives until its answer, which destroys it.
  static_cast<void>(owned.release());
  return true;
}

void ApiManager::forgetRecord(DPCallback& record) {
  if (record.registered) unregisterCallback(&record, record.name.c_str());
  if (record.pendingTarget != nullptr) record.pendingTarget->record = nullptr;
  if (record.next != nullptr) {
    TavLock lock;
    pendingReads.remove(&record);
    if (record.dp != nullptr) --record.dp->recordCount;
  }
}

// --- answers ------------------------------------------------------------------------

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
  std::size_t values = 0;
  bool refusals = false;
  for (auto& group : answer.groups()) {
    if (group.getErrorPtr() != nullptr) {
      ErrHdl::error(*group.getErrorPtr());
      refusals = true;
      continue;
    }
    values += group.items().size();
  }
  if (!refusals && values == targets_.size()) {
    deliverInOrder(answer);
  } else {
    deliverById(answer);
  }
  release();
}

void MyListWait::deliverInOrder(DpMsgAnswer& answer) {
  std::size_t next = 0;
  for (auto& group : answer.groups()) {
    for (auto& item : group.items()) deliver(targets_[next++], item.getValuePtr());
  }
}

void MyListWait::deliverById(DpMsgAnswer& answer) {
  // The values come in request order, without the refused elements; several
  // targets may carry the same identifier, each gets the next value of it.
  // A target whose record is gone takes none: a later target of the same
  // identifier may get that value, which is the one its own would be. A
  // value that no live target takes costs a walk of the rest of the list
  // (at most kConnectChunk targets); it leaves the position as it was.
  std::vector<DpIdentifier> ids(targets_.size());
  for (std::size_t i = 0; i < targets_.size(); ++i) {
    if (targets_[i].record != nullptr) Manager::getId(targets_[i].record->name.c_str(), ids[i]);
  }
  std::size_t next = 0;
  for (auto& group : answer.groups()) {
    if (group.getErrorPtr() != nullptr) continue;
    for (auto& item : group.items()) {
      std::size_t at = next;
      while (at < targets_.size() &&
             (targets_[at].record == nullptr || !(ids[at] == item.getDpIdentifier())))
        ++at;
      if (at == targets_.size()) continue;
      next = at + 1;
      deliver(targets_[at], item.getValuePtr());
    }
  }
}

void MyListWait::deliver(ListTarget& target, Variable* value) {
  DPCallback* record = target.record;
  if (record == nullptr) return;
  record->value = value;
  if (record->dp != nullptr) record->dp->valueChanged(*record);
  // The handler may have disconnected the record.
  if (target.record != nullptr) record->value = nullptr;
}

// --- connect batch ----------------------------------------------------------------

void ApiManager::openConnectBatch() { ++connectBatchDepth; }

void ApiManager::closeConnectBatch() {
  if (connectBatchDepth > 0 && --connectBatchDepth == 0) flushConnects();
}

bool ApiManager::queueConnect(DPCallback* record, const DpIdentifier& id) {
  if (connectBatchDepth == 0) return false;
  queuedConnects.push_back(ListTarget{record});
  queuedIds.push_back(id);
  if (queuedConnects.size() >= kConnectChunk) flushConnects();
  return true;
}

void ApiManager::flushConnects() {
  TavLock lock;
  if (queuedConnects.empty()) return;
  std::vector<ListTarget> targets;
  targets.swap(queuedConnects);
  DpIdentList ids;
  ids.swap(queuedIds);
  // Kept aside for the fallback: a refused list deletes its wait object,
  // which unlinks the records.
  std::vector<DPCallback*> records;
  records.reserve(targets.size());
  for (const ListTarget& target : targets) records.push_back(target.record);
  // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): the request's final flag hands it over
  if (Manager::dpConnect(ids, new MyListWait(std::move(targets)), true)) return;
  // The platform refuses a whole list for one element it would refuse
  // alone; one by one, each element gets its own answer or refusal.
  for (std::size_t i = 0; i < records.size(); ++i) {
    // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): as above
    Manager::dpConnect(ids[i], new MyWait(this, records[i]), true);
  }
}

ConnectBatch::ConnectBatch(ApiManager* manager) : manager_(manager) {
  if (manager_ != nullptr) manager_->openConnectBatch();
}

ConnectBatch::~ConnectBatch() {
  if (manager_ != nullptr) manager_->closeConnectBatch();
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

void ApiManager::doReceive(SysMsg& message) {
  Manager::doReceive(message);
  for (const auto& step : systemMessageSteps_) step(message);
}

void ApiManager::dispatchHotLink(DpMsgHotLink& message) {
  TavLock lock;
  for (auto& group : message.groups()) {
    for (const auto& item : group.items()) deliverValue(item.getDpIdentifier(), item.getValuePtr());
  }
  for (const auto& step : hotLinksDone_) step();
}

namespace {

// The records one delivery reaches, with the serial each had when it was
// fixed. A few per element are the rule; they stay on the stack.
class FixedReceivers {
 public:
  struct Receiver {
    DPCallback* record;
    std::uint64_t serial;
  };
  void add(DPCallback* record) {
    const Receiver receiver{record, record->serial};
    if (count_ < kOnStack) {
      first_[count_] = receiver;
    } else {
      more_.push_back(receiver);
    }
    ++count_;
  }
  std::size_t size() const { return count_; }
  const Receiver& operator[](std::size_t i) const {
    return i < kOnStack ? first_[i] : more_[i - kOnStack];
  }

 private:
  static constexpr std::size_t kOnStack = 16;
  std::array<Receiver, kOnStack> first_;  // only the entries below count_ are read
  std::vector<Receiver> more_;
  std::size_t count_ = 0;
};

}  // namespace

void ApiManager::deliverValue(const DpIdentifier& id, Variable* value) {
  auto found = receivers.find(id);
  if (found == receivers.end()) return;
  // Fixed before the first delivery, as by name (see below).
  FixedReceivers fixed;
  const ReceiverChain& chain = found->second;
  for (DPCallback* r = chain.head();; r = r->nextReceiver) {
    fixed.add(r);
    if (r == chain.tail) break;
  }
  const std::uint64_t unlinks = receiverUnlinks;
  for (std::size_t i = 0; i < fixed.size(); ++i) {
    const FixedReceivers::Receiver& receiver = fixed[i];
    deliverToReceiver(id, receiver.record, receiver.serial, unlinks, value);
  }
}

void ApiManager::deliverToReceiver(const DpIdentifier& id, DPCallback* record, std::uint64_t serial,
                                   std::uint64_t unlinks, Variable* value) {
  // Unlinking is the only way out of the receivers (destroying a record
  // unlinks it), so while the count stands every fixed receiver lives.
  const auto alive = [&] {
    return receiverUnlinks == unlinks || isLiveReceiver(id, record, serial);
  };
  if (!alive()) return;
  record->value = value;
  if (record->dp != nullptr) record->dp->valueChanged(*record);
  if (!alive()) return;
  record->value = nullptr;
  if (record->oneShot) destroyRecord(record);
}

void ApiManager::deliverValue(const std::string& rawName, Variable* value) {
  TavLock lock;
  NameBuffer buffer;
  const char* name = normalizeCallbackName(rawName.c_str(), buffer);
  // The receivers are fixed before the first delivery: a handler may
  // connect, disconnect or destroy records, which must neither move this
  // delivery's position nor be delivered to once gone.
  FixedReceivers fixed;
  for (NamedItem* r = callbacks.find(name); r != nullptr; r = callbacks.findNext(name))
    fixed.add(static_cast<DPCallback*>(r));
  for (std::size_t i = 0; i < fixed.size(); ++i) {
    const FixedReceivers::Receiver& receiver = fixed[i];
    deliverTo(name, receiver.record, receiver.serial, value);
  }
}

void ApiManager::deliverTo(const char* name, DPCallback* record, std::uint64_t serial,
                           Variable* value) {
  if (!isLiveRecord(name, record, serial)) return;
  record->value = value;
  if (record->dp != nullptr) record->dp->valueChanged(*record);
  if (!isLiveRecord(name, record, serial)) return;
  record->value = nullptr;
  if (record->oneShot) destroyRecord(record);
}

// --- write batch ------------------------------------------------------------------

bool ApiManager::openBatch() {
  if (batchList) return true;
  batchList = spareList ? std::move(spareList) : std::make_unique<DpIdValueList>();
  return true;
}

bool ApiManager::queueWrite(const DpIdentifier& id, std::unique_ptr<Variable> value,
                            const char* key, std::size_t messageBytes) {
  const std::size_t held = sizeof(PendingWrite) + std::strlen(key) + heldBytesOf(*value);
  PendingWrite& pending = pendingValues.add(id, std::move(value), key);
  pending.messageBytes = messageBytes;
  pending.heldBytes = held;
  if (batchBytesHeld.fetch_add(held) + held >= kMaxBatchBytes ||
      pendingValues.size() >= kBatchLimit) {
    dpSetMultiple();
    openBatch();
  }
  return true;
}

bool ApiManager::queueWrite(const DpIdentifier& id, const Variable& value, const char* key) {
  return queueWrite(id, value.clone(), key, Manager::setItemBytes(id, value));
}

std::size_t ApiManager::fillBatch() {
  if (!batchList) return 0;
  std::size_t taken = 0;
  for (PendingWrite& pending : pendingValues) {
    if (pending.delay != 0) continue;
    if (batchList->getNumberOfItems() > 0 &&
        batchListBytes + pending.messageBytes > Manager::setMessageRoom())
      sendBatch();
    // The entry is dropped once the flush is over: its value is not needed
    // any more, sent or refused, so it moves instead of a copy.
    batchList->appendItem(pending.id, std::move(pending.value));
    batchListBytes += pending.messageBytes;
    ++taken;
  }
  return taken;
}

void ApiManager::sendBatch() {
  if (!Manager::dpSet(*batchList, Manager::eventId, nullptr, true)) {
    apiLibReport("dpSetMultiple: returned PVSS_FALSE, Exiting...");
    requestExit();
    batchRefused = true;
  }
  batchList->clear();
  batchListBytes = 0;
}

void ApiManager::purgePending() { batchBytesHeld.fetch_sub(pendingValues.purgeDue()); }

bool ApiManager::dpSetMultiple() {
  batchRefused = false;
  if (fillBatch() == 0) return false;
  if (batchList->getNumberOfItems() > 0) sendBatch();
  batchList->clear();
  spareList = std::move(batchList);
  batchListBytes = 0;
  purgePending();
  return !batchRefused;
}

void ApiManager::flushAll() {
  TavLock lock;
  // Every key with queued values has one that is due, so each round sends.
  while (pendingValues.size() > 0) {
    openBatch();
    if (!dpSetMultiple()) break;  // refused: the process is ending already
  }
  batchList.reset();
}

bool ApiManager::dpSetMultipleAttributes(DpIdValueList& list) {
  TavLock lock;
  bool result = Manager::dpSet(list, Manager::eventId, nullptr, true);
  if (!result) {
    apiLibReport(
        "dpSetMultipleAttributes: returned PVSS_FALSE, Exiting...\nSetting Attributes: %zu",
        list.getNumberOfItems());
    requestExit();
  }
  return result;
}
