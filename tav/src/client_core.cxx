#include "client_core.hxx"

#include <unistd.h>

#include <type_traits>

#include "access.hxx"
#include "dns_choice.hxx"
#include "endpoint.hxx"
#include "names.hxx"
#include "runtime.hxx"
#include "server_core.hxx"
#include "tls.hxx"

namespace tav {

namespace {

constexpr auto kRetryPause = std::chrono::milliseconds(300);
constexpr std::uint8_t kWatch = 1;
constexpr std::uint8_t kCancelWatch = 2;

using wire::frameOf;

bool isLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  std::error_code error;
  auto address = asio::ip::make_address(host, error);
  return !error && address.is_loopback();
}

bool wantsCurrent(const TavInfo::State& sub) {
  switch (sub.kind) {
    case SubKind::Info:
    case SubKind::Stamped:
      return true;
    case SubKind::Updated:
      // Back after a loss: the value it missed is news to it.
      return sub.lossReported;
    case SubKind::Rpc:
      break;
  }
  return false;
}

}  // namespace

ClientCore::ClientCore(asio::io_context& io, TimeSource& time)
    : io_(io),
      time_(time),
      dnsRetry_(time.timer()),
      dnsProbe_(time.timer()),
      rewatch_(time.timer()) {}

// The network thread has ended: what the connections' handlers hold (their
// peers, which hold the connections) is released here.
ClientCore::~ClientCore() {
  for (auto& [key, peer] : peers_)
    if (peer->conn) peer->conn->detachEvents();
  if (dns_ && dns_->conn) dns_->conn->detachEvents();
}

void ClientCore::abandonConnections() {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (auto& [key, peer] : peers_)
      if (peer->conn) conns.push_back(peer->conn);
    if (dns_ && dns_->conn) conns.push_back(dns_->conn);
  }
  for (auto& conn : conns) conn->abandon();
}

std::uint32_t ClientCore::newRequestIdLocked() {
  std::uint32_t id = nextRequestId_++;
  if (nextRequestId_ == 0) nextRequestId_ = 1;
  return id;
}

std::uint32_t ClientCore::newRequestId() {
  std::lock_guard<std::mutex> g(mu_);
  return newRequestIdLocked();
}

// ---------------------------------------------------------------------------
// The name-server link.

void ClientCore::ensureDnsLocked() {
  if (!dns_) connectDnsLocked();
}

void ClientCore::connectDnsLocked() {
  std::vector<Endpoint> nodes = dnsEndpoints(Side::Client);
  dnsIndex_ %= nodes.size();
  Endpoint node = nodes[dnsIndex_];
  auto peer = std::make_shared<Peer>();
  peer->isDns = true;
  peer->key = "name server";
  peer->host = node.host;
  peer->port = node.port;
  dns_ = peer;
  connectTo(node.host, node.port,
            [this, peer](std::unique_ptr<Stream> socket, const std::string& error) {
              if (socket) {
                onPeerConnected(peer, std::move(socket));
                return;
              }
              {
                std::lock_guard<std::mutex> g(mu_);
                // Through the error handlers: a tool that gives up says it in
                // its own one line, a daemon prints it as before.
                if (dnsWasUp_)
                  serverCore().reportLimited(TAV_WARNING, TAV_ERR_DNS_LINK,
                                             "name server " + peer->host + ":" +
                                                 std::to_string(peer->port) + " unreachable (" +
                                                 error + "); retrying");
                dnsWasUp_ = false;
                ++dnsIndex_;
                ++dnsFailures_;
                cv_.notify_all();
                // Nobody can resolve anything now: waiting subscriptions are
                // told they have no link (once), and their look-ups stay
                // queued for the next name server.
                for (auto& [id, sub] : subs_)
                  if (sub->link == Link::Resolving) noLinkLocked(sub);
              }
              onPeerClosed(peer);
            });
}

void ClientCore::probeEarlierDns() {
  std::shared_ptr<Peer> current;
  std::size_t before = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!dns_ || !dns_->conn || dnsIndex_ == 0) return;
    current = dns_;
    before = dnsIndex_;
  }
  connectFirstOf(dnsEndpoints(Side::Client), before,
                 [this, current](std::unique_ptr<Stream> socket, std::size_t index) {
                   if (socket) {
                     moveDns(current, std::move(socket), index);
                     return;
                   }
                   std::lock_guard<std::mutex> g(mu_);
                   if (dns_ == current && !current->dead)
                     dnsProbe_->expireAfter(kDnsProbePause, [this] { probeEarlierDns(); });
                 });
}

// The requests go to the earlier name server (onPeerConnected sends them
// all); the later one's link is given up like a lost one, but without a
// reconnection: what was subscribed at it resolves again.
void ClientCore::moveDns(const std::shared_ptr<Peer>& from, std::unique_ptr<Stream> socket,
                         std::size_t index) {
  std::vector<Endpoint> nodes = dnsEndpoints(Side::Client);
  auto peer = std::make_shared<Peer>();
  std::shared_ptr<Conn> closing;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (dns_ != from || from->dead || index >= nodes.size()) return;  // socket closes with it
    peer->isDns = true;
    peer->key = "name server";
    peer->host = nodes[index].host;
    peer->port = nodes[index].port;
    dns_ = peer;
    dnsIndex_ = index;
    retirePeerLocked(from);
    closing = from->conn;
  }
  onPeerConnected(peer, std::move(socket));
  if (closing) closing->close("moved to name server " + peer->host);
  logError("name server " + peer->host + ":" + std::to_string(peer->port) +
           " is back: look-ups go there again (it is earlier in the list)");
}

