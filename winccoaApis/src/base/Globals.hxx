#pragma once
// Process-wide values shared by the manager shell and the datapoint access
// layer.
#include <atomic>

// Set (never cleared) to end the process at the end of the current main-loop
// turn. Written from the signal handler, the Tav dispatcher thread (exit
// callback) and the main thread; read by the main thread. Lock-free atomic,
// so the signal handler may store to it.
extern std::atomic<int> exitRequested;

// The platform manager number of this process; 0 until TavManager::initialize
// has stored it. Read by the log prefix from any thread.
extern std::atomic<int> managerNumber;
