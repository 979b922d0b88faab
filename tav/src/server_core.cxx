#include "server_core.hxx"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "access.hxx"
#include "access_rules.hxx"
#include "dns_choice.hxx"
#include "endpoint.hxx"
#include "names.hxx"
#include "runtime.hxx"

namespace tav {

namespace {

// Writes the low bytes of value, least significant first, whatever the host's byte order: 300 in 4
// bytes is 2C 01 00 00.
void putLe(std::uint8_t* out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// quality, time (given, else now), data length and data: the tail of an
// Update frame.
void encodeBody(std::vector<std::uint8_t>& body, std::uint32_t quality,
                std::optional<std::int64_t> time, const void* data, std::size_t size) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto millis = time.value_or(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  body.resize(kUpdateBodyPrefix + size);
  std::uint8_t* out = body.data();
  putLe(out, quality, 4);
  putLe(out + 4, static_cast<std::uint64_t>(millis / 1000), 8);
  putLe(out + 12, static_cast<std::uint64_t>(millis % 1000), 2);
  putLe(out + 14, size, 4);
  if (size > 0) std::memcpy(out + kUpdateBodyPrefix, data, size);
}

// The head of an update frame for a subscription: length, type, id (and the
// skipped count of a conflated one, or of any counted one: the answer to a
// Pull); the body follows as is.
std::size_t updateHead(std::uint8_t* head, std::uint32_t subId, std::uint32_t skipped,
                       std::size_t bodySize, bool counted = false) {
  // A count above zero needs the longer form, whatever the caller asked for.
  counted = counted || skipped > 0;
  std::size_t fields = counted ? 8 : 4;
  // The length covers what follows the header: a body of 100 bytes gives 104, or 108 with the
  // count. The caller's buffer must have room for kHeaderSize + 8 bytes, the longer form.
  putLe(head, fields + bodySize, 4);
  head[4] = static_cast<std::uint8_t>(counted ? wire::Msg::ConflatedUpdate : wire::Msg::Update);
  putLe(head + 5, subId, 4);
  if (counted) putLe(head + 9, skipped, 4);
  return wire::kHeaderSize + fields;
}

// An ordinary disconnect is not worth a warning. The comparison is with the exact reason text, so
// the two must stay in step.
bool routineClose(const std::string& reason) { return reason == "closed by peer"; }

using wire::frameOf;

// The client ids of a list ended by 0, each once.
std::vector<std::uint32_t> idsOf(const int* ids) {
  std::vector<std::uint32_t> list;
  for (; *ids != 0; ++ids) list.push_back(static_cast<std::uint32_t>(*ids));
  // The order matters beyond removing duplicates: waitForRoomLocked does a binary search in the
  // result. {7, 3, 7, 0} becomes {3, 7}.
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  return list;
}

}  // namespace

ServerCore::ServerCore(asio::io_context& io, TimeSource& time)
    : io_(io),
      time_(time),
      acceptor_(io),
      timedTicker_(time.timer()),
      dnsRetry_(time.timer()),
      dnsProbe_(time.timer()),
      registerRetry_(time.timer()) {}

ServerCore::~ServerCore() = default;

void ServerCore::abandonConnections() {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (auto& [id, session] : sessions_)
      if (session.conn) conns.push_back(session.conn);
    if (dns_) conns.push_back(dns_);
  }
  std::error_code ignored;
  acceptor_.close(ignored);
  for (auto& conn : conns) conn->abandon();
}

std::string ServerCore::name() {
  std::lock_guard<std::mutex> g(mu_);
  return name_;
}

int ServerCore::start(const std::string& name) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (started_) return 0;
    std::string problem = nameProblem(name, "the server name");
    if (!problem.empty()) {
      reportError(TAV_ERROR, TAV_ERR_BAD_ARGUMENT,
                  "server " + printable(name) + " not started: " + problem);
      return 0;
    }
    if (!loadAccessLocked(name)) return 0;
    std::error_code error;
    acceptor_.open(asio::ip::tcp::v4(), error);
    if (!error) acceptor_.bind(asio::ip::tcp::endpoint(asio::ip::tcp::v4(), 0), error);
    if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
    if (error) {
      logError("cannot listen: " + error.message());
      return 0;
    }
    port_ = acceptor_.local_endpoint().port();
    name_ = name;
    started_ = true;
    Settings& settings = runtime().settings();
    int wanted = settings.maxConnections;
    listener_ = std::make_unique<Listener>(
        acceptor_, wanted > 0 ? static_cast<std::size_t>(wanted) : Listener::boundFor(1024),
        [this](asio::ip::tcp::socket socket) { onAccepted(std::move(socket)); }, logError);
    inputLimits_.maxFrame = kMaxFrameBeforeHello;
    inputLimits_.maxFrameIdentified = wire::kMaxPayload;
    inputLimits_.identifyWithin = std::chrono::seconds(settings.handshakeTimeout.load());
    inputLimits_.frameWithin = kFrameTimeout;
    inputLimits_.budget = std::make_shared<InputBudget>(kInputBudget);
    inputLimits_.waitForBudget = true;
  }
  asio::post(io_, [this] {
    listener_->start();
    tickTimed();
    connectDns();
  });
  return 1;
}

void ServerCore::onAccepted(asio::ip::tcp::socket socket) {
  std::uint32_t clientId;
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard<std::mutex> g(mu_);
    clientId = nextClientId_++;
    if (nextClientId_ == 0) nextClientId_ = 1;
    Conn::Events events;
    events.onFrame = [this, clientId](wire::Msg type, const wire::Bytes& payload) {
      return onSessionFrame(clientId, type, payload);
    };
    events.onClosed = [this, clientId](const std::string& reason) {
      onSessionClosed(clientId, reason);
    };
    events.onDrained = [this, clientId] { onSessionDrained(clientId); };
    conn = std::make_shared<Conn>(std::move(socket), std::move(events));
    Session& session = sessions_[clientId];
    session.clientId = clientId;
    session.clientName = conn->peer();
    session.conn = conn;
    session.lastHeard = time_.now();
  }
  conn->start(inputLimits_);
}

