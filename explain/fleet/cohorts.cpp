// SPDX-License-Identifier: Apache-2.0
#include "cohorts.h"

#include <algorithm>
#include <utility>

namespace {

// Merged rows are kept by the largest counter, ties by value, so that the
// result does not depend on which side came first.
bool Larger(const Cohort& a, const Cohort& b) {
  return a.counter != b.counter ? a.counter > b.counter : a.value < b.value;
}

}  // namespace

// Each finding adds to its code's count, and a finding with no cause also adds to its root count;
// the device goes only into the counter of this report's verdict.
void GroupCounts::Add(Verdict verdict, const Findings& findings, const uint64_t* device) {
  ++reports_;
  ++verdicts_[static_cast<int>(verdict)];
  for (const Finding& f : findings) {
    ++counts_[static_cast<int>(f.code)];
    if (!f.has_cause) ++roots_[static_cast<int>(f.code)];
  }
  if (device != nullptr) verdict_devices_[static_cast<int>(verdict)].Add(*device);
}

void GroupCounts::Merge(const GroupCounts& other) {
  reports_ += other.reports_;
  unreadable_ += other.unreadable_;
  // Device counters merge as unions, so a device seen on both sides is counted once.
  for (int i = 0; i < kVerdictCount; ++i) {
    verdicts_[i] += other.verdicts_[i];
    verdict_devices_[i].Merge(other.verdict_devices_[i]);
  }
  for (int i = 0; i < kFindingCodeCount; ++i) {
    counts_[i] += other.counts_[i];
    roots_[i] += other.roots_[i];
  }
}

DistinctCounter GroupCounts::devices() const {
  DistinctCounter all;
  // The union counts a device once even when its reports have different verdicts.
  for (const DistinctCounter& devices : verdict_devices_) all.Merge(devices);
  return all;
}

namespace {

// The verdicts a gate at this severity counts as failing: the severity and
// worse, and inconclusive (nothing showed the device healthy).
bool Failing(Verdict verdict, Severity at_least) {
  // This relies on the verdict order healthy, note, warning, problem, inconclusive (as
  // verdict_name lists it) and on severities note, warning, problem from 0. With at_least a
  // warning, note gives 0 and passes, while warning (1) and problem (2) fail.
  return verdict == Verdict::kInconclusive ||
         (verdict != Verdict::kHealthy &&
          static_cast<int>(verdict) - 1 >= static_cast<int>(at_least));
}

}  // namespace

uint64_t GroupCounts::failing(Severity at_least) const {
  uint64_t sum = 0;
  for (int i = 0; i < kVerdictCount; ++i) {
    if (Failing(static_cast<Verdict>(i), at_least)) sum += verdicts_[i];
  }
  return sum;
}

DistinctCounter GroupCounts::failing_devices(Severity at_least) const {
  DistinctCounter all;
  for (int i = 0; i < kVerdictCount; ++i) {
    if (Failing(static_cast<Verdict>(i), at_least)) all.Merge(verdict_devices_[i]);
  }
  return all;
}

// A capacity of zero becomes one, so a full table always has a row that Row can evict.
CohortTable::CohortTable(size_t capacity)
    : capacity_(capacity == 0 ? 1 : capacity) {}

// The two hashes of a value for the filter: its device hash, and that of
// the hash mixed once more.
bool CohortTable::MaybeDropped(std::string_view value) const {
  const uint64_t h = device_hash(value);
  return filter_.MaybeHas(h, mix64(h + 1));
}

void CohortTable::MarkDropped(std::string_view value) {
  // This must use the same two hashes as MaybeDropped, or the filter would not find the values it
  // marked.
  const uint64_t h = device_hash(value);
  filter_.Add(h, mix64(h + 1));
}

void CohortTable::Index() {
  index_.clear();
  // The index and the heap both refer to rows by position, so both are rebuilt whenever rows_ is
  // replaced as a whole.
  for (size_t i = 0; i < rows_.size(); ++i) index_.emplace(rows_[i].value, static_cast<uint32_t>(i));
  heap_.Rebuild(rows_.size(), Before());
}

