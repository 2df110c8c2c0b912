// SPDX-License-Identifier: Apache-2.0
#include "heavy_hitters.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

// The key's bytes as a little-endian word, so that a filter written on one
// machine reads the same on any other.
uint64_t Word(const DigestKey& key, size_t index) {
  uint64_t word;
  std::memcpy(&word, key.data() + index * 8, sizeof(word));
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  word = __builtin_bswap64(word);
#endif
  return word;
}

uint64_t Hash(const DigestKey& key, uint64_t seed) {
  uint64_t h = seed;
  for (size_t i = 0; i < 4; ++i) h = mix64(h ^ Word(key, i));
  return h;
}

// The order in which merged counters are kept: largest counter first, ties
// by value, so that the result does not depend on which side came first.
bool Larger(const HeavyHitters::Entry& a, const HeavyHitters::Entry& b) {
  return a.counter != b.counter ? a.counter > b.counter : digest_key_less(a.key, b.key);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

bool digest_key_less(const DigestKey& a, const DigestKey& b) {
  for (size_t i = 0; i < 4; ++i) {
    // Byte order is the order of a big-endian word.
    const uint64_t x = __builtin_bswap64(Word(a, i));
    const uint64_t y = __builtin_bswap64(Word(b, i));
    if (x != y) return x < y;
  }
  return false;
}

bool digest_key_equal(const DigestKey& a, const DigestKey& b) {
  uint64_t diff = 0;
  for (size_t i = 0; i < 4; ++i) diff |= Word(a, i) ^ Word(b, i);
  return diff == 0;
}

bool digest_key_from_hex(std::string_view hex, DigestKey* key) {
  if (hex.size() != 64) return false;
  for (size_t i = 0; i < 32; ++i) {
    const int high = HexDigit(hex[2 * i]);
    const int low = HexDigit(hex[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    (*key)[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return true;
}

std::string digest_key_hex(const DigestKey& key) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex(64, '0');
  for (size_t i = 0; i < 32; ++i) {
    hex[2 * i] = kDigits[key[i] >> 4];
    hex[2 * i + 1] = kDigits[key[i] & 15];
  }
  return hex;
}

// The index's hash stays in this process: one mix of all four words is
// enough for it, where the filter's hashes are written out and fixed.
size_t HeavyHitters::KeyHash::operator()(const DigestKey& key) const {
  const auto rotated = [](uint64_t word, int bits) { return word << bits | word >> (64 - bits); };
  return static_cast<size_t>(mix64(Word(key, 0) ^ rotated(Word(key, 1), 16) ^
                                   rotated(Word(key, 2), 32) ^ rotated(Word(key, 3), 48)));
}

HeavyHitters::HeavyHitters(size_t capacity)
    : capacity_(capacity == 0 ? 1 : capacity) {
  entries_.reserve(capacity_);
  // At most half full: a miss ends after a probe or two.
  size_t slots = 2;
  while (slots < 2 * capacity_) slots *= 2;
  index_.assign(slots, kNoSlot);
}

HeavyHitters::FilterHashes HeavyHitters::FilterHashesOf(const DigestKey& key) {
  return {Hash(key, 1), Hash(key, 2)};
}

bool HeavyHitters::MaybeDropped(const DigestKey& key) const {
  const FilterHashes hashes = FilterHashesOf(key);
  return filter_.MaybeHas(hashes.h1, hashes.h2);
}

void HeavyHitters::MarkDropped(const DigestKey& key) {
  const FilterHashes hashes = FilterHashesOf(key);
  filter_.Add(hashes.h1, hashes.h2);
}

HeavyHitters::HeapNode HeavyHitters::Node(uint32_t slot) const {
  const Entry& entry = entries_[slot];
  return {entry.counter, static_cast<uint32_t>(__builtin_bswap64(Word(entry.key, 0)) >> 32), slot};
}

void HeavyHitters::Rebuild() {
  std::fill(index_.begin(), index_.end(), kNoSlot);
  homes_.resize(entries_.size());
  filter_hashes_.resize(entries_.size());
  std::vector<HeapNode> nodes(entries_.size());
  for (size_t i = 0; i < entries_.size(); ++i) {
    Index(entries_[i].key, static_cast<uint32_t>(i));
    filter_hashes_[i] = FilterHashesOf(entries_[i].key);
    nodes[i] = Node(static_cast<uint32_t>(i));
  }
  heap_.Rebuild(std::move(nodes), Before());
}

size_t HeavyHitters::Home(const DigestKey& key) const {
  return KeyHash()(key) & (index_.size() - 1);
}

void HeavyHitters::Prefetch(const DigestKey& key) const {
  if (entries_.empty()) return;
  // The entry of the index's first slot, a found value's most often; the
  // load is only an address to fetch, so nothing waits for it.
  const uint32_t slot = index_[Home(key)];
  __builtin_prefetch(&entries_[std::min<size_t>(slot, entries_.size() - 1)]);
}

uint32_t HeavyHitters::Find(const DigestKey& key) const {
  const size_t mask = index_.size() - 1;
  for (size_t at = Home(key);; at = (at + 1) & mask) {
    const uint32_t slot = index_[at];
    if (slot == kNoSlot || digest_key_equal(entries_[slot].key, key)) return slot;
  }
}

void HeavyHitters::Index(const DigestKey& key, uint32_t slot) {
  const size_t mask = index_.size() - 1;
  size_t at = Home(key);
  if (homes_.size() <= slot) homes_.resize(slot + 1);
  homes_[slot] = static_cast<uint32_t>(at);
  while (index_[at] != kNoSlot) at = (at + 1) & mask;
  index_[at] = slot;
}

// Linear probing without tombstones: the entries after the hole that would
// not be found across it move back into it.
void HeavyHitters::Unindex(uint32_t slot) {
  const size_t mask = index_.size() - 1;
  size_t hole = homes_[slot];
  while (index_[hole] != slot) hole = (hole + 1) & mask;
  for (size_t at = (hole + 1) & mask; index_[at] != kNoSlot; at = (at + 1) & mask) {
    const size_t home = homes_[index_[at]];
    // Stays when its home lies cyclically in (hole, at].
    const bool stays = hole <= at ? (hole < home && home <= at) : (hole < home || home <= at);
    if (stays) continue;
    index_[hole] = index_[at];
    hole = at;
  }
  index_[hole] = kNoSlot;
}

uint32_t HeavyHitters::Smallest() {
  for (;;) {
    HeapNode top = heap_.Top();
    const uint64_t counter = entries_[top.slot].counter;
    if (top.counter == counter) return top.slot;
    top.counter = counter;
    heap_.Replace(top, Before());
  }
}

void HeavyHitters::Add(const DigestKey& key) {
  ++total_;
  const uint32_t found = Find(key);
  if (found != kNoSlot) {
    Entry& entry = entries_[found];
    ++entry.counter;
    ++entry.at_least;
    ++entry.at_most;
    return;
  }
  // A value that is not listed was seen at most unseen_at_most_ times before,
  // and not at all unless the filter says that it may have been dropped.
  const FilterHashes hashes = FilterHashesOf(key);
  const uint64_t seen_before = filter_.MaybeHas(hashes.h1, hashes.h2) ? unseen_at_most_ : 0;
  if (entries_.size() < capacity_) {
    const uint32_t slot = static_cast<uint32_t>(entries_.size());
    entries_.push_back({key, unseen_at_most_ + 1, 1, seen_before + 1});
    filter_hashes_.push_back(hashes);
    Index(key, slot);
    heap_.Push(Node(slot), Before());
    return;
  }
  // Full: the entry with the smallest counter makes room, and its counter
  // becomes the bound on every value no longer listed.
  const uint32_t slot = Smallest();
  Entry& victim = entries_[slot];
  filter_.Add(filter_hashes_[slot].h1, filter_hashes_[slot].h2);
  unseen_at_most_ = std::max(unseen_at_most_, victim.counter);
  Unindex(slot);
  victim = {key, unseen_at_most_ + 1, 1, seen_before + 1};
  filter_hashes_[slot] = hashes;
  Index(key, slot);
  heap_.Replace(Node(slot), Before());
}

void HeavyHitters::Merge(const HeavyHitters& other) {
  if (&other == this) {
    const HeavyHitters copy = other;
    Merge(copy);
    return;
  }
  // A value missing from one side counts that side's bound into its counter
  // (the Space-Saving merge), but into its range only when that side may
  // have dropped it.
  std::vector<Entry> all;
  all.reserve(entries_.size() + other.entries_.size());
  for (Entry entry : entries_) {
    const uint32_t found = other.Find(entry.key);
    if (found != kNoSlot) {
      const Entry& theirs = other.entries_[found];
      entry.counter += theirs.counter;
      entry.at_least += theirs.at_least;
      entry.at_most += theirs.at_most;
    } else {
      entry.counter += other.unseen_at_most_;
      if (other.MaybeDropped(entry.key)) entry.at_most += other.unseen_at_most_;
    }
    all.push_back(entry);
  }
  for (Entry entry : other.entries_) {
    if (Find(entry.key) != kNoSlot) continue;
    entry.counter += unseen_at_most_;
    if (MaybeDropped(entry.key)) entry.at_most += unseen_at_most_;
    all.push_back(entry);
  }
  uint64_t unseen = unseen_at_most_ + other.unseen_at_most_;
  filter_.Union(other.filter_);
  // Keep the largest counters; the first one left out bounds every value
  // that is not kept (Agarwal et al.'s merge, in Space-Saving's form).
  // Which ones those are is all that counts, not their order: Larger is a
  // strict order over distinct digests, so the kept ones are the same as
  // after a whole sort, at a fraction of its cost.
  if (all.size() > capacity_) {
    std::nth_element(all.begin(), all.begin() + static_cast<ptrdiff_t>(capacity_), all.end(),
                     Larger);
    unseen = std::max(unseen, all[capacity_].counter);
    for (size_t i = capacity_; i < all.size(); ++i) MarkDropped(all[i].key);
    all.resize(capacity_);
  }
  total_ += other.total_;
  unseen_at_most_ = unseen;
  entries_ = std::move(all);
  Rebuild();
}

uint64_t HeavyHitters::SeenAtMost(const DigestKey& key) const {
  const uint32_t found = Find(key);
  if (found != kNoSlot) return entries_[found].at_most;
  return MaybeDropped(key) ? unseen_at_most_ : 0;
}

std::vector<HeavyHitters::Entry> HeavyHitters::Sorted() const {
  std::vector<Entry> sorted = entries_;
  std::sort(sorted.begin(), sorted.end(), [](const Entry& a, const Entry& b) {
    if (a.at_least != b.at_least) return a.at_least > b.at_least;
    if (a.at_most != b.at_most) return a.at_most > b.at_most;
    return digest_key_less(a.key, b.key);
  });
  return sorted;
}

bool HeavyHitters::Restore(uint64_t total, uint64_t unseen_at_most, std::vector<Entry> entries,
                           std::vector<uint8_t> filter, std::string* error) {
  auto fail = [&](const std::string& what) {
    *error = what;
    return false;
  };
  if (entries.size() > capacity_) {
    return fail(std::to_string(entries.size()) + " values, more than the " +
                std::to_string(capacity_) + " counters");
  }
  DroppedFilter dropped;
  std::string why;
  if (!dropped.Restore(std::move(filter), unseen_at_most, &why)) return fail(why);
  // The counters' mass never passes the number of values counted: that is
  // what bounds every value that is not listed by total / capacity.
  uint64_t mass = 0;
  if (__builtin_mul_overflow(uint64_t{capacity_ - entries.size()}, unseen_at_most, &mass)) {
    return fail("counters above the number of values counted");
  }
  std::unordered_map<DigestKey, uint32_t, KeyHash> seen;
  for (const Entry& e : entries) {
    const std::string value = digest_key_hex(e.key);
    if (!seen.emplace(e.key, 0).second) return fail("value " + value + " is listed twice");
    if (e.at_least < 1 || e.at_least > e.at_most || e.at_most > e.counter) {
      return fail("value " + value + ": its counts are not 1 <= at_least <= at_most <= counter");
    }
    if (e.counter < unseen_at_most) {
      return fail("value " + value + ": its counter is below \"unseen_at_most\"");
    }
    if (unseen_at_most == 0 && e.at_least != e.counter) {
      return fail("value " + value + ": a range, while nothing was dropped");
    }
    if (__builtin_add_overflow(mass, e.counter, &mass)) {
      return fail("counters above the number of values counted");
    }
  }
  if (mass > total) return fail("counters above the number of values counted");
  total_ = total;
  unseen_at_most_ = unseen_at_most;
  entries_ = std::move(entries);
  filter_ = std::move(dropped);
  Rebuild();
  return true;
}
