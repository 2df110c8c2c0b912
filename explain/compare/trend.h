// SPDX-License-Identifier: Apache-2.0
#ifndef OTA_EXPLAIN_TREND_H
#define OTA_EXPLAIN_TREND_H

#include <cstdint>
#include <string>
#include <vector>

#include "compare.h"
#include "summary.h"

// Summaries in time order, row by row: each row's share in every summary,
// and the change from the first to the last judged as --compare judges two
// summaries (the same rows, intervals, correction and words). A row is a
// verdict or a code, of reports or (tagged) of devices.

struct TrendRow {
  std::string unit;  // "reports", "devices"
  RowKind kind = RowKind::kCode;
  std::string name;
  // Per summary, in order: the row's count and its unit's total; a summary
  // that does not count the row (a cohort without a row there) has
  // present false.
  std::vector<uint64_t> counts;
  std::vector<uint64_t> totals;
  std::vector<bool> present;
  // The first summary against the last.
  JudgedRow change;
};

struct TrendGroup {
  std::string value;           // the cohort's value; "" for the whole fleet
  std::vector<TrendRow> rows;  // in the order of the first-to-last comparison
  Comparison last;             // the first against the last, whole
};

struct Trend {
  std::vector<std::string> labels;
  std::vector<uint64_t> reports;  // per summary
  std::string by;                 // the --by field, "" for the whole fleet
  // The whole fleet, or with by one group per cohort value that has a row
  // in the first and in the last summary.
  std::vector<TrendGroup> groups;
  // Cohort values with a row in the last summary that the first has not:
  // no change can be judged for them.
  std::vector<std::string> unjudged;
};

// The trend of summaries (at least two), labelled in order; with by, per
// cohort of that field. False with *error when they cannot be compared as
// --compare compares two (other expected digests, filters or fields; a
// summary without reports) or a summary was not made --by that field.
bool trend_of(const std::vector<const Summary*>& summaries, const std::vector<std::string>& labels,
              const std::string& by, double alpha, Trend* trend, std::string* error);

// Eight levels of a share among a row's shares, lowest first: Unicode block
// elements, or ASCII for a terminal that is not UTF-8. An absent share is a
// space; a row whose shares are all equal stands at the lowest level when
// they are 0, else at the middle.
std::string sparkline(const std::vector<double>& shares, const std::vector<bool>& present,
                      bool utf8);

// The answer first ("the last clearly worse on 2 rows; the first: ..."),
// the summaries in order, then per group each row's first and last share,
// its change with the 95 % interval and word, and its sparkline.
void render_trend_text(std::string* out, const Trend& trend, bool utf8);
// One JSON line ("format" kTrendFormat, "version" 1): every count, total
// and share of every summary, and each row's change.
void render_trend_json(std::string* out, const Trend& trend);
inline constexpr char kTrendFormat[] = "ota-backup-explain-trend";

// The pieces of the text that other forms show in the same words: the
// first line; a row's name ("worst problem", "healthy (devices)"); its
// change ("2.0 % \u2192 20.0 %, +18.0 points, 95 % interval +15.1 to +21.0").
std::string trend_headline(const Trend& trend);
std::string trend_row_name(const TrendRow& row);
std::string trend_row_figures(const TrendRow& row);
// A row's share in each summary, in order (0 where it is absent).
std::vector<double> trend_shares(const TrendRow& row);

#endif  // OTA_EXPLAIN_TREND_H
