// SPDX-License-Identifier: Apache-2.0
#include "openmetrics.h"

#include <algorithm>
#include <cinttypes>
#include <vector>

#include "render.h"
#include "tags.h"
#include "text_format.h"

namespace {

// The five verdicts in the order every by-verdict family writes its samples, one sample each,
// zeros included, so each series exists in every snapshot.
constexpr Verdict kVerdicts[] = {Verdict::kHealthy, Verdict::kNote, Verdict::kWarning,
                                 Verdict::kProblem, Verdict::kInconclusive};

// Label names this text gives its own series; a tag field of one of these
// names would collide with them.
constexpr std::string_view kOwnLabels[] = {"verdict", "code",   "kind",    "state",
                                           "gate",    "outcome", "le",     "quantile"};

// A series' labels, already escaped: name="value" pairs joined by commas.
struct Labels {
  // Empty for a series without labels, in which case Sample writes the bare name with no braces.
  std::string text;
  // Returns a copy, so one base set can be extended differently for each sample without changing
  // it. The name is written as given and the value must already be escaped: Labels{}.With("code",
  // "x").With("verdict", "healthy") gives code="x",verdict="healthy".
  Labels With(std::string_view name, std::string_view escaped_value) const {
    Labels more = *this;
    if (!more.text.empty()) more.text += ',';
    more.text.append(name).append("=\"").append(escaped_value).append("\"");
    return more;
  }
};

// Writes TYPE before HELP; every sample of the family must be written right after this and before
// the next Family call, so that no family's samples interleave with another's.
void Family(std::string* out, const char* name, const char* help) {
  *out += text_format("# TYPE %s gauge\n# HELP %s %s\n", name, name, help);
}

// One sample line, name then optional braces then the decimal value, for example
// ota_backup_reports{verdict="healthy"} 12.
void Sample(std::string* out, const char* name, const Labels& labels, uint64_t value) {
  *out += name;
  if (!labels.text.empty()) *out += "{" + labels.text + "}";
  *out += text_format(" %" PRIu64 "\n", value);
}


// Adds a verdict label to the given labels, so a cohort row's labels become
// build="AP2A",verdict="note" and the like.
void ByVerdict(std::string* out, const char* name, const Labels& labels, const GroupCounts& g) {
  for (Verdict verdict : kVerdicts) {
    Sample(out, name, labels.With("verdict", verdict_name(verdict)), g.verdict(verdict));
  }
}

// latest: each device has one report, so its devices are its reports.
void DevicesByVerdict(std::string* out, const char* name, const Labels& labels,
                      const GroupCounts& g, bool latest) {
  // The device number goes through device_count with the verdict's report count, the same rule the
  // text output uses. Only the count is written here; whether it is an estimate is given once, by
  // ota_backup_devices_estimated.
  for (Verdict verdict : kVerdicts) {
    Sample(out, name, labels.With("verdict", verdict_name(verdict)),
           device_count(g.devices(verdict), g.verdict(verdict), latest).count);
  }
}

// A row's labels: with several --by fields a label each (build="AP2A",
// ring="canary"), unless two fields make one label name; else one.
Labels CohortLabels(const std::vector<std::string>& names, const std::string& value) {
  std::vector<std::string> values;
  Labels labels;
  // Splitting is tried only with several names. When split_cohort_value cannot cut the value into
  // that many parts, the whole value goes under the first name, as with a single field.
  if (names.size() > 1 && split_cohort_value(value, names.size(), &values)) {
    for (size_t i = 0; i < names.size(); ++i) {
      labels = labels.With(names[i], openmetrics_label_value(values[i]));
    }
    return labels;
  }
  // With one --by field, or names collapsed into one by Cohorts, this is the only label.
  return labels.With(names.front(), openmetrics_label_value(value));
}

void Cohorts(std::string* out, const Summary& s) {
  const CohortTable& table = s.cohorts();
  const std::vector<const Cohort*> rows = table.Rows();
  std::vector<std::string> names;
  const std::string& by = s.shape().by;
  // Splits the --by text at commas. Because the loop runs while begin <= size, a trailing comma or
  // an empty field gives an empty name, which becomes "field_". For "build,ring": end 5 gives
  // "build", begin 6; find fails so end is 10, giving "ring", begin 11, and the loop stops.
  for (size_t begin = 0; begin <= by.size();) {
    const size_t end = std::min(by.find(',', begin), by.size());
    names.push_back(openmetrics_label_name(by.substr(begin, end - begin)));
    begin = end + 1;
  }
  // Two fields can map to one label name, as "a-b" and "a_b" both give "a_b". A series cannot
  // carry one label name twice, so the whole --by text then becomes a single label: "a-b,a_b"
  // gives "a_b_a_b".
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
    names = {openmetrics_label_name(by)};
  }
  Family(out, "ota_backup_cohort_reports",
         "Reports by verdict in each value of the --by field with a row.");
  // One sample per verdict for each row, labelled by CohortLabels.
  for (const Cohort* row : rows) {
    ByVerdict(out, "ota_backup_cohort_reports", CohortLabels(names, row->value), row->counts);
  }
  // Device families exist only when lines carried tags.
  if (s.tagged()) {
    Family(out, "ota_backup_cohort_devices",
           "Devices by verdict in each value of the --by field with a row.");
    for (const Cohort* row : rows) {
      DevicesByVerdict(out, "ota_backup_cohort_devices", CohortLabels(names, row->value),
                       row->counts, s.shape().latest);
    }
  }
  Family(out, "ota_backup_other_cohorts_reports",
         "Reports by verdict of the values of the --by field without a row.");
  // Values without a row are pooled into one set of series with no cohort label.
  ByVerdict(out, "ota_backup_other_cohorts_reports", Labels{}, table.other());
  // Not known for a summary merged with one made before they were counted
  // by cohort: left out rather than shown as too few.
  if (table.unreadable_partial()) return;
  // Reached only when every merged part counted unreadable lines by cohort.
  Family(out, "ota_backup_cohort_unreadable_lines",
         "Lines that were not reports but whose tags named a value of the --by field with "
         "a row.");
  // A row with no unreadable lines still gets a sample, with 0.
  for (const Cohort* row : rows) {
    Sample(out, "ota_backup_cohort_unreadable_lines", CohortLabels(names, row->value),
           row->counts.unreadable());
  }
  Family(out, "ota_backup_other_cohorts_unreadable_lines",
         "Lines that were not reports but whose tags named a value of the --by field without "
         "a row.");
  Sample(out, "ota_backup_other_cohorts_unreadable_lines", Labels{}, table.other().unreadable());
}

}  // namespace

