// SPDX-License-Identifier: Apache-2.0
// Comparisons as a page: each a forest plot of its rows, the rows found
// different on top (worse first, as the text orders them), the rows of no
// clear difference folded below.

#include "forest_plot.h"
#include "pages.h"
#include "text_format.h"

// Rounds the difference and both interval ends with rounded_points, so the dot and line sit where
// the shown figures say. The word comes from word_name. The label, figures and data are left empty
// for Row to fill in.
ForestRow judged_forest_row(const JudgedRow& judged) {
  ForestRow row;
  row.word = word_name(judged.word);
  row.points = rounded_points(judged.difference);
  row.low = rounded_points(judged.interval.low);
  row.high = rounded_points(judged.interval.high);
  return row;
}

namespace {

// As the text, the first few new digest values; --json has them all.
constexpr size_t kShownDigests = 10;

// Starts from judged_forest_row, then adds the shown label, the figures and a data string. The
// data string begins with a space because forest_plot appends it straight after the closing quote
// of data-high. Every value in it is already passed through html_attribute or a number formatter,
// so it can go into the tag as it is.
ForestRow Row(const JudgedRow& j) {
  ForestRow row = judged_forest_row(j);
  row.label = comparison_row_name(j);
  row.figures = comparison_row_figures(j);
  // Any kind other than kVerdict is written as "code". Both shares are rounded the same way as the
  // points, while p and p_holm are written unrounded.
  row.data = " data-unit=\"" + html_attribute(j.unit) + "\" data-kind=\"" +
             (j.row.kind == RowKind::kVerdict ? "verdict" : "code") + "\" data-name=\"" +
             html_attribute(j.row.name) + "\" data-baseline-count=\"" +
             std::to_string(j.row.baseline) + "\" data-baseline-of=\"" +
             std::to_string(j.baseline_total) + "\" data-baseline-percent=\"" +
             json_number(rounded_points(j.baseline_share)) + "\" data-candidate-count=\"" +
             std::to_string(j.row.candidate) + "\" data-candidate-of=\"" +
             std::to_string(j.candidate_total) + "\" data-candidate-percent=\"" +
             json_number(rounded_points(j.candidate_share)) + "\" data-p=\"" + json_number(j.p) +
             "\" data-p-holm=\"" + json_number(j.p_holm) + "\"";
  return row;
}

// Makes two passes, first the baseline totals and then the candidate totals, over the same units.
// For example, reports 120/150 and an estimated devices 40/55 give "baseline: 120 reports, about
// 40 devices; candidate: 150 reports, about 55 devices".
std::string Units(const Comparison& c) {
  std::string text;
  for (const bool baseline : {true, false}) {
    text += baseline ? "baseline: " : "; candidate: ";
    for (const CountedRows& unit : c.units) {
      // Compares addresses rather than values, so only the first unit goes without a leading
      // comma, even when two units are equal.
      if (&unit != &c.units.front()) text += ", ";
      text += text_format("%s%llu %s", unit.estimated ? "about " : "",
                          static_cast<unsigned long long>(baseline ? unit.baseline_total
                                                                   : unit.candidate_total),
                          unit.unit.c_str());
    }
  }
  return text;
}

// Always writes the heading. It then writes either one sentence for no new digests, or a table of
// at most kShownDigests rows followed by a count of the rest.
void NewDigests(std::string* out, const Comparison& c) {
  *out += "<h3>Digest values new in the candidate</h3>\n";
  if (c.new_digests.empty()) {
    *out += "<p>No digest value on more than 1 in " + std::to_string(kNewDigestShare) +
            " of the candidate's reports is missing from the baseline.</p>\n";
    return;
  }
  *out += "<table><thead><tr><th scope=col>member<th scope=col>sha256<th scope=col>candidate"
          "<th scope=col>baseline at most</thead><tbody>\n";
  // Keeps the order of new_digests and stops at the tenth entry.
  for (size_t i = 0; i < c.new_digests.size() && i < kShownDigests; ++i) {
    // The candidate column shows one number when at_least equals at_most, and an en-dash range
    // otherwise. For example, 3 and 5 give "3–5".
    const NewDigest& d = c.new_digests[i];
    *out += "<tr data-member=\"" + html_attribute(d.member) + "\" data-sha256=\"" +
            html_attribute(d.sha256) + "\" data-expected=\"" + (d.expected ? "true" : "false") +
            "\" data-candidate-at-least=\"" + std::to_string(d.at_least) +
            "\" data-candidate-at-most=\"" + std::to_string(d.at_most) +
            "\" data-baseline-at-most=\"" + std::to_string(d.baseline_at_most) + "\"><td>" +
            html_text(d.member) + (d.expected ? " (expected)" : "") + "<td><code>" +
            html_text(d.sha256) + "</code><td class=n>" +
            (d.at_least == d.at_most ? std::to_string(d.at_most)
                                     : std::to_string(d.at_least) + "\u2013" +
                                           std::to_string(d.at_most)) +
            "<td class=n>" + std::to_string(d.baseline_at_most) + "\n";
  }
  *out += "</tbody></table>\n";
  // For example, 14 new digests show 10 rows and then "And 4 more".
  if (c.new_digests.size() > kShownDigests) {
    *out += "<p class=\"muted\">And " + std::to_string(c.new_digests.size() - kShownDigests) +
            " more (--json lists them all).</p>\n";
  }
}

// Writes one comparison as its own section. The data-verdict is the first row's word, or "no clear
// difference" when there are no rows. Cohort comparisons get the by attributes and never get the
// digest table.
void OneComparison(HtmlPage* page, const Comparison& c, size_t index,
                   const ForestScale& scale, const std::vector<ForestRow>& clear,
                   const std::vector<ForestRow>& unclear) {
  // Numbered from 1: index 0 gives "comparison-1".
  const std::string id = "comparison-" + std::to_string(index + 1);
  // Without by the heading is fixed. With by, an empty value reads "(no field)", for example
  // "model (no field) against A1".
  page->Section(id, c.by.empty() ? std::string("Candidate against baseline")
                                 : c.by + " " + (c.candidate_value.empty() ? "(no field)"
                                                                            : c.candidate_value) +
                                       " against " +
                                       (c.baseline_value.empty() ? "(no field)"
                                                                 : c.baseline_value));
  std::string& out = *page->body();
  out += "<div class=\"comparison\" data-verdict=\"" +
         html_attribute(c.rows.empty() ? word_name(Word::kNoClearDifference)
                                       : word_name(c.rows.front().word)) +
         "\" data-compared=\"" + std::to_string(c.compared) + "\" data-alpha=\"" +
         json_number(c.alpha) + "\" data-detectable-points=\"" +
         json_number(rounded_points(c.detectable)) + "\"";
  // These attributes are written only for cohorts, so a plain comparison has no data-by attribute
  // at all.
  if (!c.by.empty()) {
    out += " data-by=\"" + html_attribute(c.by) + "\" data-baseline-value=\"" +
           html_attribute(c.baseline_value) + "\" data-candidate-value=\"" +
           html_attribute(c.candidate_value) + "\"";
  }
  out += ">\n";
  // The first comparison's headline is already the page banner, so only later comparisons repeat
  // theirs here.
  if (index != 0) out += "<p><strong>" + html_text(comparison_headline(c)) + "</strong></p>\n";
  // alpha is printed as a percentage with %g, so 0.05 reads "5".
  out += "<p>" + html_text(Units(c)) + ".<br>" + std::to_string(c.compared) +
         " rows compared; each word holds at " + text_format("%g", 100 * c.alpha) +
         " % for all of them at once (Holm's correction)" +
         (c.sequential ? " and over every look (--sequential)" : " for one look") +
         "; a row's 95 % interval is its own.</p>\n";
  // With no clear rows, a sentence replaces the plot instead of drawing an empty one.
  if (clear.empty()) {
    out += "<p>No row is clearly different.</p>\n";
  } else {
    forest_plot(&out, clear, scale, "Rows clearly different: difference and 95 % interval");
  }
  // The folded plot and its summary count are written only when there is at least one such row.
  // The count chooses "row" for exactly one and "rows" otherwise.
  if (!unclear.empty()) {
    out += "<details class=\"unclear\"><summary>" + std::to_string(unclear.size()) +
           (unclear.size() == 1 ? " row" : " rows") + " of no clear difference</summary>\n";
    forest_plot(&out, unclear, scale, "Rows of no clear difference: difference and 95 % interval");
    out += "</details>\n";
  }
  // Cohorts carry no digests of their own.
  if (c.by.empty()) NewDigests(&out, c);
  out += "</div>\n";
}

}  // namespace

