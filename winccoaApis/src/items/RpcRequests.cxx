// The limits of a server RPC's waiting requests, as this process's
// environment gives them (see RpcRequests.hxx).
#include "items/RpcRequests.hxx"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int maxWaitingSetting() {
  const char* text = std::getenv("PVSS00TAV_RPC_MAX_WAITING");
  if (text == nullptr) return kDefaultMaxWaitingRequests;
  // A setting that does not parse costs one line on stderr and the default applies, so a typing
  // error does not stop the start.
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
  // from_chars reads "12x" as 12 and stops at the x, so stop must reach end; an empty text or a
  // number too large for int comes back as an error.
  if (error != std::errc{} || stop != end || count < 1 || count > kMaxMaxWaitingRequests) {
    return std::nullopt;
  }
  return count;
}

RpcRequestLimits readRpcRequestLimits() {
  RpcRequestLimits limits;
  // Only this bound is read here; the two wait times keep the struct's defaults.
  limits.maxWaiting = maxWaitingSetting();
  return limits;
}
