#pragma once
// A server service: the values of its DP elements, published as a service
// of the bridge's own Tav server. The answer half of a server RPC is one;
// it answers the request that its request half has in hand.
//
// Thread contract: as TavObject's.

#include <cstdint>
#include <memory>
#include <optional>

#include "items/SendingItem.hxx"
#include "platform/Tav.hxx"

// What the answer half of a server RPC needs of its request half.
class RpcRequestHalf {
 public:
  // The client whose request is being answered.
  virtual std::int32_t requestingClient() const = 0;
  // The caller still waits: its own time-out has not passed.
  virtual bool callerWaits() const = 0;
  // An answer went out (or was due): the request is closed and the next
  // waiting one, if any, taken up.
  virtual void requestAnswered() = 0;

 protected:
  RpcRequestHalf() = default;
  ~RpcRequestHalf() = default;
  RpcRequestHalf(const RpcRequestHalf&) = default;
  RpcRequestHalf& operator=(const RpcRequestHalf&) = default;
};

class ServerService : public SendingItem {
 public:
  ServerService(const char* dpText, DPManager* manager, ItemOwner* owner);
  // Disconnects the elements and withdraws the service (main thread, Tav
  // lock held by the caller).
  ~ServerService() override;

  // Format, connects every element; the TavService is created by the first
  // publish. Returns 1.
  std::int32_t setupServerService(const char* name, std::int32_t count, const char* names,
                                  std::int32_t namesSize, const std::int32_t* types,
                                  const char* formatText);

  std::int32_t publishPending() override;
  const char* linkText() const override;
  std::optional<int> servedClients() const override;

  std::unique_ptr<TavService> service;
  // The request half of a server RPC (not owned); null otherwise.
  RpcRequestHalf* rpcPartner = nullptr;

 protected:
  void encodeDelivery(DPCallback& callback) override;

 private:
  // While valuesPending is set a node of this service waits in the pending
  // list, which serves every further delivery.
  void askForPublish();
  // One assembled update out (the first creates the service; an RPC answer
  // goes to the waiting client only).
  void publishAssembled();
  void createService();
  void answerRpc();
};
