/*
 * Accepts managers over TCP, decodes their frames and answers them from the database, passing
 * changes on to the sessions that connected them. Received bytes go through a session's frame
 * buffer to onFrame, which picks the handler; answers and hotlinks go back through the session's
 * output queue. A connection must say hello before any other frame, or it is closed. Sessions
 * report their incomplete input and waiting output to totals in the server, which closes
 * connections when a total passes its limit. No state is locked, so all handlers must run on one
 * thread.
 */
#include "event/EventServer.hxx"

#include <toolsupport/Listen.hxx>
#include <toolsupport/LogLine.hxx>

#include <algorithm>
#include <array>
#include <iostream>
#include <utility>
#include <vector>

#include "oa/ErrHdl.hxx"
#include "oa/Messages.hxx"

namespace oa {
namespace {

void log(const std::string& line) { toolsupport::logLine("oa-event: " + line); }

// The items stay empty; onConnect tells a failed read from a value by `error` alone.
wire::Group errorGroup(int code, const std::string& text) {
  wire::Group g;
  g.error = wire::Error{PRIO_SEVERE, ERR_PARAM, code, text};
  return g;
}

}  // namespace

// One connection. The server's map and each pending asynchronous operation hold a reference, so
// the object outlives close() until the last handler has run. Handlers therefore test `closed_`
// before they touch anything else.
class EventServer::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(EventServer& server, asio::ip::tcp::socket socket, int id)
      : server_(server),
        socket_(std::move(socket)),
        handshake_(socket_.get_executor()),
        id_(id),
        frames_(kMaxHelloFrame) {
    // The error code overloads keep a peer that is already gone from throwing here; the address
    // then reads "unknown peer".
    asio::error_code ec;
    const auto peer = socket_.remote_endpoint(ec);
    peer_ = ec ? "unknown peer" : peer.address().to_string() + ":" + std::to_string(peer.port());
    socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  }

  // Separate from the constructor because shared_from_this needs an existing shared_ptr to the
  // session.
  void start() {
    auto self = shared_from_this();
    handshake_.expires_after(server_.options_.handshakeTimeout);
    handshake_.async_wait([this, self](asio::error_code ec) {
      // Cancelling does not recall a handler that is already due, which then arrives without an
      // error; hence the test of `greeted_` as well.
      if (ec || closed_ || greeted_) return;
      server_.peerLog(describe() + " did not identify itself in time, connection closed");
      close();
    });
    read();
  }
  int id() const { return id_; }
  bool greeted() const { return greeted_; }
  std::size_t queued() const { return queued_; }
  void greet(int type, int num) {
    greeted_ = true;
    manType_ = type;
    manNum_ = num;
    handshake_.cancel();
    // What the manager API lets a manager send.
    frames_.setMaxFrame(wire::kMaxFrame);
  }
  // The log lines about this manager's refused set items.
  LogBudget& refusalLines() { return refusalLines_; }
  std::string describe() const {
    if (!greeted_) return "connection from " + peer_;
    return "manager " + std::to_string(manType_) + "/" + std::to_string(manNum_) + " (" + peer_ +
           ")";
  }

  // May close this session, or another one when the total of all queues is too high. Callers must
  // not walk the server's session map directly while sending.
  void send(std::string frame) {
    if (closed_) return;
    // `queued_` also counts the bytes being written, so a peer that stops reading reaches the
    // limit even though `queue_` was just emptied.
    if (queued_ + frame.size() > kMaxQueuedBytes) {
      notReading();
      return;
    }
    setQueued(queued_ + frame.size());
    queue_.push_back(std::move(frame));
    // Only one write may run at a time, or the bytes of two batches could mix on the stream. While
    // one runs, its handler picks up the new frame.
    if (!writing_) write();
    if (server_.queuedTotal_ > server_.options_.maxQueuedTotal) server_.shedLargestQueue();
  }

