// SPDX-License-Identifier: Apache-2.0
#include "compare.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace {

constexpr double kShownLevel = 0.95;

double Share(uint64_t count, uint64_t of) {
  return of == 0 ? 0.0 : static_cast<double>(count) / static_cast<double>(of);
}

JudgedRow Measured(const CountedRows& unit, const ShareRow& row, double z95, bool sequential) {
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
  const double e1 = row.baseline_error;
  const double e2 = row.candidate_error;
  if (sequential) {
    j.interval = sequential_difference(x1, n1, x2, n2, 1 - kShownLevel, e1, e2);
    j.z = sequential_z(x1, n1, x2, n2, e1, e2);
    j.p = sequential_p(x1, n1, x2, n2, e1, e2);
    return j;
  }
  j.interval = newcombe(x1, n1, x2, n2, z95, e1, e2);
  j.z = newcombe_z(x1, n1, x2, n2, e1, e2);
  j.p = two_sided_p(j.z);
  return j;
}

// The change that makes a row worse: a rise of its share, or for the
// healthy row a fall, which is a rise of its complement. level: the
// correction's strictest, alpha over the rows compared. Sets detectable and
// tellable.
void Detectable(JudgedRow* j, double level, bool sequential) {
  const double n1 = static_cast<double>(j->baseline_total);
  const double n2 = static_cast<double>(j->candidate_total);
  double x1 = static_cast<double>(j->row.baseline);
  double e1 = j->row.baseline_error;
  double e2 = j->row.candidate_error;
  if (j->row.fall_is_worse) {
    // The same error in points, relative to the complement's share.
    const double p = j->baseline_share;
    const double scale = p < 1 ? p / (1 - p) : 0;
    x1 = n1 - x1;
    e1 *= scale;
    e2 *= scale;
  }
  const double room = 1 - x1 / n1;  // how far the bad share can still rise
  const double rise =
      sequential ? sequential_detectable_rise(x1, n1, n2, level, e1, e2)
                 : detectable_rise(x1, n1, n2, normal_quantile_two_sided(1 - level), e1, e2);
  // Both return all the room when no share within it can be told.
  j->tellable = room > 0 && rise < room;
  j->detectable = j->tellable ? rise : 0;
}

bool Worse(const JudgedRow& j) { return j.row.fall_is_worse ? j.difference < 0 : j.difference > 0; }

int Rank(Word word) { return static_cast<int>(word); }

// Clearly worse rows first, the most significant first; then clearly
// better ones likewise; then the others in the order they came.
void SortRows(std::vector<JudgedRow>* rows) {
  std::stable_sort(rows->begin(), rows->end(), [](const JudgedRow& a, const JudgedRow& b) {
    if (Rank(a.word) != Rank(b.word)) return Rank(a.word) < Rank(b.word);
    if (a.word != Word::kWorse && a.word != Word::kBetter) return false;
    if (a.z != b.z) return a.z > b.z;
    // A code names the cause, where its worst row only repeats the same
    // count.
    if (a.row.kind != b.row.kind) return a.row.kind == RowKind::kCode;
    return std::abs(a.difference) > std::abs(b.difference);
  });
}

// The lines of a summary, reports and unreadable ones, with the share
// that were no report as its one row: a build that breaks collection on
// its own devices must not drop out of its own comparison.
CountedRows LineRows(uint64_t b_reports, uint64_t b_unreadable, uint64_t c_reports,
                     uint64_t c_unreadable) {
  CountedRows lines;
  lines.unit = "lines";
  lines.baseline_total = b_reports + b_unreadable;
  lines.candidate_total = c_reports + c_unreadable;
  ShareRow row;
  row.kind = RowKind::kUnreadable;
  row.name = "unreadable";
  row.severity = Severity::kProblem;
  row.baseline = b_unreadable;
  row.candidate = c_unreadable;
  lines.rows.push_back(row);
  return lines;
}

