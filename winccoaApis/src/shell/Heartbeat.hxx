#pragma once
// The heartbeat counter "PVSS00tav_<manager>.heart_beat", written by the
// periodic step so that supervision can see the bridge alive.
//
// Thread contract: main thread only (the periodic step).

#include <cstdint>

class DP;

// Seconds that must have passed since the last heartbeat (more than this).
inline constexpr std::int64_t kHeartbeatPeriod = 14;

// When the heartbeat is still on and more than 14 seconds have passed since
// the last one, writes the next counter value through writer. A write that
// fails (the heartbeat DP is optional and may not exist) switches the
// heartbeat off for the rest of the process, silently.
void writeHeartbeat(DP& writer, std::int64_t now);