void ClientCore::dnsRetryLater() {
  dnsRetry_->expireAfter(std::chrono::milliseconds(500), [this] {
    std::lock_guard<std::mutex> g(mu_);
    ensureDnsLocked();
  });
}

void ClientCore::sendToDnsLocked(std::uint32_t reqId, DnsRequest request) {
  ensureDnsLocked();
  if (dns_->conn) dns_->conn->send(request.frame);
  dnsRequests_[reqId] = std::move(request);
}

void ClientCore::cancelDnsLocked(std::uint32_t reqId) {
  auto found = dnsRequests_.find(reqId);
  if (found == dnsRequests_.end()) return;
  bool watch = found->second.persistent;
  dnsRequests_.erase(found);
  forgetUnwatchedLocked(reqId);
  if (watch && dns_ && dns_->conn) dns_->conn->send(frameOf(wire::Lookup{reqId, "", kCancelWatch}));
}

bool ClientCore::askDns(const std::vector<std::uint8_t>& frame, std::uint32_t reqId,
                        Answer onAnswer, Clock::time_point deadline,
                        const std::function<bool()>& done) {
  std::unique_lock<std::mutex> g(mu_);
  sendToDnsLocked(reqId, DnsRequest{frame, std::move(onAnswer), false});
  // When every name server of the list failed to connect after the request
  // was made, nobody would answer it soon: the wait ends.
  std::uint64_t failures = dnsFailures_;
  std::uint64_t nodes = dnsEndpoints(Side::Client).size();
  bool answered = cv_.wait_until(g, deadline, [&] {
    return done() || dnsFailures_ - failures >= nodes;
  }) && done();
  if (!answered) dnsRequests_.erase(reqId);
  return answered;
}

// ---------------------------------------------------------------------------
// Server connections.

std::shared_ptr<Peer> ClientCore::peerForLocked(const std::string& answeredHost,
                                                std::uint16_t port) {
  std::string host = answeredHost;
  // A server registered from the name server's own host over loopback is
  // reached at the name server's address by clients on other hosts.
  if (isLoopbackHost(host) && dns_ && dns_->conn && !dns_->conn->remoteAddress().is_loopback())
    host = dns_->conn->remoteAddress().to_string();
  std::string key = host + ":" + std::to_string(port);
  auto found = peers_.find(key);
  if (found != peers_.end() && !found->second->dead) return found->second;
  auto peer = std::make_shared<Peer>();
  peer->key = key;
  peer->host = host;
  peer->port = port;
  peers_[key] = peer;
  openPeerLocked(peer);
  return peer;
}

void ClientCore::openPeerLocked(const std::shared_ptr<Peer>& peer) {
  connectTo(peer->host, peer->port,
            [this, peer](std::unique_ptr<Stream> socket, const std::string&) {
              if (socket)
                onPeerConnected(peer, std::move(socket));
              else
                onPeerClosed(peer);
            });
}

void ClientCore::onPeerConnected(const std::shared_ptr<Peer>& peer,
                                 std::unique_ptr<Stream> socket) {
  Conn::Events events;
  events.onFrame = [this, peer](wire::Msg type, const wire::Bytes& payload) {
    return onPeerFrame(peer, type, payload);
  };
  events.onClosed = [this, peer](const std::string& reason) { onPeerClosed(peer, reason); };
  auto conn = std::make_shared<Conn>(std::move(*socket), std::move(events));
  conn->start();
  std::lock_guard<std::mutex> g(mu_);
  if (peer->dead) {
    conn->close("no longer needed");
    return;
  }
  peer->conn = conn;
  conn->send(frameOf(wire::Hello{processName(), hostName(), static_cast<std::uint32_t>(getpid())}));
  for (auto& frame : peer->queued) conn->send(frame);
  peer->queued.clear();
  for (std::uint32_t subId : peer->subIds) {
    auto sub = subs_.find(subId);
    if (sub != subs_.end() && sub->second->peer == peer) subscribeLocked(*sub->second, *peer);
  }
  if (peer->isDns) {
    dnsWasUp_ = true;
    for (auto& [id, request] : dnsRequests_) conn->send(request.frame);
    if (dnsIndex_ > 0) dnsProbe_->expireAfter(kDnsProbePause, [this] { probeEarlierDns(); });
  }
  cv_.notify_all();
}

void ClientCore::onPeerClosed(const std::shared_ptr<Peer>& peer, const std::string& reason) {
  bool retryDns = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (peer->dead) return;
    const std::size_t live = retirePeerLocked(peer);
    if (live > 0 && !peer->isDns) reportServerLostLocked(*peer, live, reason);
    if (peer->isDns && dns_ == peer) {
      // A link refused for TLS was never up; its refusal is logged already.
      if (peer->conn && !isTlsRefusal(reason)) {
        logError("name server link lost; reconnecting");
        dnsIndex_ = 0;  // from the first of the list again (a failed attempt moved it on)
      }
      dns_.reset();
      dnsProbe_->cancel();
      retryDns = true;
    }
    cv_.notify_all();
  }
  if (retryDns) dnsRetryLater();
}

void ClientCore::reportServerLostLocked(const Peer& peer, std::size_t live,
                                        const std::string& reason) {
  const std::string server = peer.server.empty() ? std::string("?") : peer.server;
  serverCore().reportLimited(
      TAV_WARNING, TAV_ERR_SERVER_LOST,
      "link to server " + server + " (" + peer.host + ":" + std::to_string(peer.port) + ") lost (" +
          (reason.empty() ? std::string("closed") : reason) + "): " + std::to_string(live) +
          (live == 1 ? " subscription" : " subscriptions") +
          " carried; their updates until the link is back are unknown");
}

