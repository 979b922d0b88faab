#include "dpaccess/NameHashTable.hxx"

#include <cstdint>
#include <cstdio>
#include <cstring>

int NameHashTable::hashName(const char* name, int bucketCount) {
  std::uint32_t h = 0;
  std::uint32_t a = 63689;
  for (const char* p = name; *p != '\0'; ++p) {
    // Bytes count as signed 8-bit values, so 0x80..0xFF subtract.
    auto x = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(*p)));
    h = h * a + x;
    a = a * 378551u;
  }
  return static_cast<int>(h % static_cast<std::uint32_t>(bucketCount));
}

DLLItem* NameHashTable::after(int bucket, DLLItem* item) {
  // The list is circular around its own sentinel: past the last item lies
  // nothing of ours.
  return item == buckets[bucket].getLast() ? nullptr : item->next;
}

NamedItem* NameHashTable::matchFrom(DLLItem* start, int bucket, const char* name) {
  for (DLLItem* link = start; link != nullptr; link = after(bucket, link)) {
    auto* item = static_cast<NamedItem*>(link);
    if (item->name == name) {
      lookupNext = static_cast<NamedItem*>(after(bucket, link));
      lookupBucket = bucket;
      return item;
    }
  }
  lookupNext = nullptr;
  return nullptr;
}

void NameHashTable::add(const char* name, NamedItem* item) {
  item->name = name;
  int b = hashName(name, kBucketCount);
  buckets[b].add(item);
  ++bucketCounts[b];
  ++total;
}

NamedItem* NameHashTable::find(const char* name) {
  int b = hashName(name, kBucketCount);
  return matchFrom(buckets[b].getHead(), b, name);
}

NamedItem* NameHashTable::findNext(const char* name) {
  int b = hashName(name, kBucketCount);
  // A cursor left by a find of a name in another bucket would walk that
  // bucket's list past its end into the list head, which is no record.
  if (lookupNext == nullptr || b != lookupBucket) return nullptr;
  return matchFrom(lookupNext, b, name);
}

int NameHashTable::count(const char* name) {
  int b = hashName(name, kBucketCount);
  int n = 0;
  for (DLLItem* link = buckets[b].getHead(); link != nullptr; link = after(b, link)) {
    if (static_cast<NamedItem*>(link)->name == name) ++n;
  }
  return n;
}

int NameHashTable::bucketSize(int bucket) const {
  if (bucket < 0 || bucket >= kBucketCount) return 0;
  return bucketCounts[bucket];
}

NamedItem* NameHashTable::scanFrom() {
  for (; iterBucket < kBucketCount; ++iterBucket) {
    if (bucketCounts[iterBucket] == 0) continue;
    DLLItem* head = buckets[iterBucket].getHead();
    if (head == nullptr) {
      std::printf("found 0 at index%d\n", iterBucket);
      iterItem = nullptr;
      iterBucket = kBucketCount;
      return nullptr;
    }
    iterItem = static_cast<NamedItem*>(head);
    return iterItem;
  }
  iterItem = nullptr;
  return nullptr;
}

NamedItem* NameHashTable::first() {
  if (total == 0) return nullptr;
  iterBucket = 0;
  iterItem = nullptr;
  return scanFrom();
}

NamedItem* NameHashTable::next() {
  if (iterBucket >= kBucketCount) return nullptr;
  if (iterItem != nullptr) {
    DLLItem* following = after(iterBucket, iterItem);
    if (following != nullptr) {
      iterItem = static_cast<NamedItem*>(following);
      return iterItem;
    }
  }
  ++iterBucket;
  return scanFrom();
}

void NameHashTable::remove(const char* name, NamedItem* item) {
  removeAt(hashName(name, kBucketCount), item);
}

void NameHashTable::removeAt(int bucket, NamedItem* item) {
  if (bucket < 0 || bucket >= kBucketCount) return;
  {
    TavLock lock;
    // A find/findNext sequence that was to continue at the removed item
    // would step into freed memory once the owner destroys it.
    if (lookupNext == item) lookupNext = static_cast<NamedItem*>(after(bucket, item));
    buckets[bucket].remove(item);
  }
  --bucketCounts[bucket];
  --total;
}
