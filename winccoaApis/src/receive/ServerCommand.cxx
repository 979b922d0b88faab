// Server commands: the data of each command a client sends to the bridge's
// own server are decoded into the item's DPs. The request half of a server
// RPC answers one request at a time: the others wait in arrival order, and
// a timer gives up when no answer comes (see RpcRequests.hxx).
//
// commandHandler and timerHandler run on the Tav dispatcher thread with the
// Tav lock held; the answer path calls receiveCommandData under the same
// lock from the main thread.
#include <algorithm>
#include <chrono>
#include <climits>
#include <memory>
#include <string>

#include "base/Clock.hxx"
#include "base/Log.hxx"
#include "items/RpcRequests.hxx"
#include "receive/ServerCommand.hxx"

ServerCommand::ServerCommand(const char* dpText, DPManager* platformManager, ItemOwner* itemOwner)
    : ReceivingItem(dpText, platformManager, itemOwner, ITEM_SERVER_COMMAND),
      rpcLimits(itemOwner != nullptr ? itemOwner->rpcRequestLimits() : RpcRequestLimits{}) {}

ServerCommand::~ServerCommand() {
  TavLock lock;
  command.reset();
}

std::int32_t ServerCommand::setupServerCommand(const char* name, std::int32_t count,
                                               const char* names, std::int32_t namesSize,
                                               const std::int32_t* types, const char* formatText) {
  TavLock lock;
  setFormat(formatText);
  setupElements(name, count, names, namesSize, types);
  std::string commandFormat;
  buildFormat(commandFormat);
  command = std::make_unique<TavCommand>(serviceName.c_str(), commandFormat.c_str(),
                                         static_cast<TavCommandHandler*>(this));
  if (!command->isAccepted()) {
    // The library refused the name or the format: nothing is offered, and
    // the item must not pass for one that is.
    command.reset();
    logReport("Server command %s not registered: the Tav library refused its name or format",
              serviceName.c_str());
  }
  return 1;
}

const char* ServerCommand::linkText() const { return command ? "served" : "not registered"; }

void ServerCommand::commandHandler() {
  TavCommand* in = getCommand() != nullptr ? getCommand() : command.get();
  if (in == nullptr) return;
  const std::int32_t clientId = TavServer::getClientId();
  const std::int32_t size = in->getSize();
  const auto* data = static_cast<const std::uint8_t*>(in->getData());
  ++counters.updates;
  counters.lastUpdate = wallSeconds();
  if (rpcPartner != nullptr && requestPending != 0) {
    // The client whose request is in hand asks again: it is being answered.
    if (clientId != rpcClientId) queueRequest(data, size, clientId);
    return;
  }
  receiveCommandData(data, size, clientId);
}

void ServerCommand::refusedHandler() {
  ++counters.refused;
  const std::string identity = TavServer::getClientIdentity();
  if (refusedIdentities.size() >= kMaxRefusedIdentities ||
      !refusedIdentities.insert(identity).second)
    return;
  logReport(
      "%s: command from %s refused by the access file, not written (counted in refused; "
      "logged once per identity)",
      serviceName.c_str(),
      identity.empty() ? "a plain link (no identity)" : ("identity " + identity).c_str());
}

void ServerCommand::receiveCommandData(const void* data, std::int32_t size, std::int32_t clientId) {
  if (rpcPartner != nullptr) startRequest(clientId);
  rpcClientId = clientId;
  if (size <= 0 || elementCount == 0) return;
  std::string commandFormat;
  buildFormat(commandFormat);
  decodeBuffer(static_cast<const std::uint8_t*>(data), size, commandFormat.c_str(), false);
}

// The answer half has answered the request in hand (or its caller has
// stopped waiting): the next waiting request, if any, is taken up.
void ServerCommand::requestAnswered() {
  requestPending = 0;
  rpcTimeout = 0;
  stop();
  if (rpcRequests.empty()) return;
  const ValueBuffer waiting = takeWaitingRequest();
  receiveCommandData(waiting.data.data(), waiting.size(), waiting.extra);
}

void ServerCommand::startRequest(std::int32_t clientId) {
  TavService* answers = rpcPartner->service.get();
  requestPending = 1;
  rpcTimeout = answers != nullptr ? answers->getTimeout(clientId) : 0;
  if (rpcTimeout > 0) {
    startRequestWait(rpcTimeout >= INT_MAX / 1000 ? INT_MAX : rpcTimeout * 1000);
  } else {
    rpcTimeout = 0;
    startRequestWait(rpcLimits.answerWaitMs);
  }
}

void ServerCommand::startRequestWait(int ms) {
  rpcWaitEnd = bridgeClock().now() + std::chrono::milliseconds(ms);
  // A wait of nothing ends at the library's next turn.
  if (!awaitRequestWaitEnd()) startMillisecs(0);
}

bool ServerCommand::awaitRequestWaitEnd() {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(rpcWaitEnd - bridgeClock().now());
  if (left.count() <= 0) return false;
  startMillisecs(
      static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), kRpcWakeMs)));
  return true;
}

void ServerCommand::queueRequest(const std::uint8_t* data, std::int32_t size,
                                 std::int32_t clientId) {
  const auto bytes = static_cast<std::size_t>(std::max(size, 0));
  const bool full = !rpcRequests.empty() &&
                    (rpcRequests.size() >= static_cast<std::size_t>(rpcLimits.maxWaiting) ||
                     rpcRequestBytes + bytes > kMaxWaitingRequestBytes);
  if (full) {
    refuseRequest(clientId);
    return;
  }
  rpcRequests.emplace_back(data, size, clientId);
  rpcRequestBytes += bytes;
}

void ServerCommand::refuseRequest(std::int32_t clientId) {
  ++counters.drops;
  if (rpcRefusing) return;
  rpcRefusing = true;
  logReport(
      "%s: %zu RPC requests wait (%zu bytes), request of client %d refused (and others until "
      "they have been answered)",
      serviceName.c_str(), rpcRequests.size(), rpcRequestBytes, clientId);
}

ValueBuffer ServerCommand::takeWaitingRequest() {
  ValueBuffer oldest = std::move(rpcRequests.front());
  rpcRequests.pop_front();
  rpcRequestBytes -= oldest.data.size();
  if (rpcRequests.empty()) rpcRefusing = false;
  return oldest;
}

void ServerCommand::dropWaitingRequests() {
  if (rpcRequests.empty()) return;
  counters.drops += rpcRequests.size();
  logReport("%s: no answer, %zu waiting RPC requests dropped", serviceName.c_str(),
            rpcRequests.size());
  rpcRequests.clear();
  rpcRequestBytes = 0;
  rpcRefusing = false;
}

void ServerCommand::timerHandler() {
  if (requestPending == 0 || awaitRequestWaitEnd()) return;
  if (rpcTimeout > 0) {
    // The caller has stopped waiting; an answer may still close the request.
    rpcTimeout = -rpcTimeout;
    startRequestWait(rpcLimits.graceMs);
    return;
  }
  if (rpcTimeout == 0) sendErrorAnswer();
  dropWaitingRequests();
  requestPending = 0;
  rpcTimeout = 0;
}

// A caller without a time-out of its own would wait for ever: it gets four
// zero bytes with quality -1 instead.
void ServerCommand::sendErrorAnswer() {
  TavService* answers = rpcPartner->service.get();
  if (answers == nullptr) return;
  static constexpr std::uint8_t kErrorAnswer[4] = {0, 0, 0, 0};
  const int clients[2] = {rpcClientId, 0};
  answers->setQuality(-1);
  answers->selectiveUpdateService(kErrorAnswer, sizeof kErrorAnswer, clients);
}
