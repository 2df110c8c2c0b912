// SPDX-License-Identifier: Apache-2.0
#ifndef OTA_EXPLAIN_COMPARE_H
#define OTA_EXPLAIN_COMPARE_H

#include <cstdint>
#include <string>
#include <vector>

#include "bars.h"
#include "findings.h"
#include "sequential.h"
#include "stats.h"
#include "summary.h"

// A candidate's summary against its baseline's, row by row: for each
// verdict and each code, the share of reports (and of devices) in each, the
// difference with its 95 % interval, and a word. Each row is tested by the interval's own
// test (newcombe_z), and the words come from Holm's step-down over all rows
// compared at once, so that the chance of any row called different by
// chance alone stays at most alpha. That holds for one look; a sequential
// comparison (sequential.h) holds over every look at growing counts.

enum class RowKind { kVerdict, kCode, kUnreadable };

// One share to compare: how many of each side's units it counts.
struct ShareRow {
  RowKind kind = RowKind::kCode;
  std::string name;             // a verdict's or a code's: "healthy", "active-present"
  bool fall_is_worse = false;   // the healthy row: fewer is worse
  // Gating: a clearly worse row fails --fail-on at or below this severity;
  // always_fails rows (inconclusive) fail at any.
  Severity severity = Severity::kNote;
  bool always_fails = false;
  uint64_t baseline = 0;
  uint64_t candidate = 0;
  // For shares of estimated counts (devices beyond a sketch's exact
  // range): each share's relative standard error, else 0.
  double baseline_error = 0;
  double candidate_error = 0;
};

// Rows counted over one unit of both summaries.
struct CountedRows {
  std::string unit;  // "reports", "devices"
  uint64_t baseline_total = 0;
  uint64_t candidate_total = 0;
  bool estimated = false;  // some count of this unit is an estimate
  std::vector<ShareRow> rows;
};

// kTooFew: a side has fewer devices (reports when untagged) than the
// minimum asked for, so no row is called worse or better.
enum class Word { kWorse, kBetter, kNoClearDifference, kTooFew };
// "worse", "better", "no clear difference", "too few"
const char* word_name(Word word);

struct JudgedRow {
  ShareRow row;
  std::string unit;
  uint64_t baseline_total = 0;
  uint64_t candidate_total = 0;
  double baseline_share = 0;
  double candidate_share = 0;
  double difference = 0;  // candidate minus baseline, as a share
  Interval interval;      // of the difference, 95 %
  double z = 0;           // newcombe_z: how far from no difference
  double p = 1;           // two-sided, the row alone
  double p_holm = 1;      // Holm-adjusted over every row compared
  // The smallest change in the bad direction that this row would show at
  // the correction's strictest level (alpha / rows compared), as a share.
  double detectable = 0;
  // False when no change in the bad direction could show: the row stands
  // where it cannot get worse (a share at 100 %, healthy at 0 %), or the
  // counts are too few for even the largest change. detectable is 0 then.
  bool tellable = false;
  Word word = Word::kNoClearDifference;
};

// A digest value on more than 1 in kNewDigestShare of the candidate's
// reports that the baseline's counters do not list.
struct NewDigest {
  std::string member;  // "source", "payload"
  std::string sha256;
  bool expected = false;  // one of the summaries' expected values
  uint64_t at_least = 0;  // the candidate's count lies in [at_least, at_most]
  uint64_t at_most = 0;
  // The baseline saw it at most this often: 0 when it surely never did (its
  // counters are exact, or their filter shows the value never left them).
  uint64_t baseline_at_most = 0;
};
constexpr uint64_t kNewDigestShare = 1000;

// How rows are judged, and when a side is too small to judge.
struct CompareOptions {
  double alpha = 0.05;
  // Anytime-valid words and intervals (sequential.h) instead of the
  // fixed-sample ones.
  bool sequential = false;
  // A side with fewer devices than this (reports when untagged) gives
  // kTooFew; 0 judges any.
  uint64_t min_devices = 0;
  // The severity whose share a side with too few shows.
  Severity fail_on = Severity::kProblem;
};

// A side with too few devices: how many, and its share at fail_on or worse
// (inconclusive counting as failing) with that share's 95 % Wilson interval.
struct TooFewSide {
  std::string side;  // "baseline", "candidate"
  std::string unit;  // "devices", "reports"
  uint64_t count = 0;
  uint64_t failing = 0;
  double share = 0;
  Interval interval;
};

