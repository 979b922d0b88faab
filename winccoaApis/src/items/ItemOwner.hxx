#pragma once
// What an item needs of the manager that owns it: a place to leave work for
// the main loop, the redundancy state, the burst of dispatches after Tav
// traffic, and the settings read at start. The manager shell implements it; the items know nothing
// else of their owner, so they sit below the shell.
//
// Thread contract: queuePending, isReceiving and requestBurst may be called
// from any thread (the Tav dispatcher thread among them); isActive on the
// main thread; the settings from any thread, they never change.

#include "items/RpcRequests.hxx"

class TavObject;

// Pending actions: the work a node asks of the main loop for its item.
inline constexpr int kActionLookupFormat = 0;
inline constexpr int kActionPublish = 1;
inline constexpr int kActionWriteQuality = 2;

class ItemOwner {
 public:
  // Leaves a node for item with one of the actions above; the main loop
  // visits it in its next periodic step.
  virtual void queuePending(TavObject* item, int action) = 0;
  // True on the side that serves and sends (always without redundancy).
  virtual bool isActive() = 0;
  // True on a side that writes received data (always without redundancy).
  virtual bool isReceiving() = 0;
  // The main loop's next dispatches run without waiting.
  virtual void requestBurst() = 0;
  // "-discard_old_data": received elements keep only their newest value.
  virtual bool discardsOldData() = 0;
  // How long server RPC requests wait and how many may.
  virtual const RpcRequestLimits& rpcRequestLimits() = 0;

 protected:
  ItemOwner() = default;
  ~ItemOwner() = default;
  ItemOwner(const ItemOwner&) = default;
  ItemOwner& operator=(const ItemOwner&) = default;
};
