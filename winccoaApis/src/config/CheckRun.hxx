#pragma once
// "PVSS00tav -check": the check of a configuration against the running
// plant, in a process of its own. It connects to the event manager as a
// manager, reads the configuration DP's lists and the values that file-mode
// commands would send, asks the name server once what it holds, checks every
// entry (ConfigCheck) and prints the problems and the summaries.
//
// Read only: no value connect is made (the reads are one-shot), nothing is
// written, no Tav server is started and nothing is registered at the name
// server.
//
// Thread contract: main thread; the process runs no other manager.

#include <functional>
#include <string>
#include <vector>

struct CheckRequest {
  std::string configFile;    // "" for none
  std::string configDpName;  // the configuration DP (never empty)
  bool json = false;         // one JSON object a line instead of text lines
};

// This bridge's Tav server names, asked once the manager is connected.
using OwnServerNames = std::function<std::vector<std::string>()>;

// Runs the check and prints its result on standard output. Returns the exit
// status: 0 without errors (warnings allowed), 1 with errors or when the
// event manager cannot be reached (one line on standard error).
int runConfigCheck(const CheckRequest& request, const OwnServerNames& ownServers);
