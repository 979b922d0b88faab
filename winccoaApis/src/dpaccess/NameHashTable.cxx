#include "dpaccess/NameHashTable.hxx"

#include <cstdint>
#include <cstring>
#include <limits>

#include "base/Log.hxx"

NameHashTable::NameHashTable()
    : buckets(std::make_unique<DLList[]>(kBucketCount)), bucketCounts(kBucketCount, 0) {}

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
  int b = bucketOf(name);
  buckets[b].add(item);
  ++bucketCounts[static_cast<std::size_t>(b)];
  ++total;
  growIfDue();
}

void NameHashTable::growIfDue() {
  if (walking || total <= kMaxLoad * bucketCount_) return;
  if (bucketCount_ > std::numeric_limits<int>::max() / 2) return;
  rehash(bucketCount_ * 2);
}

void NameHashTable::rehash(int newCount) {
  auto fresh = std::make_unique<DLList[]>(static_cast<std::size_t>(newCount));
  std::vector<int> counts(static_cast<std::size_t>(newCount), 0);
  // Moving the records bucket by bucket, each in its order, keeps the
  // records of one name in insertion order: they all come from one bucket
  // and all go to one bucket.
  for (int old = 0; old < bucketCount_; ++old) {
    while (DLLItem* link = buckets[old].removeHead()) {
      auto* item = static_cast<NamedItem*>(link);
      const int b = hashName(item->name.c_str(), newCount);
      fresh[b].add(item);
      ++counts[static_cast<std::size_t>(b)];
    }
  }
  buckets = std::move(fresh);
  bucketCounts = std::move(counts);
  bucketCount_ = newCount;
  // A find/findNext sequence goes on where it stood: the records after its
  // position with that name still follow it in its new bucket.
  if (lookupNext != nullptr) lookupBucket = bucketOf(lookupNext->name.c_str());
}

NamedItem* NameHashTable::find(const char* name) {
  int b = bucketOf(name);
  return matchFrom(buckets[b].getHead(), b, name);
}

NamedItem* NameHashTable::findNext(const char* name) {
  int b = bucketOf(name);
  // A cursor left by a find of a name in another bucket would walk that
  // bucket's list past its end into the list head, which is no record.
  if (lookupNext == nullptr || b != lookupBucket) return nullptr;
  return matchFrom(lookupNext, b, name);
}

int NameHashTable::count(const char* name) {
  int b = bucketOf(name);
  int n = 0;
  for (DLLItem* link = buckets[b].getHead(); link != nullptr; link = after(b, link)) {
    if (static_cast<NamedItem*>(link)->name == name) ++n;
  }
  return n;
}

int NameHashTable::bucketSize(int bucket) const {
  if (bucket < 0 || bucket >= bucketCount_) return 0;
  return bucketCounts[static_cast<std::size_t>(bucket)];
}

NamedItem* NameHashTable::scanFrom() {
  for (; iterBucket < bucketCount_; ++iterBucket) {
    if (bucketCounts[static_cast<std::size_t>(iterBucket)] == 0) continue;
    DLLItem* head = buckets[iterBucket].getHead();
    if (head == nullptr) {
      logLine("found 0 at index%d", iterBucket);
      iterItem = nullptr;
      iterBucket = bucketCount_;
      walking = false;
      return nullptr;
    }
    iterItem = static_cast<NamedItem*>(head);
    return iterItem;
  }
  iterItem = nullptr;
  walking = false;
  growIfDue();
  return nullptr;
}

NamedItem* NameHashTable::first() {
  walking = false;
  if (total == 0) return nullptr;
  iterBucket = 0;
  iterItem = nullptr;
  walking = true;
  return scanFrom();
}

NamedItem* NameHashTable::next() {
  if (iterBucket >= bucketCount_) return nullptr;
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

void NameHashTable::remove(const char* name, NamedItem* item) { removeAt(bucketOf(name), item); }

void NameHashTable::removeAt(int bucket, NamedItem* item) {
  if (bucket < 0 || bucket >= bucketCount_) return;
  {
    TavLock lock;
    // A find/findNext sequence that was to continue at the removed item
    // would step into freed memory once the owner destroys it.
    if (lookupNext == item) lookupNext = static_cast<NamedItem*>(after(bucket, item));
    buckets[bucket].remove(item);
  }
  --bucketCounts[static_cast<std::size_t>(bucket)];
  --total;
}
