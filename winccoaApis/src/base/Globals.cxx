#include "base/Globals.hxx"

std::atomic<int> exitRequested{0};
std::atomic<int> managerNumber{0};

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler stores exitRequested");