std::string openmetrics_label_name(std::string_view field) {
  std::string name;
  // An empty field gives "field_", and "1" gives "field_1"; the prefix is added before the bytes
  // are mapped.
  if (field.empty() || (field[0] >= '0' && field[0] <= '9')) name = "field_";
  // Each byte outside ASCII letters and digits, including every byte of a multi-byte UTF-8
  // character, becomes "_", so "my-field" gives "my_field".
  for (char c : field) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    name += word ? c : '_';
  }
  // Checked after mapping, so "verdict" becomes "tag_verdict", and "--x" maps to "__x", which is
  // reserved, so it becomes "tag___x".
  const bool own = std::find(std::begin(kOwnLabels), std::end(kOwnLabels), name) !=
                   std::end(kOwnLabels);
  if (own || name.compare(0, 2, "__") == 0) name = "tag_" + name;
  return name;
}

std::string openmetrics_label_value(std::string_view value) {
  // escape_control first renders the value as the text output shows it; the loop then doubles each
  // backslash that rendering produced, so a reader that unescapes the label gets back the \xNN
  // form.
  const std::string shown = escape_control(value);
  std::string escaped;
  escaped.reserve(shown.size());
  for (char c : shown) {
    if (c == '\\' || c == '"') escaped += '\\';
    escaped += c;  // a line feed is shown as \x0a already
  }
  return escaped;
}