// Under mu_: the subscriptions of a connection that ended (or is given up)
// are lost, and commands routed to it resolve again.
std::size_t ClientCore::retirePeerLocked(const std::shared_ptr<Peer>& peer) {
  peer->dead = true;
  cv_.notify_all();  // a sync waiting for its answer has none to wait for
  auto found = peers_.find(peer->key);
  if (found != peers_.end() && found->second == peer) peers_.erase(found);
  std::set<std::uint32_t> subIds;
  subIds.swap(peer->subIds);
  std::size_t live = 0;
  for (std::uint32_t subId : subIds) {
    auto sub = subs_.find(subId);
    if (sub == subs_.end() || sub->second->peer != peer) continue;
    if (sub->second->link == Link::Active) ++live;
    loseLocked(sub->second);
  }
  peer->queued.clear();
  for (auto route = routes_.begin(); route != routes_.end();) {
    if (route->second.peer == peer)
      route = routes_.erase(route);
    else
      ++route;
  }
  return live;
}

void ClientCore::sendOrQueueLocked(Peer& peer, std::vector<std::uint8_t> frame) {
  if (peer.conn) {
    peer.conn->send(frame);
    return;
  }
  peer.queued.push_back(std::move(frame));
  if (peer.queued.size() > Peer::kMaxQueued) peer.queued.pop_front();
}

bool ClientCore::onPeerFrame(const std::shared_ptr<Peer>& peer, wire::Msg type,
                             const wire::Bytes& payload) {
  std::lock_guard<std::mutex> g(mu_);
  if (peer->dead || !peer->conn) return false;
  Conn& conn = *peer->conn;
  switch (type) {
    case wire::Msg::Ping:
      return true;
    case wire::Msg::Welcome: {
      wire::Welcome message;
      if (!decodeOr(payload, message, conn)) return false;
      peer->server = message.server;
      return true;
    }
    case wire::Msg::Update:
      return onUpdateLocked<wire::Update>(peer, payload);
    case wire::Msg::ConflatedUpdate:
      return onUpdateLocked<wire::ConflatedUpdate>(peer, payload);
    case wire::Msg::Subscribed: {
      wire::Subscribed message;
      if (!decodeOr(payload, message, conn)) return false;
      auto sub = subs_.find(message.subId);
      if (sub != subs_.end() && sub->second->peer == peer) {
        sub->second->linkFormat = message.format;
        sub->second->lossless = (message.flags & wire::kLossless) != 0;
        sub->second->credited = (message.flags & wire::kCredited) != 0;
        if (sub->second->lossless && sub->second->pulling) {
          sub->second->pulling = false;  // every update comes; none is held
          conn.send(frameOf(wire::Resume{message.subId}));
        }
        sub->second->link = Link::Active;
        cv_.notify_all();
      }
      return true;
    }
    case wire::Msg::NoService: {
      wire::NoService message;
      if (!decodeOr(payload, message, conn)) return false;
      auto sub = subs_.find(message.subId);
      if (sub != subs_.end() && sub->second->peer == peer) {
        peer->subIds.erase(message.subId);
        loseLocked(sub->second);
      }
      return true;
    }
    case wire::Msg::NoCommand: {
      wire::NoCommand message;
      if (!decodeOr(payload, message, conn)) return false;
      auto route = routes_.find(message.name);
      if (route != routes_.end() && route->second.peer == peer) routes_.erase(route);
      return true;
    }
    case wire::Msg::Refused: {
      wire::Refused message;
      if (!decodeOr(payload, message, conn)) return false;
      std::string from = peer->isDns
                             ? std::string("the name server")
                             : "server " + (peer->server.empty() ? peer->key : peer->server);
      serverCore().reportLimited(TAV_ERROR, TAV_ERR_ACCESS_REFUSED,
                                 message.action + " of " + printable(message.name) +
                                     " refused by " + from + ": " + message.reason);
      return true;
    }
    case wire::Msg::SyncAck: {
      wire::SyncAck message;
      if (!decodeOr(payload, message, conn)) return false;
      syncs_.erase(message.token);
      cv_.notify_all();
      return true;
    }
    case wire::Msg::LookupAnswer:
    case wire::Msg::BrowseAnswer:
    case wire::Msg::KillAnswer: {
      if (!peer->isDns) break;
      wire::Reader reader(payload.data, payload.size);
      std::uint32_t reqId = reader.u32();
      auto request = dnsRequests_.find(reqId);
      if (!reader.ok() || request == dnsRequests_.end()) return true;  // cancelled meanwhile
      Answer onAnswer = request->second.onAnswer;
      // A browse answer in pages: the request stays until its last page.
      bool lastPage = type != wire::Msg::BrowseAnswer || reader.u8() == 0;
      if (!request->second.persistent && lastPage) dnsRequests_.erase(request);
      onAnswer(type, payload);
      cv_.notify_all();
      return !conn.isClosed();
    }
    default:
      break;
  }
  conn.close(std::string("unexpected ") + wire::typeName(type) + " frame", true);
  return false;
}

