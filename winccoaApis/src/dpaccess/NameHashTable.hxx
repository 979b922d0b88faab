#pragma once
// A name-keyed hash table of caller-owned records. Equal names may occur any
// number of times and keep their insertion order. Used for the value
// callbacks, the queued writes and the item registry.
//
// It starts with 2000 buckets. A table that holds one record per connected
// DP element of a large plant (hundreds of thousands) would make every
// lookup walk hundreds of records, so once it averages more than
// kMaxLoad records a bucket it doubles its buckets (records keep their
// order within a name). It never grows while a whole-table walk is under
// way: a walk's bucket numbers (currentBucket, removeAt) stay valid until it
// has reached its end.
//
// Thread contract: every operation expects the caller to hold the Tav lock
// (the unlink of remove/removeAt takes it once more itself). One whole-table
// walk (first/next) and one find/findNext sequence may be under way per
// table at a time.
//
// Ownership: the table links and unlinks records; it never creates or
// destroys them. Destroying the table leaves the records alone.

#include <memory>
#include <string>
#include <vector>

#include "platform/Tav.hxx"

// The base of every record kept in a NameHashTable.
class NamedItem : public DLLItem {
 public:
  NamedItem() = default;
  ~NamedItem() override = default;

  // The key; NameHashTable::add stores its own copy here. It stays with the
  // record after removal.
  std::string name;
};

class NameHashTable {
 public:
  static constexpr int kBucketCount = 2000;
  // Average records per bucket above which the table doubles its buckets.
  static constexpr int kMaxLoad = 4;

  NameHashTable();
  NameHashTable(const NameHashTable&) = delete;
  NameHashTable& operator=(const NameHashTable&) = delete;

  // RS hash over the name's bytes taken as signed 8-bit values, both
  // products wrapping at 32 bits; the result read unsigned modulo
  // bucketCount (which must be positive).
  static int hashName(const char* name, int bucketCount);

  // Copies name into the item and links it at the end of its bucket. Never
  // refuses; there is no duplicate check. The item must be in no list.
  void add(const char* name, NamedItem* item);
  // The first item with exactly this name, or null; sets where findNext goes
  // on.
  NamedItem* find(const char* name);
  // The next item with this name after the one find/findNext gave last;
  // null when the last find was for a name of another bucket.
  NamedItem* findNext(const char* name);
  // Number of items with exactly this name.
  int count(const char* name);

  // Whole-table walk in bucket order, then insertion order; null at the end.
  // Fetch the next item before removing the current one.
  NamedItem* first();
  NamedItem* next();
  // The bucket of the walk's current item (for removeAt).
  int currentBucket() const { return iterBucket; }
  // Number of items in the table.
  int size() const { return total; }
  // Number of items in one bucket (0 for an index out of range).
  int bucketSize(int bucket) const;
  // Number of buckets now (kBucketCount until the table first grows).
  int bucketCount() const { return bucketCount_; }

  // Unlink an item that is in the table (under the bucket of name, or the
  // given bucket). The item is neither freed nor renamed.
  void remove(const char* name, NamedItem* item);
  void removeAt(int bucket, NamedItem* item);

 private:
  NamedItem* scanFrom();
  NamedItem* matchFrom(DLLItem* start, int bucket, const char* name);
  DLLItem* after(int bucket, DLLItem* item);
  int bucketOf(const char* name) const { return hashName(name, bucketCount_); }
  // Doubles the buckets when the load asks for it and no walk is under way.
  void growIfDue();
  void rehash(int newCount);

  int bucketCount_ = kBucketCount;
  std::unique_ptr<DLList[]> buckets;
  NamedItem* iterItem = nullptr;
  int iterBucket = 0;
  bool walking = false;  // a whole-table walk has not reached its end yet
  NamedItem* lookupNext = nullptr;
  int lookupBucket = 0;  // the bucket lookupNext lies in
  int total = 0;
  std::vector<int> bucketCounts;
};