void render_summary_openmetrics(std::string* out, const Summary& s,
                                const std::vector<MetricGate>& gates) {
  // Families follow in a fixed order: reports, devices when tagged, findings, root causes,
  // unreadable lines, merges, cohorts, gates, then the "# EOF" terminator.
  const GroupCounts& fleet = s.fleet();
  Family(out, "ota_backup_reports", "Reports read, by verdict.");
  ByVerdict(out, "ota_backup_reports", Labels{}, fleet);
  if (s.tagged()) {
    Family(out, "ota_backup_devices",
           "Devices by the verdict of any of their reports (a device whose reports differ "
           "is under each); estimated above 384 devices.");
    const bool latest = s.shape().latest;
    DevicesByVerdict(out, "ota_backup_devices", Labels{}, fleet, latest);
    Family(out, "ota_backup_devices_estimated",
           "1 when the device counts are estimates (within 1.6 % at one standard "
           "deviation), 0 when exact.");
    // One flag for the whole fleet's device count, taken over all reports.
    Sample(out, "ota_backup_devices_estimated", Labels{},
           device_count(fleet.devices(), fleet.reports(), latest).exact ? 0 : 1);
  }
  Family(out, "ota_backup_findings", "Reports with a finding of each code.");
  // Every finding code gets a sample, zeros included, in catalogue order.
  for (int c = 0; c < kFindingCodeCount; ++c) {
    const auto code = static_cast<FindingCode>(c);
    Sample(out, "ota_backup_findings", Labels{}.With("code", finding_info(code).code),
           s.count(code));
  }
  Family(out, "ota_backup_root_causes",
         "Reports with a finding of each code that nothing else in the report accounts for.");
  for (int c = 0; c < kFindingCodeCount; ++c) {
    const auto code = static_cast<FindingCode>(c);
    Sample(out, "ota_backup_root_causes", Labels{}.With("code", finding_info(code).code),
           s.root(code));
  }
  Family(out, "ota_backup_unreadable_lines", "Lines that were not reports, by kind.");
  for (int k = 0; k < kMalformedKindCount; ++k) {
    const auto kind = static_cast<MalformedKind>(k);
    Sample(out, "ota_backup_unreadable_lines",
           Labels{}.With("kind", malformed_kind_name(kind)), s.malformed(kind).count);
  }
  // Written only for a summary that merged others.
  if (s.merged()) {
    Family(out, "ota_backup_summaries",
           "One-pass summaries merged into this one, and parts the merge refused.");
    Sample(out, "ota_backup_summaries", Labels{}.With("state", "merged"), s.parts());
    Sample(out, "ota_backup_summaries", Labels{}.With("state", "refused"), s.refused());
  }
  // Cohort families exist only when --by was given.
  if (!s.shape().by.empty()) Cohorts(out, s);
  if (!gates.empty()) {
    // A state set as gauges: every outcome of every gate, 1 for the one it
    // had, so that a board can count failing gates or alert on one.
    Family(out, "ota_backup_gate",
           "Each gate of the run: 1 for its outcome (pass, fail, too few), 0 for the others.");
    // Three samples per gate. The outcome string is compared with each literal by content, so an
    // outcome outside the three gives 0 on all of them.
    for (const MetricGate& gate : gates) {
      for (const char* outcome : {"pass", "fail", "too few"}) {
        Sample(out, "ota_backup_gate",
               Labels{}
                   .With("gate", openmetrics_label_value(gate.name))
                   .With("outcome", outcome),
               gate.outcome == outcome ? 1 : 0);
      }
    }
  }
  *out += "# EOF\n";
}
