/*
 * Turns element names into platform requests: a name is composed from parts, resolved to a
 * DpIdentifier under the Tav lock, and then connected, read or written. Connects and reads wrap
 * the request in a DPCallback whose ownership moves to the manager, and the record's destructor
 * takes it out of the manager again. Ordinary writes meet in sendOrQueue, which measures the value
 * first and then either queues it or sets it at once; queueComposed bypasses that choice and
 * queues regardless. The DP constructor fixes dpName, on which later names are built, and the
 * destructor has the manager release the records still pointing at the object.
 */
#include "dpaccess/DP.hxx"

#include <atomic>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string_view>

#include "base/Log.hxx"
#include "dpaccess/DPElem.hxx"

namespace {

constexpr int kSetAttempts = 5;

// Starts at 1 and is drawn once per constructed record, so a record built at a reused address
// still gets a new number.
std::atomic<std::uint64_t> nextSerial{1};

// The parts back to back, or nothing when the result would pass the limit of
// composed identifier names.
std::optional<std::string> compose(std::initializer_list<const char*> parts) {
  std::string name;
  for (const char* part : parts) name.append(part ? part : "");
  // The limit applies to the whole result, suffix included: with the 16 characters of
  // ":_online.._value", DP name and element may share 239. A null part counts as empty text.
  if (name.size() > kMaxIdentifierName) return std::nullopt;
  return name;
}

// The view ends in a terminating zero in both cases, which connectDPValue2 relies on when it
// passes data() on as a C string.
std::string_view orEmpty(const char* text) { return text ? std::string_view(text) : ""; }

}  // namespace

// --- DPCallback and names ---------------------------------------------------

DPCallback::DPCallback(DPManager* owner, DP* target, const char* elementPart, const char* tagText,
                       int oneShotFlag)
    : dp(target), manager(owner), serial(nextSerial.fetch_add(1)), oneShot(oneShotFlag != 0) {
  if (tagText != nullptr) tag = tagText;
  // Until the record gets its key (a one-shot record never does) the key
  // holds the element part itself.
  name = orEmpty(elementPart);
  // Here the key is the element part itself, so the element is found at offset 0 with its full
  // length.
  keyChanged(name);
}

std::string_view DPCallback::element() const {
  if (ownElement_) return *ownElement_;
  return std::string_view(name).substr(elementAt_, elementSize_);
}

void DPCallback::keyChanged(std::string_view elementText) {
  // The first match is enough, since any occurrence spells the same text. In
  // "System1:Pump.state:_online.._value" the element ".state" is kept as offset 12 and size 6.
  const std::size_t at = name.find(elementText);
  if (at != std::string::npos &&
      at + elementText.size() <= std::numeric_limits<std::uint16_t>::max()) {
    elementAt_ = static_cast<std::uint16_t>(at);
    elementSize_ = static_cast<std::uint16_t>(elementText.size());
    // Drop the separate copy only after offset and size are stored, as elementText may be a view
    // into that copy.
    ownElement_ = nullptr;
  } else {
    ownElement_ = elementText;
  }
}

// The manager is told in the destructor body, while the key and links of the record are still
// intact.
DPCallback::~DPCallback() {
  if (manager != nullptr) manager->forgetRecord(*this);
}

void destroyRecord(DPCallback* record) { std::unique_ptr<DPCallback> ended(record); }

std::string composeConnectName(const char* prefix, const char* element) {
  std::string name(prefix ? prefix : "");
  name.append(element ? element : "");
  std::size_t colons = 0;
  for (char c : name) colons += c == ':';
  // One colon, as in "System1:Pump.state", means no config was given, so the suffix is added;
  // "System1:Pump.state:_online.._stime" has two and stays as it is.
  if (colons < 2) name.append(kOnline);
  return name;
}

// --- DP: construction and connections ----------------------------------------

DP::DP(const char* dpText, DPManager* owner) : manager(owner) {
  TavLock lock;
  DpIdentifier id;
  std::string canonical;
  if (dpText != nullptr && Manager::getId(dpText, id) && Manager::getName(id, canonical)) {
    // A DP's root element is spelt with a trailing dot; elements are appended
    // with their own leading dot.
    if (!canonical.empty() && canonical.back() == '.') canonical.pop_back();
    // Without the trailing dot, "System1:Pump" plus ".state" joins correctly; with it the name
    // would hold two dots. An unresolved DP leaves dpName empty.
    dpName = canonical;
  }
}

DP::~DP() {
  TavLock lock;
  if (manager != nullptr) manager->releaseRecordsOf(this);
}

bool DP::connectName(const std::string& name, std::unique_ptr<DPCallback> owned) {
  DpIdentifier id;
  // composeConnectName has no length limit of its own, so names from connectDPValue2 are checked
  // here. On refusal the record is destroyed with owned.
  if (name.size() > kMaxIdentifierName || !Manager::getId(name.c_str(), id)) return false;
  return manager->connectRecord(std::move(owned), name, id);
}

bool DP::connectDPValue1(const char* element, std::int32_t slot) {
  TavLock lock;
  auto name = compose({dpName.c_str(), element, kOnline});
  if (!name) return false;
  auto record = std::make_unique<DPCallback>(manager, this, element, nullptr, 0);
  record->slot = slot;
  return connectName(*name, std::move(record));
}

