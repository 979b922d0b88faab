// Server services: each pass of the stored values is one update of the
// service on the bridge's own Tav server. The first creates the service; the
// answer half of a server RPC sends to the waiting client only and hands the
// request state over to the next waiting request.
#include <string>
#include <utility>

#include "base/Clock.hxx"
#include "items/TavObject.hxx"

std::int32_t TavObject::publishService() {
  runPublishPasses([this] {
    assembleBuffer();
    publishAssembled();
  });
  markBurst();
  return 1;
}

void TavObject::publishAssembled() {
  if (!service) {
    createService();
  } else if (rpcPartner != nullptr) {
    answerRpc();
  } else {
    service->updateService(buffer.data(), bufferSize);
  }
  ++counters.updates;
  counters.lastUpdate = wallSeconds();
}

void TavObject::createService() {
  std::string serviceFormat;
  const bool dynamic = buildFormat(serviceFormat);
  // A negative quality tells readers the layout: -2 when the last field
  // varies in length. It goes with the constructor: the service is offered
  // the moment it exists, and a reader that subscribes before a later
  // setQuality would get the first value under quality 0.
  service = std::make_unique<TavService>(serviceName.c_str(), serviceFormat.c_str(), buffer.data(),
                                         bufferSize, nullptr, dynamic ? -2 : -1);
  initialCount = elementCount + 1;
}

void TavObject::answerRpc() {
  TavObject& request = *rpcPartner;
  // After the caller's time-out has passed the caller no longer waits; the
  // request is closed all the same.
  if (request.rpcTimeout >= 0) {
    service->setQuality(1);
    const int clients[2] = {request.rpcClientId, 0};
    service->selectiveUpdateService(buffer.data(), bufferSize, clients);
  }
  request.requestPending = 0;
  request.rpcTimeout = 0;
  request.stop();
  if (request.rpcRequests.empty()) return;
  const ValueBuffer waiting = request.takeWaitingRequest();
  request.receiveCommandData(waiting.data.data(), waiting.size(), waiting.extra);
}
