#pragma once
// An RPC is a pair of items: a request half (a command named after the RPC
// with "/RpcIn") and an answer half (a service named with "/RpcOut"), each
// pointing at the other as its rpcPartner. A client RPC pairs a client
// command with a client service, a server RPC a server command with a
// server service.
//
// Ownership: the pair makes and links its halves; whoever takes them (the
// registry entry) deletes both together, so no half outlives its partner.
// Thread contract: main thread, under the Tav lock from making to set-up,
// so that no delivery reaches a half before both know each other.

#include <memory>

#include "items/ClientCommand.hxx"
#include "items/ServerService.hxx"
#include "receive/ClientService.hxx"
#include "receive/ServerCommand.hxx"

template <typename Request, typename Answer>
struct RpcPair {
  RpcPair(const char* requestDp, const char* answerDp, DPManager* manager, ItemOwner* owner)
      : request(std::make_unique<Request>(requestDp, manager, owner)),
        answer(std::make_unique<Answer>(answerDp, manager, owner)) {
    request->rpcPartner = answer.get();
    answer->rpcPartner = request.get();
  }

  std::unique_ptr<Request> request;
  std::unique_ptr<Answer> answer;
};

using ClientRpc = RpcPair<ClientCommand, ClientService>;
using ServerRpc = RpcPair<ServerCommand, ServerService>;