// Splits every comparison's rows into clear and unclear, builds one shared scale from all of them,
// and then writes each comparison in order. The not-compared note comes last.
std::string comparison_page(const std::vector<Comparison>& comparisons,
                            const std::vector<PageGate>& gates, const std::string& not_compared) {
  // Whether this is a cohort page is read from the first comparison alone. It chooses the body's
  // data-page value and the banner detail.
  const bool cohorts = !comparisons.empty() && !comparisons.front().by.empty();
  HtmlPage page("ota_backup_explain: comparison", cohorts ? "baseline" : "compare");
  Tone tone = Tone::kNeutral;
  std::string banner = "no cohort compared";
  if (!comparisons.empty()) {
    const Comparison& first = comparisons.front();
    banner = comparison_headline(first);
    // Only the first row of the first comparison sets the tone, and it stays neutral for any other
    // word. gates_tone can still override it.
    if (!first.rows.empty() && first.rows.front().word == Word::kWorse) tone = Tone::kBad;
    if (!first.rows.empty() && first.rows.front().word == Word::kBetter) tone = Tone::kGood;
  }
  std::string detail;
  if (cohorts) {
    const Comparison& first = comparisons.front();
    detail = "candidate " + first.by + " " +
             (first.candidate_value.empty() ? "(no field)" : first.candidate_value) +
             ", baseline " + first.by + " " +
             (first.baseline_value.empty() ? "(no field)" : first.baseline_value);
  }
  // The gates section goes directly under the banner, before any comparison section.
  page.Banner(banner, gates_tone(gates, tone), detail);
  gates_section(&page, gates);
  // One scale for every plot, so that the lengths compare across them.
  std::vector<std::vector<ForestRow>> clear(comparisons.size()), unclear(comparisons.size());
  // Holds two pointers per comparison into clear and unclear. Those vectors are sized once above
  // and never resized, so the pointers stay valid until forest_scale has read them.
  std::vector<const std::vector<ForestRow>*> sets;
  for (size_t i = 0; i < comparisons.size(); ++i) {
    // Only kWorse and kBetter go to the clear plot. Each plot keeps the rows' own order.
    for (const JudgedRow& j : comparisons[i].rows) {
      // Rows of too few devices are no clear difference either.
      const bool told = j.word == Word::kWorse || j.word == Word::kBetter;
      (told ? clear[i] : unclear[i]).push_back(Row(j));
    }
    sets.push_back(&clear[i]);
    sets.push_back(&unclear[i]);
  }
  // Because one scale is used for every plot, the same difference has the same length in every one
  // of them.
  const ForestScale scale = forest_scale(sets);
  for (size_t i = 0; i < comparisons.size(); ++i) {
    // index is passed so that each section gets its own id and only the first one skips the
    // headline.
    OneComparison(&page, comparisons[i], i, scale, clear[i], unclear[i]);
  }
  // An empty string means there is nothing to report, so the section is left out.
  if (!not_compared.empty()) {
    page.Section("not-compared", "Not compared");
    *page.body() += "<p>" + html_text(not_compared) + "</p>\n";
  }
  // Finish closes whichever section is still open.
  return page.Finish();
}
