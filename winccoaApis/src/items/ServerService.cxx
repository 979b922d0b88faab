// Server services: each pass of the stored values is one update of the
// service on the bridge's own Tav server. The first creates the service; the
// answer half of a server RPC sends to the waiting client only, and its
// request half then takes up the next waiting request.
#include <string>
#include <utility>

#include "base/Clock.hxx"
#include "items/ServerService.hxx"

ServerService::ServerService(const char* dpText, DPManager* platformManager, ItemOwner* itemOwner)
    : SendingItem(dpText, platformManager, itemOwner, ITEM_SERVER_SERVICE) {}

ServerService::~ServerService() {
  TavLock lock;
  disconnectElements();
  service.reset();
}

std::int32_t ServerService::setupServerService(const char* name, std::int32_t count,
                                               const char* names, std::int32_t namesSize,
                                               const std::int32_t* types, const char* formatText) {
  TavLock lock;
  setupSending(name, count, names, namesSize, types, formatText);
  connectElements();
  return 1;
}

void ServerService::encodeDelivery(DPCallback& callback) {
  encodeDelivered(callback, {});
  if (initialCount < elementCount) {
    ++initialCount;
    if (initialCount < elementCount) return;
  }
  askForPublish();
}

// While valuesPending is set a node of this server service waits in the
// pending list (its publish always takes every stored value, and the flag
// goes with the node that took them), so one node serves every further
// delivery: the list holds at most one publish node per service.
void ServerService::askForPublish() {
  if (valuesPending != 0) return;
  valuesPending = 1;
  queueWork(kActionPublish);
}

const char* ServerService::linkText() const { return service ? "served" : "not published yet"; }

std::optional<int> ServerService::servedClients() const {
  if (!service) return std::nullopt;
  return service->getClientCount();
}

std::int32_t ServerService::publishPending() {
  runPublishPasses([this] {
    assembleBuffer();
    publishAssembled();
  });
  markBurst();
  return 1;
}

void ServerService::publishAssembled() {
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

void ServerService::createService() {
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

void ServerService::answerRpc() {
  // After the caller's time-out has passed the caller no longer waits; the
  // request is closed all the same.
  if (rpcPartner->callerWaits()) {
    service->setQuality(1);
    const int clients[2] = {rpcPartner->requestingClient(), 0};
    service->selectiveUpdateService(buffer.data(), bufferSize, clients);
  }
  rpcPartner->requestAnswered();
}
