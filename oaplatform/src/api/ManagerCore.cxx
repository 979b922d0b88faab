/*
 * Runs the manager's side of the dialogue with the event manager. Requests are checked against the
 * local catalog, numbered from one shared counter and sent at once; their answers are handled only
 * inside dispatch, which matches them to wait objects by that number. The first connection must
 * deliver a catalog before any request can pass. Wait objects handed over are deleted at the end
 * of a dispatch or with the core, while a request refused up front deletes its object immediately.
 */
#include "api/ManagerCore.hxx"

#include <algorithm>
#include <thread>

#include "core/Convert.hxx"
#include "core/ElementTypes.hxx"
#include "oa/ErrHdl.hxx"

namespace oa::api {
namespace {

constexpr auto kConnectTimeout = std::chrono::milliseconds(2000);
constexpr auto kWelcomeTimeout = std::chrono::milliseconds(5000);
constexpr auto kRetryInterval = std::chrono::milliseconds(500);

// An identifier without a config stands for the element's original value. Only the copy is
// completed, so the identifier that is sent stays as the caller gave it.
DpIdentifier withValueAttr(DpIdentifier id) {
  if (id.getConfig() == DPCONFIG_NONE) {
    id.setConfig(DPCONFIG_ORIGINAL);
    id.setAttr(DPATTR_VALUE);
  }
  return id;
}

// The values are moved out, so the items must not be read for their values afterwards.
void fillGroup(DpHLGroup& group, std::vector<wire::IdValue>& items) {
  for (auto& item : items) group.appendItem(item.id, std::move(item.value));
}

}  // namespace

Settings& settings() {
  static Settings s;
  return s;
}

ManagerCore::ManagerCore(Manager& manager, const ManagerIdentifier& id)
    : manager_(manager), myId_(id) {}

// The owned wait objects of what is still open go with the retired ones.
ManagerCore::~ManagerCore() {
  // Only owned objects move to retired_. It is declared after the connection and the catalog, so
  // its objects are deleted while those members still exist.
  for (auto& [id, r] : requests_) retire(r.wait, r.owned);
  for (auto& [id, c] : connects_) retire(c.wait, c.owned);
}

bool ManagerCore::getElementType(const DpIdentifier& id, DpElementType& type) const {
  const ElementDef* e = catalog_.element(id);
  type = e ? e->type : DPELEMENT_NOELEMENT;
  return e != nullptr;
}

bool ManagerCore::getAttributeType(const DpIdentifier& id, std::uint32_t& type) const {
  type = catalog_.attributeType(id);
  return type != NO_VAR;
}

std::vector<std::string> ManagerCore::getTypeNames() const {
  std::vector<std::string> names;
  for (const auto& t : catalog_.types()) names.push_back(t.name);
  return names;
}

std::string ManagerCore::getTypeDefinition(const std::string& type) const {
  const TypeDef* t = catalog_.findType(type);
  return t ? Catalog::definitionText(*t) : std::string();
}

bool ManagerCore::connectToData(bool wait) {
  // Remembered even if this attempt fails, so that dispatch goes on trying.
  wantData_ = true;
  // Once a first connection has existed, no new one is opened; the call just reports whether it is
  // still up.
  if (everConnected_) return evConnOpen_;
  while (!tryConnect()) {
    if (!wait) return false;
    std::this_thread::sleep_for(kRetryInterval);
  }
  return true;
}

bool ManagerCore::tryConnect() {
  // Set before the attempt, so the interval counts from its start and not from its end.
  nextAttempt_ = std::chrono::steady_clock::now() + kRetryInterval;
  const Settings& s = settings();
  std::string error;
  if (!conn_.open(s.eventHost, s.eventPort, kConnectTimeout, error)) return false;
  conn_.send(
      wire::encode(wire::Hello{wire::kProtocolVersion, myId_.getManType(), myId_.getManNum()}));
  const auto deadline = std::chrono::steady_clock::now() + kWelcomeTimeout;
  wire::Frame frame;
  while (std::chrono::steady_clock::now() < deadline) {
    switch (conn_.next(frame)) {
      case wire::FrameBuffer::Result::Malformed:
        conn_.close();
        return false;
      case wire::FrameBuffer::Result::NeedMore:
        // Short waits let the loop look at the welcome deadline again about every 50 ms.
        if (!conn_.poll(std::chrono::milliseconds(50))) return false;
        continue;
      case wire::FrameBuffer::Result::Frame:
        // This leaves only the switch; the frame is examined below. The break after the Welcome
        // test leaves the loop and closes the connection.
        break;
    }
    wire::Welcome welcome;
    // The first frame after Hello has to be a Welcome that decodes; anything else ends the
    // attempt.
    if (frame.type != wire::MsgType::Welcome || !wire::decode(frame.payload, welcome)) break;
    catalog_ = std::move(welcome.catalog);
    Settings& st = settings();
    st.redundant = welcome.redundant;
    st.replica = welcome.replica;
    st.active = welcome.active;
    everConnected_ = evConnOpen_ = true;
    state_ = STATE_ADJUST;
    return true;
  }
  conn_.close();
  return false;
}

bool ManagerCore::connectToEvent() {
  // Running is reached only from the adjust state, which a Welcome sets. Before that the call
  // returns false, and repeating it later does no harm.
  if (state_ == STATE_ADJUST) state_ = STATE_RUNNING;
  return state_ == STATE_RUNNING && evConnOpen_;
}

void ManagerCore::lost() {
  // The guard makes a loss reported once, however many callers notice it. Since everConnected_
  // stays true, dispatch does not connect again.
  if (!evConnOpen_) return;
  evConnOpen_ = false;
  conn_.close();
  ErrHdl::error(PRIO_SEVERE, ERR_SYSTEM, 1, "connection to the event manager lost");
}

// Handles every complete frame already buffered and waits only while none has been handled, so a
// busy connection returns without using up the timeout.
void ManagerCore::dispatch(std::chrono::microseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!everConnected_ && wantData_ && std::chrono::steady_clock::now() >= nextAttempt_)
    tryConnect();
  bool handled = false;
  while (true) {
    wire::Frame frame;
    const auto result = conn_.next(frame);
    if (result == wire::FrameBuffer::Result::Frame) {
      handled = true;
      if (!handleFrame(frame)) {
        ErrHdl::error(PRIO_SEVERE, ERR_SYSTEM, 2, "malformed message from the event manager");
        lost();
      }
      continue;
    }
    if (result == wire::FrameBuffer::Result::Malformed && evConnOpen_) {
      ErrHdl::error(PRIO_SEVERE, ERR_SYSTEM, 2, "malformed frame from the event manager");
      lost();
    }
    const auto now = std::chrono::steady_clock::now();
    if (handled || now >= deadline || !evConnOpen_) break;
    // Rounded up: with 300 microseconds left, cutting off would give a wait of 0 ms and the loop
    // would spin until the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (!conn_.poll(left)) lost();
    // A wake ends the wait without handling what this poll read; those frames stay buffered for
    // the next dispatch.
    if (conn_.takeWoken()) break;
  }
  if (evConnOpen_ && !conn_.isOpen()) lost();
  if (!evConnOpen_ && !handled && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_until(deadline);  // nothing can arrive; keep the caller's pace
  retired_.clear();
}

// False means an undecodable payload or an unexpected type, and dispatch then gives up the
// connection.
bool ManagerCore::handleFrame(const wire::Frame& frame) {
  switch (frame.type) {
    case wire::MsgType::Answer:
      return onAnswer(frame.payload);
    case wire::MsgType::HotLink:
      return onHotLink(frame.payload);
    case wire::MsgType::Ident:
      return onIdent(frame.payload);
    case wire::MsgType::System:
      return onSystem(frame.payload);
    default:
      return false;
  }
}

bool ManagerCore::onAnswer(const std::string& payload) {
  wire::Answer m;
  if (!wire::decode(payload, m)) return false;
  DpMsgAnswer answer;
  for (auto& g : m.groups) {
    AnswerGroup& group = answer.groups().emplace_back();
    if (g.error)
      group.setError(std::make_unique<ErrClass>(g.error->priority, g.error->type, g.error->code,
                                                g.error->text));
    for (auto& item : g.items) group.items().emplace_back(item.id, std::move(item.value));
  }
  // Connects and requests draw their numbers from the same counter, so one number identifies
  // either. A connect keeps its entry after the answer because hotlinks may follow.
  if (auto c = connects_.find(m.reqId); c != connects_.end()) {
    if (c->second.wait) c->second.wait->answerCallBack(answer);
    return true;
  }
  auto r = requests_.find(m.reqId);
  if (r == requests_.end()) return true;  // nobody waits for it
  // Copied and erased before the callback, which may itself start requests and change the map.
  const Request request = r->second;
  requests_.erase(r);
  if (request.wait) {
    request.wait->answerCallBack(answer);
    retire(request.wait, request.owned);
  }
  return true;
}

bool ManagerCore::onHotLink(const std::string& payload) {
  wire::HotLink m;
  if (!wire::decode(payload, m)) return false;
  // Plain items go to the manager as one group; routed ones go to the wait object of their own
  // connect.
  if (!m.plain.empty()) {
    DpMsgHotLink message;
    fillGroup(message.groups().emplace_back(), m.plain);
    manager_.doReceive(message);
  }
  for (auto& routed : m.routed) {
    auto c = connects_.find(routed.connId);  // looked up again: a handler may have disconnected
    if (c == connects_.end()) continue;
    auto* hotLinkWait = dynamic_cast<HotLinkWaitForAnswer*>(c->second.wait);
    if (!hotLinkWait) continue;
    DpMsgHotLink message;
    fillGroup(message.groups().emplace_back(), routed.items);
    hotLinkWait->hotLinkCallBack(message);
  }
  return true;
}

bool ManagerCore::onIdent(const std::string& payload) {
  wire::Ident m;
  // Decoding into a local message keeps the old catalog if the payload is malformed. On success
  // the whole catalog is replaced, so pointers into it must not be kept across a dispatch.
  if (!wire::decode(payload, m)) return false;
  catalog_ = std::move(m.catalog);
  return true;
}

bool ManagerCore::onSystem(const std::string& payload) {
  wire::System m;
  if (!wire::decode(payload, m)) return false;
  // Subcode 1 makes this side active, 2 passive, and others leave the flag alone. It is updated
  // before doReceive so that the handler sees the new state.
  if (m.type == SYS_MSG && (m.subCode == 1 || m.subCode == 2)) settings().active = m.subCode == 1;
  SysMsg message(m.type, m.subCode, Manager::eventId);
  manager_.doReceive(message);
  return true;
}

bool ManagerCore::isLeaf(const DpIdentifier& id) const {
  const ElementDef* e = catalog_.element(id);
  return e && isLeafType(e->type) && catalog_.attributeType(withValueAttr(id)) != NO_VAR;
}

bool ManagerCore::acceptsValue(const DpIdentifier& id, const Variable& value) const {
  if (!isLeaf(id)) return false;
  // The conversion serves only as a test and its result is dropped; the value is sent in its
  // original type.
  return convertValue(value, catalog_.attributeType(withValueAttr(id))) != nullptr;
}

bool ManagerCore::refuse(WaitForAnswer* wait, bool passWait) {
  // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): passWait handed it to us
  if (passWait) delete wait;
  return false;
}

void ManagerCore::retire(WaitForAnswer* wait, bool owned) {
  if (owned && wait) retired_.emplace_back(wait);
}

bool ManagerCore::leavesOnline(const DpIdentList& ids) const {
  // The empty list needs its own test, since all_of is true for it.
  return evConnOpen_ && !ids.empty() &&
         std::all_of(ids.begin(), ids.end(), [&](const auto& id) { return isLeaf(id); });
}

bool ManagerCore::sendFrame(const std::string& frame) {
  if (!wire::fitsManagerFrame(frame)) return false;  // the event manager would drop us
  if (conn_.send(frame)) return true;
  lost();
  return false;
}

bool ManagerCore::request(const std::string& frame, std::uint32_t reqId, WaitForAnswer* wait,
                          bool passWait) {
  if (!sendFrame(frame)) return refuse(wait, passWait);
  // Registering after sending is early enough, because answers are read out only in dispatch on
  // this same thread. Without a wait object nothing is stored and the answer is ignored.
  if (wait) requests_[reqId] = Request{wait, passWait};
  return true;
}

bool ManagerCore::connect(const DpIdentList& ids, WaitForAnswer* wait, bool passWait) {
  if (!leavesOnline(ids)) return refuse(wait, passWait);
  const std::uint32_t connId = nextId_++;
  // Tells the event manager whether to address the hotlinks to this connect or send them as plain
  // ones.
  const bool routed = dynamic_cast<HotLinkWaitForAnswer*>(wait) != nullptr;
  if (!sendFrame(wire::encode(wire::Connect{connId, routed, ids}))) return refuse(wait, passWait);
  // live counts list entries, so an identifier listed twice needs two disconnects. A connect on
  // two identifiers goes from 2 to 1 to 0 and ends there.
  Connect& added = connects_[connId] = Connect{wait, passWait, routed, ids.size(), {}};
  if (indexed_) {
    for (const auto& id : ids) holders_.emplace(id, connId);
  } else {
    added.ids = ids;
  }
  return true;
}

void ManagerCore::buildHolders() {
  // Every identifier a connect lists is still held: disconnects start once
  // the index is there.
  for (auto& [connId, c] : connects_) {
    for (const auto& id : c.ids) holders_.emplace(id, connId);
    // Swapping with a temporary releases the list's storage, as the index now holds the
    // identifiers.
    DpIdentList().swap(c.ids);
  }
  indexed_ = true;
}

// Multiplying before each xor makes the order of the parts count. System 1 and dp 2 start with
// 1000003 ^ 2 = 1000001.
std::size_t ManagerCore::IdHash::operator()(const DpIdentifier& id) const {
  std::size_t h = static_cast<std::uint32_t>(id.getSystem());
  for (std::uint32_t part :
       {static_cast<std::uint32_t>(id.getDp()), static_cast<std::uint32_t>(id.getElement()),
        static_cast<std::uint32_t>(id.getConfig()), id.getAttr()})
    h = h * 1000003u ^ part;
  return h;
}

bool ManagerCore::disconnect(const DpIdentifier& id) {
  if (!evConnOpen_) return false;
  if (!indexed_) buildHolders();
  auto [first, last] = holders_.equal_range(id);
  if (first == last) return false;
  auto oldest = first;
  // Numbers count upwards, so the smallest is the oldest connect. If connects 3 and 7 hold the
  // identifier, the first call releases it from 3 and the next from 7.
  for (auto it = first; it != last; ++it)
    if (it->second < oldest->second) oldest = it;
  const std::uint32_t connId = oldest->second;
  holders_.erase(oldest);
  auto c = connects_.find(connId);
  const bool sent = conn_.send(wire::encode(wire::Disconnect{connId, id}));
  if (c != connects_.end() && --c->second.live == 0) {
    // Retired, not deleted, because the disconnect may come from a callback of this very object.
    retire(c->second.wait, c->second.owned);
    connects_.erase(c);
  }
  // The local bookkeeping is finished first, so the identifier is released even when sending
  // fails.
  if (!sent) lost();
  return sent;
}

bool ManagerCore::get(const DpIdentList& ids, WaitForAnswer* wait, bool passWait) {
  if (!leavesOnline(ids)) return refuse(wait, passWait);
  const std::uint32_t reqId = nextId_++;
  return request(wire::encode(wire::Get{reqId, ids}), reqId, wait, passWait);
}

bool ManagerCore::set(wire::Set message, WaitForAnswer* wait, bool passWait) {
  // Comes before all other checks: after failNextSets(2) the next two sets are refused and the
  // third is treated normally.
  if (failSets_ > 0) {
    --failSets_;
    return refuse(wait, passWait);
  }
  if (!evConnOpen_) return refuse(wait, passWait);
  // One unknown element or unconvertible value refuses the whole message, so no part of it is
  // sent.
  for (const auto& item : message.items)
    if (!acceptsValue(item.id, *item.value)) return refuse(wait, passWait);
  // Zero marks a set that nobody waits for; nextId_ starts at 1 to keep it apart.
  message.reqId = wait ? nextId_++ : 0;
  return request(wire::encode(message), message.reqId, wait, passWait);
}

bool ManagerCore::create(const std::string& dp, const std::string& type, WaitForAnswer* wait,
                         bool passWait) {
  // Only the connection is checked here, not the names. The catalog is not touched either; it
  // changes when an Ident message arrives.
  if (!evConnOpen_) return refuse(wait, passWait);
  const std::uint32_t reqId = nextId_++;
  return request(wire::encode(wire::Create{reqId, dp, type}), reqId, wait, passWait);
}

bool ManagerCore::remove(const std::string& dp, WaitForAnswer* wait, bool passWait) {
  if (!evConnOpen_) return refuse(wait, passWait);
  const std::uint32_t reqId = nextId_++;
  return request(wire::encode(wire::Delete{reqId, dp}), reqId, wait, passWait);
}

bool ManagerCore::redu(wire::ReduCommand command, WaitForAnswer* wait, bool passWait) {
  if (!evConnOpen_) return refuse(wait, passWait);
  const std::uint32_t reqId = nextId_++;
  return request(wire::encode(wire::Redu{reqId, command}), reqId, wait, passWait);
}

}  // namespace oa::api
