#pragma once
// The log prefix of the datapoint access layer's reports, and the time text
// that every log prefix of the bridge carries.

#include <array>

// The current local time in the 24-character form of ctime, without its line
// end (empty if the clock gives nothing). Safe from any thread.
using TimeText = std::array<char, 128>;
TimeText localTimeText();

// Writes "ApiLib - ", the local time in ctime form without its line end, and
// "\n\t" to standard output; the caller then writes its message and a line
// end.
void printApiLibPrefix();