// Marks the comparison too few when a side has fewer than min devices
// (reports untagged): the rows of reports and devices, and the lines row
// too when a side has fewer lines than that. latest: each device has one
// report, so the devices are counted exactly as the reports.
void ApplyMinimum(const CompareOptions& options, const GroupCounts& b, const GroupCounts& c,
                  bool tagged, bool latest, Comparison* comparison) {
  comparison->min_devices = options.min_devices;
  comparison->fail_on = options.fail_on;
  const GroupCounts* sides[] = {&b, &c};
  const char* const kSides[] = {"baseline", "candidate"};
  for (int i = 0; i < 2; ++i) {
    const GroupCounts& g = *sides[i];
    TooFewSide side;
    side.side = kSides[i];
    side.unit = tagged ? "devices" : "reports";
    const bool estimated = tagged && !latest;
    side.count = estimated ? g.devices().Count() : g.reports();
    if (side.count >= options.min_devices) continue;
    side.failing = std::min(side.count, estimated ? g.failing_devices(options.fail_on).Count()
                                                   : g.failing(options.fail_on));
    if (side.count != 0) {
      const double n = static_cast<double>(side.count);
      side.share = static_cast<double>(side.failing) / n;
      side.interval = wilson(static_cast<double>(side.failing), n, normal_quantile_two_sided(kShownLevel));
    }
    comparison->too_few.push_back(side);
  }
  if (comparison->too_few.empty()) return;
  for (JudgedRow& j : comparison->rows) {
    const bool lines = j.unit == "lines";
    if (!lines || std::min(j.baseline_total, j.candidate_total) < options.min_devices) {
      j.word = Word::kTooFew;
    }
  }
  SortRows(&comparison->rows);
}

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

constexpr Verdict kVerdicts[] = {Verdict::kHealthy, Verdict::kNote, Verdict::kWarning,
                                 Verdict::kProblem, Verdict::kInconclusive};

// How a verdict's row gates: healthy falling means more reports with a note
// or worse; inconclusive fails at any level.
ShareRow VerdictRow(Verdict verdict) {
  ShareRow row;
  row.kind = RowKind::kVerdict;
  row.name = verdict_name(verdict);
  row.fall_is_worse = verdict == Verdict::kHealthy;
  row.always_fails = verdict == Verdict::kInconclusive;
  const Severity kSeverities[] = {Severity::kNote, Severity::kNote, Severity::kWarning,
                                  Severity::kProblem, Severity::kProblem};
  row.severity = kSeverities[static_cast<int>(verdict)];
  return row;
}

ShareRow CodeRow(FindingCode code) {
  ShareRow row;
  row.name = finding_info(code).code;
  row.severity = finding_info(code).severity;
  return row;
}

CountedRows ReportRows(const GroupCounts& b, const GroupCounts& c) {
  CountedRows reports;
  reports.unit = "reports";
  reports.baseline_total = b.reports();
  reports.candidate_total = c.reports();
  for (Verdict verdict : kVerdicts) {
    ShareRow row = VerdictRow(verdict);
    row.baseline = b.verdict(verdict);
    row.candidate = c.verdict(verdict);
    reports.rows.push_back(row);
  }
  std::vector<ShareRow> codes;
  for (int i = 0; i < kFindingCodeCount; ++i) {
    const FindingCode code = static_cast<FindingCode>(i);
    ShareRow row = CodeRow(code);
    row.baseline = b.count(code);
    row.candidate = c.count(code);
    codes.push_back(row);
  }
  // The most frequent first, as the summary lists them.
  const double nb = static_cast<double>(b.reports());
  const double nc = static_cast<double>(c.reports());
  std::stable_sort(codes.begin(), codes.end(), [&](const ShareRow& x, const ShareRow& y) {
    return static_cast<double>(x.baseline) / nb + static_cast<double>(x.candidate) / nc >
           static_cast<double>(y.baseline) / nb + static_cast<double>(y.candidate) / nc;
  });
  reports.rows.insert(reports.rows.end(), codes.begin(), codes.end());
  return reports;
}

// A share of two device counters: the counts, and its relative standard
// error from those that are estimates (taken as independent, which
// overstates it: the part is a subset of the whole).
struct DeviceShare {
  uint64_t count;
  double error;
};
DeviceShare DeviceShareOf(const DistinctCounter& part, const DistinctCounter& whole) {
  const double a = part.exact() ? 0 : DistinctCounter::kRelativeError;
  const double b = whole.exact() ? 0 : DistinctCounter::kRelativeError;
  return {part.Count(), std::sqrt(a * a + b * b)};
}

