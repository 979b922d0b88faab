#pragma once
// The one door to the Tav network library. Every bridge file that needs a Tav
// type or call includes this header instead of the library's own (reachable
// as quoted includes only, and allowed here alone; see Oa.hxx).
#include "tav/format_letters.hxx"
#include "tav/tav.hxx"

// Holds the process-wide re-entrant Tav lock for one scope. The bridge guards
// all state shared with the library's dispatcher thread with this lock.
class TavLock {
 public:
  TavLock() { tav_lock(); }
  ~TavLock() { tav_unlock(); }
  TavLock(const TavLock&) = delete;
  TavLock& operator=(const TavLock&) = delete;
};
