// SPDX-License-Identifier: Apache-2.0
// A trend as a page: per group (the fleet, or each cohort), every row's
// share in each summary as a small line chart beside its change from the
// first to the last, those changes as a forest plot, the rows found
// changed on top (worse first, as --json orders them), the rows of no
// clear change folded below.

#include "forest_plot.h"
#include "pages.h"
#include "share_chart.h"
#include "text_format.h"
#include "trend.h"

namespace {

// The one axis label used by every forest plot on the page.
const char kAxis[] = "points (last minus first)";

// Only worse and better count as a clear change. Any other word puts the row in the folded list.
bool Told(const TrendRow& row) {
  return row.change.word == Word::kWorse || row.change.word == Word::kBetter;
}

// A row's per-summary figures as --json writes them: a JSON array, null
// where the summary has no row.
template <typename Figure>
std::string JsonArray(const TrendRow& row, Figure figure) {
  // figure is called only for present summaries. Presence {true, false, true} with counts {3, 0,
  // 5} gives "[3,null,5]".
  std::string array = "[";
  for (size_t i = 0; i < row.present.size(); ++i) {
    if (i != 0) array += ",";
    array += row.present[i] ? figure(i) : "null";
  }
  return array + "]";
}

std::string Shown(const std::string& value) { return value.empty() ? "(no field)" : value; }

std::string GroupName(const Trend& t, const TrendGroup& g) {
  // "The fleet" when there is no by field. Otherwise the field and the value, with an empty value
  // shown as "(no field)".
  return t.by.empty() ? "The fleet" : t.by + " " + Shown(g.value);
}

ForestRow Forest(const TrendRow& row) {
  // The judged row gives the interval and word. The label, figures and data- attributes tie each
  // plot line to its table row.
  ForestRow f = judged_forest_row(row.change);
  f.label = trend_row_name(row);
  f.figures = trend_row_figures(row);
  f.data = " data-unit=\"" + html_attribute(row.unit) + "\" data-name=\"" +
           html_attribute(row.name) + "\"";
  return f;
}

// A table row: the row's name, its chart, its change and its word; every
// figure --json has of it in data- attributes.
void Row(std::string* out, const Trend& t, const TrendRow& row) {
  const JudgedRow& j = row.change;
  // Shares are computed once and serve both data-shares and the chart points, so the two cannot
  // disagree.
  const std::vector<double> shares = trend_shares(row);
  *out += "<tr class=\"trend-row\" data-unit=\"" + html_attribute(row.unit) + "\" data-kind=\"" +
          (row.kind == RowKind::kVerdict ? "verdict" : "code") + "\" data-name=\"" +
          html_attribute(row.name) + "\" data-counts=\"" +
          JsonArray(row, [&](size_t i) { return std::to_string(row.counts[i]); }) +
          "\" data-totals=\"" +
          JsonArray(row, [&](size_t i) { return std::to_string(row.totals[i]); }) +
          "\" data-shares=\"" + JsonArray(row, [&](size_t i) { return json_number(shares[i]); }) +
          "\" data-difference=\"" + json_number(j.difference) + "\" data-low=\"" +
          json_number(j.interval.low) + "\" data-high=\"" + json_number(j.interval.high) +
          "\" data-p-holm=\"" + json_number(j.p_holm) + "\" data-word=\"" +
          html_attribute(word_name(j.word)) + "\"><th scope=\"row\">" +
          html_text(trend_row_name(row)) + "</th><td>";
  // One chart point per summary, with absent ones drawn as gaps. Counts 3 of totals 40 with unit
  // "reports" give the detail " (3 of 40 reports)".
  std::vector<ChartPoint> points(row.counts.size());
  for (size_t i = 0; i < points.size(); ++i) {
    points[i].label = t.labels[i];
    points[i].present = row.present[i];
    points[i].share = shares[i];
    points[i].detail = " (" + std::to_string(row.counts[i]) + " of " +
                       std::to_string(row.totals[i]) + " " + row.unit + ")";
  }
  // The row's word picks the line colour.
  share_chart(out, points, word_name(j.word), trend_row_name(row) + ": share in each summary");
  *out += "</td><td>" + html_text(trend_row_figures(row)) + "</td><td><strong>" +
          html_text(word_name(j.word)) + "</strong></td></tr>\n";
}

void Rows(std::string* out, const Trend& t, const std::vector<const TrendRow*>& rows,
          const ForestScale& scale, const char* what) {
  *out +=
      "<table class=\"trend\"><thead><tr><th scope=\"col\">row</th><th scope=\"col\">share "
      "in each summary</th><th scope=\"col\">first \u2192 last, change</th><th "
      "scope=\"col\">from first to last</th></tr></thead><tbody>\n";
  // Forest rows are built in table order, so each plot line sits beside the same row as in the
  // table above it.
  std::vector<ForestRow> forest;
  for (const TrendRow* row : rows) {
    Row(out, t, *row);
    forest.push_back(Forest(*row));
  }
  *out += "</tbody></table>\n";
  forest_plot(out, forest, scale,
              std::string(what) + ": change from the first to the last and its 95 % interval",
              kAxis);
}

void Group(HtmlPage* page, const Trend& t, const TrendGroup& g, size_t index,
           const ForestScale& scale) {
  page->Section("group-" + std::to_string(index + 1), GroupName(t, g));
  std::string& out = *page->body();
  out += "<div class=\"trend-group\"";
  if (!t.by.empty()) {
    out += " data-by=\"" + html_attribute(t.by) + "\" data-value=\"" + html_attribute(g.value) +
           "\"";
  }
  out += ">\n";
  // The explanation is written once, in the first group only. alpha 0.05 prints through %g as "5".
  if (index == 0) {
    out +=
        "<p>Each row's share in every summary, first to last, and its change from the first "
        "to the last, judged as --compare judges two summaries: each word holds at " +
        text_format("%g", 100 * g.last.alpha) +
        " % for all rows of a group at once (Holm's correction); a row's 95 % interval is "
        "its own.</p>\n";
  }
  std::vector<const TrendRow*> clear, unclear;
  // Each list keeps the order of g.rows.
  for (const TrendRow& row : g.rows) (Told(row) ? clear : unclear).push_back(&row);
  if (clear.empty()) {
    out += "<p>No row changed clearly from the first to the last.</p>\n";
  } else {
    Rows(&out, t, clear, scale, "Rows clearly changed");
  }
  // Rows without a clear change are folded into a details element, with a count in its summary.
  if (!unclear.empty()) {
    out += "<details class=\"unclear\"><summary>" + std::to_string(unclear.size()) +
           (unclear.size() == 1 ? " row" : " rows") + " of no clear change</summary>\n";
    Rows(&out, t, unclear, scale, "Rows of no clear change");
    out += "</details>\n";
  }
  out += "</div>\n";
}

void Summaries(HtmlPage* page, const Trend& t) {
  page->Section("summaries", "Summaries in order");
  std::string& out = *page->body();
  out +=
      "<table><thead><tr><th scope=\"col\">#</th><th scope=\"col\">summary</th><th "
      "scope=\"col\">reports</th></tr></thead><tbody>\n";
  for (size_t i = 0; i < t.labels.size(); ++i) {
    out += "<tr class=\"summary\" data-label=\"" + html_attribute(t.labels[i]) +
           "\" data-reports=\"" + std::to_string(t.reports[i]) + "\"><td class=n>" +
           std::to_string(i + 1) + "</td><th scope=\"row\">" + html_text(t.labels[i]) +
           "</th><td class=n>" + std::to_string(t.reports[i]) + "</td></tr>\n";
  }
  out += "</tbody></table>\n";
}

void Unjudged(HtmlPage* page, const Trend& t) {
  // The section is left out entirely when every value was judged.
  if (t.unjudged.empty()) return;
  page->Section("unjudged", "Not judged");
  std::string& out = *page->body();
  // The sentence is escaped as a whole once, since the by field comes from input.
  out += "<p>" +
         html_text(text_format("%zu %s of ", t.unjudged.size(),
                               t.unjudged.size() == 1 ? "value" : "values") +
                   t.by + " without a row in the first summary, not judged:") +
         "</p>\n<ul>\n";
  for (const std::string& value : t.unjudged) {
    out +=
        "<li data-value=\"" + html_attribute(value) + "\">" + html_text(Shown(value)) + "</li>\n";
  }
  out += "</ul>\n";
}

}  // namespace

