#pragma once
// Bounds of the received values that wait for the write pass. A server that
// publishes faster than the platform takes the writes would otherwise grow
// the element queues without limit.
//
// Overflow policy: over either bound an element keeps its newest values and
// drops its oldest (never the last one it holds), counts each drop in the
// item's counters and reports the first drop of each element in the log.
//
// Thread contract: under the Tav lock, like the queues themselves.

#include <cstddef>
#include <cstdint>

class ElementSlot;

// Values one element may hold waiting.
inline constexpr std::size_t kMaxQueuedValues = 1000;
// Bytes of all waiting received values of the process together, with what
// the write batch holds of those the write pass has taken already
// (dpaccess/BatchBytes.hxx): a value that moves on to the batch still counts.
inline constexpr std::size_t kMaxQueuedBytes = std::size_t{64} << 20;

// Bytes of the received values waiting in all slots of the process.
std::size_t queuedReceivedBytes();
void addQueuedBytes(std::size_t bytes);
void releaseQueuedBytes(std::size_t bytes);

// Whether the slot must give up its oldest value to stay within the bounds.
bool overQueueBound(const ElementSlot& slot);
// Unlinks the slot's oldest value and releases its bytes.
void dropOldestValue(ElementSlot& slot);
// Releases the bytes of every value left in the slot and empties it.
void clearQueuedValues(ElementSlot& slot);
