// SPDX-License-Identifier: Apache-2.0
#ifndef OTA_EXPLAIN_DROPPED_FILTER_H
#define OTA_EXPLAIN_DROPPED_FILTER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// SplitMix64's finaliser: spreads every bit of a word over all of it, so
// that hand-made test values (mostly zero) spread as well as real ones.
inline uint64_t mix64(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Which values left a Space-Saving table: a Bloom filter of kBytes, probed
// five times by double hashing of two 64-bit hashes of the value. A false
// positive only widens a range; it never claims an exact count.
class DroppedFilter {
 public:
  static constexpr size_t kBytes = 16384;

  DroppedFilter() : bits_(kBytes, 0) {}
  bool MaybeHas(uint64_t h1, uint64_t h2) const;
  void Add(uint64_t h1, uint64_t h2);
  void Union(const DroppedFilter& other);
  // All zero: nothing was dropped.
  bool empty() const;
  const std::vector<uint8_t>& bytes() const { return bits_; }
  // The filter a JSON line carried, checked against the table's bound:
  // empty exactly when nothing was dropped (unseen_at_most 0).
  bool Restore(std::vector<uint8_t> bytes, uint64_t unseen_at_most, std::string* error);

 private:
  std::vector<uint8_t> bits_;
};

#endif  // OTA_EXPLAIN_DROPPED_FILTER_H
