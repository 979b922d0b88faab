/*
 * Keeps one process-wide byte count in step with the element queues: dropOldestValue and
 * clearQueuedValues release a value's bytes as they unlink it, so those bytes must have been added
 * through addQueuedBytes when the value was queued.
 */
#include "items/ReceiveQueue.hxx"

#include "dpaccess/BatchBytes.hxx"
#include "items/ElementSlot.hxx"

namespace {
std::size_t queuedBytes = 0;
}

std::size_t queuedReceivedBytes() { return queuedBytes; }

void addQueuedBytes(std::size_t bytes) { queuedBytes += bytes; }

void releaseQueuedBytes(std::size_t bytes) {
  // Stops at zero, because the unsigned count would otherwise wrap to a huge number.
  queuedBytes -= bytes < queuedBytes ? bytes : queuedBytes;
}

bool overQueueBound(const ElementSlot& slot) {
  if (slot.queue.size() <= 1) return false;
  return slot.queue.size() > kMaxQueuedValues || queuedBytes + batchedBytes() > kMaxQueuedBytes;
}

void dropOldestValue(ElementSlot& slot) {
  if (slot.queue.empty()) return;
  releaseQueuedBytes(slot.queue.front().data.size());
  slot.queue.pop_front();
}

void clearQueuedValues(ElementSlot& slot) {
  while (!slot.queue.empty()) dropOldestValue(slot);
  slot.hasNewValue = 0;
}
