// SPDX-License-Identifier: Apache-2.0
// The summary as OpenMetrics text: every figure the same as --json gives, in
// one pass, by cohort and after a merge; label names and values as the
// exposition format needs them; what --openmetrics goes with.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "explain_run.h"
#include "openmetrics.h"
#include "report_lines.h"

namespace {

using report_lines::Failed;
using report_lines::Healthy;
using report_lines::Line;
using report_lines::Present;

// Indexed by the same numbers OfVerdict takes, so that kVerdictNames[i] is the label the test
// reads for the reports built from i.
constexpr const char* kVerdictNames[] = {"healthy", "note", "warning", "problem",
                                         "inconclusive"};

// Series to values: "name{labels}" (or the name alone) to its number. A
// series given twice, or a line that is no sample, fails the test.
std::map<std::string, uint64_t> Samples(const std::string& text) {
  // An ordered map, so the merge check at the end can walk every series in a fixed order and look
  // each one up again in the merged output.
  std::map<std::string, uint64_t> samples;
  size_t start = 0;
  bool eof = false;
  while (start < text.size()) {
    // When there is no final newline, end is npos, and substr(start, npos - start) takes the rest
    // of the text as the last line.
    const size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    // Moving start to the end of text on npos ends the loop; otherwise the next line begins just
    // past the newline.
    start = end == std::string::npos ? text.size() : end + 1;
    // "# EOF" must be the last line; any line read after it, even an empty one, fails the test.
    EXPECT_FALSE(eof) << "after # EOF: " << line;
    if (line == "# EOF") {
      eof = true;
      continue;
    }
    // The metric name in a TYPE line is not checked, only that the last word is "gauge".
    if (line.rfind("# TYPE ", 0) == 0) {
      EXPECT_EQ(" gauge", line.substr(line.rfind(' '))) << line;
      continue;
    }
    if (line.rfind("# HELP ", 0) == 0) continue;
    // The value is the last space-separated word. Everything before it, labels included, is the
    // series key, so label values that contain spaces still split correctly.
    const size_t space = line.rfind(' ');
    if (space == std::string::npos) {
      ADD_FAILURE() << "no sample: " << line;
      continue;
    }
    const std::string series = line.substr(0, space);
    // Checked before the assignment, because after it the count would always be 1.
    EXPECT_EQ(0u, samples.count(series)) << "twice: " << series;
    // std::stoull throws on a value that is not a number, which gtest reports as an error in the
    // calling test.
    samples[series] = std::stoull(line.substr(space + 1));
  }
  // Empty text also fails here, so a command that printed nothing cannot pass as a summary with no
  // samples.
  EXPECT_TRUE(eof) << "no # EOF at the end";
  return samples;
}

// Builds a report for each number from 0 to 4; 0, and any number not handled below, returns
// Healthy() unchanged.
Report OfVerdict(int verdict) {
  Report r = Healthy();
  if (verdict == 1) r.lock = Present(7, 0, 0600, 0);
  if (verdict == 2) r.active = Present(8, 0, 0644, 9);
  if (verdict == 3) r.lock = r.active = Failed(20);
  // Unlike case 3, this also sets uid and euid to 65534 along with the two failures.
  if (verdict == 4) {
    r.uid = r.euid = 65534;
    r.lock = r.active = Failed(13);
  }
  return r;
}

class OpenMetricsFleet : public ExplainFiles {
 protected:
  // 60 devices on two builds, a device's verdict by its number, a few
  // with a second report; one line that is no report.
  void SetUp() override {
    // The total is 69 reports, one unreadable line and nothing else.
    std::string lines;
    for (int device = 0; device < 60; ++device) {
      // Device numbers divisible by 3 (0, 3, …, 57) make up 20 devices on AP2A; the other 40 are
      // on AP1A.
      const std::string tags = "dev-" + std::to_string(device) + "\t" +
                               (device % 3 == 0 ? "AP2A" : "AP1A") + "\t";
      // Devices 0, 7, …, 56 (9 of them) get a second line. Because (device + copy) % 5 is used,
      // the copy has the next shape. For example, device 7 gives shape 2, then shape 3.
      for (int copy = 0; copy < (device % 7 == 0 ? 2 : 1); ++copy) {
        lines += tags + Line(OfVerdict((device + copy) % 5)) + "\n";
      }
    }
    // A JSON value cut short after its first key. It is the one line the test later expects among
    // the unreadable kinds.
    lines += "dev-x\tAP1A\t{\"schema\":\n";
    fleet_ = File("fleet", lines);
  }
  std::string fleet_;
};

TEST_F(OpenMetricsFleet, EveryFigureIsTheOneJsonGives) {
  // These options are shared by both runs, so the text and JSON outputs describe the same grouping
  // of the same file.
  const std::vector<std::string> shape = {"--summary", "--tagged", "--fields", "device,build",
                                          "--by", "build"};
  std::vector<std::string> args = shape;
  args.push_back("--openmetrics");
  args.push_back(fleet_);
  const Outcome metrics = Explain(args);
  // Exit status 65 because of the broken line; OpenMetrics output still has to carry the whole
  // summary.
  EXPECT_EQ(65, metrics.status) << metrics.err;  // the broken line, as --json exits
  // Index shape.size() is where "--openmetrics" was pushed. Overwriting it keeps the file argument
  // and every other option the same for the JSON run.
  args[shape.size()] = "--json";
  const Outcome json = Explain(args);
  rapidjson::Document d;
  ASSERT_FALSE(d.Parse(json.out.c_str()).HasParseError()) << json.out;

  const auto samples = Samples(metrics.out);
  for (const char* verdict : kVerdictNames) {
    SCOPED_TRACE(verdict);
    const std::string label = std::string("verdict=\"") + verdict + "\"";
    // samples.at throws when a series is missing, so every verdict must appear even when its count
    // is zero.
    EXPECT_EQ(d["verdicts"][verdict].GetUint64(),
              samples.at("ota_backup_reports{" + label + "}"));
    EXPECT_EQ(d["devices"][verdict]["count"].GetUint64(),
              samples.at("ota_backup_devices{" + label + "}"));
    // Each cohort row adds its build value as a label ahead of the verdict. The order build, then
    // verdict is part of the series key the test expects.
    for (const auto& row : d["cohorts"]["rows"].GetArray()) {
      const std::string build = row["value"].GetString();
      EXPECT_EQ(row["verdicts"][verdict].GetUint64(),
                samples.at("ota_backup_cohort_reports{build=\"" + build + "\"," + label + "}"));
      EXPECT_EQ(row["devices"][verdict]["count"].GetUint64(),
                samples.at("ota_backup_cohort_devices{build=\"" + build + "\"," + label + "}"));
    }
  }
  // Two rows, for AP1A and AP2A, so the loop above checked both cohorts and not an empty list.
  EXPECT_EQ(2u, d["cohorts"]["rows"].Size());
  // Iterates over whatever findings the JSON holds. Each one needs a count series and a root-cause
  // series under the same code label.
  for (const auto& finding : d["findings"].GetObject()) {
    const std::string code = finding.name.GetString();
    EXPECT_EQ(finding.value["count"].GetUint64(),
              samples.at("ota_backup_findings{code=\"" + code + "\"}")) << code;
    EXPECT_EQ(finding.value["root"].GetUint64(),
              samples.at("ota_backup_root_causes{code=\"" + code + "\"}")) << code;
  }
  uint64_t unreadable = 0;
  for (const auto& kind : d["malformed_kinds"].GetObject()) {
    const uint64_t count = kind.value["count"].GetUint64();
    unreadable += count;
    EXPECT_EQ(count, samples.at(std::string("ota_backup_unreadable_lines{kind=\"") +
                                kind.name.GetString() + "\"}"));
  }
  // The unreadable kinds together account for exactly the one broken line in the fleet file.
  EXPECT_EQ(1u, unreadable);
  // 0 here means the device counts are exact, not estimated.
  EXPECT_EQ(0u, samples.at("ota_backup_devices_estimated"));

  // A merge of that summary says so, with the same figures.
  const Outcome merged = Explain({"--merge", "--openmetrics", File("summary", json.out)});
  // The merge reads back the JSON summary, not the OpenMetrics text.
  const auto after = Samples(merged.out);
  EXPECT_EQ(1u, after.at("ota_backup_summaries{state=\"merged\"}"));
  EXPECT_EQ(0u, after.at("ota_backup_summaries{state=\"refused\"}"));
  // Only the first run's series are compared. The merged output may add series of its own, such as
  // the summaries by state read above.
  for (const auto& [series, value] : samples) EXPECT_EQ(value, after.at(series)) << series;
}

TEST(OpenMetrics, LabelNamesAndValuesAsTheExpositionFormatNeedsThem) {
  const struct {
    std::string field;
    std::string label;
  } kNames[] = {
      {"build", "build"},         {"device-id", "device_id"}, {"3", "field_3"},
      {"verdict", "tag_verdict"}, {"code", "tag_code"},       {"__name", "tag___name"},
      {"Ring_2", "Ring_2"},
  };
  // From the cases: a hyphen becomes an underscore, a leading digit gets "field_", and "verdict",
  // "code" and names starting "__" get "tag_" so they cannot clash with the labels the exporter
  // adds. Other valid names pass through unchanged.
  for (const auto& c : kNames) EXPECT_EQ(c.label, openmetrics_label_name(c.field)) << c.field;

  const struct {
    std::string value;
    std::string label;
  } kValues[] = {
      {"AP2A.240905.003", "AP2A.240905.003"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"C:\\build", "C:\\\\build"},
      {"two\nlines", "two\\\\x0alines"},           // shown as the text shows it, then escaped
      {"\x1b[31mred", "\\\\x1b[31mred"},            // no raw escape sequence
      {std::string("bad\xff", 4), "bad\\\\xff"},    // valid UTF-8 only
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},  // UTF-8 as it is
  };
  // Newlines, control bytes and invalid UTF-8 are first turned into visible \xNN text. Exposition
  // escaping then doubles that backslash, so "\n" ends up as four characters in the source
  // literal.
  for (const auto& c : kValues) EXPECT_EQ(c.label, openmetrics_label_value(c.value)) << c.value;
}

TEST(OpenMetrics, GoesWithASummaryOrAMergeInTextOnly) {
  // Every refused combination exits 64 with no output. This covers the option alone, alongside
  // --json, with --compare, and with --brief.
  const std::vector<std::vector<std::string>> kRefused = {
      {"--openmetrics"},
      {"--summary", "--json", "--openmetrics"},
      {"--compare", "--openmetrics", "a", "b"},
      {"--brief", "--openmetrics"},
  };
  for (const auto& args : kRefused) {
    const Outcome outcome = Explain(args);
    EXPECT_EQ(64, outcome.status) << args[0];
    EXPECT_EQ("", outcome.out);
  }
  // A summary with no input still writes a full set of samples, all zero, but exits 65.
  const Outcome empty = Explain({"--summary", "--openmetrics"});
  EXPECT_EQ(65, empty.status);  // no report read, as for any summary
  // The healthy report count stands in for the rest; Samples has already checked that the text
  // ends in "# EOF".
  EXPECT_EQ(0u, Samples(empty.out).at("ota_backup_reports{verdict=\"healthy\"}"));
}

}  // namespace
