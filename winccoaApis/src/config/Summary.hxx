#pragma once
// The summary reports after the configuration was read or changed.

// One summary report "*** <count><kind text><suffix>" after the log prefix,
// or nothing at all when count is 0. kind is an entry kind 0..5 (client
// service, client command, server service, server command, client RPC,
// server RPC); an unknown kind prints nothing.
void printSummary(int kind, int count, const char* suffix);

// The kind text of a summary (" TAV Client Service(s)" ...), or null for an
// unknown kind.
const char* summaryKindText(int kind);
