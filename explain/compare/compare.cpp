#include "compare.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace {

constexpr double kShownLevel = 0.95;

double Share(uint64_t count, uint64_t of) {
  return of == 0 ? 0.0 : static_cast<double>(count) / static_cast<double>(of);
}

JudgedRow Measured(const CountedRows& unit, const ShareRow& row, double z95) {
  JudgedRow j;
  j.row = row;
  j.unit = unit.unit;
  j.baseline_total = unit.baseline_total;
  j.candidate_total = unit.candidate_total;
  const double x1 = static_cast<double>(row.baseline);
  const double n1 = static_cast<double>(unit.baseline_total);
  const double x2 = static_cast<double>(row.candidate);
  const double n2 = static_cast<double>(unit.candidate_total);
  j.baseline_share = Share(row.baseline, unit.baseline_total);
  j.candidate_share = Share(row.candidate, unit.candidate_total);
  j.difference = j.candidate_share - j.baseline_share;
  j.interval = newcombe(x1, n1, x2, n2, z95);
  j.z = newcombe_z(x1, n1, x2, n2);
  j.p = two_sided_p(j.z);
  return j;
}

// The change that makes a row worse: a rise of its share, or for the
// healthy row a fall, which is a rise of its complement.
double Detectable(const JudgedRow& j, double z) {
  const double n1 = static_cast<double>(j.baseline_total);
  const double bad = static_cast<double>(j.row.fall_is_worse ? j.baseline_total - j.row.baseline
                                                              : j.row.baseline);
  return detectable_rise(bad, n1, static_cast<double>(j.candidate_total), z);
}

bool Worse(const JudgedRow& j) { return j.row.fall_is_worse ? j.difference < 0 : j.difference > 0; }

int Rank(Word word) { return word == Word::kWorse ? 0 : word == Word::kBetter ? 1 : 2; }

void NewValues(const char* member, const DigestTotals& baseline, const DigestTotals& candidate,
               uint64_t candidate_reports, std::vector<NewDigest>* out) {
  // More than 1 in kNewDigestShare: a count c with c * kNewDigestShare > reports.
  auto frequent = [&](uint64_t at_most) { return at_most > candidate_reports / kNewDigestShare; };
  for (size_t i = 0; i < candidate.expected().size(); ++i) {
    const uint64_t count = candidate.expected_counts()[i];
    if (frequent(count) && baseline.expected_counts()[i] == 0) {
      out->push_back({member, candidate.expected()[i], true, count, count, 0});
    }
  }
  std::set<DigestKey> listed;
  for (const HeavyHitters::Entry& b : baseline.others().Sorted()) listed.insert(b.key);
  for (const HeavyHitters::Entry& entry : candidate.others().Sorted()) {
    // Every value above the share is listed by the candidate's counters
    // (they keep each one on more than 1 in 1000 of its digests); a range
    // that reaches above the share is listed, with the range.
    if (!frequent(entry.at_most)) continue;
    if (listed.count(entry.key) != 0) continue;
    out->push_back({member, digest_key_hex(entry.key), false, entry.at_least, entry.at_most,
                    baseline.others().SeenAtMost(entry.key)});
  }
}

std::vector<ShareRow> WorstRows(const Summary& b, const Summary& c) {
  std::vector<ShareRow> rows;
  ShareRow healthy;
  healthy.kind = RowKind::kWorst;
  healthy.name = "healthy";
  healthy.fall_is_worse = true;
  healthy.severity = Severity::kNote;  // fewer healthy: more with a note or worse
  healthy.baseline = b.healthy();
  healthy.candidate = c.healthy();
  rows.push_back(healthy);
  for (Severity severity : {Severity::kNote, Severity::kWarning, Severity::kProblem}) {
    ShareRow row;
    row.kind = RowKind::kWorst;
    row.name = severity_name(severity);
    row.severity = severity;
    row.baseline = b.worst(severity);
    row.candidate = c.worst(severity);
    rows.push_back(row);
  }
  return rows;
}