template <class U>
bool ClientCore::onUpdateLocked(const std::shared_ptr<Peer>& peer, const wire::Bytes& payload) {
  U update;
  if (!decodeOr(payload, update, *peer->conn)) return false;
  auto found = subs_.find(update.subId);
  // Late updates for a subscription that moved or ended are dropped.
  if (found == subs_.end() || found->second->peer != peer) return true;
  auto& sub = found->second;
  sub->lossReported = false;
  sub->hasValue = true;
  std::uint32_t skipped = 0;
  if constexpr (std::is_same_v<U, wire::ConflatedUpdate>) {
    skipped = update.skipped;
    // A Pull's answer that replaced none: the updates come no faster than
    // the handler takes them.
    if (skipped == 0 && sub->pulling) sub->pullCaughtUp = true;
  }
  std::uint32_t credit =
      sub->credited ? static_cast<std::uint32_t>(wire::kHeaderSize + payload.size) : 0;
  deliverLocked(sub,
                Delivered{update.data.data, update.data.size, &sub->linkFormat,
                          static_cast<int>(update.quality), static_cast<std::int64_t>(update.sec),
                          update.millis, false, skipped, credit});
  return true;
}

// ---------------------------------------------------------------------------
// Subscriptions.

void ClientCore::addSubscription(const std::shared_ptr<TavInfo::State>& sub) {
  std::lock_guard<std::mutex> g(mu_);
  sub->subId = nextSubId_++;
  subs_[sub->subId] = sub;
  lookupLocked(sub);
}

void ClientCore::removeSubscription(const std::shared_ptr<TavInfo::State>& sub) {
  std::lock_guard<std::mutex> g(mu_);
  sub->link = Link::Closed;
  subs_.erase(sub->subId);
  if (sub->lookupId != 0) cancelDnsLocked(sub->lookupId);
  if (sub->peer) {
    sub->peer->subIds.erase(sub->subId);
    if (sub->peer->conn) sub->peer->conn->send(frameOf(wire::Unsubscribe{sub->subId}));
    sub->peer.reset();
  }
  if (sub->rpcWaiting) {
    sub->rpcDone = true;
    cv_.notify_all();
  }
}

void ClientCore::lookupLocked(const std::shared_ptr<TavInfo::State>& sub) {
  std::uint32_t reqId = newRequestIdLocked();
  sub->lookupId = reqId;
  sub->link = Link::Resolving;
  std::uint32_t subId = sub->subId;
  DnsRequest request;
  request.frame = frameOf(wire::Lookup{reqId, sub->name, kWatch});
  request.persistent = true;
  request.onAnswer = [this, subId](wire::Msg type, const wire::Bytes& payload) {
    wire::LookupAnswer answer;
    if (type == wire::Msg::LookupAnswer && wire::decode(payload, answer))
      onSubLookupLocked(subId, answer);
  };
  sendToDnsLocked(reqId, std::move(request));
}

void ClientCore::onSubLookupLocked(std::uint32_t subId, const wire::LookupAnswer& answer) {
  auto found = subs_.find(subId);
  if (found == subs_.end()) return;
  auto sub = found->second;
  if (sub->lookupId != answer.reqId) return;
  noteWatchLocked(answer, sub->name);
  if (!answer.found) {
    // The name server keeps watching and answers again on registration (or,
    // when it refused the watch, this process asks again).
    sub->link = Link::Unknown;
    noLinkLocked(sub);
    cv_.notify_all();
    return;
  }
  dnsRequests_.erase(answer.reqId);
  sub->lookupId = 0;
  std::shared_ptr<Peer> peer = answer.host.empty() ? dns_ : peerForLocked(answer.host, answer.port);
  if (!peer) {
    loseLocked(sub);
    return;
  }
  attachLocked(sub, peer);
}

void ClientCore::noteWatchLocked(const wire::LookupAnswer& answer, const std::string& name) {
  if (answer.watchRefused.empty()) {
    forgetUnwatchedLocked(answer.reqId);
    return;
  }
  if (unwatched_.empty())
    runtime().server().reportError(
        TAV_WARNING, TAV_ERR_DNS_LINK,
        "the name server keeps no watch for " + name + " (" + answer.watchRefused +
            "); it and every further such look-up are asked again until found or watched");
  unwatched_.insert(answer.reqId);
  if (rewatchArmed_) return;
  rewatchArmed_ = true;
  rewatch_->expireAfter(rewatchPause_, [this] { askUnwatchedAgain(); });
}

void ClientCore::forgetUnwatchedLocked(std::uint32_t reqId) {
  if (unwatched_.erase(reqId) == 0 || !unwatched_.empty()) return;
  rewatchPause_ = kFirstRewatch;
  runtime().server().reportError(TAV_INFO, TAV_ERR_DNS_LINK,
                                 "every look-up the name server kept no watch for is found or "
                                 "watched now");
}

// Each round sends the look-ups once more (costing one frame each); those
// refused again wait for the next, longer pause.
void ClientCore::askUnwatchedAgain() {
  std::lock_guard<std::mutex> g(mu_);
  rewatchArmed_ = false;
  if (unwatched_.empty()) return;
  for (std::uint32_t reqId : unwatched_) {
    auto request = dnsRequests_.find(reqId);
    if (request != dnsRequests_.end() && dns_ && dns_->conn)
      dns_->conn->send(request->second.frame);
  }
  rewatchPause_ = std::min<std::chrono::milliseconds>(rewatchPause_ * 2, kMaxRewatch);
  rewatchArmed_ = true;
  rewatch_->expireAfter(rewatchPause_, [this] { askUnwatchedAgain(); });
}

void ClientCore::attachLocked(const std::shared_ptr<TavInfo::State>& sub,
                              const std::shared_ptr<Peer>& peer) {
  sub->peer = peer;
  sub->link = Link::Connecting;
  peer->subIds.insert(sub->subId);
  if (peer->conn) subscribeLocked(*sub, *peer);
}

