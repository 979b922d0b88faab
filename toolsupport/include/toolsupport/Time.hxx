#pragma once
// Times as the tools print them: ISO 8601 in UTC with milliseconds, beside the
// epoch in milliseconds for scripts.

#include <cstdint>
#include <string>

namespace toolsupport {

// "2024-03-04T09:15:02.123Z"; independent of the process's time zone.
std::string isoUtc(std::int64_t epochMillis);
std::int64_t nowMillis();

}  // namespace toolsupport
