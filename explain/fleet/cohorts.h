// SPDX-License-Identifier: Apache-2.0
#ifndef OTA_EXPLAIN_COHORTS_H
#define OTA_EXPLAIN_COHORTS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "distinct_counter.h"
#include "dropped_filter.h"
#include "slot_heap.h"
#include "findings.h"

// Reports of one group (the whole fleet, or one cohort) by verdict and by
// finding code, and with tagged lines the devices behind each verdict.
// Every count is exact; merging adds them.
class GroupCounts {
 public:
  // device: the device's hash, or nullptr for an untagged report.
  void Add(Verdict verdict, const Findings& findings, const uint64_t* device);
  // A line of the group that was no report (its tag fields named the
  // group, the rest did not read).
  void AddUnreadable() { ++unreadable_; }
  void Merge(const GroupCounts& other);

  uint64_t reports() const { return reports_; }
  // A cohort's lines that were no report; always 0 for the whole fleet,
  // whose unreadable lines the summary counts (Summary::malformed()).
  uint64_t unreadable() const { return unreadable_; }
  uint64_t lines() const { return reports_ + unreadable_; }
  uint64_t verdict(Verdict verdict) const { return verdicts_[static_cast<int>(verdict)]; }
  uint64_t count(FindingCode code) const { return counts_[static_cast<int>(code)]; }
  // Findings of this code that nothing else in their report accounts for.
  uint64_t root(FindingCode code) const { return roots_[static_cast<int>(code)]; }
  // Devices with a report of this verdict; a device whose reports differ is
  // in each of their verdicts.
  const DistinctCounter& devices(Verdict verdict) const {
    return verdict_devices_[static_cast<int>(verdict)];
  }
  // Devices with any report: the union of the verdicts' devices.
  DistinctCounter devices() const;
  // Reports (and devices) whose verdict is this severity or worse, or
  // inconclusive: what a gate by share counts as failing.
  uint64_t failing(Severity at_least) const;
  DistinctCounter failing_devices(Severity at_least) const;

 private:
  friend class SummaryReader;  // parse_summary's
  uint64_t reports_ = 0;
  uint64_t unreadable_ = 0;
  uint64_t verdicts_[kVerdictCount] = {};
  uint64_t counts_[kFindingCodeCount] = {};
  uint64_t roots_[kFindingCodeCount] = {};
  DistinctCounter verdict_devices_[kVerdictCount];
};

// One value of the --by field and its lines: reports, and lines that were
// no report but whose tag fields named the value.
struct Cohort {
  // The field's value; "" for reports whose line has no such field (a
  // field is never empty).
  std::string value;
  // The Space-Saving counter: at least the value's lines, orders rows.
  uint64_t counter = 0;
  // The value's lines are between counts.lines() and at_most.
  uint64_t at_most = 0;
  // The lines counted since the value got its row: all of them when
  // exact(), else a part (so its shares are of that part).
  GroupCounts counts;
  bool exact() const { return counts.lines() == at_most; }
};

// The cohorts of a fleet in bounded memory: a row per value of one field, in
// a Space-Saving table of kCapacity rows (Metwally et al. 2005, merged as
// Agarwal et al. 2012), so every value on more than 1 in kCapacity lines
// has a row whatever the order of the lines. A line is a report or, with
// tag fields that read, a line that was no report: a build that breaks its
// own reports keeps its row. A row that leaves the table hands its counts
// to other(), so that rows and other() together hold every line exactly
// once. Rows that may have left before (a Bloom filter of dropped values
// says) show a range of lines instead of a count.
class CohortTable {
 public:
  static constexpr size_t kCapacity = 1000;
  static constexpr size_t kFilterBytes = DroppedFilter::kBytes;

  explicit CohortTable(size_t capacity = kCapacity);

  void Add(std::string_view value, Verdict verdict, const Findings& findings,
           const uint64_t* device);
  // A line of this value that was no report.
  void AddUnreadable(std::string_view value);
  // Afterwards this holds what one table would guarantee over both streams.
  // By value: a table given up by its owner is moved in, not copied.
  void Merge(CohortTable other);

  size_t capacity() const { return capacity_; }
  // Lines counted: every row's counts and other()'s.
  uint64_t total() const { return total_; }
  // Of them, those that were no report.
  uint64_t unreadable() const { return unreadable_; }
  uint64_t reports() const { return total_ - unreadable_; }
  // True when some of the lines that were no report were not counted by
  // cohort: the table holds a summary made before they were, so a cohort's
  // unreadable lines are not known (only those of the other parts).
  bool unreadable_partial() const { return unreadable_partial_; }
  void set_unreadable_partial() { unreadable_partial_ = true; }
  // No value without a row has more lines than this; 0 while every value
  // has its row with its exact count.
  uint64_t unseen_at_most() const { return unseen_at_most_; }
  bool exact() const { return unseen_at_most_ == 0; }
  // Most lines first: by counts.lines(), then at_most, then value.
  std::vector<const Cohort*> Rows() const;
  const Cohort* Find(std::string_view value) const;
  // The lines of values that have no row now, counted in full.
  const GroupCounts& other() const { return other_; }
  const std::vector<uint8_t>& filter() const { return filter_.bytes(); }

  // Replaces the contents with what a --summary --json line carried; false
  // with *error when the parts break the table's rules.
  bool Restore(uint64_t unseen_at_most, std::vector<Cohort> rows, GroupCounts other,
               std::vector<uint8_t> filter, std::string* error);

 private:
  // The row of a value, made for it when it has none: a line of it counted.
  Cohort& Row(std::string_view value);
  bool MaybeDropped(std::string_view value) const;
  void MarkDropped(std::string_view value);
  // Heap order: the smaller counter first, ties the larger value, so that
  // the row that makes room is the last of the merged order.
  auto Before() const {
    return [this](uint32_t a, uint32_t b) {
      const Cohort& x = rows_[a];
      const Cohort& y = rows_[b];
      return x.counter != y.counter ? x.counter < y.counter : x.value > y.value;
    };
  }
  void Index();

  size_t capacity_;
  uint64_t total_ = 0;
  uint64_t unreadable_ = 0;
  bool unreadable_partial_ = false;
  uint64_t unseen_at_most_ = 0;
  std::vector<Cohort> rows_;
  std::unordered_map<std::string, uint32_t> index_;  // value to its row
  SlotHeap heap_;                                     // rows, smallest first
  GroupCounts other_;
  DroppedFilter filter_;
  std::string key_;  // reused for lookups without allocating
};

#endif  // OTA_EXPLAIN_COHORTS_H
