#pragma once
// A server command: a command of the bridge's own Tav server whose data are
// written into its DP elements. The request half of a server RPC is one: it
// answers one request at a time through its answer half, the others wait in
// arrival order, and a timer gives up when no answer comes (see
// items/RpcRequests.hxx).
//
// Thread contract: as TavObject's; commandHandler and timerHandler run on
// the Tav dispatcher thread with the Tav lock held.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <set>
#include <string>

#include "base/Clock.hxx"
#include "items/RpcRequests.hxx"
#include "items/ServerService.hxx"
#include "platform/Tav.hxx"
#include "receive/ReceivingItem.hxx"

class ServerCommand : public ReceivingItem,
                      public TavCommandHandler,
                      public TavTimer,
                      public RpcRequestHalf {
 public:
  ServerCommand(const char* dpText, DPManager* manager, ItemOwner* owner);
  // Withdraws the command (main thread, Tav lock held by the caller).
  ~ServerCommand() override;

  // Format; creates the TavCommand on this process's server with this item
  // as handler. Elements are not connected. Returns 1.
  std::int32_t setupServerCommand(const char* name, std::int32_t count, const char* names,
                                  std::int32_t namesSize, const std::int32_t* types,
                                  const char* formatText);

  // Every command sent to it (the request half of a server RPC queues one
  // from another client while it answers).
  void commandHandler() override;
  // A server command or RPC request the access file refused its sender:
  // counted, logged once per identity (at most kMaxRefusedIdentities).
  void refusedHandler() override;
  static constexpr std::size_t kMaxRefusedIdentities = 64;
  // Decodes one command's data into the elements; for the request half of a
  // server RPC first starts answering the request of client clientId.
  void receiveCommandData(const void* data, std::int32_t size, std::int32_t clientId);
  // Request half of a server RPC: the caller's time-out, then the grace
  // period or the wait of a caller without time-out, has passed on the
  // bridge's clock. Tav dispatcher thread, Tav lock held.
  void timerHandler() override;
  // The oldest waiting request, unlinked (rpcRequests must not be empty).
  ValueBuffer takeWaitingRequest();
  // Starts the request's wait of ms on the bridge's clock. The library's
  // timer only wakes the item to look at that clock, at least every
  // kRpcWakeMs, so a clock that a test steps is seen within that.
  void startRequestWait(int ms);
  // Arms the library's timer for the rest of the wait; false once it is over.
  bool awaitRequestWaitEnd();

  std::int32_t requestingClient() const override { return rpcClientId; }
  bool callerWaits() const override { return rpcTimeout >= 0; }
  void requestAnswered() override;

  const char* linkText() const override;

  std::unique_ptr<TavCommand> command;
  std::list<ValueBuffer> rpcRequests;  // waiting RPC requests, bounded (RpcRequests.hxx)
  std::int32_t rpcClientId = 0;
  std::int32_t requestPending = 0;
  std::int32_t rpcTimeout = 0;
  Clock::Steady::time_point rpcWaitEnd;  // the end of the request's current wait
  // The answer half of a server RPC (not owned); null otherwise.
  ServerService* rpcPartner = nullptr;

 private:
  void startRequest(std::int32_t clientId);
  void queueRequest(const std::uint8_t* data, std::int32_t size, std::int32_t clientId);
  void refuseRequest(std::int32_t clientId);
  void dropWaitingRequests();
  void sendErrorAnswer();

  // The owner's, or the defaults without one.
  RpcRequestLimits rpcLimits;
  // Bytes of the waiting requests' data, and whether refusals have been
  // reported since the queue last drained.
  std::size_t rpcRequestBytes = 0;
  bool rpcRefusing = false;
  std::set<std::string> refusedIdentities;  // logged by refusedHandler
};
