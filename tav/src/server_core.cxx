#include "server_core.hxx"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "access.hxx"
#include "endpoint.hxx"
#include "names.hxx"
#include "runtime.hxx"

namespace tav {

namespace {

using Clock = std::chrono::steady_clock;

void appendLe(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void putLe(std::uint8_t* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// quality, time of now, data length and data: the tail of an Update frame.
void encodeBody(std::vector<std::uint8_t>& body, std::uint32_t quality, const void* data,
                std::size_t size) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  body.clear();
  appendLe(body, quality, 4);
  appendLe(body, static_cast<std::uint64_t>(millis / 1000), 8);
  appendLe(body, static_cast<std::uint64_t>(millis % 1000), 2);
  appendLe(body, size, 4);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  body.insert(body.end(), bytes, bytes + size);
}

template <class M>
std::vector<std::uint8_t> frameOf(const M& message) {
  std::vector<std::uint8_t> frame;
  wire::encode(frame, message);
  return frame;
}

// The client ids of a list ended by 0, each once.
std::vector<std::uint32_t> idsOf(const int* ids) {
  std::vector<std::uint32_t> list;
  for (; *ids != 0; ++ids) list.push_back(static_cast<std::uint32_t>(*ids));
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  return list;
}

}  // namespace

ServerCore::ServerCore(asio::io_context& io)
    : io_(io), acceptor_(io), timedTicker_(io), dnsRetry_(io), registerRetry_(io) {}

ServerCore::~ServerCore() = default;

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
  }
  asio::post(io_, [this] {
    accept();
    tickTimed();
    connectDns();
  });
  return 1;
}

void ServerCore::accept() {
  acceptor_.async_accept([this](const std::error_code& error, asio::ip::tcp::socket socket) {
    if (error) {
      if (error == asio::error::operation_aborted) return;
      logError("accept failed: " + error.message());
    } else {
      onAccepted(std::move(socket));
    }
    accept();
  });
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
    events.onClosed = [this, clientId](const std::string&) { onSessionClosed(clientId); };
    conn = std::make_shared<Conn>(std::move(socket), std::move(events));
    sessions_[clientId] = Session{clientId, conn->peer(), conn, {}};
  }
  conn->start();
}

template <class M>
static bool decodeOr(const wire::Bytes& payload, M& message, Conn& conn) {
  if (wire::decode(payload, message)) return true;
  conn.close(std::string("malformed ") + wire::typeName(M::type) + " frame", true);
  return false;
}

