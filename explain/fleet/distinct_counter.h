// SPDX-License-Identifier: Apache-2.0
#ifndef OTA_EXPLAIN_DISTINCT_COUNTER_H
#define OTA_EXPLAIN_DISTINCT_COUNTER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A device identity as 64 bits, the same on every machine, so that counters
// made on different hosts merge.
uint64_t device_hash(std::string_view identity);

// How many distinct devices a stream holds, in bounded memory: the hashes
// themselves while there are few (an exact count), then a HyperLogLog of
// 4096 registers (Flajolet et al. 2007) read with Ertl's improved raw
// estimator (2017), whose relative standard error is 1.04 / sqrt(4096),
// about 1.6 %, over the whole range. Merging is a union: the state depends
// only on the set of hashes added, so any order of adds and merges gives the
// same counter.
class DistinctCounter {
 public:
  static constexpr int kPrecision = 12;
  static constexpr size_t kRegisters = size_t{1} << kPrecision;
  // Hashes kept one by one before the registers take over: as many bytes
  // as the registers take (6 bits each, 3 KiB).
  static constexpr size_t kExactLimit = kRegisters * 6 / 8 / 8;
  // One standard deviation of an estimate, relative to the true count.
  static constexpr double kRelativeError = 0.01625;

  void Add(uint64_t hash);
  void Merge(const DistinctCounter& other);

  bool empty() const { return exact_.empty() && registers_.empty(); }
  // True while the count is exact (no estimate yet).
  bool exact() const { return registers_.empty(); }
  // The count while exact(), else the estimate.
  uint64_t Count() const;
  // The count as shown for the devices behind `reports` reports: an
  // estimate can run above them, and is then shown as at most them.
  uint64_t Shown(uint64_t reports) const {
    const uint64_t count = Count();
    return exact() || count < reports ? count : reports;
  }

  // The counter as text for a JSON string: "" when empty, "e" and the
  // hashes, or "h" and the registers, in base64. Decode reads it back;
  // false with *error for anything Encode would not write.
  std::string Encode() const;
  bool Decode(std::string_view text, std::string* error);

  bool operator==(const DistinctCounter& other) const {
    return exact_ == other.exact_ && registers_ == other.registers_;
  }

 private:
  void Densify();
  void AddToRegisters(uint64_t hash);

  std::vector<uint64_t> exact_;     // sorted, each once; empty once registers are used
  std::vector<uint8_t> registers_;  // 6 bits each, packed, when used
};

// A count of devices as shown: the count and whether it is exact.
struct DeviceCount {
  uint64_t count = 0;
  bool exact = true;
};
inline DeviceCount device_count(const DistinctCounter& counter) {
  return {counter.Count(), counter.exact()};
}
// The devices behind `reports` reports as shown: never above them, and
// where each device has one report (its latest only) the reports
// themselves, exactly, whatever the counter estimates.
inline DeviceCount device_count(const DistinctCounter& counter, uint64_t reports,
                                bool one_per_device) {
  if (one_per_device) return {reports, true};
  return {counter.Shown(reports), counter.exact()};
}

#endif  // OTA_EXPLAIN_DISTINCT_COUNTER_H