  void notReading() {
    server_.peerLog(describe() + " does not read its messages, connection closed");
    close();
  }

  // Further calls do nothing. closed() drops the server's reference, so whoever calls this must
  // hold another one, as the handlers do through `self`.
  void close() {
    if (closed_) return;
    closed_ = true;
    asio::error_code ec;
    socket_.close(ec);
    handshake_.cancel();
    setHeld(0);
    // Takes this session's share out of the server's totals before the session disappears from the
    // map.
    setQueued(0);
    // `sending_` is left alone: a write still under way points into its strings until its handler
    // has run.
    queue_.clear();
    server_.closed(*this);
  }

 private:
  // One read runs at a time, and the next starts only after the bytes in `buf_` were appended, so
  // the buffer is not overwritten early.
  void read() {
    auto self = shared_from_this();
    socket_.async_read_some(asio::buffer(buf_), [this, self](asio::error_code ec, std::size_t n) {
      if (closed_) return;
      if (ec) {
        close();
        return;
      }
      frames_.append(buf_.data(), n);
      if (!drain()) return;
      // Measured after the complete frames were taken out, so only the unfinished rest counts as
      // held.
      setHeld(frames_.buffered());
      // The connection whose input pushed the total over the limit is closed, which need not be
      // the one holding most.
      if (server_.partialInput_ > server_.options_.maxPartialInput) {
        server_.peerLog(describe() +
                        " sends more than the incomplete input of all connections may hold, "
                        "connection closed");
        close();
        return;
      }
      read();
    });
  }

  void setHeld(std::size_t bytes) {
    // Old and new size go together so that the total stays the sum over the sessions; changing
    // `held_` elsewhere would break it.
    server_.inputHeld(held_, bytes);
    held_ = bytes;
  }
  void setQueued(std::size_t bytes) {
    server_.queuedChanged(queued_, bytes);
    queued_ = bytes;
  }

  // Handles every complete frame; false once the connection is closed.
  bool drain() {
    wire::Frame frame;
    // Tested on each round because handling a frame can close the session, for example through a
    // malformed payload or a full output queue.
    while (!closed_) {
      switch (frames_.next(frame)) {
        case wire::FrameBuffer::Result::NeedMore:
          return true;
        case wire::FrameBuffer::Result::Malformed:
          server_.dropMalformed(*this);
          return false;
        case wire::FrameBuffer::Result::Frame:
          server_.onFrame(*this, frame);
          break;
      }
    }
    return false;
  }

  // Writes everything queued so far in one go; frames queued meanwhile wait
  // for the next round.
  void write() {
    writing_ = true;
    sending_.clear();
    // The strings must not move while the write refers to them. New frames go into `queue_`, which
    // may grow freely.
    std::swap(sending_, queue_);
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(sending_.size());
    for (const auto& frame : sending_) buffers.push_back(asio::buffer(frame));
    auto self = shared_from_this();
    asio::async_write(socket_, buffers, [this, self](asio::error_code ec, std::size_t n) {
      if (closed_) return;
      if (ec) {
        close();
        return;
      }
      // On success `n` is the whole batch. If 300 bytes are being written and 100 arrive
      // meanwhile, `queued_` is 400 and drops to 100 here.
      setQueued(queued_ - n);
      writing_ = false;
      if (!queue_.empty()) write();
    });
  }

  EventServer& server_;
  asio::ip::tcp::socket socket_;
  asio::steady_timer handshake_;
  int id_;
  std::string peer_;
  std::array<char, 65536> buf_{};
  wire::FrameBuffer frames_;
  std::size_t held_ = 0;              // incomplete input, counted in the server's total
  std::vector<std::string> queue_;    // waiting to be written
  std::vector<std::string> sending_;  // being written
  // Bytes in `queue_` and `sending_` together.
  std::size_t queued_ = 0;
  bool writing_ = false, closed_ = false, greeted_ = false;
  int manType_ = 0, manNum_ = 0;
  LogBudget refusalLines_;
};

