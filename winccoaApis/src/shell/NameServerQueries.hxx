#pragma once
// The bridge's questions to the Tav name server: the service-list search of
// the configuration DP, the format lookup of items without a configured
// format, and the wait after a switch-over until the other replica's
// services are gone.
//
// Thread contract: main thread only. Each call blocks the main thread (and
// with it the platform dispatch) until the name server has answered; the
// library completes these answers without the Tav lock, so they may be made
// while holding it.

#include <cstdint>
#include <functional>

class TavManager;
class ClientCommand;

// Seconds after a switch-over during which set-ups wait for released names.
inline constexpr std::int64_t kSwitchOverWindow = 60;
// Questions of one wait; the pause after each that still finds the name is
// the manager's retry setting (5 s unless set for tests).
inline constexpr int kReleaseQuestions = 12;

// True within kSwitchOverWindow seconds after switchOverTime (never for 0):
// while set-ups wait for released names.
bool withinSwitchOver(std::int64_t switchOverTime);

// One RPC with the query text. Without an item it is a search: the answer's
// lines go to ".DnsInfo.serviceList" of the configuration DP (an empty list
// when the name server gives nothing). With an item it is a format lookup:
// a format found is stored in the item; formatLookupPending is cleared either
// way.
void queryServiceInfo(TavManager& manager, const char* query, ClientCommand* item);

// How a wait pauses between its questions, given the milliseconds. The
// manager's pause keeps its heartbeat going; without one the thread sleeps
// on the bridge's clock.
using ReleasePause = std::function<void(int ms)>;
// One question: how many services the name server still reports.
using ReleaseQuestion = std::function<int()>;

// Within a minute after switchOverTime (the manager's time of its last
// switch to active, 0 for none): asks the name server for services of that
// name up to 12 times, retryMs apart, until none is left. Returns the number
// still reported at the end; 0 at once outside the minute.
//
// The answers come from the library's network thread, which never takes the
// Tav lock: the wait completes while its caller holds the lock (inside a
// hotlink of the configuration DP).
int waitForServiceRelease(std::int64_t switchOverTime, const char* name, int retryMs,
                          const ReleasePause& pause = {});

// The wait itself, with the question asked by ask.
int waitForRelease(std::int64_t switchOverTime, int retryMs, const ReleaseQuestion& ask,
                   const ReleasePause& pause = {});