void ClientCore::subscribeLocked(TavInfo::State& sub, Peer& peer) {
  wire::Subscribe request;
  request.subId = sub.subId;
  request.name = sub.name;
  request.flags =
      wantsCurrent(sub) ? wire::kWantCurrent | wire::kGrantsCredit : wire::kGrantsCredit;
  request.interval =
      sub.kind != SubKind::Rpc && sub.time > 0 ? static_cast<std::uint32_t>(sub.time) : 0;
  request.timeout = sub.time > 0 ? static_cast<std::uint32_t>(sub.time) : 0;
  peer.conn->send(frameOf(request));
  sub.link = Link::Subscribing;
  sub.pulling = false;
  sub.hasValue = false;
  sub.credited = false;  // until its Subscribed says so
  sub.creditDue.store(0, std::memory_order_relaxed);
}

void ClientCore::noLinkLocked(const std::shared_ptr<TavInfo::State>& sub) {
  if (sub->lossReported) return;
  sub->lossReported = true;
  static const std::string noFormat;
  deliverLocked(sub,
                Delivered{sub->nolink.data(), sub->nolink.size(), &noFormat, 0, 0, 0, true, 0, 0});
}

void ClientCore::loseLocked(const std::shared_ptr<TavInfo::State>& sub) {
  if (sub->link == Link::Closed) return;
  if (sub->peer) {
    sub->peer->subIds.erase(sub->subId);
    sub->peer.reset();
  }
  if (sub->lookupId != 0) cancelDnsLocked(sub->lookupId);
  sub->lookupId = 0;
  sub->link = Link::Resolving;
  noLinkLocked(sub);
  cv_.notify_all();
  retryLater(sub->subId);
}

// The name server may not have noticed the loss yet; asking again at once
// would only find the old registration.
void ClientCore::retryLater(std::uint32_t subId) {
  std::shared_ptr<Timer> timer = time_.timer();
  timer->expireAfter(kRetryPause, [this, timer, subId] {
    std::lock_guard<std::mutex> g(mu_);
    auto found = subs_.find(subId);
    if (found == subs_.end()) return;
    auto& sub = found->second;
    if (sub->link == Link::Resolving && sub->lookupId == 0 && !sub->peer) lookupLocked(sub);
  });
}