bool ServerCore::onSessionFrame(std::uint32_t clientId, wire::Msg type,
                                const wire::Bytes& payload) {
  std::unique_lock<std::mutex> g(mu_);
  auto found = sessions_.find(clientId);
  if (found == sessions_.end()) return false;
  Session& session = found->second;
  std::shared_ptr<Conn> conn = session.conn;
  session.lastHeard = time_.now();
  if (!session.identified && type != wire::Msg::Hello && type != wire::Msg::Ping) {
    g.unlock();
    conn->close(std::string("unexpected ") + wire::typeName(type) + " frame before Hello", true);
    return false;
  }
  switch (type) {
    case wire::Msg::Ping:
      return true;
    case wire::Msg::Hello: {
      wire::Hello hello;
      if (!decodeOr(payload, hello, *conn)) return false;
      session.identified = true;
      conn->identified();
      session.clientName = hello.process + "@" + hello.host;
      session.sameProcess =
          hello.pid == static_cast<std::uint32_t>(getpid()) && hello.host == hostName();
      conn->send(frameOf(wire::Welcome{clientId, name_}));
      return true;
    }
    case wire::Msg::Subscribe: {
      wire::Subscribe request;
      if (!decodeOr(payload, request, *conn)) return false;
      return onSubscribe(session, request);
    }
    case wire::Msg::Unsubscribe: {
      wire::Unsubscribe request;
      if (!decodeOr(payload, request, *conn)) return false;
      onUnsubscribe(session, request.subId);
      return true;
    }
    case wire::Msg::Pull: {
      wire::Pull request;
      if (!decodeOr(payload, request, *conn)) return false;
      return onPace(session, request.subId, true);
    }
    case wire::Msg::Resume: {
      wire::Resume request;
      if (!decodeOr(payload, request, *conn)) return false;
      return onPace(session, request.subId, false);
    }
    case wire::Msg::Credit: {
      wire::Credit credit;
      if (!decodeOr(payload, credit, *conn)) return false;
      return onCredit(session, credit);
    }
    case wire::Msg::Command: {
      wire::Command command;
      if (!decodeOr(payload, command, *conn)) return false;
      return onCommand(session, command);
    }
    case wire::Msg::Sync: {
      // Answered after everything the client sent before (tav_sync).
      wire::Sync request;
      if (!decodeOr(payload, request, *conn)) return false;
      conn->send(frameOf(wire::SyncAck{request.token}));
      return true;
    }
    default:
      break;
  }
  g.unlock();
  conn->close(std::string("unexpected ") + wire::typeName(type) + " frame", true);
  return false;
}

bool ServerCore::onSubscribe(Session& session, const wire::Subscribe& request) {
  auto found = services_.find(request.name);
  onUnsubscribe(session, request.subId);  // a repeated id replaces the old subscription
  if (found != services_.end() && !permittedLocked(session, Right::Subscribe, request.name)) {
    session.conn->send(frameOf(wire::NoService{request.subId}));
    return true;
  }
  if (found == services_.end() || session.subs.size() >= kMaxSubsPerClient) {
    session.conn->send(frameOf(wire::NoService{request.subId}));
    return true;
  }
  TavService::State& service = *found->second;
  session.subs[request.subId] = found->second;
  auto& sub = service.subs[{session.clientId, request.subId}];
  sub = TavService::State::Sub{};
  sub.clientId = session.clientId;
  sub.subId = request.subId;
  sub.interval = request.interval;
  sub.timeout = request.timeout;
  sub.lastSent = time_.now();
  // RPC answers never wait: they are not credited; nor is a subscriber in
  // this process (see Session::sameProcess).
  sub.credited =
      (request.flags & wire::kGrantsCredit) != 0 && !service.answers && !session.sameProcess;
  sub.credit = wire::kCreditWindow;
  std::uint8_t flags = service.lossless || service.answers ? wire::kLossless : 0;
  if (sub.credited) flags |= wire::kCredited;
  session.conn->send(frameOf(wire::Subscribed{request.subId, service.format, flags}));
  if (request.flags & wire::kWantCurrent) deliverLocked(session, sub, service);
  if (service.handler != nullptr) {
    std::shared_ptr<TavService::State> keep = found->second;
    int clientId = static_cast<int>(session.clientId);
    std::string clientName = session.clientName;
    std::string identity = session.conn->peerIdentity();
    runtime().dispatcher().post([keep, clientId, clientName, identity] {
      // The service may have been withdrawn meanwhile; its handler is then
      // no longer the caller's to be called.
      if (keep->handler == nullptr) return;
      handlerContext() = HandlerContext{clientId, clientName, {}, identity};
      keep->handler->serviceHandler();
      handlerContext() = HandlerContext{};
    });
  }
  return true;
}

void ServerCore::onUnsubscribe(Session& session, std::uint32_t subId) {
  auto found = session.subs.find(subId);
  if (found == session.subs.end()) return;
  auto sub = found->second->subs.find({session.clientId, subId});
  if (sub != found->second->subs.end()) releaseCreditHoldLocked(session, sub->second);
  found->second->subs.erase({session.clientId, subId});
  session.subs.erase(found);
  dropSlotLocked(session, subId);
}

// A Pull sends what waits (or lets the next update through) and holds the
// ones after it; Resume sends what waits and lets every update through
// again. The state always follows the client's last word, also while the
// service is lossless (whose updates are never held), so that both sides
// agree when it stops being lossless. A subscription that is gone meanwhile
// is no fault of the client's.
bool ServerCore::onPace(Session& session, std::uint32_t subId, bool pull) {
  auto found = session.subs.find(subId);
  if (found == session.subs.end()) return true;
  TavService::State& service = *found->second;
  auto sub = service.subs.find({session.clientId, subId});
  if (sub == service.subs.end()) return true;
  TavService::State::Sub& paced = sub->second;
  // Must be computed before held is overwritten: only a Pull on a subscription that was already
  // held gets its next update with a count, even a count of 0. The first Pull merely starts the
  // holding.
  paced.answering = pull && paced.held;
  paced.held = pull;
  // With nothing waiting, the Pull stays open and lets the next update pass. With a body waiting,
  // that body uses it up.
  paced.wanted = pull && !paced.heldBody;
  // Having nothing to send is a success; false means that the connection is closed.
  return !paced.heldBody || sendHeldLocked(session, paced);
}

