#pragma once
// The console log: every report is one call that writes its prefix, its text
// and a line end to standard output in one write, under one lock, so that
// reports of the main thread and of the Tav library's threads never
// interleave, and flushes it (a pipe sees each report as it is made).
//
// Prefixes:
//   logReport     "PVSS00tav(" managerNumber ") - " ctime-text "\n\t": the
//                 bridge's own logic
//   logReportMs   the same with "." and the milliseconds after the time
//                 (file commands: successive reads are told apart)
//   apiLibReport  "ApiLib - " ctime-text "\n\t": the datapoint access layer
//   logLine       none (redundancy changes and the like)
// The ctime text is the 24-character local time without its line end.
//
// Thread contract: any thread, not from a signal handler.

#include <array>
#include <string>

#define BRIDGE_PRINTF_LIKE __attribute__((format(printf, 1, 2)))

// The text formatted like printf; a report's line end is added here, so the
// format carries none.
void logReport(const char* format, ...) BRIDGE_PRINTF_LIKE;
void logReportMs(const char* format, ...) BRIDGE_PRINTF_LIKE;
void apiLibReport(const char* format, ...) BRIDGE_PRINTF_LIKE;
void logLine(const char* format, ...) BRIDGE_PRINTF_LIKE;

#undef BRIDGE_PRINTF_LIKE

// The prefixes as the reports above write them.
std::string logPrefix();
std::string logPrefixMs();
std::string apiLibPrefix();

// The current local time in the 24-character form of ctime, without its line
// end (empty if the clock gives nothing). Safe from any thread.
using TimeText = std::array<char, 128>;
TimeText localTimeText();
