#pragma once
// The two waits of a switch to active: the pause before the server items are
// rebuilt, and the pause between the name-server questions of a wait pass.
// Plants keep the defaults (5 s each); tests and measurements shorten them
// through the environment, read once:
//   PVSS00TAV_SWITCH_PAUSE_MS   the pause before the rebuild (default 5000)
//   PVSS00TAV_RELEASE_RETRY_MS  the pause between questions (default 5000)
// A value that is not a whole number of milliseconds from 0 to 600000 keeps
// the default and is reported once on standard error.
//
// The entry point reads them once (readSwitchOverTiming) and hands them to
// the manager; the waits run on the bridge's clock (base/Clock.hxx), so a test
// in this process steps it instead of shortening them.
//
// Thread contract: any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/Clock.hxx"

inline constexpr int kDefaultSwitchPauseMs = 5000;
inline constexpr int kDefaultReleaseRetryMs = 5000;
inline constexpr int kMaxSwitchTimingMs = 600000;

struct SwitchOverTiming {
  int pauseMs = kDefaultSwitchPauseMs;
  int retryMs = kDefaultReleaseRetryMs;
};

// The settings that the environment of this process gives.
SwitchOverTiming readSwitchOverTiming();

// Slices of a pause: the heartbeat stays within a second of its period.
inline constexpr int kPauseSliceMs = 1000;

// Blocks the calling thread for ms milliseconds of the bridge's clock, in
// slices of at most kPauseSliceMs; beat runs before each slice and once at
// the end, so that what must go on during the pause (the heartbeat) does.
void pauseWithBeats(int ms, const std::function<void()>& beat);

// The milliseconds that environment variable `variable` gives, or fallback
// when it is not set; a value that is no whole number from 0 to
// kMaxSwitchTimingMs keeps fallback and is reported on standard error.
int timingSettingMs(const char* variable, int fallback);

// A setting's text as milliseconds; nothing when the text is no whole number
// from 0 to kMaxSwitchTimingMs.
std::optional<int> parseTimingMs(const char* text);

// Where a rebuild after a switch-over spends its time: the wait passes
// (questions to the name server until the other side's names are gone) and
// the set-up of the entries. Reported after each rebuilt server list and
// after the file's server sections, so that an operator sees why a
// switch-over took as long as it did.
class SwitchOverClock {
 public:
  // Runs step and books its time as waiting or as set-up.
  template <typename Step>
  void book(bool waiting, Step&& step) {
    const auto start = bridgeClock().now();
    step();
    (waiting ? waitedMs : setUpMs) +=
        std::chrono::duration_cast<std::chrono::milliseconds>(bridgeClock().now() - start).count();
  }
  // "*** Switch-over:<what> waited W ms for released names, set up in S ms"
  // after the log prefix.
  void report(const char* what) const;

  std::int64_t waitedMs = 0;
  std::int64_t setUpMs = 0;
};
