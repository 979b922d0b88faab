/*
 * Defines the process-wide manager number, constant-initialised so even early logging reads 0.
 */
#include "base/Globals.hxx"

std::atomic<int> managerNumber{0};
