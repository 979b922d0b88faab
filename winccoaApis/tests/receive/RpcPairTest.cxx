// The two halves of an RPC as the pair makes them: linked to each other, and
// the request half of a server RPC as its answer half sees it.
#include <gtest/gtest.h>

#include <cstdint>

#include "receive/RpcPair.hxx"

namespace {

// Halves of no platform and no bridge: they connect and queue nothing.
TEST(RpcPair, TheHalvesKnowEachOtherFromTheStart) {
  TavLock lock;
  ClientRpc client("", "", nullptr, nullptr);
  EXPECT_EQ(client.request->rpcPartner, client.answer.get());
  EXPECT_EQ(client.answer->rpcPartner, client.request.get());
  EXPECT_EQ(client.request->kind, ITEM_CLIENT_COMMAND);
  EXPECT_EQ(client.answer->kind, ITEM_CLIENT_SERVICE);
  ServerRpc server("", "", nullptr, nullptr);
  EXPECT_EQ(server.request->rpcPartner, server.answer.get());
  EXPECT_EQ(server.answer->rpcPartner, static_cast<RpcRequestHalf*>(server.request.get()));
  EXPECT_EQ(server.request->kind, ITEM_SERVER_COMMAND);
  EXPECT_EQ(server.answer->kind, ITEM_SERVER_SERVICE);
}

TEST(RpcPair, TheCallerWaitsUntilItsOwnTimeOutHasPassed) {
  struct Row {
    std::int32_t rpcTimeout;  // seconds; negated after the first expiry
    bool waits;
  };
  const Row rows[] = {{5, true}, {0, true}, {-5, false}};
  TavLock lock;
  ServerRpc server("", "", nullptr, nullptr);
  const RpcRequestHalf& request = *server.answer->rpcPartner;
  for (const Row& row : rows) {
    server.request->rpcTimeout = row.rpcTimeout;
    server.request->rpcClientId = 7;
    EXPECT_EQ(request.callerWaits(), row.waits) << row.rpcTimeout;
    EXPECT_EQ(request.requestingClient(), 7);
  }
}

}  // namespace