void CohortTable::Add(std::string_view value, Verdict verdict, const Findings& findings,
                      const uint64_t* device) {
  Row(value).counts.Add(verdict, findings, device);
}

void CohortTable::AddUnreadable(std::string_view value) {
  ++unreadable_;
  Row(value).counts.AddUnreadable();
}

Cohort& CohortTable::Row(std::string_view value) {
  // Every line counts in total_, whether it is a report or unreadable; Add and AddUnreadable both
  // come through here.
  ++total_;
  key_.assign(value.data(), value.size());
  const auto found = index_.find(key_);
  if (found != index_.end()) {
    Cohort& row = rows_[found->second];
    ++row.counter;
    // A value that already has a row gains one on counter and on at_most alike; the heap then
    // moves it away from the top, since its counter grew.
    ++row.at_most;
    heap_.Grew(found->second, Before());
    return row;
  }
  // A value without a row had at most unseen_at_most_ lines before, and
  // none unless the filter says it may have left the table.
  const uint64_t seen_before = MaybeDropped(value) ? unseen_at_most_ : 0;
  size_t slot = rows_.size();
  const bool room = rows_.size() < capacity_;
  if (room) {
    rows_.emplace_back();
  } else {
    // Full: the row with the smallest counter makes room; its lines go to
    // other() and its counter bounds every value without a row.
    slot = heap_.Top();
    // The heap's top is the smallest counter, with ties going to the larger value: given rows a:3
    // and b:1, b makes room.
    Cohort& victim = rows_[slot];
    // The value is marked, the lines are moved to other_ and the key is erased before the row is
    // reset, because all three read victim.value.
    MarkDropped(victim.value);
    unseen_at_most_ = std::max(unseen_at_most_, victim.counter);
    other_.Merge(victim.counts);
    index_.erase(victim.value);
    victim = Cohort();
  }
  Cohort& row = rows_[slot];
  row.value = key_;
  // The new row takes the largest evicted counter plus one. Continuing the example,
  // unseen_at_most_ becomes 1, the new value gets counter 2 and, if the filter does not know it,
  // at_most 1, so its single line is exact.
  row.counter = unseen_at_most_ + 1;
  row.at_most = seen_before + 1;
  index_.emplace(key_, static_cast<uint32_t>(slot));
  if (room) {
    heap_.Push(static_cast<uint32_t>(slot), Before());
  } else {
    heap_.Grew(static_cast<uint32_t>(slot), Before());
  }
  return row;
}

void CohortTable::Merge(CohortTable other) {
  // A value missing from one side counts that side's bound into its counter,
  // and into its range only when that side may have dropped it.
  std::vector<Cohort> all;
  all.reserve(rows_.size() + other.rows_.size());
  for (Cohort& row : rows_) {
    // The lookup uses the other side's index, which still holds its values while its rows are
    // read.
    const auto found = other.index_.find(row.value);
    if (found != other.index_.end()) {
      const Cohort& theirs = other.rows_[found->second];
      row.counter += theirs.counter;
      row.at_most += theirs.at_most;
      row.counts.Merge(theirs.counts);
    } else {
      // The other side's bound is added because the value could have had that many lines there
      // without a row.
      row.counter += other.unseen_at_most_;
      if (other.MaybeDropped(row.value)) row.at_most += other.unseen_at_most_;
    }
    all.push_back(std::move(row));
  }
  for (Cohort& theirs : other.rows_) {
    // index_ still holds this side's values even though its rows were moved into all, so values
    // merged above are skipped here.
    if (index_.count(theirs.value) != 0) continue;
    Cohort row = std::move(theirs);
    row.counter += unseen_at_most_;
    if (MaybeDropped(row.value)) row.at_most += unseen_at_most_;
    all.push_back(std::move(row));
  }
  // Example: with bounds 2 here and 3 there, x:5 only here and y:4 only there, x becomes 8, y
  // becomes 6 and the bound becomes 5. With capacity 1, y is dropped and the bound rises to 6.
  uint64_t unseen = unseen_at_most_ + other.unseen_at_most_;
  // The filters are joined before the dropped rows are marked, so the result knows the values
  // dropped on either side and the ones dropped here.
  filter_.Union(other.filter_);
  other_.Merge(other.other_);
  std::sort(all.begin(), all.end(), Larger);
  if (all.size() > capacity_) {
    // Because all is sorted by Larger, the largest dropped counter is the first one past capacity.
    unseen = std::max(unseen, all[capacity_].counter);
    for (size_t i = capacity_; i < all.size(); ++i) {
      MarkDropped(all[i].value);
      other_.Merge(all[i].counts);
    }
    all.resize(capacity_);
  }
  total_ += other.total_;
  unreadable_ += other.unreadable_;
  unreadable_partial_ = unreadable_partial_ || other.unreadable_partial_;
  unseen_at_most_ = unseen;
  rows_ = std::move(all);
  Index();
}

