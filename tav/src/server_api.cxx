// TavServer, TavService, TavCommand and TavRpc over the server core.
#include <tav/tav.hxx>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "endpoint.hxx"
#include "runtime.hxx"
#include "server_core.hxx"
#include "tls.hxx"

namespace {

// A null pointer becomes an empty text here, because building a std::string from null is
// undefined.
std::string textOf(const char* text) { return text ? text : ""; }

template <class T>
void removeFrom(std::vector<T*>& list, T* item) {
  // Erases each entry equal to item; an item not in the list leaves it unchanged. The handler
  // itself is not deleted, the list holds plain pointers.
  list.erase(std::remove(list.begin(), list.end(), item), list.end());
}

template <class T>
void addTo(std::vector<T*>& list, T* item) {
  // Null and handlers already listed are skipped, so one remove call undoes however many adds.
  if (item != nullptr && std::find(list.begin(), list.end(), item) == list.end())
    list.push_back(item);
}

}  // namespace

void TavServer::setDnsNode(const char* node) { tav::setDnsNode(tav::Side::Server, node, 0); }
void TavServer::setDnsNode(const char* node, int port) {
  tav::setDnsNode(tav::Side::Server, node, port);
}

int TavServer::start(const char* name) {
  // The TLS settings are checked before the core is touched: a problem goes to reportError and the
  // call returns 0 with nothing started.
  const std::string& problem = tav::TlsSettings::process().problem();
  if (!problem.empty()) {
    tav::serverCore().reportError(TAV_ERROR, TAV_ERR_TLS, problem + "; the server is not started");
    return 0;
  }
  return tav::serverCore().start(textOf(name));
}

void TavServer::addExitHandler(TavExitHandler* handler) {
  // The dispatcher holds tav_lock while it runs a job, so a call from another thread waits for
  // that job to end. The lock is re-entrant, so a handler may make this call itself.
  tav::LockGuard lock;
  addTo(tav::serverCore().exitHandlers, handler);
}
void TavServer::removeExitHandler(TavExitHandler* handler) {
  tav::LockGuard lock;
  removeFrom(tav::serverCore().exitHandlers, handler);
}
void TavServer::addErrorHandler(TavErrorHandler* handler) {
  tav::LockGuard lock;
  addTo(tav::serverCore().errorHandlers, handler);
}
void TavServer::removeErrorHandler(TavErrorHandler* handler) {
  tav::LockGuard lock;
  removeFrom(tav::serverCore().errorHandlers, handler);
}
void TavServer::addClientExitHandler(TavClientExitHandler* handler) {
  tav::LockGuard lock;
  addTo(tav::serverCore().clientExitHandlers, handler);
}
void TavServer::removeClientExitHandler(TavClientExitHandler* handler) {
  tav::LockGuard lock;
  removeFrom(tav::serverCore().clientExitHandlers, handler);
}

int TavServer::getClientId() { return tav::handlerContext().clientId; }
// Points into the calling thread's own handler context, so copy the text if it is needed after the
// handler returns.
const char* TavServer::getClientName() { return tav::handlerContext().clientName.c_str(); }
const char* TavServer::getClientExitReason() { return tav::handlerContext().exitReason.c_str(); }
std::string TavServer::getClientIdentity() { return tav::handlerContext().clientIdentity; }

const char* TavServer::getServerName() {
  thread_local std::string name;
  // The copy is kept per thread so that the returned pointer outlives this call; the next call on
  // the same thread overwrites it.
  name = tav::serverCore().name();
  return name.c_str();
}

int TavServer::waitRegistered(int millisecs) {
  return tav::serverCore().waitRegistered(std::chrono::milliseconds(millisecs)) ? 1 : 0;
}

// ---------------------------------------------------------------------------

TavService::TavService(const char* name, const char* text)
    : TavService(name, "C", text, text ? static_cast<int>(std::strlen(text)) + 1 : 0) {}

TavService::TavService(const char* name, const char* format, const void* data, int size,
                       TavServiceHandler* handler, int quality)
    : state_(std::make_shared<State>()) {
  state_->name = textOf(name);
  state_->format = textOf(format);
  state_->handler = handler;
  state_->quality = static_cast<std::uint32_t>(quality);
  constexpr std::string_view kAnswers = "/RpcOut";
  // True for names ending in the suffix: "add/RpcOut" has 10 characters, the suffix 7, so the
  // comparison starts at 3. The size test must come first, since for a shorter name the
  // subtraction would wrap and compare would throw.
  state_->answers =
      state_->name.size() >= kAnswers.size() &&
      state_->name.compare(state_->name.size() - kAnswers.size(), kAnswers.size(), kAnswers) == 0;
  tav::LockGuard lock;
  // The first value goes into the state before the core gets the service, so the service is not
  // added without one.
  tav::serverCore().update(*state_, data, size, nullptr);
  tav::serverCore().addService(state_);
}

// The handler is dropped by removeService under both locks: the network
// thread reads it under the core's lock, the dispatcher under tav_lock.
TavService::~TavService() {
  tav::LockGuard lock;
  tav::serverCore().removeService(state_);
}