bool ServerCore::sendHeldLocked(Session& session, TavService::State::Sub& sub) {
  releaseCreditHoldLocked(session, sub);
  std::shared_ptr<std::vector<std::uint8_t>> body = std::move(sub.heldBody);
  std::uint32_t skipped = std::exchange(sub.heldSkipped, 0);
  return sendBodyLocked(session, sub.subId, body, skipped, true, &sub);
}

// The subscriber consumed bytes of the subscription's updates: a lossless
// update waiting for it may go, and a default one held for lack of credit
// goes now (with the count of those it replaced). Credit beyond the window
// (a subscription given up and taken again grants for the old one's
// updates) is not kept.
bool ServerCore::onCredit(Session& session, const wire::Credit& credit) {
  auto found = session.subs.find(credit.subId);
  if (found == session.subs.end()) return true;
  auto entry = found->second->subs.find({session.clientId, credit.subId});
  if (entry == found->second->subs.end() || !entry->second.credited) return true;
  TavService::State::Sub& sub = entry->second;
  sub.credit = std::min<std::int64_t>(sub.credit + credit.bytes, wire::kCreditWindow);
  if (roomWaiters_ > 0) roomCv_.notify_all();
  if (sub.credit <= 0 || !sub.creditHeld) return true;
  releaseCreditHoldLocked(session, sub);
  std::shared_ptr<std::vector<std::uint8_t>> body = std::move(sub.heldBody);
  std::uint32_t skipped = std::exchange(sub.heldSkipped, 0);
  return sendBodyLocked(session, sub.subId, body, skipped, false, &sub);
}

void ServerCore::holdForCreditLocked(Session& session, TavService::State::Sub& sub,
                                     const std::shared_ptr<std::vector<std::uint8_t>>& body) {
  if (sub.heldBody) {
    ++sub.heldSkipped;
    ++session.skipped;
  }
  sub.heldBody = body;
  if (sub.creditHeld) return;
  noteConflationLocked(session);
  sub.creditHeld = true;
  ++session.creditHeld;
}

void ServerCore::releaseCreditHoldLocked(Session& session, TavService::State::Sub& sub) {
  if (!std::exchange(sub.creditHeld, false)) return;
  if (--session.creditHeld == 0 && session.conflated.empty()) noteCaughtUpLocked(session);
}

// A conflated update that waited in the session for room is charged when it
// leaves.
void ServerCore::chargeLocked(Session& session, std::uint32_t subId, std::size_t bytes) {
  auto found = session.subs.find(subId);
  if (found == session.subs.end()) return;
  auto sub = found->second->subs.find({session.clientId, subId});
  if (sub != found->second->subs.end() && sub->second.credited)
    sub->second.credit -= static_cast<std::int64_t>(bytes);
}

// A live client sends a heartbeat at least every 3 s (every 2 s without
// other output, on a 1 s tick): a shorter write time-out waits that long.
bool ServerCore::starvedLocked(Session& session, std::chrono::steady_clock::time_point now) {
  constexpr auto kHeartbeatBound = std::chrono::seconds(4);
  int timeout = runtime().settings().writeTimeout;
  std::chrono::steady_clock::duration limit =
      timeout > 0 ? std::chrono::seconds(timeout) : kLosslessStall;
  if (now - session.lastHeard <=
      std::max(limit, std::chrono::steady_clock::duration(kHeartbeatBound)))
    return false;
  session.conn->close(
      timeout > 0 ? "no output progress for " + std::to_string(timeout) + " s (write time-out)"
                  : std::string("no output progress for 20 s while a lossless "
                                "update waited"),
      true);
  return true;
}

bool ServerCore::onCommand(Session& session, const wire::Command& command) {
  auto found = commands_.find(command.name);
  if (found == commands_.end()) {
    session.conn->send(frameOf(wire::NoCommand{command.name}));
    return true;
  }
  std::shared_ptr<TavCommand::State> target = found->second;
  int clientId = static_cast<int>(session.clientId);
  std::string clientName = session.clientName;
  // Known as the command comes: its sender may be gone when it is handled.
  std::string identity = session.conn->peerIdentity();
  if (!permittedLocked(session, Right::Command, command.name)) {
    runtime().dispatcher().post([target, clientId, clientName, identity] {
      if (target->owner == nullptr || target->handler == nullptr) return;
      TavHandlerAccess::setCommand(*target->handler, target->owner);
      handlerContext() = HandlerContext{clientId, clientName, {}, identity};
      target->handler->refusedHandler();
      handlerContext() = HandlerContext{};
    });
    return true;
  }
  std::vector<std::uint8_t> data(command.data.data, command.data.data + command.data.size);
  std::size_t bytes = data.size() + clientName.size() + identity.size();
  // The data count in the input budget until the handler is done with them.
  auto charge = std::make_shared<InputCharge>(inputLimits_.budget, data.size());
  runtime().dispatcher().post(
      [target, data = std::move(data), clientId, clientName, identity, charge]() mutable {
        if (target->owner == nullptr || target->handler == nullptr) return;
        target->current = std::move(data);
        TavHandlerAccess::setCommand(*target->handler, target->owner);
        handlerContext() = HandlerContext{clientId, clientName, {}, identity};
        target->handler->commandHandler();
        handlerContext() = HandlerContext{};
        // Valid inside the handler only: no command keeps its last data.
        std::vector<std::uint8_t>().swap(target->current);
      },
      bytes);
  return true;
}

// Under mu_ in start: the rules of TAV_ACCESS_FILE, if set, for every
// client of this server. A file that cannot be used stops the start, so
// that a server never serves with fewer rules than it was given.
bool ServerCore::loadAccessLocked(const std::string& name) {
  const char* path = std::getenv("TAV_ACCESS_FILE");
  if (path == nullptr || *path == '\0') return true;
  std::string error;
  access_ = AccessRules::load(path, error);
  if (access_) return true;
  reportError(TAV_FATAL, TAV_ERR_BAD_ARGUMENT,
              "server " + printable(name) + " not started: " + error);
  return false;
}