std::vector<const Cohort*> CohortTable::Rows() const {
  // These are pointers into rows_, and they hold only until the table next changes.
  std::vector<const Cohort*> sorted;
  sorted.reserve(rows_.size());
  for (const Cohort& row : rows_) sorted.push_back(&row);
  std::sort(sorted.begin(), sorted.end(), [](const Cohort* a, const Cohort* b) {
    if (a->counts.lines() != b->counts.lines()) return a->counts.lines() > b->counts.lines();
    if (a->at_most != b->at_most) return a->at_most > b->at_most;
    return a->value < b->value;
  });
  return sorted;
}

const Cohort* CohortTable::Find(std::string_view value) const {
  // index_ is keyed by std::string, so the view is copied for the lookup.
  const auto found = index_.find(std::string(value));
  return found == index_.end() ? nullptr : &rows_[found->second];
}

bool CohortTable::Restore(uint64_t unseen_at_most, std::vector<Cohort> rows, GroupCounts other,
                          std::vector<uint8_t> filter, std::string* error) {
  auto fail = [&](const std::string& what) {
    *error = what;
    return false;
  };
  if (rows.size() > capacity_) return fail("more cohorts than the table's rows");
  DroppedFilter dropped;
  std::string why;
  if (!dropped.Restore(std::move(filter), unseen_at_most, &why)) return fail("cohorts: " + why);
  uint64_t mass = 0;
  uint64_t total = other.lines();
  uint64_t unreadable = other.unreadable();
  // Each row's counter, plus unseen_at_most for each row not in use, must not exceed the lines
  // counted, which are the rows' lines and other()'s. The product for the free rows is checked for
  // overflow first.
  if (__builtin_mul_overflow(uint64_t{capacity_ - rows.size()}, unseen_at_most, &mass)) {
    return fail("cohort counters above the reports counted");
  }
  std::unordered_map<std::string, uint32_t> seen;
  for (const Cohort& row : rows) {
    const std::string what = "cohort \"" + row.value + "\": ";
    if (!seen.emplace(row.value, 0).second) return fail(what + "listed twice");
    // Lines, not reports: a row may hold only lines that were no report.
    const uint64_t lines = row.counts.lines();
    // lines below reports can only mean that reports plus unreadable wrapped around. Every counter
    // must also reach the bound, because a new row starts above it.
    if (lines < row.counts.reports() || lines < 1 || lines > row.at_most ||
        row.at_most > row.counter || row.counter < unseen_at_most) {
      return fail(what + "its counts are not 1 <= lines <= at_most <= counter");
    }
    // With no bound, no value was dropped, so every row's count must be exact.
    if (unseen_at_most == 0 && lines != row.counter) {
      return fail(what + "a range, while no cohort was dropped");
    }
    if (__builtin_add_overflow(mass, row.counter, &mass) ||
        __builtin_add_overflow(total, lines, &total) ||
        __builtin_add_overflow(unreadable, row.counts.unreadable(), &unreadable)) {
      return fail("cohort counters above the lines counted");
    }
  }
  // other()'s lines below its reports likewise means that their sum wrapped.
  if (other.lines() < other.reports() || mass > total) {
    return fail("cohort counters above the lines counted");
  }
  // Nothing changes until every check has passed, so a failed Restore leaves the table as it was.
  total_ = total;
  unreadable_ = unreadable;
  unseen_at_most_ = unseen_at_most;
  rows_ = std::move(rows);
  other_ = std::move(other);
  filter_ = std::move(dropped);
  Index();
  return true;
}