struct Comparison {
  // With --by and --baseline: the field and the two values compared.
  std::string by;
  std::string baseline_value;
  std::string candidate_value;
  double alpha = 0.05;
  bool sequential = false;
  // The units compared, reports first, with their totals. Summaries add a
  // unit "lines" (reports and unreadable lines) whose one row, "unreadable",
  // is the share of lines that were no report.
  std::vector<CountedRows> units;
  // Clearly worse rows first, the most significant first; then clearly
  // better ones likewise; then the others in the order they were given.
  // Rows that neither side counts are left out.
  std::vector<JudgedRow> rows;
  size_t compared = 0;
  // The largest of the first unit's tellable rows' detectable changes: on
  // the row hardest to tell, a change smaller than this cannot be told from
  // chance. tellable is false when no row of that unit can show a change.
  double detectable = 0;
  bool tellable = false;
  // Lines that were no report, of each side, when the sides carry them.
  bool unreadable_known = false;
  uint64_t baseline_unreadable = 0;
  uint64_t candidate_unreadable = 0;
  // Cohorts of a summary that holds one made before unreadable lines were
  // counted by cohort: their share cannot be given, and the output says so.
  bool unreadable_untold = false;
  // The sides with fewer devices than CompareOptions::min_devices; when any,
  // every row's word is kTooFew.
  uint64_t min_devices = 0;
  Severity fail_on = Severity::kProblem;
  std::vector<TooFewSide> too_few;
  std::vector<NewDigest> new_digests;
};

// Judges every row of every unit as one family at level options.alpha
// (fixed or sequential; min_devices is the callers' to apply).
Comparison judge_rows(const std::vector<CountedRows>& counted, const CompareOptions& options);

// The comparison of two summaries: verdict rows and codes, of reports and,
// when tagged, of devices; the share of unreadable lines; new digest
// values. False with *error when they cannot be compared: a side that read
// no line, or summaries made with other expected digests, --where filters,
// or fields.
bool compare_summaries(const Summary& baseline, const Summary& candidate,
                       const CompareOptions& options, Comparison* comparison,
                       std::string* error);
// Two groups of one summary (cohorts): verdict rows and codes of reports,
// and verdict rows of devices when tagged. False with *error when a side
// has no reports.
bool compare_groups(const GroupCounts& baseline, const GroupCounts& candidate, bool tagged,
                    const CompareOptions& options, Comparison* comparison, std::string* error);

// Two cohorts of one summary (--by FIELD --baseline VALUE): compare_groups'
// rows and, when the summary counts unreadable lines by cohort, the share
// of each cohort's lines that were no report; else unreadable_untold. The
// devices of a summary of latest reports are its reports, exactly. False
// with *error when neither unit has counts on both sides.
bool compare_cohorts(const Summary& summary, const Cohort& baseline, const Cohort& candidate,
                     const CompareOptions& options, Comparison* comparison, std::string* error);

// What a comparison says to a gate at fail_on: kFail when a row is clearly
// worse and gates at fail_on (see ShareRow), kTooFew when a side has too few
// devices, else kPass.
enum class CompareOutcome { kPass, kFail, kTooFew };
CompareOutcome comparison_outcome(const Comparison& comparison, Severity fail_on);
inline bool comparison_fails(const Comparison& comparison, Severity fail_on) {
  return comparison_outcome(comparison, fail_on) == CompareOutcome::kFail;
}

// The verdict first ("candidate worse: ..." or "no clear difference; ..."),
// then the rows by word, then the new digest values; lines of at most 80
// columns after the first.
// Under each row, its difference and 95 % interval drawn on one scale for
// all rows, 0 in the middle, as style allows.
void render_comparison_text(std::string* out, const Comparison& comparison,
                            const TextStyle& style = {});
// One JSON line ("format" kComparisonFormat, "version" 1), with "by",
// "baseline_value" and "candidate_value" for cohorts.
void render_comparison_json(std::string* out, const Comparison& comparison);
inline constexpr char kComparisonFormat[] = "ota-backup-explain-comparison";

// The pieces of the text that other forms show in the same words: the
// first line; a row's name ("worst problem (devices)"); its figures
// ("1.2 % \u2192 3.4 %, +2.2 points, 95 % interval +1.1 to +3.3").
std::string comparison_headline(const Comparison& comparison);
std::string comparison_row_name(const JudgedRow& row);
std::string comparison_row_figures(const JudgedRow& row);
// A share as the JSON line's points: percent, to four decimals.
double rounded_points(double share);

#endif  // OTA_EXPLAIN_COMPARE_H