// Under mu_: whether the session's identity may do this with name; when
// not, the client is told and the refusal logged once per identity and
// name. The two halves of an RPC ("X/RpcIn", "X/RpcOut") take the rpc right
// on X, so that a caller needs one rule for both.
bool ServerCore::permittedLocked(Session& session, Right right, const std::string& name) {
  if (!access_) return true;
  std::string subject = name;
  for (const char* half : {"/RpcIn", "/RpcOut"}) {
    std::string_view suffix = half;
    if (name.size() > suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      right = Right::Rpc;
      subject = name.substr(0, name.size() - suffix.size());
    }
  }
  // Known once the handshake is done, which is before any frame is read.
  const std::string& identity = session.conn->peerIdentity();
  if (access_->allows(right, identity, subject)) return true;
  session.conn->send(
      frameOf(wire::Refused{rightName(right), subject, refusalReason(right, identity)}));
  std::string line = refusals_.note(right, identity, subject, session.clientName);
  if (!line.empty()) reportError(TAV_WARNING, TAV_ERR_ACCESS_REFUSED, line);
  return false;
}

void ServerCore::onSessionClosed(std::uint32_t clientId, const std::string& reason) {
  std::string clientName;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto found = sessions_.find(clientId);
    if (found == sessions_.end()) return;
    Session& session = found->second;
    clientName = session.clientName;
    for (auto& [subId, service] : session.subs) service->subs.erase({clientId, subId});
    sessions_.erase(found);
    if (roomWaiters_ > 0) roomCv_.notify_all();
    if (listener_) listener_->released();
  }
  if (!routineClose(reason))
    reportLimited(
        TAV_WARNING, reason == "output overflow" ? TAV_ERR_OUTPUT_OVERFLOW : TAV_ERR_CLIENT_LOST,
        "client " + std::to_string(clientId) + " (" + clientName + ") disconnected: " + reason);
  runtime().dispatcher().post([this, clientId, reason] {
    handlerContext() = HandlerContext{static_cast<int>(clientId), {}, reason, {}};
    for (TavClientExitHandler* handler : std::vector<TavClientExitHandler*>(clientExitHandlers))
      handler->clientExitHandler();
    handlerContext() = HandlerContext{};
  });
}

// The session's conflated updates go out, oldest first, while there is room.
void ServerCore::onSessionDrained(std::uint32_t clientId) {
  std::lock_guard<std::mutex> g(mu_);
  auto found = sessions_.find(clientId);
  if (found != sessions_.end()) flushLocked(found->second);
  // A waiting lossless update needs both an empty waiting list and room in the window, so it looks
  // again after the flush.
  if (roomWaiters_ > 0) roomCv_.notify_all();
}

void ServerCore::flushLocked(Session& session) {
  while (!session.conflated.empty()) {
    Slot& slot = session.conflated.front();
    std::uint8_t head[wire::kHeaderSize + 8];
    std::size_t headSize = updateHead(head, slot.subId, slot.skipped, slot.body->size());
    Conn::Offer offer =
        session.conn->offerUpdate(head, headSize, slot.body->data(), slot.body->size());
    if (offer == Conn::Offer::Full) return;
    chargeLocked(session, slot.subId, headSize + slot.body->size());
    session.slotOf.erase(slot.subId);
    session.conflated.pop_front();
    if (offer == Conn::Offer::Closed) {
      session.conflated.clear();
      session.slotOf.clear();
      return;
    }
  }
  if (session.creditHeld == 0) noteCaughtUpLocked(session);
}

// Caught up: told only for the episodes whose start was told.
void ServerCore::noteCaughtUpLocked(Session& session) {
  if (!session.conflationReported) {
    session.skipped = 0;
    return;
  }
  session.conflationReported = false;
  reportLimited(TAV_INFO, TAV_ERR_CONFLATING,
                "client " + std::to_string(session.clientId) + " (" + session.clientName +
                    ") caught up; " + std::to_string(session.skipped) +
                    " updates were replaced by newer ones");
  session.skipped = 0;
}

// Replaces the subscription's waiting update by this one and moves it to the
// end: the newest value wins and keeps its place after the updates of other
// services that were published before it.
void ServerCore::conflateLocked(Session& session, std::uint32_t subId,
                                const std::shared_ptr<std::vector<std::uint8_t>>& body,
                                std::uint32_t skipped) {
  auto found = session.slotOf.find(subId);
  if (found != session.slotOf.end()) {
    // The slot itself moves (no node is allocated per conflated update).
    auto slot = found->second;
    slot->body = body;
    slot->skipped += 1 + skipped;
    ++session.skipped;
    session.conflated.splice(session.conflated.end(), session.conflated, slot);
    return;
  }
  noteConflationLocked(session);
  session.conflated.push_back(Slot{subId, body, skipped});
  session.slotOf[subId] = std::prev(session.conflated.end());
}

// The start of an episode (nothing of the session waits conflated yet) is
// told, at most once per kConflationReportGap.
void ServerCore::noteConflationLocked(Session& session) {
  if (!session.conflated.empty() || session.creditHeld > 0) return;
  auto now = time_.now();
  if (now - session.lastReport < kConflationReportGap) return;
  session.lastReport = now;
  session.conflationReported = true;
  reportLimited(TAV_WARNING, TAV_ERR_CONFLATING,
                "client " + std::to_string(session.clientId) + " (" + session.clientName +
                    ") reads slower than updates come: its output window is full, updates "
                    "are conflated (the newest value of each service is kept)");
}

void ServerCore::dropSlotLocked(Session& session, std::uint32_t subId) {
  auto found = session.slotOf.find(subId);
  if (found == session.slotOf.end()) return;
  // The list and the index go together; an index entry left behind would point at a destroyed
  // slot.
  session.conflated.erase(found->second);
  session.slotOf.erase(found);
}