std::vector<ShareRow> CodeRows(const Summary& b, const Summary& c) {
  std::vector<ShareRow> rows;
  for (int i = 0; i < kFindingCodeCount; ++i) {
    const FindingCode code = static_cast<FindingCode>(i);
    ShareRow row;
    row.name = finding_info(code).code;
    row.severity = finding_info(code).severity;
    row.baseline = b.count(code);
    row.candidate = c.count(code);
    rows.push_back(row);
  }
  // The most frequent first, as the summary lists them.
  const double nb = static_cast<double>(b.reports());
  const double nc = static_cast<double>(c.reports());
  std::stable_sort(rows.begin(), rows.end(), [&](const ShareRow& x, const ShareRow& y) {
    return static_cast<double>(x.baseline) / nb + static_cast<double>(x.candidate) / nc >
           static_cast<double>(y.baseline) / nb + static_cast<double>(y.candidate) / nc;
  });
  return rows;
}

}  // namespace

const char* word_name(Word word) {
  static const char* const kNames[] = {"worse", "better", "no clear difference"};
  return kNames[static_cast<int>(word)];
}

Comparison judge_rows(const std::vector<CountedRows>& counted, double alpha) {
  Comparison result;
  result.alpha = alpha;
  const double z95 = normal_quantile_two_sided(kShownLevel);
  for (const CountedRows& unit : counted) {
    if (unit.baseline_total == 0 || unit.candidate_total == 0) continue;
    for (const ShareRow& row : unit.rows) {
      if (row.baseline == 0 && row.candidate == 0) continue;
      result.rows.push_back(Measured(unit, row, z95));
    }
  }
  result.compared = result.rows.size();
  if (result.rows.empty()) return result;
  std::vector<double> p;
  for (const JudgedRow& j : result.rows) p.push_back(j.p);
  const std::vector<double> adjusted = holm_adjusted(p);
  // Holm's first step is the strictest: alpha over every row compared.
  const double strictest =
      normal_quantile_two_sided(1 - alpha / static_cast<double>(result.compared));
  for (size_t i = 0; i < result.rows.size(); ++i) {
    JudgedRow& j = result.rows[i];
    j.p_holm = adjusted[i];
    if (j.p_holm <= alpha && j.difference != 0) j.word = Worse(j) ? Word::kWorse : Word::kBetter;
    j.detectable = Detectable(j, strictest);
    result.detectable = std::max(result.detectable, j.detectable);
  }
  std::stable_sort(result.rows.begin(), result.rows.end(),
                   [](const JudgedRow& a, const JudgedRow& b) {
                     if (Rank(a.word) != Rank(b.word)) return Rank(a.word) < Rank(b.word);
                     if (a.word == Word::kNoClearDifference) return false;
                     if (a.z != b.z) return a.z > b.z;
                     // A code names the cause, where its worst row only
                     // repeats the same count.
                     if (a.row.kind != b.row.kind) return a.row.kind == RowKind::kCode;
                     return std::abs(a.difference) > std::abs(b.difference);
                   });
  return result;
}

bool compare_summaries(const Summary& baseline, const Summary& candidate, double alpha,
                       Comparison* comparison, std::string* error) {
  if (baseline.reports() == 0 || candidate.reports() == 0) {
    *error = std::string("the ") + (baseline.reports() == 0 ? "baseline" : "candidate") +
             " summary counts no reports: there is nothing to compare";
    return false;
  }
  const struct {
    const char* option;
    const DigestTotals& b;
    const DigestTotals& c;
  } kMembers[] = {{"--source-sha256", baseline.source(), candidate.source()},
                  {"--payload-sha256", baseline.payload(), candidate.payload()}};
  for (const auto& m : kMembers) {
    if (m.b.expected() != m.c.expected()) {
      *error = std::string("the summaries were made with other expected digests (") +
               m.option + "): a share of digest findings means something else in each; "
               "summarise both with the same expected digests";
      return false;
    }
  }
  CountedRows reports;
  reports.unit = "reports";
  reports.baseline_total = baseline.reports();
  reports.candidate_total = candidate.reports();
  reports.rows = WorstRows(baseline, candidate);
  for (ShareRow& row : CodeRows(baseline, candidate)) reports.rows.push_back(std::move(row));
  *comparison = judge_rows({reports}, alpha);
  NewValues("source", baseline.source(), candidate.source(), candidate.reports(),
            &comparison->new_digests);
  NewValues("payload", baseline.payload(), candidate.payload(), candidate.reports(),
            &comparison->new_digests);
  return true;
}

bool comparison_fails(const Comparison& comparison, Severity fail_on) {
  for (const JudgedRow& j : comparison.rows) {
    if (j.word == Word::kWorse && (j.row.always_fails || j.row.severity >= fail_on)) return true;
  }
  return false;
}
