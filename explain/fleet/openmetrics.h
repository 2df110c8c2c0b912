// SPDX-License-Identifier: Apache-2.0
#ifndef OTA_EXPLAIN_OPENMETRICS_H
#define OTA_EXPLAIN_OPENMETRICS_H

#include <string>
#include <string_view>
#include <vector>

#include "summary.h"

// A summary as OpenMetrics text, for a node exporter's textfile collector:
// every family a gauge (a summary is a snapshot of a fleet, not a counter
// that only grows), names and labels as Prometheus's conventions ask, and
// "# EOF" last. Only gauges, so the same text also reads as Prometheus's
// own text format, which the textfile collector parses.
//
//   ota_backup_reports{verdict}           reports by verdict
//   ota_backup_devices{verdict}           devices by verdict (tagged)
//   ota_backup_findings{code}             reports with a finding of the code
//   ota_backup_root_causes{code}          ... with it as a root cause
//   ota_backup_unreadable_lines{kind}     lines that were not reports
//   ota_backup_summaries{state}           merged and refused parts (merges)
//   ota_backup_cohort_reports{FIELD,verdict}, ota_backup_cohort_devices{...}
//                                         with --by, a series per row
//   ota_backup_other_cohorts_reports{verdict}  values without a row
//   ota_backup_gate{gate,outcome}         with gates, 1 for each gate's
//                                         outcome and 0 for the others
struct MetricGate {
  std::string name;     // the gate as its line names it: "--fail-on problem:2"
  std::string outcome;  // "pass", "fail" or "too few"
};
void render_summary_openmetrics(std::string* out, const Summary& summary,
                                const std::vector<MetricGate>& gates = {});

// A label name for a tag field's name: Prometheus's label names are
// [a-zA-Z_][a-zA-Z0-9_]*, so "-" becomes "_" and a name that starts with a
// digit (an unnamed field, "1") becomes "field_1". Names this text uses for
// labels of its own ("verdict", "code", ...) and names reserved by
// Prometheus ("__...") get "tag_" before them.
std::string openmetrics_label_name(std::string_view field);

// A label value as the text exposition writes it: the value as the text
// output shows it (control bytes, and bytes that begin no valid UTF-8
// sequence, as \xNN), then backslash, double quote and line feed escaped.
std::string openmetrics_label_value(std::string_view value);

#endif  // OTA_EXPLAIN_OPENMETRICS_H
