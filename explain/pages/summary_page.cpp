// SPDX-License-Identifier: Apache-2.0
// The summary as a page: what the text says, in the same order, with the
// fleet's and each cohort's verdicts as stacked bars.

#include <algorithm>
#include <cinttypes>

#include "pages.h"
#include "render.h"
#include "text_format.h"

namespace {

// The order of the verdict rows, of each stacked bar's segments, and of the per-verdict counts in
// a cohort row's data-r and data-d. Reordering it changes what those attributes mean.
constexpr Verdict kVerdicts[] = {Verdict::kHealthy, Verdict::kNote, Verdict::kWarning,
                                 Verdict::kProblem, Verdict::kInconclusive};
// The text lists this many of a member's most frequent digest values.
constexpr size_t kShownDigests = 10;

// Two decimals of count out of of, with a zero total shown as "0.00 %" rather than divided by: 3
// of 8 gives "37.50 %".
std::string Percent(uint64_t count, uint64_t of) {
  return of == 0 ? "0.00 %" : text_format("%.2f %%", 100.0 * static_cast<double>(count) /
                                                         static_cast<double>(of));
}

// The devices behind `reports` reports as the text and JSON show them: an
// estimate never above the reports, and in a summary of each device's
// latest report the reports themselves, exactly.
DeviceCount Counted(const DistinctCounter& devices, uint64_t reports, bool latest) {
  return device_count(devices, reports, latest);
}

// An estimated count gets a leading "~", so an inexact 1200 shows as "~1200" while an exact one
// shows as "1200".
std::string Devices(const DeviceCount& devices) {
  return (devices.exact ? "" : "~") + std::to_string(devices.count);
}

// The lowercase words the data- attributes carry for flags.
const char* Bool(bool value) { return value ? "true" : "false"; }

// The text's first line is the banner, its second (after a merge's first)
// the detail.
void Banner(HtmlPage* page, const Summary& s, const std::vector<PageGate>& gates) {
  // The whole text summary is rendered and cut into lines, so the banner always matches the text
  // output word for word.
  std::string text;
  render_summary_text(&text, s);
  const size_t first = text.find('\n');
  const std::string banner = text.substr(0, first);
  std::string detail;
  // Only a merge has a detail line, the second line of the text. For "A\nB\nC", first is 1 and the
  // next newline is at 3, so the length is 3 - 1 - 1 = 1 and the detail is "B".
  if (s.merged()) detail = text.substr(first + 1, text.find('\n', first + 1) - first - 1);
  // The gates set the banner's tone, with neutral as the base passed in.
  page->Banner(banner, gates_tone(gates, Tone::kNeutral), detail);
}

void Verdicts(HtmlPage* page, const Summary& s) {
  page->Section("verdicts", "By worst finding");
  std::string& out = *page->body();
  const GroupCounts& fleet = s.fleet();
  const bool latest = s.shape().latest;
  // The fleet's devices serve both as its data-devices and as the denominator of every verdict's
  // device share below.
  const DeviceCount all = Counted(s.devices(), s.reports(), latest);
  // Reports and malformed lines are always on the fleet's div. Device counts are added only for
  // tagged summaries, and merge parts and refusals only for merges.
  out += "<div class=\"fleet\" data-reports=\"" + std::to_string(s.reports()) +
         "\" data-malformed=\"" + std::to_string(s.malformed()) + "\"";
  if (s.tagged()) {
    out += " data-devices=\"" + std::to_string(all.count) + "\" data-devices-exact=\"" +
           Bool(all.exact) + "\"";
  }
  if (s.merged()) {
    out += " data-merged=\"" + std::to_string(s.parts()) + "\" data-refused=\"" +
           std::to_string(s.refused()) + "\"";
  }
  out += ">\n";
  verdict_legend(&out);
  out += "<table><thead><tr><th scope=\"col\">verdict</th><th scope=\"col\">reports</th>"
         "<th scope=\"col\">share</th>";
  if (s.tagged()) out += "<th scope=\"col\">devices</th><th scope=\"col\">share</th>";
  out += "</tr></thead><tbody>\n";
  // Counts are collected in kVerdicts order for the two stacked bars. devices is filled only when
  // tagged, and its bar is drawn only then.
  std::vector<uint64_t> reports, devices;
  for (Verdict verdict : kVerdicts) {
    const uint64_t count = fleet.verdict(verdict);
    reports.push_back(count);
    out += std::string("<tr data-verdict=\"") + verdict_name(verdict) + "\" data-reports=\"" +
           std::to_string(count) + "\"";
    // Each verdict's device count is capped by that verdict's reports through Counted.
    const DeviceCount d = Counted(fleet.devices(verdict), count, latest);
    if (s.tagged()) {
      devices.push_back(d.count);
      out += " data-devices=\"" + std::to_string(d.count) + "\" data-devices-exact=\"" +
             Bool(d.exact) + "\"";
    }
    out += std::string("><th scope=\"row\">") + verdict_name(verdict) + "</th><td class=n>" +
           std::to_string(count) + "</td><td class=n>" + Percent(count, s.reports()) + "</td>";
    if (s.tagged()) {
      // A verdict's device share is out of all the fleet's devices. Since a device counts under
      // every verdict its reports have, these shares can add up to more than 100 %.
      out += "<td class=n>" + Devices(d) + "</td><td class=n>" + Percent(d.count, all.count) +
             "</td>";
    }
    out += "</tr>\n";
  }
  out += "</tbody></table>\n<div>reports</div>";
  stacked_bar(&out, reports);
  out += "\n";
  if (s.tagged()) {
    out += "<div>devices</div>";
    stacked_bar(&out, devices);
    out += "\n<p class=\"muted\">A device is counted under every verdict its reports have";
    // The estimate note appears only when the fleet's own count is inexact. kRelativeError is a
    // fraction, hence the factor of 100.
    if (!all.exact) {
      out += text_format("; ~: devices estimated, within %.1f %% at one standard deviation",
                         100.0 * DistinctCounter::kRelativeError);
    }
    out += ".</p>\n";
  }
  out += "</div>\n";
}

// A row of the cohort table, compact since a summary may hold a thousand:
// data-r holds the reports and then the reports of each verdict, data-d the
// devices likewise, data-m the most lines a bounded row may have, data-u
// its unreadable lines when it has any.
void CohortRow(std::string* out, const std::string& name, const std::string& value_attr,
               const GroupCounts& g, const Cohort* row, bool latest) {
  // r and d each start with the group's total, then list one count per verdict in kVerdicts order.
  // Ten reports split 6, 2, 1, 1, 0 give data-r="10 6 2 1 1 0".
  std::vector<uint64_t> reports, devices;
  std::string r = std::to_string(g.reports()), d;
  for (Verdict verdict : kVerdicts) {
    reports.push_back(g.verdict(verdict));
    r += " " + std::to_string(g.verdict(verdict));
  }
  // The row's devices come from the group's own counter, not from the sum of the per-verdict ones,
  // which may count one device several times.
  const DeviceCount all = Counted(g.devices(), g.reports(), latest);
  d = std::to_string(all.count);
  for (Verdict verdict : kVerdicts) {
    const DeviceCount some = Counted(g.devices(verdict), g.verdict(verdict), latest);
    devices.push_back(some.count);
    d += " " + std::to_string(some.count);
  }
  *out += "<tr " + value_attr + " data-r=\"" + r + "\" data-d=\"" + d + "\"";
  std::string shown_reports = std::to_string(g.reports());
  // row is null for the "other" row. A row whose count is not exact shows its range, for example
  // "40–45" with data-m="45".
  if (row != nullptr && !row->exact()) {
    *out += " data-m=\"" + std::to_string(row->at_most) + "\"";
    shown_reports += "\u2013" + std::to_string(row->at_most);
  }
  // Unreadable lines go on a second line of the reports cell and into data-u only when there are
  // some, which keeps the usual row short.
  if (g.unreadable() != 0) {
    *out += " data-u=\"" + std::to_string(g.unreadable()) + "\"";
    shown_reports += "<br>+ " + std::to_string(g.unreadable()) + " unreadable";
  }
  // The counts align right by the table's style, not a class per cell.
  *out += "><th>" + name + "<td>" + shown_reports + "<td>";
  stacked_bar(out, reports);
  *out += "<td>" + Devices(all) + "<td>";
  stacked_bar(out, devices);
  *out += "\n";
}

void Cohorts(HtmlPage* page, const Summary& s) {
  const CohortTable& t = s.cohorts();
  const auto rows = t.Rows();
  page->Section("cohorts", "By " + s.shape().by);
  std::string& out = *page->body();
  // The paragraph's data- attributes give the field, the row count, the other group's reports and
  // unseen_at_most. The text switches between "1 value with a row" and "N values with a row each".
  out += "<p data-field=\"" + html_attribute(s.shape().by) + "\" data-rows=\"" +
         std::to_string(rows.size()) + "\" data-other=\"" + std::to_string(t.other().reports()) +
         "\" data-unseen-at-most=\"" + std::to_string(t.unseen_at_most()) + "\">" +
         std::to_string(rows.size()) +
         (rows.size() == 1 ? " value with a row" : " values with a row each") + ", " +
         std::to_string(t.other().reports()) +
         " reports of values without one (\u201cother\u201d). Every value on more than 1 in " +
         std::to_string(t.capacity()) +
         // Unreadable lines whose tags named a value count in its row.
         (t.unreadable() != 0 ? " lines (reports, and unreadable lines by their tags)"
                              : " reports") +
         " has its row; each bar is that row's reports (then devices) by verdict.</p>\n";
  verdict_legend(&out);
  out += "<table class=\"cohorts\"><thead><tr><th scope=col>" + html_text(s.shape().by) +
         "<th scope=col>reports<th scope=col>reports by verdict<th scope=col>devices"
         "<th scope=col>devices by verdict</thead><tbody>\n";
  for (const Cohort* row : rows) {
    // An empty value is shown as "(no field)", but data-v keeps it empty so a reader can tell it
    // from a real value.
    const std::string name = row->value.empty() ? "(no field)" : html_text(row->value);
    CohortRow(&out, name, "data-v=\"" + html_attribute(row->value) + "\"", row->counts, row,
              s.shape().latest);
  }
  // The "other" row is gated on lines() rather than reports(), so it still appears when its only
  // lines are unreadable ones.
  if (t.other().lines() != 0) {
    CohortRow(&out, "other", "data-other", t.other(), nullptr, s.shape().latest);
  }
  out += "</tbody></table>\n";
}

void RootCauses(HtmlPage* page, const Summary& s) {
  page->Section("root-causes", "Root causes and what to do next");
  std::string& out = *page->body();
  std::vector<FindingCode> codes;
  // Only codes found as a root cause at least once are listed.
  for (int i = 0; i < kFindingCodeCount; ++i) {
    if (s.root(static_cast<FindingCode>(i)) != 0) codes.push_back(static_cast<FindingCode>(i));
  }
  // Sorted by root count, highest first. The stable sort keeps enum order among ties, so roots
  // A=5, B=9, C=5 list as B, A, C.
  std::stable_sort(codes.begin(), codes.end(),
                   [&](FindingCode a, FindingCode b) { return s.root(a) > s.root(b); });
  // The early return leaves no table at all, only the sentence.
  if (codes.empty()) {
    out += "<p>None: no report has a finding.</p>\n";
    return;
  }
  out += "<p class=\"muted\">Findings that nothing else in their report accounts for, most "
         "frequent first.</p>\n<table><thead><tr><th scope=col>root cause<th scope=col>severity"
         "<th scope=col>reports<th scope=col>share";
  if (s.tagged()) out += "<th scope=col>devices";
  out += "<th scope=col>next step</thead><tbody>\n";
  const bool latest = s.shape().latest;
  // All the summary's devices, the denominator of each code's device share.
  const uint64_t all_devices = Counted(s.devices(), s.reports(), latest).count;
  for (FindingCode code : codes) {
    const char* name = finding_info(code).code;
    // data-root counts the code as a root cause, while data-count counts every time it was found.
    out += std::string("<tr data-code=\"") + name + "\" data-root=\"" +
           std::to_string(s.root(code)) + "\" data-count=\"" + std::to_string(s.count(code)) +
           "\"";
    if (s.tagged()) {
      out += " data-root-devices=\"" +
             std::to_string(Counted(s.root_devices(code), s.root(code), latest).count) + "\"";
    }
    out += std::string("><th scope=row><code>") + name + "</code><td>" +
           severity_name(finding_info(code).severity) + "<td class=n>" +
           std::to_string(s.root(code)) + "<td class=n>" + Percent(s.root(code), s.reports());
    if (s.tagged()) {
      const DeviceCount roots = Counted(s.root_devices(code), s.root(code), latest);
      // The device cell shows the count followed by its share in parentheses.
      out += "<td class=n>" + Devices(roots) + " (" + Percent(roots.count, all_devices) + ")";
    }
    out += "<td>" + html_text(finding_next_step(code)) + "\n";
  }
  out += "</tbody></table>\n";
}

// Expected digests pass the same count as both bounds, so they show a single number. Counted ones
// with unequal bounds show a range such as "12–15".
void DigestValue(std::string* out, const std::string& sha256, const char* kind, uint64_t at_least,
                 uint64_t at_most) {
  *out += "<tr data-sha256=\"" + sha256 + "\" data-kind=\"" + kind + "\" data-at-least=\"" +
          std::to_string(at_least) + "\" data-at-most=\"" + std::to_string(at_most) +
          "\"><td><code>" + sha256 + "</code><td>" + kind + "<td class=n>" +
          (at_least == at_most ? std::to_string(at_least)
                               : std::to_string(at_least) + "\u2013" + std::to_string(at_most)) +
          "\n";
}

// When the distinct count is not exact, data-distinct holds the counter's capacity and the text
// says "more than" it. data-distinct-exact tells the two apart.
void Digests(std::string* out, const char* member, const DigestTotals& d) {
  *out += std::string("<h3>") + member + "</h3>\n<p data-member=\"" + member +
          "_sha256\" data-with-digest=\"" + std::to_string(d.with_digest()) +
          "\" data-without-digest=\"" + std::to_string(d.without_digest()) +
          "\" data-distinct-exact=\"" + Bool(d.distinct_exact()) + "\" data-distinct=\"" +
          std::to_string(d.distinct_exact() ? d.distinct() : d.others().capacity()) + "\">" +
          std::to_string(d.with_digest()) + " reports with a digest, " +
          (d.distinct_exact() ? std::to_string(d.distinct())
                              : "more than " + std::to_string(d.others().capacity())) +
          " distinct values; " + std::to_string(d.without_digest()) +
          " reports without one.</p>\n";
  // Counted values come in the order Sorted returns them.
  const auto values = d.others().Sorted();
  // No table is drawn when there is neither an expected digest nor a counted one. The paragraph
  // above still stands.
  if (d.expected().empty() && values.empty()) return;
  *out += "<table><thead><tr><th scope=col>sha256<th scope=col>kind<th scope=col>reports"
          "</thead><tbody>\n";
  // Every expected digest is listed first, then at most kShownDigests counted ones.
  for (size_t i = 0; i < d.expected().size(); ++i) {
    DigestValue(out, d.expected()[i], "expected", d.expected_counts()[i], d.expected_counts()[i]);
  }
  for (size_t i = 0; i < values.size() && i < kShownDigests; ++i) {
    DigestValue(out, digest_key_hex(values[i].key), "counted", values[i].at_least,
                values[i].at_most);
  }
  *out += "</tbody></table>\n";
  // With 13 counted values, 10 rows are shown and then "3 more values counted".
  if (values.size() > kShownDigests) {
    *out += "<p class=\"muted\">" + std::to_string(values.size() - kShownDigests) +
            " more values counted (--json lists them all).</p>\n";
  }
}

void Unreadable(HtmlPage* page, const Summary& s) {
  page->Section("unreadable", "Lines that were not reports");
  std::string& out = *page->body();
  // Refused parts are told before the early return below, so a merge shows them even when no line
  // was malformed.
  if (s.merged()) {
    out += "<p data-refused=\"" + std::to_string(s.refused()) + "\">Parts refused by the merge: " +
           std::to_string(s.refused()) + ".</p>\n";
  }
  if (s.malformed() == 0) {
    out += "<p>None.</p>\n";
    return;
  }
  out += "<table><thead><tr><th scope=col>kind<th scope=col>lines<th scope=col>first at"
         "</thead><tbody>\n";
  // Kinds with no lines are skipped. Each listed kind points to the file and line where it was
  // first seen.
  for (int i = 0; i < kMalformedKindCount; ++i) {
    const MalformedKind kind = static_cast<MalformedKind>(i);
    const MalformedTally& tally = s.malformed(kind);
    if (tally.count == 0) continue;
    out += std::string("<tr data-kind=\"") + malformed_kind_name(kind) + "\" data-count=\"" +
           std::to_string(tally.count) + "\" data-first-file=\"" +
           html_attribute(tally.first_file) + "\" data-first-line=\"" +
           std::to_string(tally.first_line) + "\"><th scope=row>" + malformed_kind_name(kind) +
           "<td class=n>" + std::to_string(tally.count) + "<td><code>" +
           html_text(tally.first_file) + ":" + std::to_string(tally.first_line) + "</code>\n";
  }
  out += "</tbody></table>\n";
}

}  // namespace

std::string summary_page(const Summary& summary, const std::vector<PageGate>& gates) {
  // A merge's title and page kind take precedence. Otherwise the page kind is "cohorts" only when
  // a by field is set.
  HtmlPage page(summary.merged() ? "ota_backup_explain: merged summary"
                                 : "ota_backup_explain: summary",
                summary.merged()             ? "merge"
                : summary.shape().by.empty() ? "summary"
                                             : "cohorts");
  Banner(&page, summary, gates);
  gates_section(&page, gates);
  Verdicts(&page, summary);
  // The cohort section exists only when the summary was split by a field.
  if (!summary.shape().by.empty()) Cohorts(&page, summary);
  RootCauses(&page, summary);
  // Source and payload digests share one section, each under its own h3.
  page.Section("digests", "Digest values");
  Digests(page.body(), "source", summary.source());
  Digests(page.body(), "payload", summary.payload());
  Unreadable(&page, summary);
  return page.Finish();
}