// Opens a new window once the current one is a minute old and returns how many lines the old one
// left out. Within a window it returns 0 and changes nothing.
int LogBudget::roll(std::chrono::steady_clock::time_point now) {
  if (now - window_ < std::chrono::minutes(1)) return 0;
  window_ = now;
  logged_ = 0;
  return takeLeftOut();
}

// The first kLogBurst calls of a window may log. If three more follow, they get false and the next
// roll reports 3.
bool LogBudget::take() {
  if (logged_ < EventServer::kLogBurst) {
    ++logged_;
    return true;
  }
  ++leftOut_;
  return false;
}

// Resets the count, so the same lines are not reported twice.
int LogBudget::takeLeftOut() { return std::exchange(leftOut_, 0); }

EventServer::EventServer(asio::io_context& io, ServerOptions options, Database database)
    : options_(std::move(options)), db_(std::move(database)), acceptor_(io), acceptRetry_(io) {}

bool EventServer::start(std::string& error) {
  asio::error_code ec;
  const auto address = asio::ip::make_address(options_.bind, ec);
  if (ec) {
    error = "invalid bind address " + options_.bind;
    return false;
  }
  const asio::ip::tcp::endpoint endpoint(address, options_.port);
  if (!toolsupport::listenOn(acceptor_, endpoint, options_.bind, error)) return false;
  // Asks the socket for the port instead of the options: with port 0 the system picks one.
  log("listening on " + options_.bind + ":" + std::to_string(acceptor_.local_endpoint().port()));
  accept();
  return true;
}

void EventServer::stop() {
  asio::error_code ec;
  // Closed before the sessions, so that no new one is added while they end; a pending accept
  // handler sees the closed acceptor and returns.
  acceptor_.close(ec);
  acceptRetry_.cancel();
  // A copy, because each close() erases its session from `sessions_`.
  auto sessions = sessions_;
  for (auto& [id, s] : sessions) s->close();
}

void EventServer::accept() {
  acceptor_.async_accept([this](asio::error_code ec, asio::ip::tcp::socket socket) {
    if (!acceptor_.is_open()) return;
    // No new accept is started here; the back-off timer does that.
    if (ec) return acceptFailed(ec);
    // A pause other than zero means a failure was logged, so the recovery is logged once as well.
    if (acceptBackoff_.count() != 0) {
      log("accepting connections again");
      acceptBackoff_ = std::chrono::milliseconds(0);
    }
    accepted(std::move(socket));
    accept();
  });
}

// Out of descriptors (or another failure that a retry at once would only
// repeat): wait, doubling the pause up to a second, and say so once.
void EventServer::acceptFailed(const asio::error_code& ec) {
  using std::chrono::milliseconds;
  if (acceptBackoff_.count() == 0) {
    log("accept failed: " + ec.message() + "; retrying with back-off");
    acceptBackoff_ = milliseconds(10);
  } else {
    // Repeated failures wait 10, 20, 40 and so on up to 640 ms, then 1000 ms each time. The first
    // success sets the pause back to zero.
    acceptBackoff_ = std::min(acceptBackoff_ * 2, milliseconds(1000));
  }
  acceptRetry_.expires_after(acceptBackoff_);
  acceptRetry_.async_wait([this](asio::error_code waitEc) {
    if (!waitEc && acceptor_.is_open()) accept();
  });
}

// Above the limit the connection is still accepted and then closed at once. `atCapacity_` keeps
// this to one log line until closed() sees room again.
void EventServer::accepted(asio::ip::tcp::socket socket) {
  if (sessions_.size() >= options_.maxConnections) {
    if (!atCapacity_)
      log("connection limit of " + std::to_string(options_.maxConnections) +
          " reached; new connections are closed until one ends");
    atCapacity_ = true;
    asio::error_code ec;
    socket.close(ec);
    return;
  }
  auto session = std::make_shared<Session>(*this, std::move(socket), nextSession_++);
  sessions_[session->id()] = session;
  session->start();
}

