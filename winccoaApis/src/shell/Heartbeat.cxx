/*
 * Writes a rising counter at intervals, with its state in variables that last as long as the
 * process.
 */
#include "shell/Heartbeat.hxx"

#include <cstdio>

#include "base/Globals.hxx"
#include "dpaccess/DP.hxx"

namespace {
bool heartbeatEnabled = true;
std::int64_t lastHeartbeat = 0;
std::int32_t heartbeatCount = 0;
}  // namespace

void writeHeartbeat(DP& writer, std::int64_t now) {
  // After a beat at 100, a call at 114 returns and one at 115 writes.
  if (!heartbeatEnabled || now - lastHeartbeat <= kHeartbeatPeriod) return;
  ++heartbeatCount;
  lastHeartbeat = now;
  char name[128];
  std::snprintf(name, sizeof name, "PVSS00tav_%d.heart_beat", managerNumber.load());
  heartbeatEnabled = writer.setDPValue2(name, "", heartbeatCount);
}
