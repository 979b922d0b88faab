#pragma once
// The daemons' log: one line on standard output per event, led by its UTC
// time, written whole and flushed so that a reader of a pipe sees each line
// as it happens.

#include <string_view>

namespace toolsupport {

// "2024-03-04T09:15:02.123Z " + text + "\n"; safe from any thread.
void logLine(std::string_view text);

}  // namespace toolsupport