// Devices by verdict, and by code when the counters are given (the whole
// fleet has them, a cohort does not). latest: each device has one report,
// so its devices are the reports themselves, exactly.
CountedRows DeviceRows(const GroupCounts& b, const GroupCounts& c, const Summary* bs,
                       const Summary* cs, bool latest) {
  CountedRows devices;
  devices.unit = "devices";
  const DistinctCounter all_b = b.devices();
  const DistinctCounter all_c = c.devices();
  // An estimate is never shown above the reports it counts.
  devices.baseline_total = device_count(all_b, b.reports(), latest).count;
  devices.candidate_total = device_count(all_c, c.reports(), latest).count;
  devices.estimated = !latest && (!all_b.exact() || !all_c.exact());
  // reports_b, reports_c: the reports behind the row's devices.
  auto add = [&](ShareRow row, const DistinctCounter& in_b, const DistinctCounter& in_c,
                 uint64_t reports_b, uint64_t reports_c) {
    DeviceShare x = DeviceShareOf(in_b, all_b);
    DeviceShare y = DeviceShareOf(in_c, all_c);
    if (latest) {
      x = {reports_b, 0};
      y = {reports_c, 0};
    }
    row.baseline = std::min(x.count, devices.baseline_total);
    row.candidate = std::min(y.count, devices.candidate_total);
    row.baseline_error = x.error;
    row.candidate_error = y.error;
    devices.estimated = devices.estimated || x.error != 0 || y.error != 0;
    devices.rows.push_back(row);
  };
  for (Verdict verdict : kVerdicts) {
    add(VerdictRow(verdict), b.devices(verdict), c.devices(verdict), b.verdict(verdict),
        c.verdict(verdict));
  }
  if (bs != nullptr && cs != nullptr) {
    for (int i = 0; i < kFindingCodeCount; ++i) {
      const FindingCode code = static_cast<FindingCode>(i);
      add(CodeRow(code), bs->code_devices(code), cs->code_devices(code), bs->count(code),
          cs->count(code));
    }
  }
  return devices;
}

// What makes two summaries count differently, in words; "" for nothing.
std::string ShapeDifference(const SummaryShape& b, const SummaryShape& c) {
  const SummaryShape x = b.Normalised();
  const SummaryShape y = c.Normalised();
  if (x.expected.source_sha256 != y.expected.source_sha256) {
    return "other expected digests (--source-sha256)";
  }
  if (x.expected.payload_sha256 != y.expected.payload_sha256) {
    return "other expected digests (--payload-sha256)";
  }
  if (x.where != y.where) return "other --where filters";
  if (x.tagged != y.tagged) return "--tagged for one and not the other";
  if (x.fields != y.fields) return "other --fields";
  // Each device once, by its latest report, or under every report it sent.
  if (x.latest != y.latest) return "--latest for one and not the other";
  if (x.latest_by != y.latest_by) return "--latest-by of other fields";
  return "";
}

// Judges the units that both sides count; false with *error when there is
// none. A side of a summary that read only unreadable lines still has its
// lines to compare.
bool Judge(std::vector<CountedRows> units, const CompareOptions& options, Comparison* comparison,
           std::string* error) {
  bool any = false;
  for (const CountedRows& unit : units) any = any || (unit.baseline_total != 0 && unit.candidate_total != 0);
  if (!any) {
    const CountedRows& first = units.front();
    const bool lines = units.back().unit == "lines";
    *error = std::string("the ") + (first.baseline_total == 0 ? "baseline" : "candidate") +
             " counts no " + first.unit + (lines ? " and no unreadable lines" : "") +
             ": there is nothing to compare";
    return false;
  }
  *comparison = judge_rows(units, options);
  for (CountedRows& unit : units) unit.rows.clear();
  comparison->units = std::move(units);
  return true;
}

}  // namespace

const char* word_name(Word word) {
  static const char* const kNames[] = {"worse", "better", "no clear difference", "too few"};
  return kNames[static_cast<int>(word)];
}