// The summary of left-out lines bypasses the budget. It appears only with the next line about a
// connection, since no timer drives the window.
void EventServer::peerLog(const std::string& line) {
  if (const int leftOut = peerLines_.roll(std::chrono::steady_clock::now()); leftOut > 0)
    log(std::to_string(leftOut) + " lines about connections left out in the last minute");
  if (peerLines_.take()) log(line);
}

void EventServer::inputHeld(std::size_t before, std::size_t after) {
  // Subtracting first cannot wrap, because `before` is already part of the total: 500 with a
  // session going from 200 to 50 gives 350.
  partialInput_ = partialInput_ - before + after;
}

void EventServer::queuedChanged(std::size_t before, std::size_t after) {
  queuedTotal_ = queuedTotal_ - before + after;
}

// The manager with the most output waiting is the one that reads least.
void EventServer::shedLargestQueue() {
  // Holds its own reference, because closing erases the session from the map.
  std::shared_ptr<Session> largest;
  for (const auto& [id, session] : sessions_)
    if (!largest || session->queued() > largest->queued()) largest = session;
  if (largest) largest->notReading();
}

// Called from Session::close(). A connection that never said hello leaves without a "disconnected"
// line.
void EventServer::closed(Session& s) {
  logRefusalsLeftOut(s, s.refusalLines().takeLeftOut());
  if (s.greeted()) peerLog(s.describe() + " disconnected");
  subs_.removeSession(s.id());
  sessions_.erase(s.id());
  if (atCapacity_ && sessions_.size() < options_.maxConnections) atCapacity_ = false;
}

// Decodes the payload as an M and runs the handler only if that worked; false makes onFrame close
// the connection.
template <typename M, typename F>
static bool decodeInto(const std::string& payload, F&& handle) {
  M m;
  if (!wire::decode(payload, m)) return false;
  handle(m);
  return true;
}

void EventServer::onFrame(Session& s, const wire::Frame& frame) {
  using wire::MsgType;
  if (frame.type == MsgType::Hello) return onHello(s, frame.payload);
  // Stays false for a frame before the hello, an unknown type or an undecodable payload, and all
  // three end in dropMalformed. A request that is merely refused counts as ok and gets an error
  // answer.
  bool ok = false;
  if (s.greeted()) {
    switch (frame.type) {
      case MsgType::Connect:
        ok = decodeInto<wire::Connect>(frame.payload, [&](auto& m) { onConnect(s, m); });
        break;
      case MsgType::Disconnect:
        ok = decodeInto<wire::Disconnect>(frame.payload,
                                          [&](auto& m) { subs_.remove(s.id(), m.connId, m.id); });
        break;
      case MsgType::Get:
        ok = decodeInto<wire::Get>(frame.payload, [&](auto& m) { onGet(s, m); });
        break;
      case MsgType::Set:
        ok = decodeInto<wire::Set>(frame.payload, [&](auto& m) { onSet(s, m); });
        break;
      case MsgType::Create:
        ok = decodeInto<wire::Create>(frame.payload, [&](auto& m) { onCreate(s, m); });
        break;
      case MsgType::Delete:
        ok = decodeInto<wire::Delete>(frame.payload, [&](auto& m) { onDelete(s, m); });
        break;
      case MsgType::Redu:
        ok = decodeInto<wire::Redu>(frame.payload, [&](auto& m) { onRedu(s, m); });
        break;
      default:
        break;
    }
  }
  if (!ok) dropMalformed(s);
}

void EventServer::dropMalformed(Session& s) {
  peerLog("malformed frame from " + s.describe() + ", connection closed");
  s.close();
}

