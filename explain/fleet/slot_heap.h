// SPDX-License-Identifier: Apache-2.0
#ifndef OTA_EXPLAIN_SLOT_HEAP_H
#define OTA_EXPLAIN_SLOT_HEAP_H

#include <cstddef>
#include <cstdint>
#include <vector>

// The slots of a Space-Saving table in a binary heap, smallest first, with
// each slot's place kept: the smallest makes room in constant time and a
// slot whose counter grew sinks in logarithmic time. The order is the
// table's (before(a, b): slot a is smaller), given at each call so that a
// copied table never compares through the table it was copied from.
class SlotHeap {
 public:
  size_t size() const { return heap_.size(); }
  uint32_t Top() const { return heap_[0]; }

  template <typename Before>
  void Push(uint32_t slot, Before before) {
    if (place_.size() <= slot) place_.resize(slot + 1);
    heap_.push_back(slot);
    SiftUp(heap_.size() - 1, before);
  }
  // The slot's counter grew (or the slot now holds another, larger value).
  template <typename Before>
  void Grew(uint32_t slot, Before before) {
    SiftDown(place_[slot], before);
  }
  // Slots 0 to count - 1, in heap order.
  template <typename Before>
  void Rebuild(size_t count, Before before) {
    heap_.resize(count);
    place_.resize(count);
    for (size_t i = 0; i < count; ++i) Place(i, static_cast<uint32_t>(i));
    for (size_t i = count / 2; i-- > 0;) SiftDown(i, before);
  }

 private:
  void Place(size_t at, uint32_t slot) {
    heap_[at] = slot;
    place_[slot] = static_cast<uint32_t>(at);
  }
  template <typename Before>
  void SiftDown(size_t at, Before before) {
    const uint32_t slot = heap_[at];
    for (;;) {
      size_t child = 2 * at + 1;
      if (child >= heap_.size()) break;
      if (child + 1 < heap_.size() && before(heap_[child + 1], heap_[child])) ++child;
      if (!before(heap_[child], slot)) break;
      Place(at, heap_[child]);
      at = child;
    }
    Place(at, slot);
  }
  template <typename Before>
  void SiftUp(size_t at, Before before) {
    const uint32_t slot = heap_[at];
    while (at > 0) {
      const size_t parent = (at - 1) / 2;
      if (!before(slot, heap_[parent])) break;
      Place(at, heap_[parent]);
      at = parent;
    }
    Place(at, slot);
  }

  std::vector<uint32_t> heap_;   // slots, smallest first
  std::vector<uint32_t> place_;  // slot to its place in heap_
};

#endif  // OTA_EXPLAIN_SLOT_HEAP_H
