#pragma once
// A name-keyed hash table of caller-owned records with a fixed number of
// buckets. Equal names may occur any number of times and keep their insertion
// order. Used for the value callbacks, the queued writes and the item
// registry.
//
// Thread contract: every operation expects the caller to hold the Tav lock
// (the unlink of remove/removeAt takes it once more itself). One whole-table
// walk (first/next) and one find/findNext sequence may be under way per
// table at a time.
//
// Ownership: the table links and unlinks records; it never creates or
// destroys them. Destroying the table leaves the records alone.

#include <array>
#include <string>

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

  NameHashTable() = default;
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

  // Unlink an item that is in the table (under the bucket of name, or the
  // given bucket). The item is neither freed nor renamed.
  void remove(const char* name, NamedItem* item);
  void removeAt(int bucket, NamedItem* item);

 private:
  NamedItem* scanFrom();
  NamedItem* matchFrom(DLLItem* start, int bucket, const char* name);
  DLLItem* after(int bucket, DLLItem* item);

  std::array<DLList, kBucketCount> buckets;
  NamedItem* iterItem = nullptr;
  int iterBucket = 0;
  NamedItem* lookupNext = nullptr;
  int lookupBucket = 0;  // the bucket lookupNext lies in
  int total = 0;
  std::array<int, kBucketCount> bucketCounts{};
};