// Queues the service's current body for one subscription. Returns whether
// the subscriber will get it (or, conflated, a newer value); false when its
// connection is closed.
bool ServerCore::deliverLocked(Session& session, TavService::State::Sub& sub,
                               const TavService::State& service) {
  if (sub.interval > 0) sub.lastSent = time_.now();  // only timed ones need it
  if (service.lossless || service.answers) {
    const std::vector<std::uint8_t>& body = *service.body;
    std::uint8_t head[wire::kHeaderSize + 8];
    std::size_t headSize = updateHead(head, sub.subId, 0, body.size());
    if (sub.credited) sub.credit -= static_cast<std::int64_t>(headSize + body.size());
    return session.conn->send(head, headSize, body.data(), body.size());
  }
  if (sub.held && !std::exchange(sub.wanted, false)) {
    if (sub.heldBody) ++sub.heldSkipped;
    sub.heldBody = service.body;
    return !session.conn->isClosed();
  }
  if (sub.credited && sub.credit <= 0) {
    holdForCreditLocked(session, sub, service.body);
    return !session.conn->isClosed();
  }
  return sendBodyLocked(session, sub.subId, service.body, 0, sub.held && sub.answering, &sub);
}

// Queues body (with the count of the updates it replaced; counted: even when
// none) unless the window is full; then it waits conflated.
bool ServerCore::sendBodyLocked(Session& session, std::uint32_t subId,
                                const std::shared_ptr<std::vector<std::uint8_t>>& body,
                                std::uint32_t skipped, bool counted,
                                TavService::State::Sub* charged) {
  std::uint8_t head[wire::kHeaderSize + 8];
  std::size_t headSize = updateHead(head, subId, skipped, body->size(), counted);
  if (session.conflated.empty()) {
    switch (session.conn->offerUpdate(head, headSize, body->data(), body->size())) {
      case Conn::Offer::Queued:
        if (charged != nullptr && charged->credited)
          charged->credit -= static_cast<std::int64_t>(headSize + body->size());
        return true;
      case Conn::Offer::Closed:
        return false;
      case Conn::Offer::Full:
        break;
    }
  }
  conflateLocked(session, subId, body, skipped);
  return true;
}

bool ServerCore::roomFor(Session& session) {
  // Room alone is not enough: updates that already wait have the first claim to it.
  return session.conflated.empty() && session.conn->hasRoom();
}

// A lossless update waits until each subscriber it goes to has room. One
// that makes no progress is cut by the write time-out (or, without one, by
// kLosslessStall here), which ends the wait for it.
void ServerCore::waitForRoomLocked(std::unique_lock<std::mutex>& lock,
                                   const TavService::State& service, const int* clientIds) {
  std::vector<std::uint32_t> ids =
      clientIds != nullptr ? idsOf(clientIds) : std::vector<std::uint32_t>{};
  for (;;) {
    bool full = false;
    for (const auto& [key, sub] : service.subs) {
      if (clientIds != nullptr && !std::binary_search(ids.begin(), ids.end(), sub.clientId))
        continue;
      auto session = sessions_.find(sub.clientId);
      if (session == sessions_.end()) continue;
      bool credit = !sub.credited || sub.credit > 0;
      if (credit && roomFor(session->second)) continue;
      if (session->second.conn->isClosed()) continue;
      full = true;
      if (!credit && starvedLocked(session->second, time_.now())) continue;
      if (runtime().settings().writeTimeout <= 0 &&
          session->second.conn->stalledFor() > kLosslessStall)
        session->second.conn->close("no output progress for 20 s while a lossless update waited",
                                    true);
    }
    if (!full) return;
    ++roomWaiters_;
    roomCv_.wait_for(lock, std::chrono::milliseconds(100));
    --roomWaiters_;
  }
}

int ServerCore::update(TavService::State& service, const void* data, int size,
                       const int* clientIds) {
  std::unique_lock<std::mutex> g(mu_);
  if (service.lossless) waitForRoomLocked(g, service, clientIds);
  // A body still waiting for a conflated or paced subscription stays
  // theirs: it is not always replaced by this update (a paced one's slot in
  // the window keeps the value it had). A slow subscriber holds one body
  // after another, so the two take turns instead of one being allocated per
  // update; once nobody holds the body, the spare goes.
  if (!service.body) {
    service.body = std::make_shared<std::vector<std::uint8_t>>();
  } else if (service.body.use_count() == 1) {
    service.spare.reset();
  } else if (service.spare && service.spare.use_count() == 1) {
    std::swap(service.body, service.spare);
  } else {
    service.spare = std::move(service.body);
    service.body = std::make_shared<std::vector<std::uint8_t>>();
  }
  encodeBody(*service.body, service.quality, service.fixedTime, data,
             size > 0 ? static_cast<std::size_t>(size) : 0);
  int reached = 0;
  auto send = [&](TavService::State::Sub& sub) {
    auto session = sessions_.find(sub.clientId);
    if (session != sessions_.end() && deliverLocked(session->second, sub, service)) ++reached;
  };
  if (clientIds == nullptr) {
    for (auto& [key, sub] : service.subs) send(sub);
    return reached;
  }
  for (std::uint32_t clientId : idsOf(clientIds)) {
    for (auto sub = service.subs.lower_bound({clientId, 0});
         sub != service.subs.end() && sub->first.first == clientId; ++sub)
      send(sub->second);
  }
  return reached;
}

void ServerCore::setQuality(TavService::State& service, int quality) {
  std::lock_guard<std::mutex> g(mu_);
  // The body already built keeps its old quality, so a repeat or a late subscriber still gets that
  // until the next update.
  service.quality = static_cast<std::uint32_t>(quality);
}

void ServerCore::setTimestamp(TavService::State& service, std::optional<std::int64_t> millis) {
  std::lock_guard<std::mutex> g(mu_);
  service.fixedTime = millis;
}

