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
// Thread contract: any thread; the first call reads the environment.

#include <optional>

inline constexpr int kDefaultSwitchPauseMs = 5000;
inline constexpr int kDefaultReleaseRetryMs = 5000;
inline constexpr int kMaxSwitchTimingMs = 600000;

struct SwitchOverTiming {
  int pauseMs = kDefaultSwitchPauseMs;
  int retryMs = kDefaultReleaseRetryMs;
};

// The settings of this process.
const SwitchOverTiming& switchOverTiming();

// A setting's text as milliseconds; nothing when the text is no whole number
// from 0 to kMaxSwitchTimingMs.
std::optional<int> parseTimingMs(const char* text);
