// SPDX-License-Identifier: Apache-2.0
#ifndef OTA_EXPLAIN_SLOT_HEAP_H
#define OTA_EXPLAIN_SLOT_HEAP_H

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

// The slots of a Space-Saving table in a binary heap, smallest first, with
// each slot's place kept: the smallest makes room in constant time and a
// slot whose counter grew sinks in logarithmic time. The order is the
// table's (before(a, b): node a is smaller), given at each call so that a
// copied table never compares through the table it was copied from.
//
// A node is the slot itself, or a struct with a `slot` member that carries
// what the order needs, so that a sift compares within the heap's own array.
template <typename Node>
class BasicSlotHeap {
 public:
  size_t size() const { return heap_.size(); }
  const Node& Top() const { return heap_[0]; }

  template <typename Before>
  void Push(const Node& node, Before before) {
    const uint32_t slot = SlotOf(node);
    if (place_.size() <= slot) place_.resize(slot + 1);
    heap_.push_back(node);
    SiftUp(heap_.size() - 1, before);
  }
  // The slot's counter grew (or the slot now holds another, larger value).
  template <typename Before>
  void Grew(uint32_t slot, Before before) {
    SiftDown(place_[slot], before);
  }
  // The same, with the node that now stands for its slot: never before the
  // node it replaces. Such a node mostly sinks far, so the hole goes down
  // the smaller children first, one comparison a level, and the node then
  // climbs back the few places it must (Floyd's bottom-up sift).
  template <typename Before>
  void Replace(const Node& node, Before before) {
    size_t at = place_[SlotOf(node)];
    const size_t size = heap_.size();
    for (size_t child = 2 * at + 1; child < size; child = 2 * at + 1) {
      if (child + 1 < size && before(heap_[child + 1], heap_[child])) ++child;
      Place(at, heap_[child]);
      at = child;
    }
    heap_[at] = node;
    SiftUp(at, before);
  }
  // nodes[i] is slot i's node, for every slot.
  template <typename Before>
  void Rebuild(std::vector<Node> nodes, Before before) {
    heap_ = std::move(nodes);
    place_.resize(heap_.size());
    for (size_t i = 0; i < heap_.size(); ++i) Place(i, heap_[i]);
    for (size_t i = heap_.size() / 2; i-- > 0;) SiftDown(i, before);
  }

 private:
  static uint32_t SlotOf(uint32_t slot) { return slot; }
  template <typename N>
  static uint32_t SlotOf(const N& node) {
    return node.slot;
  }
  void Place(size_t at, const Node& node) {
    heap_[at] = node;
    place_[SlotOf(node)] = static_cast<uint32_t>(at);
  }
  template <typename Before>
  void SiftDown(size_t at, Before before) {
    const Node node = heap_[at];
    const size_t size = heap_.size();
    for (;;) {
      size_t child = 2 * at + 1;
      if (child >= size) break;
      if (child + 1 < size && before(heap_[child + 1], heap_[child])) ++child;
      if (!before(heap_[child], node)) break;
      Place(at, heap_[child]);
      at = child;
    }
    Place(at, node);
  }
  template <typename Before>
  void SiftUp(size_t at, Before before) {
    const Node node = heap_[at];
    while (at > 0) {
      const size_t parent = (at - 1) / 2;
      if (!before(node, heap_[parent])) break;
      Place(at, heap_[parent]);
      at = parent;
    }
    Place(at, node);
  }

  std::vector<Node> heap_;       // smallest first
  std::vector<uint32_t> place_;  // slot to its place in heap_
};

class SlotHeap : public BasicSlotHeap<uint32_t> {
 public:
  using BasicSlotHeap<uint32_t>::Rebuild;
  // Slots 0 to count - 1, in heap order.
  template <typename Before>
  void Rebuild(size_t count, Before before) {
    std::vector<uint32_t> slots(count);
    for (size_t i = 0; i < count; ++i) slots[i] = static_cast<uint32_t>(i);
    Rebuild(std::move(slots), before);
  }
};

#endif  // OTA_EXPLAIN_SLOT_HEAP_H