// A client may subscribe more than once; the answer is taken from its subscription with the lowest
// id, and is 0 when it has none.
int ServerCore::timeoutOf(TavService::State& service, int clientId) {
  std::lock_guard<std::mutex> g(mu_);
  auto id = static_cast<std::uint32_t>(clientId);
  auto sub = service.subs.lower_bound({id, 0});
  // lower_bound may land on the next client's entry, so the id has to be compared.
  if (sub == service.subs.end() || sub->first.first != id) return 0;
  return static_cast<int>(sub->second.timeout);
}

int ServerCore::clientCount(TavService::State& service) {
  std::lock_guard<std::mutex> g(mu_);
  // Counts subscriptions, so a client with two of them counts twice.
  return static_cast<int>(service.subs.size());
}

// Subscribers already there learn the new mode from a repeated Subscribed.
void ServerCore::setLossless(TavService::State& service, bool lossless) {
  std::lock_guard<std::mutex> g(mu_);
  if (service.lossless == lossless) return;
  service.lossless = lossless;
  std::uint8_t flags = lossless || service.answers ? wire::kLossless : 0;
  for (auto& [key, sub] : service.subs) {
    auto session = sessions_.find(sub.clientId);
    if (session == sessions_.end()) continue;
    Session& to = session->second;
    std::uint8_t subFlags = sub.credited ? flags | wire::kCredited : flags;
    to.conn->send(frameOf(wire::Subscribed{sub.subId, service.format, subFlags}));
    // What waited for credit goes before the lossless updates that follow.
    if (!sub.creditHeld) continue;
    releaseCreditHoldLocked(to, sub);
    std::shared_ptr<std::vector<std::uint8_t>> body = std::move(sub.heldBody);
    sendBodyLocked(to, sub.subId, body, std::exchange(sub.heldSkipped, 0), false, &sub);
  }
}

bool ServerCore::isLossless(TavService::State& service) {
  std::lock_guard<std::mutex> g(mu_);
  return service.lossless;
}

int ServerCore::conflatingCount(TavService::State& service) {
  std::lock_guard<std::mutex> g(mu_);
  int count = 0;
  for (const auto& [key, sub] : service.subs) {
    auto session = sessions_.find(sub.clientId);
    // A subscription counts once, whether its value waits for a Pull, for room in the window or
    // for both.
    if (sub.heldBody || (session != sessions_.end() && session->second.slotOf.count(sub.subId) > 0))
      ++count;
  }
  return count;
}

// Timed subscriptions get the current value again when they have had no
// delivery for their interval.
void ServerCore::tickTimed() {
  {
    std::lock_guard<std::mutex> g(mu_);
    auto now = time_.now();
    for (auto& [name, service] : services_) {
      for (auto& [key, sub] : service->subs) {
        if (sub.interval == 0 || now - sub.lastSent < std::chrono::seconds(sub.interval)) continue;
        auto session = sessions_.find(sub.clientId);
        if (session != sessions_.end()) deliverLocked(session->second, sub, *service);
      }
    }
    for (auto& [id, session] : sessions_)
      if (session.creditHeld > 0 && !session.conn->isClosed()) starvedLocked(session, now);
  }
  timedTicker_->expireAfter(std::chrono::milliseconds(250), [this] { tickTimed(); });
}

// Under mu_. A name with a line feed or "|" would forge lines of the name
// server's answers, one over the wire's text limit would be cut to another
// name: refused here already, with the reason.
bool ServerCore::acceptableLocked(const char* what, const std::string& name,
                                  const std::string& format) {
  // The format is looked at only when the name is in order, so one reason is reported at a time.
  std::string problem = nameProblem(name);
  if (problem.empty()) problem = formatProblem(format);
  if (problem.empty()) return true;
  reportError(TAV_ERROR, TAV_ERR_BAD_ARGUMENT,
              std::string(what) + " " + printable(name) + " not registered: " + problem);
  return false;
}

bool ServerCore::addService(const std::shared_ptr<TavService::State>& service) {
  std::lock_guard<std::mutex> g(mu_);
  if (!acceptableLocked("service", service->name, service->format)) return false;
  // A later service of the same name takes the place of the earlier one in the map; removeService
  // allows for that.
  services_[service->name] = service;
  Name entry{service->format, wire::Kind::Service};
  // Kept apart from the live link: with no name server connected, this table is what gets
  // registered later.
  names_[service->name] = entry;
  registerName(service->name, entry);
  return true;
}

void ServerCore::removeService(const std::shared_ptr<TavService::State>& service) {
  std::lock_guard<std::mutex> g(mu_);
  // Read by the network thread under mu_ (a subscriber arriving) and by the
  // dispatcher under tav_lock (its handler job): cleared under both.
  service->handler = nullptr;
  auto found = services_.find(service->name);
  if (found == services_.end() || found->second != service) return;
  for (auto& [key, sub] : service->subs) {
    auto session = sessions_.find(sub.clientId);
    if (session == sessions_.end()) continue;
    releaseCreditHoldLocked(session->second, sub);
    dropSlotLocked(session->second, sub.subId);
    session->second.conn->send(frameOf(wire::NoService{sub.subId}));
    session->second.subs.erase(sub.subId);
  }
  service->subs.clear();
  services_.erase(found);
  names_.erase(service->name);
  unregisterName(service->name);
}

bool ServerCore::addCommand(const std::shared_ptr<TavCommand::State>& command) {
  std::lock_guard<std::mutex> g(mu_);
  if (!acceptableLocked("command", command->name, command->format)) return false;
  commands_[command->name] = command;
  Name entry{command->format, wire::Kind::Command};
  names_[command->name] = entry;
  registerName(command->name, entry);
  return true;
}

void ServerCore::removeCommand(const std::shared_ptr<TavCommand::State>& command) {
  std::lock_guard<std::mutex> g(mu_);
  auto found = commands_.find(command->name);
  // As with services, a command that was replaced under its name must not withdraw its successor.
  if (found == commands_.end() || found->second != command) return;
  commands_.erase(found);
  names_.erase(command->name);
  unregisterName(command->name);
}

