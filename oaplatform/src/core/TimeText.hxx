#pragma once
// ISO 8601 UTC texts for times, independent of the process's time zone.

#include <optional>
#include <string>
#include <string_view>

#include "oa/Variable.hxx"

namespace oa {

// "2024-03-04T09:15:02.123Z" (milliseconds).
std::string formatIsoTime(const PVSSTime& time);
// Reads "YYYY-MM-DDTHH:MM:SS[.fraction]Z" (up to 9 fraction digits; the
// trailing Z may be left out). Nothing on malformed or out-of-range fields.
std::optional<PVSSTime> parseIsoTime(std::string_view text);

}  // namespace oa
