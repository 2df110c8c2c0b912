// SPDX-License-Identifier: Apache-2.0
#include "dropped_filter.h"

#include <algorithm>
#include <utility>

namespace {
constexpr int kProbes = 5;
constexpr uint64_t kBits = DroppedFilter::kBytes * 8;
}  // namespace

bool DroppedFilter::MaybeHas(uint64_t h1, uint64_t h2) const {
  h2 |= 1;
  for (int i = 0; i < kProbes; ++i) {
    const uint64_t bit = (h1 + static_cast<uint64_t>(i) * h2) % kBits;
    if ((bits_[bit / 8] & (1u << (bit % 8))) == 0) return false;
  }
  return true;
}

void DroppedFilter::Add(uint64_t h1, uint64_t h2) {
  h2 |= 1;
  for (int i = 0; i < kProbes; ++i) {
    const uint64_t bit = (h1 + static_cast<uint64_t>(i) * h2) % kBits;
    bits_[bit / 8] = static_cast<uint8_t>(bits_[bit / 8] | (1u << (bit % 8)));
  }
}

void DroppedFilter::Union(const DroppedFilter& other) {
  for (size_t i = 0; i < bits_.size(); ++i) {
    bits_[i] = static_cast<uint8_t>(bits_[i] | other.bits_[i]);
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
  if (none != (unseen_at_most == 0)) {
    *error = "the filter of dropped values disagrees with \"unseen_at_most\"";
    return false;
  }
  bits_ = std::move(bytes);
  return true;
}
