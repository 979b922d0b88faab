#pragma once
// What every project that runs a bridge declares: the type of the bridge's
// configuration DP, whose elements the bridge reads and writes by name.

namespace testsupport {

// "type TavConfig" with its elements, a line each, ending with a line feed.
inline constexpr const char* kTavConfigType = R"(type TavConfig
  clientServices dyn_string
  clientCommands dyn_string
  serverServices dyn_string
  serverCommands dyn_string
  clientRPCs dyn_string
  serverRPCs dyn_string
  DnsInfo struct
    searchString string
    serviceList dyn_string
  ApiParams struct
    dispatchRate int
    aliveRate int
    exit int
  ApiInfo struct
    manState bool
    manNum int
    lastUpdate time
)";

}  // namespace testsupport
