// SPDX-License-Identifier: Apache-2.0
#ifndef OTA_EXPLAIN_PAGES_H
#define OTA_EXPLAIN_PAGES_H

#include <string>
#include <vector>

#include "compare.h"
#include "forest_plot.h"
#include "html_writer.h"
#include "summary.h"
#include "trend.h"

// The pages --html writes: one self-contained HTML document each (see
// html_writer.h), from the top the verdict in the text's own words, the
// gates, then the figures of the kind of page, every one of them also in a
// data- attribute with the value --json gives.

// A gate's result as its line on standard error tells it.
struct PageGate {
  std::string name;     // "--fail-on problem:2"
  std::string figure;   // "3 of 120 devices (2.50 %)"
  std::string limit;    // "2 %"
  std::string outcome;  // "pass", "fail", "too few"
};

// The gates' section, which every kind of page shows below its banner
// (nothing when there are none), and the banner's tone they give: bad when
// one fails, good when all pass, else fallback.
// A judged difference as a plot row: its word, points and interval; the
// caller adds the label, the figures and the data- attributes.
ForestRow judged_forest_row(const JudgedRow& judged);

void gates_section(HtmlPage* page, const std::vector<PageGate>& gates);
Tone gates_tone(const std::vector<PageGate>& gates, Tone fallback);

// A summary, one pass or a merge: verdicts (reports, devices), gates, with
// --by the cohorts as bars stacked by verdict, root causes with their next
// steps, digest values, lines that were not reports.
std::string summary_page(const Summary& summary, const std::vector<PageGate>& gates);

// Comparisons: one of two summaries (--compare), or each cohort against
// the baseline's (--by with --baseline; by, baseline_value and
// candidate_value set as given, not yet escaped), the worst first. Each as
// a forest plot, rows of no clear difference folded below. not_compared:
// a line about rows that were not compared ("" for none).
std::string comparison_page(const std::vector<Comparison>& comparisons,
                            const std::vector<PageGate>& gates, const std::string& not_compared);

// A trend (--trend): per group each row's share in every summary as a line
// chart with its points labelled, its change from the first to the last
// with the 95 % interval and word as the text gives them, the changes as a
// forest plot; rows of no clear change folded below.
std::string trend_page(const Trend& trend, const std::vector<PageGate>& gates);

#endif  // OTA_EXPLAIN_PAGES_H
