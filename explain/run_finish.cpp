// SPDX-License-Identifier: Apache-2.0
// A run finished: its totals written, its gates judged, its page made.
#include "run.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <utility>

#include "openmetrics.h"

namespace explain_driver {

// Each gate result becomes one page row, in the same order: its name, its figure as gate_figure
// renders it, its limit and its outcome's name.
std::vector<PageGate> PageGates(const std::vector<GateResult>& results) {
  std::vector<PageGate> gates;
  for (const GateResult& r : results) {
    gates.push_back({r.name, gate_figure(r), r.limit, gate_outcome_name(r.outcome)});
  }
  return gates;
}

// Order matters here. Latest reports are counted first, then the counts of untold lines. Next come
// the gates and the rendering into pending_, then the page, and only then the flush. Each later
// step reads what the earlier ones left in summary_ and gates_.
bool Run::Finish() {
  // With --latest, reports are held per device and reach summary_ only here, so this has to come
  // before any gate or rendering reads the summary.
  if (options_.latest) CountLatest();
  if (hidden_ != 0) {
    std::fprintf(io_.err, "%s: %llu more lines were not reports (not shown)\n", kProgram,
                 static_cast<unsigned long long>(hidden_));
  }
  if (refused_hidden_ != 0) {
    std::fprintf(io_.err, "%s: %" PRIu64 " more lines were refused (not shown)\n", kProgram,
                 refused_hidden_);
  }
  // The counts above go to standard error, so they are still told after standard output has
  // failed; nothing further is attempted.
  if (output_failed_) return false;
  if (options_.merge && options_.json) {
    // The text says it first; the JSON line carries it as members, and a
    // person watching the pipeline sees it here.
    std::fprintf(io_.err, "%s: merged %" PRIu64 " %s, refused %" PRIu64 "\n", kProgram,
                 summary_.parts(), summary_.parts() == 1 ? "summary" : "summaries",
                 summary_.refused());
  }
  // A --baseline run prints cohort comparisons in place of the summary. Its gates come from
  // CompareCohorts rather than ShareGate or AnyGate.
  if (options_.baseline_set) {
    CompareCohorts();
  } else if (options_.summary || options_.merge) {
    if (options_.fail_on_share) ShareGate();
    // A share gate and the any-report gate are exclusive: with SEVERITY:PERCENT only the share is
    // judged.
    if (options_.fail_on_set && !options_.fail_on_share) AnyGate();
    if (options_.json) {
      // The JSON summary is written straight to io_.out rather than appended to pending_, so Flush
      // is called before it.
      Flush();
      if (!output_failed_ && !write_summary_json(io_.out, summary_)) OutputFailed();
    } else if (options_.openmetrics) {
      std::vector<MetricGate> gates;
      // When gated, Gates() adds the unreadable-input gate and any parts gate to gates_; otherwise
      // only gates_ is listed, possibly empty.
      for (const GateResult& gate : Gated(options_) ? Gates() : gates_) {
        gates.push_back({gate.name, gate_outcome_name(gate.outcome)});
      }
      render_summary_openmetrics(&pending_, summary_, gates);
    } else {
      render_summary_text(&pending_, summary_, TextStyle{io_.utf8, io_.colour});
    }
  }
  if (!options_.html.empty()) {
    const std::vector<PageGate> gates = PageGates(Gated(options_) ? Gates() : gates_);
    page_ = options_.baseline_set ? comparison_page(page_comparisons_, gates, not_compared_)
                                  : summary_page(summary_, gates);
    // On standard output the page stands in for the text.
    if (options_.html == "-") pending_ = std::move(page_);
  }
  Flush();
  // fflush and ferror catch failures of buffered writes that earlier calls did not report.
  if (!output_failed_ && (std::fflush(io_.out) != 0 || std::ferror(io_.out))) OutputFailed();
  return !output_failed_;
}

// The gates_ judged in Finish are copied, then the unreadable-input gate is appended, plus a parts
// gate when --parts was given. For example, outside a merge, 98 reports read and 2 malformed lines
// give 2 unreadable of 100 lines.
std::vector<GateResult> Run::Gates() const {
  std::vector<GateResult> gates = gates_;
  UnreadableInput in;
  in.name = "--max-unreadable " + options_.max_unreadable_text;
  in.limit_micro = options_.max_unreadable_micro;
  in.limit_text = options_.max_unreadable_text;
  in.unreadable = options_.merge ? summary_.malformed() : malformed_;
  in.lines = in.unreadable + (options_.merge ? summary_.reports() : read_);
  // A merge counts a file it could not read among the parts it refused.
  in.lost_parts = options_.merge ? summary_.refused() : lost_;
  gates.push_back(unreadable_gate(in));
  if (options_.parts != 0) gates.push_back(parts_gate(summary_.parts(), options_.parts));
  return gates;
}

// Each device's latest report is added to summary_ exactly once; clearing latest_ afterwards means
// a second call adds nothing.
void Run::CountLatest() {
  latest_.Visit([&](std::string_view device, std::string_view cohort, Verdict verdict,
                    const Report& report, const Findings& findings) {
    if (FailsOnSeverity(verdict, findings)) failed_on_severity_ = true;
    summary_.AddReport(verdict, report, findings, device, cohort);
  });
  latest_ = LatestReports();
}

void Run::CompareCohorts() {
  const CohortTable& table = summary_.cohorts();
  // A merge compares by its summaries' --by fields.
  const std::string& by = options_.merge ? summary_.shape().by : options_.by;
  std::string baseline = options_.baseline;
  std::vector<size_t> fields;
  // Outside a merge the baseline is used as typed. In a merge, the --by fields must be found in
  // the summaries' shape, and the baseline must parse into that many values.
  const bool valid =
      !options_.merge ||
      (by_indices(by, summary_.shape().fields, &fields) &&
       parse_cohort_value(options_.baseline, fields.size(), &baseline));
  const Cohort* base = valid ? table.Find(baseline) : nullptr;
  // A missing baseline row counts one more in malformed(). When gated, it also records a failing
  // comparison gate rather than passing by default.
  if (base == nullptr) {
    std::fprintf(io_.err, "%s: --baseline: %s\n", kProgram,
                 by.empty() ? "the summaries merged have no cohorts (make them with --by)"
                            : ("no value \"" + escape_control(options_.baseline) + "\" of --by " +
                               escape_control(by) + " has a row")
                                  .c_str());
    baseline_missing_ = true;
    if (Gated(options_)) {
      GateResult gate;
      gate.name = ComparisonGateName(options_);
      gate.figure = "no row of --baseline " + escape_control(options_.baseline) + " to compare with";
      gate.limit = std::string("no row at ") + severity_name(options_.fail_on) +
                   " or worse clearly worse";
      gate.outcome = GateOutcome::kFail;
      gates_.push_back(gate);
    }
    return;
  }
  // A cohort with an empty value is shown as "(no field)".
  auto name = [&](const Cohort& row) { return row.value.empty() ? "(no field)" : row.value; };
  std::vector<std::pair<const Cohort*, Comparison>> judged;
  for (const Cohort* row : table.Rows()) {
    if (row == base) continue;
    Comparison c;
    // A failed compare_cohorts leaves its message in error_, which is not told here.
    if (!compare_cohorts(summary_, *base, *row, ComparingBy(options_), &c, &error_)) {
      continue;  // a row without lines on both sides: nothing to say
    }
    judged.emplace_back(row, std::move(c));
  }
  // The output's first line answers for every cohort: the cohorts found
  // worse lead, the most significant worsening first; the others keep
  // their order by reports.
  // (p, -|z|): p values too small for a double tie at 0, z does not.
  auto worst = [](const Comparison& c) {
    // Rows not judged worse get (2, 0), after any Holm p value, since those never exceed 1. Two
    // worse rows both at p 0 with z -8 and -5 sort as (0,-8) before (0,-5). stable_sort keeps the
    // table's order among equal keys.
    if (c.rows.empty() || c.rows.front().word != Word::kWorse) return std::make_pair(2.0, 0.0);
    return std::make_pair(c.rows.front().p_holm, -std::fabs(c.rows.front().z));
  };
  std::stable_sort(judged.begin(), judged.end(), [&](const auto& a, const auto& b) {
    return worst(a.second) < worst(b.second);
  });
  bool first = true;
  for (auto& [row, c] : judged) {
    c.by = by;
    // Any one cohort failing at --fail-on marks the whole run as failed on severity.
    if (comparison_fails(c, options_.fail_on)) failed_on_severity_ = true;
    if (!options_.html.empty()) {
      // The page escapes for itself: it takes the values as they are.
      page_comparisons_.push_back(c);
      page_comparisons_.back().baseline_value = base->value;
      page_comparisons_.back().candidate_value = row->value;
    }
    if (options_.json) {
      // JSON keeps values as valid UTF-8 instead of escaping control bytes, and skips the text
      // rendering.
      c.by = valid_utf8(c.by);
      c.baseline_value = valid_utf8(name(*base));
      c.candidate_value = valid_utf8(name(*row));
      render_comparison_json(&pending_, c);
      continue;
    }
    c.by = escape_control(c.by);
    c.baseline_value = escape_control(name(*base));
    c.candidate_value = escape_control(name(*row));
    if (!first) pending_ += '\n';
    first = false;
    render_comparison_text(&pending_, c, TextStyle{io_.utf8, io_.colour});
    // For each side whose counts are not exact, a note says how many lines were counted since its
    // row appeared and the most it might have had.
    for (const Cohort* part : {base, row}) {
      if (part->exact()) continue;
      pending_ += text_format("(%s %s: shares of the %llu %s counted since it got its "
                              "row, of at most %llu)\n",
                              c.by.c_str(), escape_control(name(*part)).c_str(),
                              static_cast<unsigned long long>(part->counts.lines()),
                              table.unreadable() == 0 ? "reports" : "lines",
                              static_cast<unsigned long long>(part->at_most));
    }
  }
  if (Gated(options_)) {
    std::vector<std::pair<std::string, const Comparison*>> gated;
    // The gate lists the cohorts in the sorted order above; the pointers stay valid because judged
    // is not changed after this.
    for (const auto& [row, c] : judged) gated.emplace_back(escape_control(name(*row)), &c);
    gates_.push_back(comparison_gate(ComparisonGateName(options_), gated, options_.fail_on));
  }
  if (table.other().lines() != 0) {
    const uint64_t unreadable = table.other().unreadable();
    const std::string other = text_format(
        "%llu reports%s of values without a row (each on at most %llu%s) were not compared\n",
        static_cast<unsigned long long>(table.other().reports()),
        unreadable == 0 ? "" : text_format(" and %llu unreadable lines",
                                           static_cast<unsigned long long>(unreadable)).c_str(),
        static_cast<unsigned long long>(table.unseen_at_most()), unreadable == 0 ? "" : " lines");
    // The page takes the note without its trailing newline.
    not_compared_ = other.substr(0, other.size() - 1);
    if (options_.json) {
      // Under --json the note goes to standard error, so standard output stays JSON lines.
      std::fprintf(io_.err, "%s: %s", kProgram, other.c_str());
    } else {
      pending_ += (first ? "" : "\n") + other;
    }
  }
}

Run::Failing Run::CountFailing() const {
  const GroupCounts& fleet = summary_.fleet();
  // Untagged, or one report per device (latest): the reports, exactly.
  if (!summary_.tagged() || summary_.shape().latest) {
    return {fleet.failing(options_.fail_on), fleet.reports(), false, false};
  }
  const DistinctCounter failing = fleet.failing_devices(options_.fail_on);
  const DistinctCounter all = fleet.devices();
  const uint64_t of = all.Shown(fleet.reports());
  // Failing devices are capped at the total, so the share cannot exceed 100%.
  return {std::min(failing.Shown(fleet.failing(options_.fail_on)), of), of, !failing.exact(),
          !all.exact()};
}

void Run::ShareGate() {
  const Failing f = CountFailing();
  ShareGateInput in;
  in.name = "--fail-on " + options_.fail_on_text;
  in.failing = f.failing;
  in.of = f.of;
  in.unit = summary_.tagged() ? "devices" : "reports";
  in.failing_estimated = f.failing_estimated;
  in.of_estimated = f.of_estimated;
  in.limit_micro = options_.fail_percent_micro;
  // The limit shown is the text after the colon: for "--fail-on high:5" it is "5".
  in.limit_text = options_.fail_on_text.substr(options_.fail_on_text.find(':') + 1);
  in.min_units = options_.min_devices;
  gates_.push_back(share_gate(in));
}

void Run::AnyGate() {
  // The any-report gate uses the same counts as the share gate, but with no percentage limit.
  const Failing f = CountFailing();
  gates_.push_back(any_gate("--fail-on " + options_.fail_on_text, f.failing, f.of,
                            summary_.tagged() ? "devices" : "reports", f.failing_estimated,
                            f.of_estimated));
}

}  // namespace explain_driver