std::string trend_page(const Trend& trend, const std::vector<PageGate>& gates) {
  HtmlPage page("ota_backup_explain: trend", "trend");
  // The tone turns bad if any row of any group got worse. The gates may change it further.
  Tone tone = Tone::kNeutral;
  for (const TrendGroup& g : trend.groups) {
    for (const TrendRow& row : g.rows) {
      if (row.change.word == Word::kWorse) tone = Tone::kBad;
    }
  }
  page.Banner(trend_headline(trend), gates_tone(gates, tone));
  gates_section(&page, gates);
  // One scale for every plot, so that the lengths compare across groups.
  std::vector<std::vector<ForestRow>> rows(trend.groups.size());
  std::vector<const std::vector<ForestRow>*> sets;
  for (size_t i = 0; i < trend.groups.size(); ++i) {
    for (const TrendRow& row : trend.groups[i].rows) rows[i].push_back(Forest(row));
    sets.push_back(&rows[i]);
  }
  const ForestScale scale = forest_scale(sets);
  for (size_t i = 0; i < trend.groups.size(); ++i) Group(&page, trend, trend.groups[i], i, scale);
  // With no groups, a placeholder section says why the page has no plots.
  if (trend.groups.empty()) {
    page.Section("groups", "Cohorts");
    *page.body() += "<p>No cohort of the last summary has a row in the first.</p>\n";
  }
  Unjudged(&page, trend);
  Summaries(&page, trend);
  return page.Finish();
}
