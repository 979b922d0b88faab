#pragma once
// The entry of "PVSS00tav -check": the configuration check of config/
// (CheckRun.hxx) with the options of the command line and the bridge's own
// server names.

#include "shell/CommandLine.hxx"

// Runs the check instead of the manager; returns the process's exit status.
int runCheckMode(const CommandLineOptions& options);
