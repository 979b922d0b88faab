/*
 * Converts between PVSSTime and ISO 8601 UTC text with plain integer arithmetic, so no time zone
 * setting takes part. daysFromCivil and civilFromDays are inverses for valid dates and count in
 * 400-year eras whose years start on 1 March. Formatting splits the seconds into days and the rest
 * of the day, then turns the days into a date. Parsing moves one position through the text with
 * small readers, checks the field ranges, and converts the days back to catch impossible dates.
 */
#include "core/TimeText.hxx"

#include <cstdint>
#include <cstdio>

namespace oa {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count to the year before, which puts a leap day at the very end of the
  // shifted year.
  y -= m <= 2;
  // Rounds down for negative years too: y = -1 gives era -1 and yoe 399, where plain division
  // would give era 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Months count from March = 0, so (153 * 1 + 2) / 5 = 31 days lie before April.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

Civil civilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing: doe 1460 is the leap day ending the fourth year, and
  // (1460 - 1) / 365 = 3 keeps it there.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

// Moves pos only on success; out may hold a partial number after a failure.
bool readDigits(std::string_view text, std::size_t& pos, std::size_t count, unsigned& out) {
  if (pos + count > text.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<unsigned>(c - '0');
  }
  pos += count;
  return true;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

bool readFraction(std::string_view text, std::size_t& pos, std::int64_t& nanos) {
  nanos = 0;
  if (pos >= text.size() || text[pos] != '.') return true;
  ++pos;
  std::size_t digits = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    // A tenth digit is refused, not cut off, so nanos stays below one second.
    if (++digits > 9) return false;
    nanos = nanos * 10 + (text[pos] - '0');
    ++pos;
  }
  if (digits == 0) return false;
  // Scales to nanoseconds: ".5" becomes 500000000.
  for (; digits < 9; ++digits) nanos *= 10;
  return true;
}

}  // namespace

std::string formatIsoTime(const PVSSTime& time) {
  std::int64_t sec = time.getSeconds();
  std::int64_t nsec = time.getNanoseconds();
  sec += nsec / 1000000000;
  nsec %= 1000000000;
  // Keeps nsec in 0..999999999 by borrowing a second, so -1 ns becomes 999999999 ns of the second
  // before.
  if (nsec < 0) {
    nsec += 1000000000;
    --sec;
  }
  std::int64_t days = sec / 86400;
  std::int64_t rest = sec % 86400;
  // Same borrowing for days: sec = -1 gives day -1 and rest 86399, printed as 1969-12-31T23:59:59.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  const Civil c = civilFromDays(days);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ",
                static_cast<long long>(c.year), c.month, c.day, static_cast<long long>(rest / 3600),
                static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60),
                static_cast<long long>(nsec / 1000000));
  return buf;
}

std::optional<PVSSTime> parseIsoTime(std::string_view text) {
  std::size_t pos = 0;
  unsigned year, month, day, hour, minute, second;
  std::int64_t nanos;
  if (!readDigits(text, pos, 4, year) || !expect(text, pos, '-') ||
      !readDigits(text, pos, 2, month) || !expect(text, pos, '-') ||
      !readDigits(text, pos, 2, day) || !expect(text, pos, 'T') ||
      !readDigits(text, pos, 2, hour) || !expect(text, pos, ':') ||
      !readDigits(text, pos, 2, minute) || !expect(text, pos, ':') ||
      !readDigits(text, pos, 2, second) || !readFraction(text, pos, nanos))
    return std::nullopt;
  if (pos < text.size() && text[pos] == 'Z') ++pos;
  if (pos != text.size()) return std::nullopt;
  // Second 60 is let through for leap seconds and comes out as the first second of the next
  // minute.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
    return std::nullopt;
  const std::int64_t days = daysFromCivil(year, month, day);
  // 30 February 2023 comes back as 2 March, and 2 differs from 30.
  if (civilFromDays(days).day != day) return std::nullopt;  // e.g. 2023-02-30
  return PVSSTime(days * 86400 + hour * 3600 + minute * 60 + second, nanos);
}

}  // namespace oa