bool ServerCore::onSessionFrame(std::uint32_t clientId, wire::Msg type,
                                const wire::Bytes& payload) {
  std::unique_lock<std::mutex> g(mu_);
  auto found = sessions_.find(clientId);
  if (found == sessions_.end()) return false;
  Session& session = found->second;
  std::shared_ptr<Conn> conn = session.conn;
  switch (type) {
    case wire::Msg::Ping:
      return true;
    case wire::Msg::Hello: {
      wire::Hello hello;
      if (!decodeOr(payload, hello, *conn)) return false;
      session.clientName = hello.process + "@" + hello.host;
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
    case wire::Msg::Command: {
      wire::Command command;
      if (!decodeOr(payload, command, *conn)) return false;
      return onCommand(session, command);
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
  if (found == services_.end() || session.subs.size() >= kMaxSubsPerClient) {
    session.conn->send(frameOf(wire::NoService{request.subId}));
    return true;
  }
  TavService::State& service = *found->second;
  session.subs[request.subId] = found->second;
  auto& sub = service.subs[{session.clientId, request.subId}];
  sub = TavService::State::Sub{session.clientId, request.subId, request.interval, request.timeout,
                               Clock::now()};
  session.conn->send(frameOf(wire::Subscribed{request.subId, service.format}));
  if (request.flags & wire::kWantCurrent) sendUpdate(session, sub, service);
  if (service.handler != nullptr) {
    std::shared_ptr<TavService::State> keep = found->second;
    int clientId = static_cast<int>(session.clientId);
    std::string clientName = session.clientName;
    runtime().dispatcher().post([keep, clientId, clientName] {
      // The service may have been withdrawn meanwhile; its handler is then
      // no longer the caller's to be called.
      if (keep->handler == nullptr) return;
      handlerContext() = HandlerContext{clientId, clientName};
      keep->handler->serviceHandler();
      handlerContext() = HandlerContext{};
    });
  }
  return true;
}

void ServerCore::onUnsubscribe(Session& session, std::uint32_t subId) {
  auto found = session.subs.find(subId);
  if (found == session.subs.end()) return;
  found->second->subs.erase({session.clientId, subId});
  session.subs.erase(found);
}

bool ServerCore::onCommand(Session& session, const wire::Command& command) {
  auto found = commands_.find(command.name);
  if (found == commands_.end()) {
    session.conn->send(frameOf(wire::NoCommand{command.name}));
    return true;
  }
  std::shared_ptr<TavCommand::State> target = found->second;
  std::vector<std::uint8_t> data(command.data.data, command.data.data + command.data.size);
  int clientId = static_cast<int>(session.clientId);
  std::string clientName = session.clientName;
  std::size_t bytes = data.size() + clientName.size();
  runtime().dispatcher().post(
      [target, data = std::move(data), clientId, clientName]() mutable {
        if (target->owner == nullptr || target->handler == nullptr) return;
        target->current = std::move(data);
        TavHandlerAccess::setCommand(*target->handler, target->owner);
        handlerContext() = HandlerContext{clientId, clientName};
        target->handler->commandHandler();
        handlerContext() = HandlerContext{};
      },
      bytes);
  return true;
}

void ServerCore::onSessionClosed(std::uint32_t clientId) {
  {
    std::lock_guard<std::mutex> g(mu_);
    auto found = sessions_.find(clientId);
    if (found == sessions_.end()) return;
    Session& session = found->second;
    for (auto& [subId, service] : session.subs) service->subs.erase({clientId, subId});
    sessions_.erase(found);
  }
  runtime().dispatcher().post([this, clientId] {
    handlerContext() = HandlerContext{static_cast<int>(clientId), {}};
    for (TavClientExitHandler* handler : std::vector<TavClientExitHandler*>(clientExitHandlers))
      handler->clientExitHandler();
    handlerContext() = HandlerContext{};
  });
}

// head: frame length, type, subscription id; the body follows as is.
void ServerCore::sendUpdate(Session& session, TavService::State::Sub& sub,
                            const TavService::State& service) {
  std::uint8_t head[wire::kHeaderSize + 4];
  putLe(head, static_cast<std::uint32_t>(4 + service.body.size()));
  head[4] = static_cast<std::uint8_t>(wire::Msg::Update);
  putLe(head + 5, sub.subId);
  session.conn->send(head, sizeof head, service.body.data(), service.body.size());
  sub.lastSent = Clock::now();
}

int ServerCore::update(TavService::State& service, const void* data, int size,
                       const int* clientIds) {
  std::lock_guard<std::mutex> g(mu_);
  encodeBody(service.body, service.quality, data, size > 0 ? static_cast<std::size_t>(size) : 0);
  int reached = 0;
  auto send = [&](TavService::State::Sub& sub) {
    auto session = sessions_.find(sub.clientId);
    if (session == sessions_.end()) return;
    sendUpdate(session->second, sub, service);
    ++reached;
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
  service.quality = static_cast<std::uint32_t>(quality);
}

int ServerCore::timeoutOf(TavService::State& service, int clientId) {
  std::lock_guard<std::mutex> g(mu_);
  auto id = static_cast<std::uint32_t>(clientId);
  auto sub = service.subs.lower_bound({id, 0});
  if (sub == service.subs.end() || sub->first.first != id) return 0;
  return static_cast<int>(sub->second.timeout);
}

int ServerCore::clientCount(TavService::State& service) {
  std::lock_guard<std::mutex> g(mu_);
  return static_cast<int>(service.subs.size());
}

// Timed subscriptions get the current value again when they have had no
// delivery for their interval.
void ServerCore::tickTimed() {
  {
    std::lock_guard<std::mutex> g(mu_);
    auto now = Clock::now();
    for (auto& [name, service] : services_) {
      for (auto& [key, sub] : service->subs) {
        if (sub.interval == 0 || now - sub.lastSent < std::chrono::seconds(sub.interval)) continue;
        auto session = sessions_.find(sub.clientId);
        if (session != sessions_.end()) sendUpdate(session->second, sub, *service);
      }
    }
  }
  timedTicker_.expires_after(std::chrono::milliseconds(250));
  timedTicker_.async_wait([this](const std::error_code& error) {
    if (!error) tickTimed();
  });
}

// Under mu_. A name with a line feed or "|" would forge lines of the name
// server's answers, one over the wire's text limit would be cut to another
// name: refused here already, with the reason.
bool ServerCore::acceptableLocked(const char* what, const std::string& name,
                                  const std::string& format) {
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
  services_[service->name] = service;
  Name entry{service->format, wire::Kind::Service};
  names_[service->name] = entry;
  registerName(service->name, entry);
  return true;
}

void ServerCore::removeService(const std::shared_ptr<TavService::State>& service) {
  std::lock_guard<std::mutex> g(mu_);
  auto found = services_.find(service->name);
  if (found == services_.end() || found->second != service) return;
  for (const auto& [key, sub] : service->subs) {
    auto session = sessions_.find(sub.clientId);
    if (session == sessions_.end()) continue;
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
  if (found == commands_.end() || found->second != command) return;
  commands_.erase(found);
  names_.erase(command->name);
  unregisterName(command->name);
}

bool ServerCore::addRpcName(const std::string& name, const std::string& format) {
  std::lock_guard<std::mutex> g(mu_);
  if (!acceptableLocked("RPC", name, format)) return false;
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
  if (dns_)
    dns_->send(
        frameOf(wire::RegisterName{name, entry.format, static_cast<std::uint8_t>(entry.kind)}));
}

void ServerCore::unregisterName(const std::string& name) {
  if (dns_) dns_->send(frameOf(wire::UnregisterName{name}));
}

void ServerCore::connectDns() {
  std::vector<Endpoint> nodes = dnsEndpoints(Side::Server);
  Endpoint node = nodes[dnsIndex_ % nodes.size()];
  connectTo(node.host, node.port,
            [this, node](std::unique_ptr<asio::ip::tcp::socket> socket, const std::string& error) {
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
  dnsRetry_.expires_after(std::chrono::milliseconds(500));
  dnsRetry_.async_wait([this](const std::error_code& error) {
    if (!error) connectDns();
  });
}

void ServerCore::onDnsConnected(std::unique_ptr<asio::ip::tcp::socket> socket) {
  Conn::Events events;
  events.onFrame = [this](wire::Msg type, const wire::Bytes& payload) {
    return onDnsFrame(type, payload);
  };
  events.onClosed = [this](const std::string& reason) { onDnsClosed(reason); };
  auto conn = std::make_shared<Conn>(std::move(*socket), std::move(events));
  conn->start();
  std::lock_guard<std::mutex> g(mu_);
  dns_ = conn;
  dnsWasUp_ = true;
  registerRetry_.cancel();
  registerRetryPause_ = kFirstRegisterRetry;
  registerAllLocked();
}

// Under mu_: the server, every name, and a sync that tells when the name
// server has processed them.
void ServerCore::registerAllLocked() {
  if (!dns_) return;
  const char* host = std::getenv("TAV_HOST");
  dns_->send(frameOf(
      wire::RegisterServer{name_, port_, static_cast<std::uint32_t>(getpid()), host ? host : ""}));
  for (const auto& [name, entry] : names_) registerName(name, entry);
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
  registerRetryPause_ = std::min<std::chrono::milliseconds>(pause * 2, kMaxRegisterRetry);
  registerRetry_.expires_after(pause);
  registerRetry_.async_wait([this](const std::error_code& error) {
    if (error) return;
    std::lock_guard<std::mutex> g(mu_);
    registerAllLocked();
  });
}

// Under mu_: the name server acknowledges once it has processed everything
// sent before.
void ServerCore::syncLocked() {
  registered_ = false;
  if (dns_) dns_->send(frameOf(wire::Sync{++syncToken_}));
}

bool ServerCore::waitRegistered(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> g(mu_);
  if (!started_) return false;
  syncLocked();
  return registeredCv_.wait_for(g, wait, [this] { return registered_; });
}

void ServerCore::onDnsClosed(const std::string& reason) {
  {
    std::lock_guard<std::mutex> g(mu_);
    dns_.reset();
    registered_ = false;
  }
  reportError(TAV_WARNING, TAV_ERR_DNS_LINK,
              "name server link lost (" + reason + "); reconnecting");
  dnsRetryLater();
}

bool ServerCore::onDnsFrame(wire::Msg type, const wire::Bytes& payload) {
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard<std::mutex> g(mu_);
    conn = dns_;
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
    std::fflush(nullptr);
    _exit(code);
  }
  for (TavExitHandler* handler : std::vector<TavExitHandler*>(exitHandlers))
    handler->exitHandler(code);
}

void ServerCore::reportError(int severity, int code, const std::string& message) {
  runtime().dispatcher().post([this, severity, code, message] {
    std::vector<char> text(message.begin(), message.end());
    text.push_back('\0');
    if (errorHandlers.empty()) {
      TavErrorHandler fallback;
      fallback.errorHandler(severity, code, text.data());
      return;
    }
    for (TavErrorHandler* handler : std::vector<TavErrorHandler*>(errorHandlers))
      handler->errorHandler(severity, code, text.data());
  });
}

ServerCore& serverCore() { return runtime().server(); }

}  // namespace tav

void TavErrorHandler::errorHandler(int /*severity*/, int /*code*/, char* msg) {
  std::fprintf(stderr, "tav: %s\n", msg);
}