bool DP::connectDPValue2(const char* prefix, const char* element, std::int32_t slot) {
  TavLock lock;
  std::string name = composeConnectName(prefix, element);
  // A null prefix is stored as a present but empty tag, unlike connectDPValue1, which leaves the
  // tag absent.
  auto record = std::make_unique<DPCallback>(manager, this, element, orEmpty(prefix).data(), 0);
  record->slot = slot;
  return connectName(name, std::move(record));
}

bool DP::disconnectName(const std::string& name) {
  if (name.size() > kMaxIdentifierName) return false;
  // The name is passed on unresolved, together with this DP, so removal does not depend on the
  // identifier still existing.
  return manager->disconnectRecord(name, this);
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
  return manager->readRecord(std::move(owned), id);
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
  // Attempts follow each other without a pause, and the first accepted one ends the loop. stampSec
  // alone selects the timed call; stampMsec is scaled to nanoseconds, 250 becoming 250000000.
  for (int attempt = 0; attempt < kSetAttempts; ++attempt) {
    bool accepted =
        stampSec != 0
            ? Manager::dpSetTimed(TimeVar(PVSSTime(stampSec, std::int64_t{stampMsec} * 1000000)),
                                  id, value, Manager::eventId, nullptr, true)
            : Manager::dpSet(id, value, Manager::eventId, nullptr, true);
    if (accepted) return true;
  }
  apiLibReport("dpSet: %s returned PVSS_FALSE, Exiting...", name);
  // The call may return, so callers still get false for the refused write.
  manager->requestExit();
  return false;
}

void DP::valueTooLarge(const char* name, std::size_t bytes) {
  apiLibReport("dpSet: %s: value of %zu bytes dropped, one set message carries at most %zu", name,
               bytes, Manager::setMessageRoom());
}

std::optional<std::size_t> DP::messageBytesOf(const DpIdentifier& id, const Variable& value,
                                              const char* name) {
  const std::size_t bytes = Manager::setItemBytes(id, value);
  if (bytes <= Manager::setMessageRoom()) return bytes;
  valueTooLarge(name, bytes);
  return std::nullopt;
}

bool DP::sendOrQueue(const DpIdentifier& id, const Variable& value, const char* key) {
  const auto bytes = messageBytesOf(id, value, key);
  if (!bytes) return false;
  // queueWrite takes no time, so a stamped write goes out at once even while the batch is open.
  // The caller keeps its value, hence the clone.
  if (manager->batchOpen() && stampSec == 0)
    return manager->queueWrite(id, value.clone(), key, *bytes);
  return setAtOnce(id, value, key);
}

bool DP::sendOrQueue(const DpIdentifier& id, std::unique_ptr<Variable> value, const char* key) {
  // The value must not be null: it is dereferenced here, before any move into the batch.
  const auto bytes = messageBytesOf(id, *value, key);
  if (!bytes) return false;
  if (manager->batchOpen() && stampSec == 0)
    return manager->queueWrite(id, std::move(value), key, *bytes);
  return setAtOnce(id, *value, key);
}

bool DP::doSetDpValue(const char* name, const Variable& value) {
  TavLock lock;
  DpIdentifier id;
  if (!Manager::getId(name, id)) {
    // The heartbeat DP is optional: its absence is no news.
    if (std::strstr(name, ".heart_beat:") != nullptr) return false;
    apiLibReport("dpSet: %s Does Not Exist", name);
    return false;
  }
  return sendOrQueue(id, value, name);
}

std::optional<DpIdentifier> DP::elemIdOf(DPElem* elem, int slot) {
  if (elem == nullptr || slot < 0 || slot >= ELEM_ID_COUNT) return std::nullopt;
  const DpIdentifier id = elem->ids(slot);
  if (id.isEmpty()) {
    // An element that never resolved (or whose DP is gone) would be refused
    // five times and end the process, or spoil a whole batch.
    apiLibReport("dpSet: %s Does Not Exist", elem->name.c_str());
    return std::nullopt;
  }
  return id;
}

bool DP::doSetDpValueById(DPElem* elem, const Variable& value, int slot) {
  TavLock lock;
  const auto id = elemIdOf(elem, slot);
  // elem is dereferenced only once an identifier was found, which rules out a null elem.
  return id && sendOrQueue(*id, value, elem->name.c_str());
}

bool DP::setComposed(std::initializer_list<const char*> parts, const Variable& value) {
  auto name = compose(parts);
  return name && doSetDpValue(name->c_str(), value);
}

bool DP::resolvesComposed(std::initializer_list<const char*> parts) {
  auto name = compose(parts);
  DpIdentifier id;
  // Takes no Tav lock here, so the caller has to hold it already.
  return name && Manager::getId(name->c_str(), id);
}

bool DP::queueComposed(std::initializer_list<const char*> parts, const Variable& value) {
  auto name = compose(parts);
  if (!name) return false;
  TavLock lock;
  DpIdentifier id;
  // An unresolved name gives false without a message, unlike doSetDpValue.
  if (!Manager::getId(name->c_str(), id)) return false;
  const auto bytes = messageBytesOf(id, value, name->c_str());
  return bytes && manager->queueWrite(id, value.clone(), name->c_str(), *bytes);
}
