/*
 * Turns frames from clients and servers into registry calls and sends the answers back. An
 * accepted socket gets an id and a Session; its frames pass through onFrame, which insists on
 * Hello or RegisterServer first and then picks the handle overload for the message type. Sessions
 * are looked up by id, in the callbacks as well as for watchers and kill targets, so a connection
 * that has gone is simply not found. Long browse answers are the exception to answering at once: a
 * shared timer sends their later pages. The state has no lock, so everything after open must run
 * on the io context's thread.
 */
#include "nameserver.hxx"

#include <toolsupport/Listen.hxx>
#include <toolsupport/LogLine.hxx>

#include <cstdio>
#include <cstring>

#include "names.hxx"

namespace tav::dns {

namespace {

using wire::frameOf;

// What a peer may send the name server, besides Ping.
using Handled = wire::MessageList<wire::Hello, wire::RegisterServer, wire::RegisterName,
                                  wire::UnregisterName, wire::Sync, wire::Lookup, wire::Browse,
                                  wire::Kill, wire::Subscribe, wire::Unsubscribe, wire::Command>;

void log(const std::string& text) { toolsupport::logLine(text); }

// The kind is cast from a number sent by the peer, so values outside the enum can arrive. They
// leave the switch like Service does and are logged as "service".
const char* kindName(wire::Kind kind) {
  switch (kind) {
    case wire::Kind::Command:
      return "command";
    case wire::Kind::Rpc:
      return "RPC";
    case wire::Kind::Service:
      break;
  }
  return "service";
}

// The query text: up to its terminator, or all bytes when it has none.
std::string textOf(const wire::Bytes& data) {
  const char* text = reinterpret_cast<const char*>(data.data);
  std::size_t length = 0;
  while (length < data.size && text[length] != '\0') ++length;
  // The size bounds the scan, so data without a terminator isn't read past its end. The result is
  // a copy and doesn't depend on the payload's memory.
  return std::string(text, length);
}

}  // namespace

// registry_ takes its limits from options_, not from the parameter, which has been moved from by
// then. This relies on options_ being declared before registry_ in the class.
NameServer::NameServer(asio::io_context& io, Options options)
    : io_(io),
      options_(std::move(options)),
      acceptor_(io),
      registry_(options_.limits),
      pager_(io) {}

bool NameServer::open(std::string& error) {
  std::error_code code;
  auto address = asio::ip::make_address(options_.bind, code);
  if (code) {
    error = "bad bind address " + options_.bind;
    return false;
  }
  const asio::ip::tcp::endpoint endpoint(address, options_.port);
  if (!toolsupport::listenOn(acceptor_, endpoint, options_.bind, error)) return false;
  // Read back from the socket, so that port() is right even when port 0 let the system choose.
  port_ = acceptor_.local_endpoint().port();
  // Both limits are the same 65536 bytes: identifying itself doesn't earn a peer larger frames.
  inputLimits_.maxFrame = inputLimits_.maxFrameIdentified = kMaxFrame;
  inputLimits_.identifyWithin = options_.handshakeTimeout;
  inputLimits_.frameWithin = options_.frameTimeout;
  // The budget is one shared object. Copies of inputLimits_ point to the same one, which makes it
  // a bound on all connections together.
  inputLimits_.budget = std::make_shared<InputBudget>(options_.inputBudget);
  listener_ = std::make_unique<Listener>(
      acceptor_, options_.maxConnections > 0 ? options_.maxConnections : Listener::boundFor(4096),
      [this](asio::ip::tcp::socket socket) { onAccepted(std::move(socket)); }, log);
  // open runs on the caller's thread. Posting the start moves accepting to the io thread, where
  // sessions_ and the registry are used without a lock.
  asio::post(io_, [this] { listener_->start(); });
  return true;
}

void NameServer::onAccepted(asio::ip::tcp::socket socket) {
  ConnId id = nextId_++;
  // Ids start at 1, and 0 is skipped when the counter wraps.
  if (nextId_ == 0) nextId_ = 1;
  Conn::Events events;
  // The callbacks keep the id rather than a reference to the session, which may have been erased
  // by the time they run.
  events.onFrame = [this, id](wire::Msg type, const wire::Bytes& payload) {
    return onFrame(id, type, payload);
  };
  events.onClosed = [this, id](const std::string&) { onClosed(id); };
  auto conn = std::make_shared<Conn>(std::move(socket), std::move(events));
  Session session;
  session.conn = conn;
  sessions_[id] = std::move(session);
  // Start comes last: the session must be in the map before a frame arrives, or onFrame would find
  // nothing and return false.
  conn->start(inputLimits_);
}

// A connection is a client (Hello) or a server's registration link
// (RegisterServer), and says so first.
bool NameServer::identify(Session& session, wire::Msg type) {
  // Ping is let through early but doesn't identify the peer, so pings alone leave the session
  // unidentified.
  if (session.identified || type == wire::Msg::Ping) return true;
  if (type != wire::Msg::Hello && type != wire::Msg::RegisterServer) {
    session.conn->close(
        std::string("unexpected ") + wire::typeName(type) + " frame before Hello or RegisterServer",
        true);
    return false;
  }
  // Set before the registration itself is judged. A server that is refused still counts as
  // identified and can try again on the same link.
  session.identified = true;
  session.conn->identified();
  return true;
}

bool NameServer::onFrame(ConnId id, wire::Msg type, const wire::Bytes& payload) {
  auto found = sessions_.find(id);
  if (found == sessions_.end()) return false;
  Session& session = found->second;
  if (!identify(session, type)) return false;
  if (type == wire::Msg::Ping) return true;
  // The message type selects the handle overload. A new message needs both an entry in Handled and
  // an overload here; overloads returning false have closed the connection.
  return handleFrame(Handled{}, type, payload, *session.conn,
                     [&](const auto& message) { return handle(id, session, message); });
}

void NameServer::handle(ConnId id, Session& session, const wire::Hello&) {
  session.conn->send(frameOf(wire::Welcome{id, kSelfName}));
}

void NameServer::handle(ConnId id, Session&, const wire::UnregisterName& message) {
  if (registry_.removeName(id, message.name))
    log("withdrawn " + message.name + " by " + registry_.serverOf(id));
}

void NameServer::handle(ConnId, Session& session, const wire::Sync& message) {
  session.conn->send(frameOf(wire::SyncAck{message.token}));
}

void NameServer::handle(ConnId, Session& session, const wire::Unsubscribe& message) {
  session.rpcSubs.erase(message.subId);
}

bool NameServer::handle(ConnId id, Session& session, const wire::RegisterServer& message) {
  // A refusal by the access rules has already been sent by permitted. Returning true keeps the
  // link open.
  if (!permitted(session, Right::Register, message.server, "register server")) return true;
  // A server that names no host is registered under the address its connection comes from.
  std::string host =
      message.host.empty() ? session.conn->remoteAddress().to_string() : message.host;
  std::string refusal = registry_.addServer(id, message.server, host, message.port, message.pid);
  if (!refusal.empty()) {
    // A refused server asks again now and then on the same link: one line
    // per refusal, not one per attempt.
    if (session.refused != refusal)
      log("refused server " + printable(message.server) + " from " + session.conn->peer() + ": " +
          refusal);
    session.refused = refusal;
    session.conn->send(frameOf(wire::ServerRefused{refusal}));
    return true;
  }
  // Forgetting the last reason lets the same refusal be logged again if it comes back after a
  // success.
  session.refused.clear();
  log("registered server " + message.server + " at " + host + ":" + std::to_string(message.port) +
      " (pid " + std::to_string(message.pid) + ")");
  session.conn->send(frameOf(wire::ServerAccepted{id}));
  return true;
}

void NameServer::handle(ConnId id, Session& session, const wire::RegisterName& message) {
  // A connection that registered no server skips the access check, so it gets no Refused frame and
  // adds nothing to the log; addName then turns it down as NotServer.
  if (!registry_.serverOf(id).empty() &&
      !permitted(session, Right::Register, message.name, "register"))
    return;
  std::string detail;
  // The meaning of detail depends on the result: for Held it is the current holder, for Refused
  // the reason. They go into different fields of NameRefused.
  switch (registry_.addName(id, message, detail)) {
    case Registry::NameResult::NotServer:
      return;
    case Registry::NameResult::Held:
      log("refused " + printable(message.name) + " for " + registry_.serverOf(id) + ": held by " +
          detail);
      session.conn->send(frameOf(wire::NameRefused{message.name, detail, ""}));
      return;
    case Registry::NameResult::Refused:
      log("refused " + printable(message.name) + " for " + registry_.serverOf(id) + ": " + detail);
      session.conn->send(frameOf(wire::NameRefused{message.name, "", detail}));
      return;
    case Registry::NameResult::Added:
      break;
  }
  log("registered " + std::string(kindName(static_cast<wire::Kind>(message.kind))) + " " +
      message.name + " (" + message.format + ") by " + registry_.serverOf(id));
  // Clients that asked for this name before it existed get their answer now. The look-up is
  // repeated per watcher because the answer carries that watcher's own request id.
  for (auto [watcher, reqId] : registry_.takeWatchers(message.name)) {
    auto found = sessions_.find(watcher);
    if (found != sessions_.end())
      found->second.conn->send(frameOf(registry_.lookup(reqId, message.name)));
  }
}

// Large answers go in pages, each once the connection has written the one
// before, so that an answer never has to fit one frame or the output bound.
bool NameServer::handle(ConnId id, Session& session, const wire::Browse& message) {
  // With 64 requests waiting, the next one closes the connection instead of letting the queue
  // grow.
  if (session.browses.size() >= kMaxBrowsesPerConn) {
    session.conn->close(
        "more than " + std::to_string(kMaxBrowsesPerConn) + " browse requests in progress", true);
    return false;
  }
  session.browses.push_back(Browsing{message.reqId, message.pattern, message.filter, {}});
  // Only a request that finds the queue empty starts at once. Later ones wait for the pager, so
  // answers go out in the order asked and their pages don't mix.
  if (session.browses.size() == 1) sendBrowsePage(id, session);
  return true;
}

// Sends one page for the first request in the queue, which must not be empty. With 256 KiB pages,
// some 600 KiB of entries take three calls.
void NameServer::sendBrowsePage(ConnId id, Session& session) {
  Browsing& job = session.browses.front();
  bool more = false;
  wire::BrowseAnswer answer{
      job.reqId, 0, registry_.browse(job.pattern, job.filter, job.after, kBrowsePage, &more)};
  answer.more = more ? 1 : 0;
  // The last name sent is where the next page resumes, so no position in the registry has to stay
  // valid between pages. It relies on browse returning at least one entry whenever it sets more.
  if (more) job.after = answer.entries.back().name;
  session.conn->send(frameOf(answer));
  // This destroys what job refers to, so job must not be used below.
  if (!more) session.browses.pop_front();
  if (session.browses.empty()) return;
  paging_.insert(id);
  if (!pagerArmed_) armPager();
}

// One timer serves all sessions. Setting a new expiry cancels a pending wait, hence callers check
// pagerArmed_ first.
void NameServer::armPager() {
  pagerArmed_ = true;
  pager_.expires_after(std::chrono::milliseconds(2));
  pager_.async_wait([this](const std::error_code& error) {
    // Cleared before pumping, so that pumpPages can arm the next round.
    pagerArmed_ = false;
    if (!error) pumpPages();
  });
}

// A round sends at most one page per session, so one long answer doesn't hold up the others.
// Sessions that closed or finished are dropped here.
void NameServer::pumpPages() {
  for (auto id = paging_.begin(); id != paging_.end();) {
    auto session = sessions_.find(*id);
    if (session == sessions_.end() || session->second.browses.empty()) {
      id = paging_.erase(id);
      continue;
    }
    // A connection still writing its last page is passed over and tried again next round.
    // sendBrowsePage may insert the id again, which leaves a set and this iterator unchanged.
    if (session->second.conn->outputIdle()) sendBrowsePage(*id, session->second);
    ++id;
  }
  // sendBrowsePage may already have armed the timer during the loop. This covers the round in
  // which every connection was busy.
  if (!paging_.empty() && !pagerArmed_) armPager();
}

void NameServer::handle(ConnId id, Session& session, const wire::Lookup& message) {
  constexpr std::uint8_t kCancelWatch = 2;
  if (message.watch == kCancelWatch) {
    // Cancelling gets no answer. The watch is identified by connection and request id together.
    registry_.cancelWatch(id, message.reqId);
    return;
  }
  wire::LookupAnswer answer = registry_.lookup(message.reqId, message.name);
  if (!answer.found && message.watch == 1) {
    // An empty text means the watch is kept; the client then hears again under the same request id
    // once the name is registered.
    answer.watchRefused = registry_.addWatch(id, message.reqId, message.name);
    noteWatchRefusal(session, answer.watchRefused);
  }
  session.conn->send(frameOf(answer));
}

// The asker is told with each answer and asks again itself; the log gets one
// line from the first refusal until a watch of that connection is kept again.
void NameServer::noteWatchRefusal(Session& session, const std::string& reason) {
  if (!reason.empty() && !session.watchesRefused)
    log("keeps no watch for " + session.conn->peer() + ": " + reason +
        " (told with each answer; the client asks again)");
  // Remembers the latest outcome. Refused, refused, kept, refused gives two log lines: for the
  // first and the last.
  session.watchesRefused = !reason.empty();
}

// Exit requests come from administrators on this host (loopback, or the
// host's own address); others only with --allow-remote-kill.
bool NameServer::mayKill(const Conn& conn) const {
  // The second comparison covers a peer on this host that connected through the host's own network
  // address instead of loopback.
  return options_.allowRemoteKill || conn.remoteAddress().is_loopback() ||
         conn.remoteAddress() == conn.localAddress();
}

void NameServer::handle(ConnId, Session& session, const wire::Kill& message) {
  Conn& conn = *session.conn;
  if (!mayKill(conn)) {
    log("refused kill of " + message.server + " from " + conn.peer() + ": not on this host");
    conn.send(
        frameOf(wire::KillAnswer{message.reqId, 0, "kill refused: not on the name server's host"}));
    return;
  }
  // The rules apply even to askers on this host. Here the asker gets two frames: Refused from
  // permitted, and a KillAnswer that carries the request id.
  if (!permitted(session, Right::Kill, message.server, "kill")) {
    conn.send(frameOf(wire::KillAnswer{message.reqId, 0,
                                       "kill of " + message.server + " refused: " +
                                           refusalReason(Right::Kill, conn.peerIdentity())}));
    return;
  }
  auto target = registry_.connOfServer(message.server);
  // An unknown server and one whose session is gone both end up as end(), so a single check covers
  // them.
  auto session2 = target ? sessions_.find(*target) : sessions_.end();
  if (session2 == sessions_.end()) {
    conn.send(frameOf(wire::KillAnswer{message.reqId, 0, "no server " + message.server}));
    return;
  }
  log("kill " + message.server + " (code " + std::to_string(message.code) + ") requested by " +
      conn.peer());
  session2->second.conn->send(frameOf(wire::ExitRequest{message.code}));
  // The 1 says that the request was sent, not that the server has exited.
  conn.send(frameOf(wire::KillAnswer{message.reqId, 1, "exit sent to " + message.server}));
}

bool NameServer::permitted(Session& session, Right right, const std::string& name,
                           const char* action) {
  const std::string& identity = session.conn->peerIdentity();
  // Without an access file everything is allowed at this point; mayKill is a separate test.
  if (!options_.access || options_.access->allows(right, identity, name)) return true;
  session.conn->send(frameOf(wire::Refused{action, name, refusalReason(right, identity)}));
  // The peer is told every time, while note returns an empty text when there is nothing new to
  // log.
  std::string line = refusals_.note(right, identity, name, session.conn->peer());
  if (!line.empty()) log(line);
  return false;
}

void NameServer::handle(ConnId, Session& session, const wire::Subscribe& message) {
  // Each answer goes to every subscription of the asking connection: a few
  // are plenty (one per process), many would multiply every answer.
  bool full = session.rpcSubs.size() >= kMaxRpcSubsPerConn && !session.rpcSubs.count(message.subId);
  // A subscription id already held doesn't count as a new one: with 16 held, a repeat is accepted
  // again and a 17th id gets NoService.
  if (message.name != kServiceInfoOut || full) {
    session.conn->send(frameOf(wire::NoService{message.subId}));
    return;
  }
  session.rpcSubs.insert(message.subId);
  session.conn->send(frameOf(wire::Subscribed{message.subId, "C"}));
  if (message.flags & wire::kWantCurrent) {
    // There is no stored current value, so the subscriber gets an empty text, just its terminator,
    // with time zero.
    static const std::uint8_t empty[] = {0};
    session.conn->send(frameOf(wire::Update{message.subId, 0, 0, 0, wire::Bytes{empty, 1}}));
  }
}

void NameServer::handle(ConnId, Session& session, const wire::Command& message) {
  if (message.name != kServiceInfoIn) {
    session.conn->send(frameOf(wire::NoCommand{message.name}));
    return;
  }
  // The reply comes as Update frames, so a connection without a subscription gets nothing.
  answerServiceInfo(session, registry_.serviceInfo(textOf(message.data)));
}

// The answer goes to the asking connection only, as a text with terminator.
void NameServer::answerServiceInfo(Session& session, const std::string& text) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  // The extra byte is the terminator that c_str guarantees. data points into text, which must live
  // until the frames are built.
  wire::Bytes data{reinterpret_cast<const std::uint8_t*>(text.c_str()), text.size() + 1};
  // The time is split into seconds and the rest: 5250 ms is sent as 5 and 250.
  for (std::uint32_t subId : session.rpcSubs)
    session.conn->send(frameOf(wire::Update{subId, 0, static_cast<std::uint64_t>(millis / 1000),
                                            static_cast<std::uint16_t>(millis % 1000), data}));
}

void NameServer::onClosed(ConnId id) {
  // The registry forgets the connection first and returns what it held, since the log line below
  // needs the server's name and the number of names.
  Registry::Departure departure = registry_.dropConnection(id);
  // The listener gets its slot back only if a session was really erased, so a repeated call can't
  // release it twice.
  if (sessions_.erase(id) > 0) listener_->released();
  paging_.erase(id);
  // Clients registered no server, so they leave without a log line.
  if (departure.server.empty()) return;
  log("server " + departure.server + " left (" + std::to_string(departure.names.size()) +
      " names withdrawn)");
}

}  // namespace tav::dns
