/*
 * Times how long the connection has been missing and prints one note once the quiet period has
 * passed; a connection resets it for the next wait.
 */
#include "shell/ConnectNote.hxx"

#include <cstdio>

#include "platform/Oa.hxx"

void ConnectNote::update(bool connected, std::chrono::steady_clock::time_point now) {
  if (connected) {
    waiting_ = noted_ = false;
    return;
  }
  // Only the first turn without a connection sets the start; later turns measure from it.
  if (!waiting_) {
    waiting_ = true;
    since_ = now;
  }
  if (noted_ || now - since_ < kQuiet) return;
  noted_ = true;
  std::fprintf(stderr, "PVSS00tav: waiting for the event manager at %s:%d (not reachable)\n",
               Resources::getEventHost(), Resources::getEventPort());
  std::fflush(stderr);
}
