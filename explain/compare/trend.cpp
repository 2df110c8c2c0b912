// SPDX-License-Identifier: Apache-2.0
#include "trend.h"

#include <algorithm>

namespace {

// Where a row of one comparison stands in another's, by unit and name.
const JudgedRow* FindRow(const Comparison& c, const std::string& unit, const std::string& name) {
  // The first match wins, and the result is nullptr when the comparison has no such row.
  for (const JudgedRow& j : c.rows) {
    if (j.unit == unit && j.row.name == name) return &j;
  }
  return nullptr;
}

// Returns 0 when the comparison has no unit of that name.
uint64_t CandidateTotal(const Comparison& c, const std::string& unit) {
  for (const CountedRows& u : c.units) {
    if (u.unit == unit) return u.candidate_total;
  }
  return 0;
}

// One group's rows from its comparisons of the first with each later
// summary (nullptr where the group is missing), the last one judging.
TrendGroup Rows(std::string value, const std::vector<const Comparison*>& against_first) {
  TrendGroup group;
  group.value = std::move(value);
  // The last comparison must exist, since it is dereferenced here; trend_of never passes a null
  // last entry. Its rows alone set which rows the group shows.
  group.last = *against_first.back();
  for (const JudgedRow& j : group.last.rows) {
    TrendRow row;
    row.unit = j.unit;
    row.kind = j.row.kind;
    row.name = j.row.name;
    row.change = j;
    // Entry 0 is the first summary, taken from the last comparison's baseline side. Each
    // comparison then adds one entry, so three summaries give three entries per row.
    row.counts.push_back(j.row.baseline);
    row.totals.push_back(j.baseline_total);
    row.present.push_back(true);
    for (const Comparison* c : against_first) {
      const JudgedRow* there = c == nullptr ? nullptr : FindRow(*c, j.unit, j.row.name);
      // present is false only where a whole comparison failed. A row absent from a comparison that
      // ran is still present, with a count of 0.
      row.present.push_back(c != nullptr);
      // A row that neither side of a comparison counts is left out of it:
      // that summary counts none.
      row.counts.push_back(there != nullptr ? there->row.candidate : 0);
      // The total falls back to the unit's total in that comparison, so an absent row's share is 0
      // of a real denominator rather than 0 of 0.
      row.totals.push_back(there != nullptr ? there->candidate_total
                           : c != nullptr   ? CandidateTotal(*c, j.unit)
                                            : 0);
    }
    group.rows.push_back(std::move(row));
  }
  return group;
}

}  // namespace

bool trend_of(const std::vector<const Summary*>& summaries, const std::vector<std::string>& labels,
              const std::string& by, double alpha, Trend* trend, std::string* error) {
  *trend = Trend();
  if (summaries.size() < 2 || labels.size() != summaries.size()) {
    *error = "a trend takes two summaries or more, each with its label";
    return false;
  }
  trend->labels = labels;
  trend->by = by;
  for (const Summary* s : summaries) trend->reports.push_back(s->reports());
  const Summary& first = *summaries.front();
  // Every step judged at one look, whatever its count: a trend shows what
  // the counts were, its gate only the last step.
  CompareOptions options;
  options.alpha = alpha;
  // These comparisons run before the by branch, so summaries that cannot be compared as a whole
  // fail the trend even when it is split by cohort.
  std::vector<Comparison> whole(summaries.size() - 1);
  for (size_t i = 1; i < summaries.size(); ++i) {
    if (!compare_summaries(first, *summaries[i], options, &whole[i - 1], error)) {
      *error = labels[i] + " against " + labels[0] + ": " + *error;
      return false;
    }
  }
  if (by.empty()) {
    std::vector<const Comparison*> against_first;
    for (const Comparison& c : whole) against_first.push_back(&c);
    trend->groups.push_back(Rows("", against_first));
    return true;
  }
  for (size_t i = 0; i < summaries.size(); ++i) {
    if (summaries[i]->shape().by != by) {
      *error = labels[i] + " was not summed up --by " + by +
               " (make each summary with "
               "--summary --by " +
               by + " --json)";
      return false;
    }
  }
  // The last summary's cohorts, most reports first, as its table lists them.
  for (const Cohort* last_row : summaries.back()->cohorts().Rows()) {
    const Cohort* first_row = first.cohorts().Find(last_row->value);
    // A cohort the first summary lacks, or in which it has no reports, has no baseline to judge
    // against.
    if (first_row == nullptr || first_row->counts.reports() == 0) {
      trend->unjudged.push_back(last_row->value);
      continue;
    }
    // against_first points into kept, and Rows copies what it needs before this iteration ends.
    std::vector<Comparison> kept(summaries.size() - 1);
    std::vector<const Comparison*> against_first;
    for (size_t i = 1; i < summaries.size(); ++i) {
      const Cohort* row = summaries[i]->cohorts().Find(last_row->value);
      std::string ignored;
      // A missing cohort or a failed comparison leaves a null entry, so that summary shows the
      // group's rows as absent. The error text is discarded.
      const bool compared = row != nullptr && row->counts.reports() != 0 &&
                            compare_groups(first_row->counts, row->counts, first.tagged(),
                                           options, &kept[i - 1], &ignored);
      against_first.push_back(compared ? &kept[i - 1] : nullptr);
    }
    // Without the last comparison there is no change to judge.
    if (against_first.back() == nullptr) {
      trend->unjudged.push_back(last_row->value);
      continue;
    }
    trend->groups.push_back(Rows(last_row->value, against_first));
  }
  return true;
}


std::string sparkline(const std::vector<double>& shares, const std::vector<bool>& present,
                      bool utf8) {
  static const char* const kBlocks[] = {"\u2581", "\u2582", "\u2583", "\u2584",
                                        "\u2585", "\u2586", "\u2587", "\u2588"};
  static const char* const kAscii[] = {"_", ".", ",", "-", "=", "+", "*", "#"};
  // Starting with low above high lets the first present share set both. With none present, every
  // place becomes a space.
  double low = 1;
  double high = 0;
  for (size_t i = 0; i < shares.size(); ++i) {
    if (!present[i]) continue;
    const double share = shares[i];
    if (share < low) low = share;
    if (share > high) high = share;
  }
  std::string line;
  for (size_t i = 0; i < shares.size(); ++i) {
    if (!present[i]) {
      line += ' ';
      continue;
    }
    int level;
    // A range under 1e-12 counts as flat, where the division below would blow up.
    if (high - low < 1e-12) {
      level = high == 0 ? 0 : 3;
    } else {
      // This rounds to the nearest of eight levels: with low 0.1 and high 0.5, a share of 0.2
      // gives 0.25 · 7 + 0.5 = 2.25, which is level 2.
      level = static_cast<int>((shares[i] - low) / (high - low) * 7 + 0.5);
    }
    // The clamp keeps the index within both tables. Each block element is a multi-byte UTF-8
    // string.
    line += (utf8 ? kBlocks : kAscii)[level < 0 ? 0 : level > 7 ? 7 : level];
  }
  return line;
}
