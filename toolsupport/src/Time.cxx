/*
 * Reads the system clock as milliseconds since the epoch and renders such counts as ISO 8601 text
 * in UTC.
 */
#include "toolsupport/Time.hxx"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace toolsupport {

std::string isoUtc(std::int64_t epochMillis) {
  std::int64_t seconds = epochMillis / 1000;
  std::int64_t millis = epochMillis % 1000;
  // Division truncates toward zero: -1 gives 0 s and -1 ms. Borrowing a second makes it -1 s and
  // 999 ms.
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(millis));
  return text;
}

std::int64_t nowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace toolsupport
