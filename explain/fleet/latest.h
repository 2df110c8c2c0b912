// SPDX-License-Identifier: Apache-2.0
#ifndef OTA_EXPLAIN_LATEST_H
#define OTA_EXPLAIN_LATEST_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "findings.h"
#include "report.h"

// Byte strings by a small number, each kept once while something refers to
// it: what devices' latest reports share (their findings with their source
// digest and cohort, their payload digests).
class InternedValues {
 public:
  // The value's number, one more reference to it.
  uint32_t Acquire(std::string_view value);
  void Release(uint32_t id);
  std::string_view Get(uint32_t id) const { return *keys_[id]; }
  size_t size() const { return ids_.size(); }

 private:
  std::unordered_map<std::string, uint32_t> ids_;
  std::vector<const std::string*> keys_;  // by number; the map's keys stay put
  std::vector<uint32_t> references_;
  std::vector<uint32_t> free_;
  std::string key_;  // reused for lookups without allocating
};

// Each device's latest report until the input ends, so that a summary
// counts every device once. A device is its name, compared in full: two
// devices never merge, whatever their hashes. What a report adds to a
// summary is kept as numbers of shared values, so that a device takes 12
// bytes, its name and a byte, and about 7 bytes of index; with an order
// field, that field's value and 4 bytes too.
class LatestReports {
 public:
  // by_field: the latest report is the one whose order value is greatest
  // (as text; ties to the later line), not the last line.
  explicit LatestReports(bool by_field = false);
  ~LatestReports();
  LatestReports(LatestReports&&) noexcept;
  LatestReports& operator=(LatestReports&&) noexcept;

  // A report of the device, later in the input than all offered before.
  // order: the order field's value ("" when the line has none, below any
  // value). selected: false when --where leaves the report out, so that a
  // device whose latest report is left out is not counted.
  void Offer(std::string_view device, std::string_view order, Verdict verdict,
             const Report& report, const Findings& findings, std::string_view cohort,
             bool selected);
  // Takes in the devices of the part of the input that follows this one's,
  // as if its reports had been offered here; later is left empty.
  void Absorb(LatestReports* later);

  size_t devices() const { return count_; }

  using Visitor = std::function<void(std::string_view device, std::string_view cohort,
                                   Verdict verdict, const Report& report,
                                   const Findings& findings)>;
  // Each device's latest report, when selected, in the order in which the
  // devices first appeared: the findings with their codes, roots and reason
  // keys, the report with its digests; nothing else of them is kept.
  void Visit(const Visitor& visit) const;

 private:
  struct Device;
  Device& At(uint32_t index) const;
  std::string_view Name(uint32_t entry) const;
  std::string_view Order(uint32_t entry) const;
  // The entry of a new device: its name, and room for its order value.
  uint32_t Store(std::string_view device, std::string_view order);
  void Decode(const Device& d, Verdict* verdict, Report* report, Findings* findings,
              std::string_view* cohort) const;
  // The device's index; kNone and *slot where it would go when absent.
  uint32_t Find(std::string_view device, uint64_t hash, size_t* slot) const;
  void Grow();
  void Set(Device* d, std::string_view profile, std::string_view payload);

  bool by_field_;
  size_t count_ = 0;
  // Devices in blocks, so that growing never copies them.
  std::vector<std::unique_ptr<Device[]>> devices_;
  // Names and order values, in blocks of kArenaBlock bytes.
  std::vector<std::unique_ptr<char[]>> arena_;
  size_t arena_used_ = 0;  // in the last block
  // Open addressing, linear probing: a device's index plus one in the low
  // bits, and the rest of the word a fingerprint of its hash.
  std::vector<uint32_t> slots_;
  unsigned slot_bits_ = 0;
  InternedValues profiles_;
  InternedValues digests_;
  std::string profile_;  // reused when a report is encoded
};

#endif  // OTA_EXPLAIN_LATEST_H
