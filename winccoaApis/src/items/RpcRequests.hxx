#pragma once
// The limits of the request half of a server RPC: how long a request waits
// for its answer and how many requests may wait behind it.
//
// The waits run on the bridge's clock (base/Clock.hxx), so a test steps
// them instead of waiting:
//   answerWaitMs  a request of a caller that gave no time-out waits this
//                 long before the caller gets the error answer (60000)
//   graceMs       after the caller's own time-out, an answer may still close
//                 the request (unsent) for this long (30000)
// The bound on waiting requests comes from the environment, which the entry
// point reads once and the manager hands to each item:
//   PVSS00TAV_RPC_MAX_WAITING     requests that may wait (default 256, 1 to
//                                 100000)
//
// Waiting requests are bounded per server RPC, so that clients flooding one
// RPC cannot grow the bridge without limit: a request that arrives while
// maxWaiting requests wait, or whose data would take the waiting data past
// kMaxWaitingRequestBytes, is refused (dropped, counted in the item's drops,
// one log line until the queue has drained). One request of any size may
// always wait when none does.
//
// Thread contract: any thread.

#include <cstddef>
#include <optional>

inline constexpr int kDefaultRpcAnswerWaitMs = 60000;
inline constexpr int kDefaultRpcGraceMs = 30000;
inline constexpr int kDefaultMaxWaitingRequests = 256;
inline constexpr int kMaxMaxWaitingRequests = 100000;
inline constexpr std::size_t kMaxWaitingRequestBytes = std::size_t{4} << 20;
// The longest the library's timer of a waiting request sleeps before the item
// looks at the bridge's clock again.
inline constexpr int kRpcWakeMs = 200;

struct RpcRequestLimits {
  int answerWaitMs = kDefaultRpcAnswerWaitMs;
  int graceMs = kDefaultRpcGraceMs;
  int maxWaiting = kDefaultMaxWaitingRequests;
};

// A count setting's text as a number from 1 to kMaxMaxWaitingRequests;
// nothing for anything else.
std::optional<int> parseRequestCount(const char* text);

// The settings that the environment of this process gives.
RpcRequestLimits readRpcRequestLimits();
