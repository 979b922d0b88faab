#pragma once
// Console log of the bridge's own logic: every report starts with a prefix
// line naming the manager and the local time, the text follows after a tab.
// Writes go to standard output; safe to call from any thread (reports of
// different threads are not serialised beyond what stdio does).

// Writes "PVSS00tav(" managerNumber ") - " ctime-text "\n\t". The caller then
// writes its message and a line end.
void printLogPrefix();

// One summary report "*** <count><kind text><suffix>" after the prefix, or
// nothing at all when count is 0. kind is an entry kind 0..5 (client service,
// client command, server service, server command, client RPC, server RPC); an
// unknown kind prints nothing.
void printSummary(int kind, int count, const char* suffix);

// The kind text of a summary (" TAV Client Service(s)" ...), or null for an
// unknown kind.
const char* summaryKindText(int kind);
