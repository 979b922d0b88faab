/*
 * Reads the switch-over waits from the environment, performs a pause in slices and reports the
 * time spent.
 */
#include "redu/SwitchOverTiming.hxx"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/Log.hxx"

int timingSettingMs(const char* variable, int fallback) {
  const char* text = std::getenv(variable);
  if (text == nullptr) return fallback;
  std::optional<int> ms = parseTimingMs(text);
  if (ms) return *ms;
  std::fprintf(stderr, "PVSS00tav: %s is not a number of milliseconds from 0 to %d; using %d\n",
               variable, kMaxSwitchTimingMs, fallback);
  return fallback;
}

std::optional<int> parseTimingMs(const char* text) {
  // At most six characters keep the sum below one million, so ms cannot overflow. Leading zeros
  // count too: "0005000" is rejected.
  if (text == nullptr || *text == '\0' || std::strlen(text) > 6) return std::nullopt;
  int ms = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return std::nullopt;
    ms = ms * 10 + (*c - '0');
  }
  if (ms > kMaxSwitchTimingMs) return std::nullopt;
  return ms;
}

SwitchOverTiming readSwitchOverTiming() {
  return {timingSettingMs("PVSS00TAV_SWITCH_PAUSE_MS", kDefaultSwitchPauseMs),
          timingSettingMs("PVSS00TAV_RELEASE_RETRY_MS", kDefaultReleaseRetryMs)};
}

// The end is fixed beforehand, so time spent in beat does not lengthen the pause unless it runs
// past the end. If beat takes no time, 2500 ms gives sleeps of 1000, 1000 and 500 with four beats;
// 0 ms gives one beat and no sleep.
void pauseWithBeats(int ms, const std::function<void()>& beat) {
  Clock& clock = bridgeClock();
  const auto end = clock.now() + std::chrono::milliseconds(ms);
  while (true) {
    beat();
    const auto left = end - clock.now();
    if (left <= Clock::Steady::duration::zero()) return;
    clock.sleepFor(
        std::min<Clock::Steady::duration>(left, std::chrono::milliseconds(kPauseSliceMs)));
  }
}

void SwitchOverClock::report(const char* what) const {
  logReport("*** Switch-over:%s waited %lld ms for released names, set up in %lld ms", what,
            static_cast<long long>(waitedMs), static_cast<long long>(setUpMs));
}
