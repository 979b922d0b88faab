// The static Manager API over the one ManagerCore of the process.
#include "oa/Manager.hxx"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "api/ManagerCore.hxx"
#include "core/Protocol.hxx"

namespace {

// A plain pointer: nothing to destroy at exit, so it stays valid for as long
// as any Manager can still run its destructor.
Manager* theManager = nullptr;
// Points into the core_ of theManager and is set and cleared together with it. While it is null,
// the calls below fail or return a default.
oa::api::ManagerCore* core = nullptr;

// A refused request still uses up a wait object passed with passWait true, so the caller must not
// touch it after false is returned.
bool refuse(WaitForAnswer* wait, bool passWait) {
  // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): passWait handed it to us
  if (passWait) delete wait;
  return false;
}

// The message gets its own clone, so the caller's value stays with the caller.
oa::wire::Set setMessage(const DpIdentifier& id, const Variable& value) {
  oa::wire::Set m;
  m.items.push_back(oa::wire::IdValue{id, value.clone()});
  return m;
}

}  // namespace

ManagerIdentifier Manager::eventId(EVENT_MAN, 0);

Manager::Manager(const ManagerIdentifier& id)
    : core_(std::make_unique<oa::api::ManagerCore>(*this, id)) {
  // The static calls go to the manager constructed last.
  theManager = this;
  core = core_.get();
}

Manager::Manager(const ManagerIdentifier& id, const CommonNameService&) : Manager(id) {}

Manager::~Manager() {
  // Destroying an older manager must not cut off a newer one. This body runs before core_ is
  // destroyed, so wait objects deleted along with the core already find no manager here.
  if (theManager == this) {
    theManager = nullptr;
    core = nullptr;
  }
}

Manager* Manager::getManPtr() { return theManager; }

// The number and the identifier list are ignored. The flag decides whether to retry until the
// first connection succeeds or to give up after one attempt.
bool Manager::connectToData(unsigned, const DpIdentList*, bool wait) {
  return core && core->connectToData(wait);
}

bool Manager::connectToEvent(bool) { return core && core->connectToEvent(); }

int Manager::getManagerState() { return core ? core->state() : STATE_NOT_INITIALIZED; }

bool Manager::isEvConnOpen() { return core && core->evConnOpen(); }

void Manager::dispatch(long seconds, long microseconds) {
  // Both parts add up: dispatch(1, 500000) waits up to 1.5 seconds.
  const auto timeout = std::chrono::seconds(seconds) + std::chrono::microseconds(microseconds);
  if (core) core->dispatch(timeout);
}

void Manager::wakeDispatch() { oa::api::wakeConnectionPoll(); }

// std::exit does not unwind the stack, so a Manager held in a local variable is not destroyed.
void Manager::exit(int code) {
  std::cout.flush();
  std::fflush(stdout);
  std::exit(code);
}

ManagerIdentifier Manager::getMyManagerId() { return core ? core->myId() : ManagerIdentifier(); }

bool Manager::getId(const char* name, DpIdentifier& id) {
  return core && name && core->catalog().resolve(name, id);
}

bool Manager::getName(const DpIdentifier& id, std::string& name) {
  if (!core) return false;
  auto found = core->catalog().nameOf(id);
  // On failure the caller's string keeps its old content.
  if (!found) return false;
  name = std::move(*found);
  return true;
}

bool Manager::getIdSet(const char* pattern, DpIdentList& ids, DpElementType typeFilter) {
  return core && pattern && core->catalog().expand(pattern, typeFilter, ids);
}

// The pointer is valid only as long as the manager that owns the core.
DpIdentification* Manager::getDpIdentificationPtr() { return core; }

bool Manager::dpConnect(const DpIdentifier& id, WaitForAnswer* wait, bool passWait) {
  return dpConnect(DpIdentList{id}, wait, passWait);
}

bool Manager::dpConnect(const DpIdentList& ids, WaitForAnswer* wait, bool passWait) {
  return core ? core->connect(ids, wait, passWait) : refuse(wait, passWait);
}

bool Manager::dpDisconnect(const DpIdentifier& id, const ManagerIdentifier&) {
  return core && core->disconnect(id);
}

bool Manager::dpGet(const DpIdentifier& id, WaitForAnswer* wait, bool passWait) {
  return core ? core->get(DpIdentList{id}, wait, passWait) : refuse(wait, passWait);
}

bool Manager::dpSet(const DpIdentifier& id, const Variable& value, const ManagerIdentifier&,
                    WaitForAnswer* wait, bool passWait) {
  return core ? core->set(setMessage(id, value), wait, passWait) : refuse(wait, passWait);
}

bool Manager::dpSetTimed(const Variable& time, const DpIdentifier& id, const Variable& value,
                         const ManagerIdentifier&, WaitForAnswer* wait, bool passWait) {
  // The type test has to come first, because the static_cast below is valid only for a TimeVar.
  if (!core || time.isA() != TIME_VAR) return refuse(wait, passWait);
  oa::wire::Set m = setMessage(id, value);
  m.timed = true;
  m.time = static_cast<const TimeVar&>(time).getValue();
  return core->set(std::move(m), wait, passWait);
}

bool Manager::dpSet(const DpIdValueList& list, const ManagerIdentifier&, WaitForAnswer* wait,
                    bool passWait) {
  if (!core) return refuse(wait, passWait);
  oa::wire::Set m;
  m.items.reserve(list.getNumberOfItems());
  for (const auto& item : list.items())
    m.items.push_back(oa::wire::IdValue{item.getDpIdentifier(), item.getValuePtr()->clone()});
  return core->set(std::move(m), wait, passWait);
}

// This is what the set header leaves of a frame. Adding up setItemBytes over the items tells
// whether a list fits into one dpSet.
std::size_t Manager::setMessageRoom() { return oa::wire::kMaxFrame - oa::wire::kSetHeaderBytes; }

std::size_t Manager::setItemBytes(const DpIdentifier& id, const Variable& value) {
  return oa::wire::itemBytes(id, value);
}

bool Manager::dpCreate(const char* dpName, const char* typeName, WaitForAnswer* wait,
                       bool passWait) {
  // Null names are refused here because the core takes std::string, which must not be built from a
  // null pointer.
  if (!core || !dpName || !typeName) return refuse(wait, passWait);
  return core->create(dpName, typeName, wait, passWait);
}

bool Manager::dpDelete(const char* dpName, WaitForAnswer* wait, bool passWait) {
  if (!core || !dpName) return refuse(wait, passWait);
  return core->remove(dpName, wait, passWait);
}

bool Manager::dpRedundancy(int command, WaitForAnswer* wait, bool passWait) {
  // The range is checked before the cast to the enum: 0, 1 and 2 pass, while -1 or 3 is refused
  // and nothing is sent.
  if (!core || command < 0 || command > 2) return refuse(wait, passWait);
  return core->redu(static_cast<oa::wire::ReduCommand>(command), wait, passWait);
}

void Manager::failNextSets(int count) {
  if (core) core->failNextSets(count);
}

// Hotlinks that do not belong to a HotLinkWaitForAnswer connect arrive here, and this body drops
// them.
void Manager::doReceive(DpMsg&) {}

void Manager::doReceive(SysMsg&) {}
