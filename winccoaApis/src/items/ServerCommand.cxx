// Server commands: the data of each command a client sends to the bridge's
// own server are decoded into the item's DPs. The request half of a server
// RPC answers one request at a time: the others wait in arrival order, and
// a timer gives up when no answer comes (see RpcRequests.hxx).
//
// commandHandler and timerHandler run on the Tav dispatcher thread with the
// Tav lock held; the answer path calls receiveCommandData under the same
// lock from the main thread.
#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/Clock.hxx"
#include "base/Log.hxx"
#include "items/RpcRequests.hxx"
#include "items/TavObject.hxx"
#include "redu/SwitchOverTiming.hxx"

namespace {

int maxWaitingSetting() {
  const char* text = std::getenv("PVSS00TAV_RPC_MAX_WAITING");
  if (text == nullptr) return kDefaultMaxWaitingRequests;
  if (const std::optional<int> count = parseRequestCount(text)) return *count;
  std::fprintf(stderr, "PVSS00tav: PVSS00TAV_RPC_MAX_WAITING is no number from 1 to %d; using %d\n",
               kMaxMaxWaitingRequests, kDefaultMaxWaitingRequests);
  return kDefaultMaxWaitingRequests;
}

}  // namespace

std::optional<int> parseRequestCount(const char* text) {
  if (text == nullptr) return std::nullopt;
  const char* end = text + std::strlen(text);
  int count = 0;
  const auto [stop, error] = std::from_chars(text, end, count);
  if (error != std::errc{} || stop != end || count < 1 || count > kMaxMaxWaitingRequests) {
    return std::nullopt;
  }
  return count;
}

RpcRequestLimits readRpcRequestLimits() {
  return {timingSettingMs("PVSS00TAV_RPC_ANSWER_WAIT_MS", kDefaultRpcAnswerWaitMs),
          timingSettingMs("PVSS00TAV_RPC_GRACE_MS", kDefaultRpcGraceMs), maxWaitingSetting()};
}

void TavObject::commandHandler() {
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

void TavObject::refusedHandler() {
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

void TavObject::receiveCommandData(const void* data, std::int32_t size, std::int32_t clientId) {
  if (rpcPartner != nullptr) startRequest(clientId);
  rpcClientId = clientId;
  if (size <= 0 || elementCount == 0) return;
  std::string commandFormat;
  buildFormat(commandFormat);
  decodeBuffer(static_cast<const std::uint8_t*>(data), size, commandFormat.c_str(), false);
}

void TavObject::startRequest(std::int32_t clientId) {
  TavService* answers = rpcPartner->service.get();
  requestPending = 1;
  rpcTimeout = answers != nullptr ? answers->getTimeout(clientId) : 0;
  if (rpcTimeout > 0) {
    startMillisecs(rpcTimeout >= INT_MAX / 1000 ? INT_MAX : rpcTimeout * 1000);
  } else {
    rpcTimeout = 0;
    startMillisecs(rpcLimits.answerWaitMs);
  }
}

void TavObject::queueRequest(const std::uint8_t* data, std::int32_t size, std::int32_t clientId) {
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

void TavObject::refuseRequest(std::int32_t clientId) {
  ++counters.drops;
  if (rpcRefusing) return;
  rpcRefusing = true;
  logReport(
      "%s: %zu RPC requests wait (%zu bytes), request of client %d refused (and others until "
      "they have been answered)",
      serviceName.c_str(), rpcRequests.size(), rpcRequestBytes, clientId);
}

ValueBuffer TavObject::takeWaitingRequest() {
  ValueBuffer oldest = std::move(rpcRequests.front());
  rpcRequests.pop_front();
  rpcRequestBytes -= oldest.data.size();
  if (rpcRequests.empty()) rpcRefusing = false;
  return oldest;
}

void TavObject::dropWaitingRequests() {
  if (rpcRequests.empty()) return;
  counters.drops += rpcRequests.size();
  logReport("%s: no answer, %zu waiting RPC requests dropped", serviceName.c_str(),
            rpcRequests.size());
  rpcRequests.clear();
  rpcRequestBytes = 0;
  rpcRefusing = false;
}

void TavObject::timerHandler() {
  if (requestPending == 0) return;
  if (rpcTimeout > 0) {
    // The caller has stopped waiting; an answer may still close the request.
    rpcTimeout = -rpcTimeout;
    startMillisecs(rpcLimits.graceMs);
    return;
  }
  if (rpcTimeout == 0) sendErrorAnswer();
  dropWaitingRequests();
  requestPending = 0;
  rpcTimeout = 0;
}

// A caller without a time-out of its own would wait for ever: it gets four
// zero bytes with quality -1 instead.
void TavObject::sendErrorAnswer() {
  TavService* answers = rpcPartner->service.get();
  if (answers == nullptr) return;
  static constexpr std::uint8_t kErrorAnswer[4] = {0, 0, 0, 0};
  const int clients[2] = {rpcClientId, 0};
  answers->setQuality(-1);
  answers->selectiveUpdateService(kErrorAnswer, sizeof kErrorAnswer, clients);
}