bool ServerCore::addRpcName(const std::string& name, const std::string& format) {
  std::lock_guard<std::mutex> g(mu_);
  if (!acceptableLocked("RPC", name, format)) return false;
  // Only the name and format are recorded here; requests and answers travel through the RPC's
  // command and service, which are registered under names of their own.
  Name entry{format, wire::Kind::Rpc};
  names_[name] = entry;
  registerName(name, entry);
  return true;
}

void ServerCore::removeRpcName(const std::string& name) {
  std::lock_guard<std::mutex> g(mu_);
  names_.erase(name);
  unregisterName(name);
}

// Both run under mu_; before start or while the name server is away they do
// nothing: the whole list is registered on (re)connection.
void ServerCore::registerName(const std::string& name, const Name& entry) {
  // A refused or unsent name stays in names_, so the next registerAllLocked offers it again.
  if (dns_)
    dns_->send(
        frameOf(wire::RegisterName{name, entry.format, static_cast<std::uint8_t>(entry.kind)}));
}

void ServerCore::unregisterName(const std::string& name) {
  if (dns_) dns_->send(frameOf(wire::UnregisterName{name}));
}

void ServerCore::connectDns() {
  std::vector<Endpoint> nodes = dnsEndpoints(Side::Server);
  dnsIndex_ %= nodes.size();
  Endpoint node = nodes[dnsIndex_];
  connectTo(node.host, node.port,
            [this, node](std::unique_ptr<Stream> socket, const std::string& error) {
              if (!socket) {
                if (dnsWasUp_)
                  reportError(TAV_WARNING, TAV_ERR_DNS_LINK,
                              "name server " + node.host + ":" + std::to_string(node.port) +
                                  " unreachable (" + error + "); retrying");
                dnsWasUp_ = false;
                ++dnsIndex_;
                dnsRetryLater();
                return;
              }
              onDnsConnected(std::move(socket));
            });
}

void ServerCore::dnsRetryLater() {
  // The same pause follows a failed attempt and a lost link, so an absent name server is not asked
  // without rest.
  dnsRetry_->expireAfter(std::chrono::milliseconds(500), [this] { connectDns(); });
}

void ServerCore::onDnsConnected(std::unique_ptr<Stream> socket) {
  std::uint64_t link = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    link = ++dnsLink_;
  }
  Conn::Events events;
  events.onFrame = [this, link](wire::Msg type, const wire::Bytes& payload) {
    return onDnsFrame(link, type, payload);
  };
  events.onClosed = [this, link](const std::string& reason) { onDnsClosed(link, reason); };
  auto conn = std::make_shared<Conn>(std::move(*socket), std::move(events));
  conn->start();
  {
    std::lock_guard<std::mutex> g(mu_);
    dns_ = conn;
    dnsWasUp_ = true;
    registerRetry_->cancel();
    registerRetryPause_ = kFirstRegisterRetry;
    registerAllLocked();
  }
  if (dnsIndex_ > 0) dnsProbe_->expireAfter(kDnsProbePause, [this] { probeEarlierDns(); });
}

void ServerCore::probeEarlierDns() {
  std::uint64_t link = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!dns_ || dnsIndex_ == 0) return;
    link = dnsLink_;
  }
  connectFirstOf(dnsEndpoints(Side::Server), dnsIndex_,
                 [this, link](std::unique_ptr<Stream> socket, std::size_t index) {
                   bool current = false;
                   {
                     std::lock_guard<std::mutex> g(mu_);
                     current = dns_ && link == dnsLink_;
                   }
                   if (!current)
                     return;  // the link ended meanwhile; reconnecting starts at the first
                   if (socket)
                     moveDns(std::move(socket), index);
                   else
                     dnsProbe_->expireAfter(kDnsProbePause, [this] { probeEarlierDns(); });
                 });
}

// Registered at the earlier name server first, then gone from the later
// one: every name is held by one of them at every moment.
void ServerCore::moveDns(std::unique_ptr<Stream> socket, std::size_t index) {
  std::shared_ptr<Conn> old;
  {
    std::lock_guard<std::mutex> g(mu_);
    old = dns_;
  }
  std::vector<Endpoint> nodes = dnsEndpoints(Side::Server);
  std::string node = index < nodes.size()
                         ? nodes[index].host + ":" + std::to_string(nodes[index].port)
                         : std::string("?");
  dnsIndex_ = index;
  onDnsConnected(std::move(socket));
  if (old) old->close("moved to name server " + node);
  reportError(
      TAV_INFO, TAV_ERR_DNS_LINK,
      "name server " + node + " is back: registered there again (it is earlier in the list)");
}

// Under mu_: the server, every name, and a sync that tells when the name
// server has processed them.
void ServerCore::registerAllLocked() {
  // The retry timer may fire while the link is down; the next connection registers everything
  // anyway.
  if (!dns_) return;
  const char* host = std::getenv("TAV_HOST");
  dns_->send(frameOf(
      wire::RegisterServer{name_, port_, static_cast<std::uint32_t>(getpid()), host ? host : ""}));
  for (const auto& [name, entry] : names_) registerName(name, entry);
  // Comes last so that its acknowledgement covers the server and all the names before it.
  syncLocked();
}

// The name stays refused while another live server holds it; once that one
// is gone the next attempt gets it. Each reason is reported once.
void ServerCore::onServerRefused(const std::string& reason) {
  if (reason != refusedReason_)
    reportError(TAV_ERROR, TAV_ERR_DUPLICATE_SERVER,
                "server name refused: " + reason + "; asking again until it is free");
  refusedReason_ = reason;
  auto pause = registerRetryPause_;
  // The pause used now is the one from before the doubling, so the waits go p, 2p, 4p and so on up
  // to kMaxRegisterRetry.
  registerRetryPause_ = std::min<std::chrono::milliseconds>(pause * 2, kMaxRegisterRetry);
  registerRetry_->expireAfter(pause, [this] {
    std::lock_guard<std::mutex> g(mu_);
    registerAllLocked();
  });
}

// Under mu_: the name server acknowledges once it has processed everything
// sent before.
void ServerCore::syncLocked() {
  // What was acknowledged before no longer counts. Each sync has a new token, so a late answer to
  // token 5 is ignored once 6 is the latest.
  registered_ = false;
  if (dns_) dns_->send(frameOf(wire::Sync{++syncToken_}));
}