int TavService::updateService(const void* data, int size) {
  tav::LockGuard lock;
  return tav::serverCore().update(*state_, data, size, nullptr);
}

int TavService::updateService(const char* text) {
  // The ending zero is part of the value: "abc" is sent as 4 bytes, null as 0.
  return updateService(text, text ? static_cast<int>(std::strlen(text)) + 1 : 0);
}

int TavService::selectiveUpdateService(const void* data, int size, const int* clientIds) {
  // Client lists end with 0, so this one names nobody. It replaces a null list because
  // updateService passes null for an update without a selection.
  static const int none[] = {0};
  tav::LockGuard lock;
  return tav::serverCore().update(*state_, data, size, clientIds ? clientIds : none);
}

void TavService::setQuality(int quality) { tav::serverCore().setQuality(*state_, quality); }
void TavService::setTimestamp(long long seconds, int millisecs) {
  std::optional<std::int64_t> millis;
  // Negative seconds leave millis empty. Otherwise the milliseconds are clamped, not carried over:
  // 12 s and 1500 ms give 12999.
  if (seconds >= 0) millis = std::int64_t{seconds} * 1000 + std::clamp(millisecs, 0, 999);
  tav::serverCore().setTimestamp(*state_, millis);
}
void TavService::setLossless(bool lossless) { tav::serverCore().setLossless(*state_, lossless); }
bool TavService::isLossless() { return tav::serverCore().isLossless(*state_); }
int TavService::getConflatingCount() { return tav::serverCore().conflatingCount(*state_); }
int TavService::getTimeout(int clientId) { return tav::serverCore().timeoutOf(*state_, clientId); }
const char* TavService::getName() const { return state_->name.c_str(); }
const char* TavService::getFormat() const { return state_->format.c_str(); }
int TavService::getClientCount() { return tav::serverCore().clientCount(*state_); }

// ---------------------------------------------------------------------------

TavCommand::TavCommand(const char* name, const char* format, TavCommandHandler* handler)
    : state_(std::make_shared<State>()) {
  state_->name = textOf(name);
  state_->format = textOf(format);
  state_->handler = handler;
  state_->owner = this;
  // Comes last, so the core receives a state whose name, format, handler and owner are already
  // set. The result is kept for isAccepted.
  state_->accepted = tav::serverCore().addCommand(state_);
}

TavCommand::~TavCommand() {
  tav::LockGuard lock;
  // The state is shared and may outlive this object, so its pointers to the owner and handler are
  // cleared first, under the lock that handlers run under.
  state_->owner = nullptr;
  state_->handler = nullptr;
  tav::serverCore().removeCommand(state_);
}

// Points into the state's current bytes without copying them.
void* TavCommand::getData() { return state_->current.data(); }
int TavCommand::getSize() { return static_cast<int>(state_->current.size()); }
const char* TavCommand::getName() const { return state_->name.c_str(); }
const char* TavCommand::getFormat() const { return state_->format.c_str(); }
bool TavCommand::isAccepted() const { return state_->accepted; }

// ---------------------------------------------------------------------------

TavRpc::TavRpc(const char* name, const char* formatIn, const char* formatOut)
    : name_(textOf(name)) {
  std::string in = textOf(formatIn), out = textOf(formatOut);
  // An RPC is a command and a service under derived names: "add" gives "add/RpcIn", handled by
  // this object, and "add/RpcOut" for the answers.
  in_ = std::make_unique<TavCommand>((name_ + "/RpcIn").c_str(), in.c_str(), this);
  out_ = std::make_unique<TavService>((name_ + "/RpcOut").c_str(), out.c_str(), nullptr, 0);
  // Both formats are registered as one text: "I" and "F" become "I,F".
  tav::serverCore().addRpcName(name_, in + "," + out);
}

TavRpc::~TavRpc() {
  // Held until both halves are gone, so the dispatcher cannot run commandHandler in between. The
  // destructors of in_ and out_ take the lock again, which works because it is re-entrant.
  tav::LockGuard lock;
  tav::serverCore().removeRpcName(name_);
  in_.reset();
  out_.reset();
}

void* TavRpc::getData() { return in_->getData(); }
int TavRpc::getSize() { return in_->getSize(); }

void TavRpc::setData(const void* data, int size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  // Copies the bytes, so the caller's buffer need not last until the answer is sent. A negative
  // size counts as 0.
  answer_.assign(bytes, bytes + (size > 0 ? size : 0));
  // Set for an empty answer too, so that size 0 still sends a reply.
  answered_ = true;
}

// The answer goes to the requesting client only; a handler that sets none
// sends nothing (the caller then runs into its time-out).
void TavRpc::commandHandler() {
  // Cleared for each request, or a handler that sets nothing would send the previous caller's
  // answer again.
  answered_ = false;
  rpcHandler();
  if (!answered_) return;
  // The id comes from this thread's handler context, so it must be read here, while the request is
  // being handled; the 0 ends the list.
  int clients[] = {TavServer::getClientId(), 0};
  out_->selectiveUpdateService(answer_.data(), static_cast<int>(answer_.size()), clients);
}