void EventServer::onHello(Session& s, const std::string& payload) {
  wire::Hello hello;
  // The order matters: the version is looked at only after decoding has filled it in. A second
  // hello is treated like a malformed one.
  if (s.greeted() || !wire::decode(payload, hello) || hello.version != wire::kProtocolVersion)
    return dropMalformed(s);
  // Comes before the log line so that describe() names the manager. Broadcasts go only to greeted
  // sessions, so the welcome with the full catalog precedes any later catalog update.
  s.greet(hello.manType, hello.manNum);
  peerLog(s.describe() + " connected");
  wire::Welcome welcome;
  welcome.redundant = options_.redundant;
  welcome.replica = static_cast<std::uint8_t>(options_.replica);
  welcome.active = options_.active;
  welcome.catalog = db_.catalog();
  s.send(wire::encode(welcome));
}

wire::Group EventServer::valueGroup(const DpIdentifier& id) {
  std::string error;
  auto value = db_.read(id, error);
  if (!value) return errorGroup(db_.catalog().element(id) ? kErrNotLeaf : kErrUnknownId, error);
  wire::Group g;
  g.items.push_back(wire::IdValue{id, std::move(value)});
  return g;
}

// Connects what can be read and reports the rest. For A, X, B with X unknown, the answer holds one
// group with the values of A and B, then an error group for X, and only A and B are subscribed.
void EventServer::onConnect(Session& s, const wire::Connect& m) {
  wire::Answer answer{m.connId, {}};
  wire::Connect accepted{m.connId, m.routed, {}};
  wire::Group values;
  for (const auto& id : m.ids) {
    wire::Group g = valueGroup(id);
    if (g.error) {
      answer.groups.push_back(std::move(g));
      continue;
    }
    accepted.ids.push_back(id);
    values.items.push_back(std::move(g.items.front()));
  }
  // An empty connect still gets one empty group; if every identifier failed, there are only error
  // groups.
  if (!values.items.empty() || answer.groups.empty())
    answer.groups.insert(answer.groups.begin(), std::move(values));
  // Must come before the send: if that closes the session, closed() removes these entries again.
  // The other way round they would stay behind for a session that is gone.
  subs_.add(s.id(), accepted);
  s.send(wire::encode(answer));
}

void EventServer::onGet(Session& s, const wire::Get& m) {
  wire::Answer answer{m.reqId, {}};
  // One group per identifier in the order asked, unlike a connect, which gathers the values in one
  // group.
  for (const auto& id : m.ids) answer.groups.push_back(valueGroup(id));
  s.send(wire::encode(answer));
}

// Items are written one by one, and a refused item does not undo the others. `m` is not const
// because the database may take the values out of it.
void EventServer::onSet(Session& s, wire::Set& m) {
  // One stored source time for every value of the message: they all have it.
  const std::shared_ptr<const Variable> stime =
      std::make_shared<const TimeVar>(m.timed ? m.time : PVSSTime::now());
  std::vector<Change> changes;
  changes.reserve(2 * m.items.size());  // a value write changes the value and its time
  wire::Answer answer{m.reqId, {}};
  logRefusalsLeftOut(s, s.refusalLines().roll(std::chrono::steady_clock::now()));
  for (auto& item : m.items) {
    std::string error;
    int code = 0;
    if (db_.write(item.id, item.value, stime, changes, error, code)) continue;
    // Past the budget a refused item costs its lookup and, when the sender
    // waits for an answer, its error group; no name, no line.
    if (s.refusalLines().take()) logRefusal(s, item.id, error);
    if (m.reqId != 0) answer.groups.push_back(errorGroup(code, error));
  }
  if (m.reqId != 0) {
    // An answer without errors is a single empty group. A request id of 0 means that no answer is
    // wanted.
    if (answer.groups.empty()) answer.groups.emplace_back();
    s.send(wire::encode(answer));
  }
  // All changes of the message go out together, one hotlink per session, after the answer. The
  // sender gets one too if it connected something it set. `changes` must live until the encoding
  // is done, as the items point into it.
  for (auto& [session, hotLink] : subs_.hotLinks(changes)) {
    // Looked up anew each time, since an earlier send in this loop may have closed the session.
    auto it = sessions_.find(session);
    if (it != sessions_.end()) it->second->send(wire::encode(hotLink));
  }
}