// True means that the name server has processed what was sent, not that it accepted each name;
// refusals come through the error handlers. Called on the network thread it could only time out,
// because the acknowledgement is handled there.
bool ServerCore::waitRegistered(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> g(mu_);
  if (!started_) return false;
  // A new sync makes the answer cover names added right up to this call. With the link down, the
  // one sent on reconnection can still end the wait.
  syncLocked();
  return registeredCv_.wait_for(g, wait, [this] { return registered_; });
}

void ServerCore::onDnsClosed(std::uint64_t link, const std::string& reason) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (link != dnsLink_) return;  // a link given up for an earlier name server
    dns_.reset();
    registered_ = false;
  }
  reportError(TAV_WARNING, TAV_ERR_DNS_LINK,
              "name server link lost (" + reason + "); reconnecting");
  dnsProbe_->cancel();
  dnsIndex_ = 0;
  dnsRetryLater();
}

bool ServerCore::onDnsFrame(std::uint64_t link, wire::Msg type, const wire::Bytes& payload) {
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (link == dnsLink_) conn = dns_;
  }
  if (!conn) return false;
  switch (type) {
    case wire::Msg::Ping:
      return true;
    case wire::Msg::ServerAccepted:
      if (!refusedReason_.empty())
        reportError(TAV_INFO, TAV_ERR_DUPLICATE_SERVER, "server name " + name() + " registered");
      refusedReason_.clear();
      registerRetryPause_ = kFirstRegisterRetry;
      return true;
    case wire::Msg::SyncAck: {
      wire::SyncAck ack;
      if (!decodeOr(payload, ack, *conn)) return false;
      std::lock_guard<std::mutex> g(mu_);
      if (ack.token == syncToken_) {
        registered_ = true;
        registeredCv_.notify_all();
      }
      return true;
    }
    case wire::Msg::ServerRefused: {
      wire::ServerRefused refused;
      if (!decodeOr(payload, refused, *conn)) return false;
      onServerRefused(refused.reason);
      return true;
    }
    case wire::Msg::NameRefused: {
      wire::NameRefused refused;
      if (!decodeOr(payload, refused, *conn)) return false;
      if (refused.holder.empty())
        reportError(TAV_ERROR, TAV_ERR_NAME_REFUSED,
                    "name " + printable(refused.name) +
                        " refused by the name server: " + refused.reason + "; not registered");
      else
        reportError(TAV_ERROR, TAV_ERR_DUPLICATE_NAME,
                    "name " + printable(refused.name) + " is held by server " + refused.holder +
                        "; not registered");
      return true;
    }
    case wire::Msg::Refused: {
      // The access file gives this identity no right to the name; asking
      // again would be refused again, so this is reported once per name.
      wire::Refused refused;
      if (!decodeOr(payload, refused, *conn)) return false;
      reportError(TAV_ERROR, TAV_ERR_ACCESS_REFUSED,
                  refused.action + " of " + printable(refused.name) +
                      " refused by the name server: " + refused.reason + "; not registered");
      return true;
    }
    case wire::Msg::Exit: {
      wire::ExitRequest request;
      if (!decodeOr(payload, request, *conn)) return false;
      int code = static_cast<int>(request.code);
      runtime().dispatcher().post([this, code] { runExitHandlers(code); });
      return true;
    }
    default:
      break;
  }
  conn->close(std::string("unexpected ") + wire::typeName(type) + " frame from name server", true);
  return false;
}

void ServerCore::runExitHandlers(int code) {
  if (exitHandlers.empty()) {
    // _exit runs no destructors or exit functions and flushes no streams, so pending output is
    // written out first.
    std::fflush(nullptr);
    _exit(code);
  }
  // With handlers registered, ending the process is left to them. The copy lets one of them change
  // the list.
  for (TavExitHandler* handler : std::vector<TavExitHandler*>(exitHandlers))
    handler->exitHandler(code);
}

void ServerCore::reportError(int severity, int code, const std::string& message) {
  // Only queues the report, so it may be called with mu_ held; the handlers run later under
  // tav_lock, where errorHandlers may be read.
  runtime().dispatcher().post([this, severity, code, message] {
    // Handlers take a writable, zero-ended text, so each report gets a buffer of its own, which
    // its handlers see one after another.
    std::vector<char> text(message.begin(), message.end());
    text.push_back('\0');
    if (errorHandlers.empty()) {
      // With no handler registered, the base class prints the message, so errors are not lost.
      TavErrorHandler fallback;
      fallback.errorHandler(severity, code, text.data());
      return;
    }
    for (TavErrorHandler* handler : std::vector<TavErrorHandler*>(errorHandlers))
      handler->errorHandler(severity, code, text.data());
  });
}

void ServerCore::reportLimited(int severity, int code, const std::string& message) {
  int suppressed = 0;
  {
    // A lock of its own, because callers come both with mu_ held, as in flushLocked, and without
    // it, as in onSessionClosed.
    std::lock_guard<std::mutex> g(reportMu_);
    // Each error code has its own gate, so a flood of one kind does not hide the others.
    ReportGate& gate = reportGates_[code];
    auto now = time_.now();
    if (now - gate.since >= kReportWindow) {
      gate.since = now;
      gate.used = 0;
    }
    // Past the burst, reports are only counted. The first one let through in a later window
    // carries the number: after 12 were held back it ends in "(12 similar reports suppressed)".
    if (gate.used >= kReportBurst) {
      ++gate.suppressed;
      return;
    }
    ++gate.used;
    suppressed = gate.suppressed;
    gate.suppressed = 0;
  }
  reportError(severity, code,
              suppressed == 0
                  ? message
                  : message + " (" + std::to_string(suppressed) + " similar reports suppressed)");
}

ServerCore& serverCore() { return runtime().server(); }

}  // namespace tav

void TavErrorHandler::errorHandler(int /*severity*/, int /*code*/, char* msg) {
  std::fprintf(stderr, "tav: %s\n", msg);
}
