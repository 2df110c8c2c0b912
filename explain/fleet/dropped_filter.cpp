// SPDX-License-Identifier: Apache-2.0
#include "dropped_filter.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {
// Five bits per value: both MaybeHas and Add probe this many positions, so they must agree on it.
constexpr int kProbes = 5;
// 16384 bytes give 131072 bits, a power of two (2^17).
constexpr uint64_t kBits = DroppedFilter::kBytes * 8;
}  // namespace

bool DroppedFilter::MaybeHas(uint64_t h1, uint64_t h2) const {
  // An odd stride shares no factor with the power-of-two bit count, so the five probes land on
  // five distinct bits. A zero h2 would otherwise put all five on one bit.
  h2 |= 1;
  for (int i = 0; i < kProbes; ++i) {
    // The sum wraps modulo 2^64, a multiple of kBits, so the wrap does not change the bit chosen.
    // Example: h1 = 10 and h2 = 3 probe bits 10, 13, 16, 19 and 22.
    const uint64_t bit = (h1 + static_cast<uint64_t>(i) * h2) % kBits;
    // One clear bit proves the value was never added; all five set may still be a false positive.
    if ((bits_[bit / 8] & (1u << (bit % 8))) == 0) return false;
  }
  return true;
}

void DroppedFilter::Add(uint64_t h1, uint64_t h2) {
  // Add must use the same stride as MaybeHas, or it sets bits the lookup never reads.
  h2 |= 1;
  for (int i = 0; i < kProbes; ++i) {
    const uint64_t bit = (h1 + static_cast<uint64_t>(i) * h2) % kBits;
    bits_[bit / 8] = static_cast<uint8_t>(bits_[bit / 8] | (1u << (bit % 8)));
  }
}

void DroppedFilter::Union(const DroppedFilter& other) {
  // A word at a time (memcpy: no alignment asked of the bytes): byte by
  // byte, this was a third of combining two summaries' digest counters.
  static_assert(kBytes % sizeof(uint64_t) == 0, "whole words");
  uint8_t* bits = bits_.data();
  const uint8_t* theirs = other.bits_.data();
  for (size_t i = 0; i < kBytes; i += sizeof(uint64_t)) {
    uint64_t word;
    uint64_t their_word;
    std::memcpy(&word, bits + i, sizeof(word));
    std::memcpy(&their_word, theirs + i, sizeof(their_word));
    word |= their_word;
    std::memcpy(bits + i, &word, sizeof(word));
  }
}

bool DroppedFilter::empty() const {
  return std::all_of(bits_.begin(), bits_.end(), [](uint8_t byte) { return byte == 0; });
}

bool DroppedFilter::Restore(std::vector<uint8_t> bytes, uint64_t unseen_at_most,
                            std::string* error) {
  if (bytes.size() != kBytes) {
    *error = "a filter of another size";
    return false;
  }
  const bool none = std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
  // The check runs in both directions: a filter with any bit set needs a nonzero bound, and a
  // nonzero bound needs some bit set.
  if (none != (unseen_at_most == 0)) {
    *error = "the filter of dropped values disagrees with \"unseen_at_most\"";
    return false;
  }
  // bits_ is replaced only after both checks pass; on failure the filter keeps its old contents.
  bits_ = std::move(bytes);
  return true;
}