Comparison judge_rows(const std::vector<CountedRows>& counted, const CompareOptions& options) {
  Comparison result;
  const double alpha = options.alpha;
  result.alpha = alpha;
  result.sequential = options.sequential;
  const double z95 = normal_quantile_two_sided(kShownLevel);
  for (const CountedRows& unit : counted) {
    if (unit.baseline_total == 0 || unit.candidate_total == 0) continue;
    for (const ShareRow& row : unit.rows) {
      if (row.baseline == 0 && row.candidate == 0) continue;
      result.rows.push_back(Measured(unit, row, z95, options.sequential));
    }
  }
  result.compared = result.rows.size();
  if (result.rows.empty()) return result;
  std::vector<double> p;
  for (const JudgedRow& j : result.rows) p.push_back(j.p);
  const std::vector<double> adjusted = holm_adjusted(p);
  // Holm's first step is the strictest: alpha over every row compared.
  const double strictest = alpha / static_cast<double>(result.compared);
  for (size_t i = 0; i < result.rows.size(); ++i) {
    JudgedRow& j = result.rows[i];
    j.p_holm = adjusted[i];
    if (j.p_holm <= alpha && j.difference != 0) j.word = Worse(j) ? Word::kWorse : Word::kBetter;
    Detectable(&j, strictest, options.sequential);
    // Said of the first unit (reports): device estimates would only blur it.
    if (j.unit == result.rows.front().unit && j.tellable) {
      result.tellable = true;
      result.detectable = std::max(result.detectable, j.detectable);
    }
  }
  SortRows(&result.rows);
  return result;
}

bool compare_summaries(const Summary& baseline, const Summary& candidate,
                       const CompareOptions& options, Comparison* comparison,
                       std::string* error) {
  const std::string difference = ShapeDifference(baseline.shape(), candidate.shape());
  if (!difference.empty()) {
    *error = "the summaries were made with " + difference +
             ": the same report counts differently in each; summarise both alike";
    return false;
  }
  std::vector<CountedRows> units = {ReportRows(baseline.fleet(), candidate.fleet())};
  if (baseline.tagged()) {
    units.push_back(DeviceRows(baseline.fleet(), candidate.fleet(), &baseline, &candidate,
                               baseline.shape().latest));
  }
  units.push_back(
      LineRows(baseline.reports(), baseline.malformed(), candidate.reports(), candidate.malformed()));
  if (!Judge(std::move(units), options, comparison, error)) return false;
  comparison->unreadable_known = true;
  comparison->baseline_unreadable = baseline.malformed();
  comparison->candidate_unreadable = candidate.malformed();
  ApplyMinimum(options, baseline.fleet(), candidate.fleet(), baseline.tagged(),
               baseline.shape().latest, comparison);
  NewValues("source", baseline.source(), candidate.source(), candidate.reports(),
            &comparison->new_digests);
  NewValues("payload", baseline.payload(), candidate.payload(), candidate.reports(),
            &comparison->new_digests);
  return true;
}

bool compare_groups(const GroupCounts& baseline, const GroupCounts& candidate, bool tagged,
                    const CompareOptions& options, Comparison* comparison, std::string* error) {
  std::vector<CountedRows> units = {ReportRows(baseline, candidate)};
  if (tagged) units.push_back(DeviceRows(baseline, candidate, nullptr, nullptr, false));
  if (!Judge(std::move(units), options, comparison, error)) return false;
  ApplyMinimum(options, baseline, candidate, tagged, false, comparison);
  return true;
}

bool compare_cohorts(const Summary& summary, const Cohort& baseline, const Cohort& candidate,
                     const CompareOptions& options, Comparison* comparison, std::string* error) {
  const GroupCounts& b = baseline.counts;
  const GroupCounts& c = candidate.counts;
  const bool latest = summary.shape().latest;
  const bool known = !summary.cohorts().unreadable_partial();
  std::vector<CountedRows> units = {ReportRows(b, c)};
  if (summary.tagged()) units.push_back(DeviceRows(b, c, nullptr, nullptr, latest));
  if (known) units.push_back(LineRows(b.reports(), b.unreadable(), c.reports(), c.unreadable()));
  if (!Judge(std::move(units), options, comparison, error)) return false;
  comparison->unreadable_known = known;
  comparison->unreadable_untold = !known;
  comparison->baseline_unreadable = b.unreadable();
  comparison->candidate_unreadable = c.unreadable();
  ApplyMinimum(options, b, c, summary.tagged(), latest, comparison);
  return true;
}

CompareOutcome comparison_outcome(const Comparison& comparison, Severity fail_on) {
  for (const JudgedRow& j : comparison.rows) {
    if (j.word == Word::kWorse && (j.row.always_fails || j.row.severity >= fail_on)) {
      return CompareOutcome::kFail;
    }
  }
  return comparison.too_few.empty() ? CompareOutcome::kPass : CompareOutcome::kTooFew;
}
