// SPDX-License-Identifier: Apache-2.0
#ifndef OTA_EXPLAIN_HEAVY_HITTERS_H
#define OTA_EXPLAIN_HEAVY_HITTERS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dropped_filter.h"
#include "slot_heap.h"

// A SHA-256 digest in binary: half the memory of its digits, and compared
// and hashed in a few words.
using DigestKey = std::array<uint8_t, 32>;
// a < b byte by byte, as std::array's operator< says, in four word
// comparisons: the counters' ties are ordered by value, often.
bool digest_key_less(const DigestKey& a, const DigestKey& b);
bool digest_key_equal(const DigestKey& a, const DigestKey& b);
// False for anything but 64 lower-case hexadecimal digits.
bool digest_key_from_hex(std::string_view hex, DigestKey* key);
std::string digest_key_hex(const DigestKey& key);

// The frequent values of a stream in constant memory, whatever their order:
// Space-Saving (Metwally et al. 2005) with a fixed number of counters, in
// the mergeable form of Agarwal et al. ("Mergeable summaries", 2012).
//
// Every value seen more than total() / capacity times is listed. Each
// listed value carries a range that holds its true count; it is exact
// (at_least == at_most) when the value was never dropped from the counters
// before. Which values were dropped is remembered in a Bloom filter: a false
// positive there only widens a range, it never claims an exact count.
class HeavyHitters {
 public:
  static constexpr size_t kCapacity = 1000;
  static constexpr size_t kFilterBytes = DroppedFilter::kBytes;

  struct Entry {
    DigestKey key;
    // The Space-Saving count: never below the true count; it orders the
    // entries and carries the guarantee through merges.
    uint64_t counter = 0;
    uint64_t at_least = 0;
    uint64_t at_most = 0;
  };

  explicit HeavyHitters(size_t capacity = kCapacity);

  void Add(const DigestKey& key);
  // Asks the processor to fetch what Add(key) will look at first: called
  // some work ahead of Add, it hides the waits for memory Add would have.
  void Prefetch(const DigestKey& key) const;
  // Adds another counter's values: afterwards this holds what one counter
  // would guarantee over both streams. The same result whichever of the two
  // is merged into the other.
  void Merge(const HeavyHitters& other);

  size_t capacity() const { return capacity_; }
  uint64_t total() const { return total_; }
  // No value that is not listed was seen more often than this; 0 while
  // every value seen is listed with its exact count.
  uint64_t unseen_at_most() const { return unseen_at_most_; }
  bool exact() const { return unseen_at_most_ == 0; }
  size_t size() const { return entries_.size(); }
  // Most frequent first: by at_least, then at_most, then value.
  std::vector<Entry> Sorted() const;
  // The filter of values that left the counters, kFilterBytes bytes; all
  // zero while none did.
  const std::vector<uint8_t>& filter() const { return filter_.bytes(); }
  // How often a value was seen at most: a listed value's at_most; for any
  // other, unseen_at_most() when it may have left the counters, else 0 (it
  // was never seen, since every value seen enters them).
  uint64_t SeenAtMost(const DigestKey& key) const;

  // Replaces the contents with what a --summary --json line carried; false
  // with *error when the parts break the counter's rules (which a hand-made
  // or damaged line could), so that no merge can claim more than it knows.
  bool Restore(uint64_t total, uint64_t unseen_at_most, std::vector<Entry> entries,
               std::vector<uint8_t> filter, std::string* error);

 private:
  struct KeyHash {
    size_t operator()(const DigestKey& key) const;
  };
  // Heap order: smaller counter first, by the counters as the heap last
  // saw them, then by value. A counter only grows, so the heap is not sifted
  // on every value seen again: when room is needed, Smallest() brings the
  // top's counter up to date until the top is current, and then it is the
  // smallest of all (the others' true counters are no smaller).
  //
  // A node carries its counter and its value's first four bytes, so that a
  // sift reads the entries only for two values that share those bytes: the
  // counters tie often, the digests' prefixes almost never. Sixteen bytes, so
  // that four nodes share a cache line.
  struct HeapNode {
    uint64_t counter;  // as the heap last placed it
    uint32_t prefix;   // the value's first bytes as a big-endian word
    uint32_t slot;
  };
  HeapNode Node(uint32_t slot) const;
  auto Before() const {
    return [this](const HeapNode& a, const HeapNode& b) {
      if (a.counter != b.counter) return a.counter < b.counter;
      if (a.prefix != b.prefix) return a.prefix < b.prefix;
      return digest_key_less(entries_[a.slot].key, entries_[b.slot].key);
    };
  }
  uint32_t Smallest();
  void Rebuild();
  // The filter's two hashes of a value.
  struct FilterHashes {
    uint64_t h1;
    uint64_t h2;
  };
  static FilterHashes FilterHashesOf(const DigestKey& key);
  bool MaybeDropped(const DigestKey& key) const;
  void MarkDropped(const DigestKey& key);

  size_t capacity_;
  uint64_t total_ = 0;
  uint64_t unseen_at_most_ = 0;
  std::vector<Entry> entries_;
  // Value to its entry: open addressing over the entries' own keys, so that
  // a value taking an entry's place allocates nothing.
  static constexpr uint32_t kNoSlot = UINT32_MAX;
  size_t Home(const DigestKey& key) const;
  uint32_t Find(const DigestKey& key) const;  // kNoSlot when not listed
  void Index(const DigestKey& key, uint32_t slot);
  void Unindex(uint32_t slot);
  std::vector<uint32_t> index_;
  // Each entry's home in index_: a value leaves the index without its
  // hash, nor those of the values after it, computed again.
  std::vector<uint32_t> homes_;
  BasicSlotHeap<HeapNode> heap_;  // entries, smallest first
  DroppedFilter filter_;
  // Each entry's filter hashes, made as it entered: the value that makes
  // room is marked dropped without hashing it again.
  std::vector<FilterHashes> filter_hashes_;
};

#endif  // OTA_EXPLAIN_HEAVY_HITTERS_H
