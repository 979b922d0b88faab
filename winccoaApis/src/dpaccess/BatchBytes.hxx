#pragma once
// What the values waiting in the write batch hold. A received value leaves
// its bounded element queue for the batch, where the platform's value
// objects hold it at several times its size on the Tav network (a dyn_int
// at about ten times); so the batch has a byte bound of its own, and the
// received values count the batch's bytes against theirs
// (items/ReceiveQueue.hxx), which bounds the two together.
//
// Thread contract: under the Tav lock, like the batch.

#include <cstddef>

// Held bytes of the waiting values that make a write flush at once (as the
// count kBatchLimit does).
inline constexpr std::size_t kMaxBatchBytes = std::size_t{16} << 20;

// Bytes the values in the write batch of the process hold (the records, the
// keys and an estimate of the platform's value objects).
std::size_t batchedBytes();
