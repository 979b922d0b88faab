#pragma once
// The log prefix of the datapoint access layer's reports.

// Writes "ApiLib - ", the local time in ctime form without its line end, and
// "\n\t" to standard output; the caller then writes its message and a line
// end.
void printApiLibPrefix();