void EventServer::logRefusal(Session& s, const DpIdentifier& id, const std::string& error) {
  // The catalog may have no name for the identifier, which is often the very reason for the
  // refusal.
  const auto name = db_.catalog().nameOf(id);
  log("set of " + (name ? *name : std::string("an unknown identifier")) + " from " + s.describe() +
      " refused: " + error);
}

void EventServer::logRefusalsLeftOut(Session& s, int count) {
  if (count > 0)
    log(std::to_string(count) + " refused set items from " + s.describe() + " left out of the log");
}

void EventServer::onCreate(Session& s, const wire::Create& m) {
  std::string error;
  wire::Answer answer{m.reqId, {}};
  if (db_.createDp(m.dp, m.type, PVSSTime::now(), error)) {
    log("DP " + m.dp + " of type " + m.type + " created");
    answer.groups.emplace_back();
    // Queued before the answer, so the requester already has the catalog with the new DP when it
    // learns of the success.
    broadcastIdent();
  } else {
    log("create of DP " + m.dp + " refused: " + error);
    answer.groups.push_back(errorGroup(kErrCatalog, error));
  }
  s.send(wire::encode(answer));
}

void EventServer::onDelete(Session& s, const wire::Delete& m) {
  std::string error;
  wire::Answer answer{m.reqId, {}};
  const DpDef* dp = db_.catalog().findDp(m.dp);
  // Taken before the deletion, because the subscriptions are found by number and the name can no
  // longer be looked up afterwards.
  const int number = dp ? dp->number : 0;
  if (db_.deleteDp(m.dp, error)) {
    log("DP " + m.dp + " deleted");
    subs_.removeDp(number);
    answer.groups.emplace_back();
    broadcastIdent();
  } else {
    log("delete of DP " + m.dp + " refused: " + error);
    answer.groups.push_back(errorGroup(kErrCatalog, error));
  }
  s.send(wire::encode(answer));
}

void EventServer::onRedu(Session& s, const wire::Redu& m) {
  wire::Answer answer{m.reqId, {}};
  // Asking for the status is allowed in any project; changing the state needs a redundant one.
  if (m.command != wire::ReduCommand::Status && !options_.redundant) {
    answer.groups.push_back(errorGroup(kErrCatalog, "the project is not redundant"));
    s.send(wire::encode(answer));
    return;
  }
  const bool wantActive = m.command == wire::ReduCommand::Active;
  // Asking for the state the replica already has changes nothing and broadcasts nothing, but still
  // gets an answer.
  if (m.command != wire::ReduCommand::Status && wantActive != options_.active) {
    options_.active = wantActive;
    log(std::string("redundancy: replica ") + std::to_string(options_.replica) + " is now " +
        (wantActive ? "active" : "passive"));
    broadcast(wire::encode(wire::System{SYS_MSG, static_cast<std::uint8_t>(wantActive ? 1 : 2)}));
  }
  wire::Group g;
  // Reports the state after the command, under an empty identifier because it belongs to no
  // element.
  g.items.push_back(wire::IdValue{DpIdentifier(), std::make_unique<BitVar>(options_.active)});
  answer.groups.push_back(std::move(g));
  s.send(wire::encode(answer));
}

void EventServer::broadcastIdent() { broadcast(wire::encode(wire::Ident{db_.catalog()})); }

// The frame is encoded once and copied for each session. Connections that have not said hello are
// passed over.
void EventServer::broadcast(const std::string& frame) {
  auto sessions = sessions_;  // a send may close and erase a session
  for (auto& [id, session] : sessions)
    if (session->greeted()) session->send(frame);
}

}  // namespace oa