namespace {

std::int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The clock is read once per batch (about one read): the handler lag is long beside
// the time one read's deliveries take.
std::int64_t ClientCore::batchNowLocked() {
  if (batch_.items.empty() || batchNow_ == 0) batchNow_ = steadyNanos();
  return batchNow_;
}

std::int64_t ClientCore::handlerLagNanos() {
  return std::int64_t{runtime().settings().handlerLagMillis.load(std::memory_order_relaxed)} *
         1000000;
}

bool ClientCore::behind(const TavInfo::State& sub) {
  const std::int64_t lag = handlerLagNanos();
  return lag > 0 && sub.inDispatch.load(std::memory_order_relaxed) > 0 &&
         batchNowLocked() - sub.lagMark.load(std::memory_order_relaxed) > lag;
}

// A handler that keeps up gets every delivery. One that is behind (its
// delivery in hand waited more than the handler lag) gets the newest value next: the
// deliveries queued for it before are skipped and the ones arriving meanwhile
// replace each other in one slot, counted in its skipped number. Lossless
// services and the no-link data are never conflated.
void ClientCore::deliverLocked(const std::shared_ptr<TavInfo::State>& sub,
                               const Delivered& delivered) {
  if (sub->kind == SubKind::Rpc) {
    owedLocked(*sub, delivered.credit);
    // Completed here, without tav_lock: the caller of doIt may hold it.
    if (!sub->rpcWaiting || sub->rpcDone) return;
    sub->rpcDone = true;
    sub->rpcAnswered = !delivered.nolink;
    sub->rpcData.assign(delivered.data, delivered.data + delivered.size);
    sub->rpcFormat = *delivered.format;
    sub->rpcQuality = delivered.quality;
    sub->rpcSec = delivered.sec;
    sub->rpcMillis = delivered.millis;
    cv_.notify_all();
    return;
  }
  bool conflatable = !delivered.nolink && !sub->lossless;
  if (conflatable && sub->pulling && sub->pullAnsweredAt == 0) sub->pullAnsweredAt = steadyNanos();
  if (!conflatable) {
    sub->openSlot.reset();  // what follows must not overtake this delivery
  } else if (sub->openSlot || behind(*sub)) {
    bool fresh = !sub->openSlot;
    if (fresh) {
      sub->openSlot = std::make_shared<DeliverySlot>();
      startPullingLocked(*sub);
    }
    DeliverySlot& slot = *sub->openSlot;
    slot.skipped = fresh ? delivered.skipped : slot.skipped + 1 + delivered.skipped;
    slot.data.assign(delivered.data, delivered.data + delivered.size);
    slot.format = *delivered.format;
    slot.quality = delivered.quality;
    slot.sec = delivered.sec;
    slot.millis = delivered.millis;
    // The slot holds one value whatever comes: what it took is consumed.
    owedLocked(*sub, delivered.credit);
    if (!fresh) return;
    sub->pendingSlots.fetch_add(1, std::memory_order_relaxed);
    queueItemLocked(
        sub,
        DeliveryBatch::Item{sub.get(), 0, 0, 0, 0, 0, 0, false, 0, sub->openSlot, true, 0, false},
        nullptr);
    return;
  }
  bool prepaid = false;
  if (delivered.credit > 0) {
    prepaid =
        sub->backlog.fetch_add(delivered.credit, std::memory_order_relaxed) < wire::kPrepaidBacklog;
    if (prepaid) owedLocked(*sub, delivered.credit);
  }
  queueItemLocked(
      sub,
      DeliveryBatch::Item{sub.get(), batch_.bytes.size(), delivered.size,
                          formatIndexLocked(*delivered.format), delivered.quality, delivered.sec,
                          delivered.millis, delivered.nolink, delivered.skipped, nullptr,
                          conflatable, delivered.credit, prepaid},
      delivered.data);
}

// Under mu_ (network thread): bytes of the subscription's updates that need
// no more room here.
void ClientCore::owedLocked(TavInfo::State& sub, std::uint32_t bytes) {
  if (bytes == 0) return;
  std::uint32_t due = sub.creditDue.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  if (due >= wire::kCreditGrant ||
      batchNowLocked() - sub.creditSentAt.load(std::memory_order_relaxed) >=
          wire::kCreditPeriodNanos)
    sendCreditLocked(sub);
}

void ClientCore::sendCreditLocked(TavInfo::State& sub) {
  if (!sub.credited || sub.link != Link::Active || !sub.peer || !sub.peer->conn) return;
  std::uint32_t bytes = sub.creditDue.exchange(0, std::memory_order_relaxed);
  if (bytes == 0) return;
  sub.creditSentAt.store(steadyNanos(), std::memory_order_relaxed);
  // One small frame per grant, not one allocation.
  std::uint8_t frame[wire::kHeaderSize + 8];
  frame[0] = 8;
  frame[1] = frame[2] = frame[3] = 0;
  frame[4] = static_cast<std::uint8_t>(wire::Msg::Credit);
  for (int i = 0; i < 4; ++i) {
    frame[5 + i] = static_cast<std::uint8_t>(sub.subId >> (8 * i));
    frame[9 + i] = static_cast<std::uint8_t>(bytes >> (8 * i));
  }
  sub.peer->conn->send(frame, sizeof frame);
}

// Dispatcher: the bytes of each handled (or skipped) update are gathered
// per run of one subscription's items; they are granted once they reach
// the grant size, and, for a slow handler, every few updates once the last
// grant is kCreditPeriodNanos old, so that its publisher follows it
// closely instead of in bursts of a window.
void ClientCore::tallyCredit(CreditTally& tally, TavInfo::State& sub, std::uint32_t bytes,
                             bool prepaid) {
  constexpr unsigned kClockEvery = 8;
  if (tally.sub != &sub) {
    settleTally(tally, false);
    tally.sub = &sub;
  }
  tally.consumed += bytes;
  (prepaid ? tally.prepaid : tally.owed) += bytes;
  if (tally.consumed >= wire::kCreditGrant)
    settleTally(tally, tally.owed >= wire::kCreditGrant);
  else if (++tally.items % kClockEvery == 0)
    settleTally(tally, false);
}

void ClientCore::settleTally(CreditTally& tally, bool now) {
  if (tally.sub == nullptr) return;
  TavInfo::State& sub = *tally.sub;
  // Behind: what was granted on arrival is granted again as it is handled,
  // so that the publisher follows the handler from now on instead of
  // waiting until the updates granted ahead are handled. The publisher keeps
  // no credit beyond its window, so the backlog stays within that bound
  // plus one window.
  if (tally.consumed > 0 &&
      sub.backlog.fetch_sub(tally.consumed, std::memory_order_relaxed) >= wire::kPrepaidBacklog)
    tally.owed += tally.prepaid;
  tally.consumed = tally.prepaid = 0;
  if (tally.owed == 0) return;
  std::uint32_t due = sub.creditDue.fetch_add(tally.owed, std::memory_order_relaxed) + tally.owed;
  tally.owed = 0;
  if (!now && due < wire::kCreditGrant &&
      steadyNanos() - sub.creditSentAt.load(std::memory_order_relaxed) < wire::kCreditPeriodNanos)
    return;
  std::lock_guard<std::mutex> g(mu_);
  sendCreditLocked(sub);
}

// The items of a batch name their format by index: a long format is not
// copied (and allocated) for every update.
std::size_t ClientCore::formatIndexLocked(const std::string& format) {
  if (batch_.formats.empty() || batch_.formats.back() != format) batch_.formats.push_back(format);
  return batch_.formats.size() - 1;
}

// Only conflatable deliveries take part in the lag accounting: a lossless
// stream costs no shared counters between the two threads.
void ClientCore::queueItemLocked(const std::shared_ptr<TavInfo::State>& sub,
                                 DeliveryBatch::Item item, const std::uint8_t* data) {
  if (item.conflatable && sub->inDispatch.fetch_add(1, std::memory_order_relaxed) == 0)
    sub->lagMark.store(batchNowLocked(), std::memory_order_relaxed);
  if (data != nullptr) batch_.bytes.insert(batch_.bytes.end(), data, data + item.size);
  // Keeps the subscription alive until its deliveries ran (a handler may
  // destroy it); once per run of deliveries to it.
  if (batch_.keep.empty() || batch_.keep.back() != sub) batch_.keep.push_back(sub);
  batch_.items.push_back(std::move(item));
  if (flushScheduled_) return;
  flushScheduled_ = true;
  asio::post(io_, [this] { flushDeliveries(); });
}

// Runs after the network thread finished what it was doing (a whole read,
// typically): the deliveries gathered meanwhile go to the dispatcher as one
// job, with their data in one buffer.
void ClientCore::flushDeliveries() {
  DeliveryBatch batch;
  {
    std::lock_guard<std::mutex> g(mu_);
    flushScheduled_ = false;
    batch.bytes.swap(batch_.bytes);
    batch.items.swap(batch_.items);
    batch.keep.swap(batch_.keep);
    batch.formats.swap(batch_.formats);
    // The next batch fills the buffers of one already delivered.
    batch_.bytes.swap(spare_.bytes);
    batch_.items.swap(spare_.items);
    batch_.keep.swap(spare_.keep);
    batch_.formats.swap(spare_.formats);
  }
  batch.queuedAt = steadyNanos();
  // Each delivery of the batch costs like a job of its own: a flood of empty
  // updates is bounded like a flood of large ones.
  std::size_t bytes = batch.bytes.size() + batch.items.size() * Dispatcher::kEntryCost;
  runtime().dispatcher().post(
      [this, batch = std::move(batch)]() mutable {
        deliverBatch(batch);
        recycle(batch);
      },
      bytes);
}

// A stream fills batch after batch of about one read each: their buffers
// are used again instead of being allocated (and their pages faulted in)
// anew. Only one spare is kept, and none beyond kSpareBytes.
void ClientCore::recycle(DeliveryBatch& batch) {
  batch.items.clear();
  batch.keep.clear();
  batch.formats.clear();
  batch.bytes.clear();
  if (batch.bytes.capacity() > kSpareBytes) return;
  std::lock_guard<std::mutex> g(mu_);
  if (spare_.bytes.capacity() >= batch.bytes.capacity()) return;
  spare_.bytes.swap(batch.bytes);
  spare_.items.swap(batch.items);
  spare_.keep.swap(batch.keep);
  spare_.formats.swap(batch.formats);
}

// The item's data become the subscription's last delivery; false when it is
// skipped because a newer value follows: one waits in a slot behind it, or
// the handler is behind (the item waited more than the handler lag) and a later
// delivery of the subscription is queued already. Skipped items are counted
// in the next delivery.
bool ClientCore::takeItem(const DeliveryBatch::Item& item, std::int64_t queuedAt,
                          TavInfo::State& sub, std::uint32_t& skipped) {
  if (item.slot) {
    std::lock_guard<std::mutex> g(mu_);
    DeliverySlot& slot = *item.slot;
    sub.data.swap(slot.data);
    if (sub.format != slot.format) sub.format = slot.format;
    sub.quality = slot.quality;
    sub.sec = slot.sec;
    sub.millis = slot.millis;
    skipped = slot.skipped + sub.skippedQueued.exchange(0, std::memory_order_relaxed);
    if (sub.openSlot == item.slot) sub.openSlot.reset();
    sub.pendingSlots.fetch_sub(1, std::memory_order_relaxed);
    return true;
  }
  const std::int64_t lag = handlerLagNanos();
  if (item.conflatable && (sub.pendingSlots.load(std::memory_order_relaxed) > 0 ||
                           (lag > 0 && sub.inDispatch.load(std::memory_order_relaxed) > 1 &&
                            steadyNanos() - queuedAt > lag))) {
    sub.skippedQueued.fetch_add(1 + item.skipped, std::memory_order_relaxed);
    return false;
  }
  if (item.conflatable) skipped += sub.skippedQueued.exchange(0, std::memory_order_relaxed);
  return true;
}

// The publisher's name server publishes little and paces nothing.
void ClientCore::startPullingLocked(TavInfo::State& sub) {
  if (sub.pulling || sub.link != Link::Active || !sub.peer || sub.peer->isDns || !sub.peer->conn)
    return;
  sub.pulling = true;
  sub.pullsCaughtUp = 0;
  sendPullLocked(sub);
}

void ClientCore::sendPullLocked(TavInfo::State& sub) {
  sub.pullSentAt = steadyNanos();
  sub.pullAnsweredAt = 0;
  sub.pullCaughtUp = false;
  sub.peer->conn->send(frameOf(wire::Pull{sub.subId}));
}

// After each handler run of a paced subscription the next update is asked
// for, unless one is asked already. The subscription gets every update as
// it comes again once pacing gains nothing: two Pulls in a row were answered
// with an update that replaced none (one could be a publisher that lost its
// core for a moment), or the handler ran in a fraction of the time the last
// Pull took to be answered (it fell behind for a moment only; pacing would
// hold it to one update per round trip). Only a fraction: on a busy machine
// a round trip waits for the scheduler and takes as long as a slow handler.
void ClientCore::afterPacedDelivery(TavInfo::State& sub, std::int64_t handlerNanos) {
  constexpr std::int64_t kFraction = 4;
  constexpr int kCaughtUpAnswers = 2;
  std::lock_guard<std::mutex> g(mu_);
  if (!sub.pulling || sub.link != Link::Active || !sub.peer || !sub.peer->conn) return;
  if (sub.pullAnsweredAt == 0) return;
  sub.pullsCaughtUp = sub.pullCaughtUp ? sub.pullsCaughtUp + 1 : 0;
  if (sub.pullsCaughtUp >= kCaughtUpAnswers ||
      handlerNanos * kFraction < sub.pullAnsweredAt - sub.pullSentAt) {
    sub.pulling = false;
    sub.peer->conn->send(frameOf(wire::Resume{sub.subId}));
    return;
  }
  sendPullLocked(sub);
}

void ClientCore::deliverBatch(const DeliveryBatch& batch) {
  CreditTally tally;
  for (const auto& item : batch.items) {
    TavInfo::State& sub = *item.sub;
    if (item.conflatable) sub.lagMark.store(batch.queuedAt, std::memory_order_relaxed);
    std::uint32_t skipped = item.skipped;
    bool take = sub.owner != nullptr && takeItem(item, batch.queuedAt, sub, skipped);
    if (take && !item.slot) {
      const std::uint8_t* data = batch.bytes.data() + item.offset;
      sub.data.assign(data, data + item.size);
      const std::string& format = batch.formats[item.format];
      if (sub.format != format) sub.format = format;
      sub.quality = item.quality;
      sub.sec = item.sec;
      sub.millis = item.millis;
    }
    if (take) {
      bool paced = item.conflatable && sub.pulling.load(std::memory_order_relaxed);
      std::int64_t began = paced ? steadyNanos() : 0;
      sub.isNoLink = item.nolink;
      sub.skipped = static_cast<int>(skipped);
      if (sub.handler != nullptr) {
        TavHandlerAccess::setInfo(*sub.handler, sub.owner);
        sub.handler->infoHandler();
      }
      if (paced) afterPacedDelivery(sub, steadyNanos() - began);
    }
    // The handler may have destroyed the subscription; batch.keep holds it.
    if (item.conflatable) sub.inDispatch.fetch_sub(1, std::memory_order_relaxed);
    if (item.credit > 0) tallyCredit(tally, sub, item.credit, item.prepaid);
  }
  settleTally(tally, false);
}

bool ClientCore::isLive(const TavInfo::State& sub) {
  std::lock_guard<std::mutex> g(mu_);
  return sub.link == Link::Active && !sub.lossReported &&
         (sub.hasValue || sub.kind == SubKind::Updated);
}

bool ClientCore::callRpc(const std::shared_ptr<TavInfo::State>& sub, const void* data, int size,
                         Clock::time_point deadline, RpcResult& result) {
  std::unique_lock<std::mutex> g(mu_);
  cv_.wait_until(g, deadline, [&] {
    return sub->link == Link::Active || sub->link == Link::Unknown || sub->link == Link::Closed ||
           sub->lossReported;
  });
  if (sub->link != Link::Active || !sub->peer || !sub->peer->conn) return false;
  sub->rpcWaiting = true;
  sub->rpcDone = false;
  sub->rpcAnswered = false;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  sub->peer->conn->send(frameOf(wire::Command{
      sub->rpcCommand, wire::Bytes{bytes, size > 0 ? static_cast<std::size_t>(size) : 0}}));
  cv_.wait_until(g, deadline, [&] { return sub->rpcDone; });
  bool answered = sub->rpcDone && sub->rpcAnswered;
  sub->rpcWaiting = false;
  if (!answered) return false;
  result = RpcResult{std::move(sub->rpcData), sub->rpcFormat, sub->rpcQuality, sub->rpcSec,
                     sub->rpcMillis};
  return true;
}

// ---------------------------------------------------------------------------
// Commands.

int ClientCore::sendCommand(const std::string& name, const void* data, int size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::vector<std::uint8_t> frame = frameOf(
      wire::Command{name, wire::Bytes{bytes, size > 0 ? static_cast<std::size_t>(size) : 0}});
  std::lock_guard<std::mutex> g(mu_);
  ensureDnsLocked();
  CommandRoute& route = routes_[name];
  if (route.peer && !route.peer->dead) {
    sendOrQueueLocked(*route.peer, std::move(frame));
    return 1;
  }
  route.peer.reset();
  route.queued.push_back(std::move(frame));
  if (route.queued.size() > kMaxQueuedCommands) route.queued.pop_front();
  if (!route.resolving) resolveCommandLocked(name);
  return 1;
}

void ClientCore::resolveCommandLocked(const std::string& name) {
  routes_[name].resolving = true;
  std::uint32_t reqId = newRequestIdLocked();
  DnsRequest request;
  request.frame = frameOf(wire::Lookup{reqId, name, 0});
  request.onAnswer = [this, name](wire::Msg type, const wire::Bytes& payload) {
    auto route = routes_.find(name);
    if (route == routes_.end()) return;
    wire::LookupAnswer answer;
    if (type != wire::Msg::LookupAnswer || !wire::decode(payload, answer) || !answer.found) {
      routes_.erase(route);  // not registered: the queued commands are dropped
      return;
    }
    std::shared_ptr<Peer> peer =
        answer.host.empty() ? dns_ : peerForLocked(answer.host, answer.port);
    if (!peer) {
      routes_.erase(route);
      return;
    }
    route->second.peer = peer;
    route->second.resolving = false;
    for (auto& frame : route->second.queued) sendOrQueueLocked(*peer, std::move(frame));
    route->second.queued.clear();
  };
  sendToDnsLocked(reqId, std::move(request));
}

bool ClientCore::commandsFlushed() {
  std::lock_guard<std::mutex> g(mu_);
  for (const auto& [name, route] : routes_)
    if (!route.queued.empty()) return false;
  for (const auto& [key, peer] : peers_)
    if (!peer->queued.empty() || (peer->conn && !peer->conn->outputIdle())) return false;
  return !dns_ || !dns_->conn || dns_->conn->outputIdle();
}

bool ClientCore::syncServers(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> g(mu_);
  std::vector<std::uint32_t> sent;
  for (const auto& [key, peer] : peers_) {
    if (peer->dead || !peer->conn) continue;
    std::uint32_t token = nextSync_++;
    syncs_[token] = peer;
    peer->conn->send(frameOf(wire::Sync{token}));
    sent.push_back(token);
  }
  auto answered = [&] {
    for (std::uint32_t token : sent) {
      auto found = syncs_.find(token);
      if (found == syncs_.end()) continue;
      std::shared_ptr<Peer> peer = found->second.lock();
      if (peer && !peer->dead) return false;
    }
    return true;
  };
  bool done = cv_.wait_until(g, deadline, answered);
  for (std::uint32_t token : sent) syncs_.erase(token);
  return done;
}

ClientCore& clientCore() { return runtime().client(); }

}  // namespace tav
