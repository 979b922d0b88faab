#pragma once
// Process-wide values read by the log of every folder.
#include <atomic>

// The platform manager number of this process; 0 until TavManager::initialize
// has stored it. Read by the log prefix from any thread.
extern std::atomic<int> managerNumber;
