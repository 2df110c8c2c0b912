// SPDX-License-Identifier: Apache-2.0
// The gates a pipeline acts on: the status contract of --summary, --merge,
// --compare and --baseline as one table (gates passing and failing, with
// and without unreadable lines, a lost part, a missing file, too few
// devices), the share gate's interval and its --min-devices boundary,
// --parts, summaries without identities, and device estimates never shown
// above the reports they count.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "explain.h"
#include "explain_run.h"
#include "gates.h"
#include "report_lines.h"
#include "summary.h"

namespace {

using report_lines::Failed;
using report_lines::Healthy;
using report_lines::Line;

constexpr int kExitTooFew = 75;

std::string Report(bool problem) {
  ::Report r = Healthy();
  if (problem) r.lock = r.active = Failed(20);  // lock-inaccessible: a problem
  return Line(r);
}

// Tagged lines DEVICE<TAB>BUILD<TAB>REPORT: `devices` devices named from
// `first`, the first `problems` of them with a problem, then `unreadable`
// lines that are no report.
std::string Fleet(int first, int devices, int problems, const std::string& build,
                  int unreadable = 0) {
  std::string lines;
  for (int i = 0; i < devices; ++i) {
    lines += "dev-" + std::to_string(first + i) + "\t" + build + "\t" + Report(i < problems) + "\n";
  }
  for (int i = 0; i < unreadable; ++i) lines += "cut short {\"schema\n";
  return lines;
}

std::string Untagged(int reports) {
  std::string lines;
  for (int i = 0; i < reports; ++i) lines += Report(false) + "\n";
  return lines;
}

// The gate lines that end standard error: each gate's name and outcome,
// in order. Fails the test when a gate line is followed by anything else.
std::vector<std::pair<std::string, std::string>> Gates(const std::string& err) {
  std::vector<std::pair<std::string, std::string>> gates;
  const std::string prefix = "ota_backup_explain: gate ";
  size_t begin = 0;
  for (size_t end; (end = err.find('\n', begin)) != std::string::npos; begin = end + 1) {
    const std::string line = err.substr(begin, end - begin);
    if (line.compare(0, prefix.size(), prefix) != 0) {
      EXPECT_TRUE(gates.empty()) << "after the gates: " << line;
      continue;
    }
    // The name is the option and its value; the outcome follows the last ": ".
    const size_t name_end = line.find(": ", prefix.size());
    gates.emplace_back(line.substr(prefix.size(), name_end - prefix.size()),
                       line.substr(line.rfind(": ") + 2));
  }
  EXPECT_EQ(err.size(), begin) << "standard error ends with a line";
  return gates;
}

class Gating : public ExplainFiles {
 protected:
  // A --summary --tagged --json of the lines, as a file.
  std::string SummaryOf(const std::string& name, const std::string& lines) {
    return File(name, Explain({"--summary", "--tagged", "--json", File(name + ".tsv", lines)}).out);
  }
};

// Every row of the contract: the gates decide the status (1 a gate fails,
// 75 none fails but one has too few, 0 all pass), each ends standard error
// with its line; without a gate the statuses stay 65 and 66.
TEST_F(Gating, TheGatesDecideTheStatusOfEveryTask) {
  using Lines = std::vector<std::pair<std::string, std::string>>;
  // 200 devices each: 2 % and 10 % with a problem; 4 lines cut short make
  // 4 of 204 lines (1.96 %) unreadable.
  const std::string good = File("good.tsv", Fleet(0, 200, 4, "A"));
  const std::string bad = File("bad.tsv", Fleet(0, 200, 20, "A"));
  const std::string good_cut = File("good-cut.tsv", Fleet(0, 200, 4, "A", 4));
  const std::string bad_cut = File("bad-cut.tsv", Fleet(0, 200, 20, "A", 4));
  const std::string few = File("few.tsv", Fleet(0, 12, 0, "A"));
  const std::string missing = dir_.Join("missing.tsv");
  // Shards of 100 devices each, summarised apart.
  const std::string shard1 = SummaryOf("shard1", Fleet(0, 100, 2, "A"));
  const std::string shard2 = SummaryOf("shard2", Fleet(100, 100, 2, "A"));
  const std::string shard2_bad = SummaryOf("shard2-bad", Fleet(100, 100, 30, "A"));
  const std::string shard2_cut = SummaryOf("shard2-cut", Fleet(100, 100, 2, "A", 4));
  const std::string lost = File("lost.sum", "");
  const std::string few1 = SummaryOf("few1", Fleet(0, 5, 0, "A"));
  const std::string few2 = SummaryOf("few2", Fleet(5, 5, 0, "A"));
  // Whole fleets summarised, to compare.
  const std::string base_sum = SummaryOf("base", Fleet(0, 400, 8, "A"));
  const std::string same_sum = SummaryOf("same", Fleet(400, 400, 8, "A"));
  const std::string worse_sum = SummaryOf("worse", Fleet(400, 400, 60, "A"));
  const std::string same_cut_sum = SummaryOf("same-cut", Fleet(400, 400, 8, "A", 12));
  // Cohorts of one file: build A against build B.
  const std::string cohorts_same = File("cohorts-same.tsv", Fleet(0, 400, 8, "A") + Fleet(400, 400, 8, "B"));
  const std::string cohorts_worse = File("cohorts-worse.tsv", Fleet(0, 400, 8, "A") + Fleet(400, 400, 60, "B"));
  const std::string cohorts_cut = File("cohorts-cut.tsv", Fleet(0, 400, 8, "A") + Fleet(400, 400, 8, "B", 12));

  const std::vector<std::string> summary = {"--summary", "--tagged", "--fail-on", "problem:5"};
  const std::vector<std::string> merge = {"--merge", "--fail-on", "problem:5"};
  const std::vector<std::string> compare = {"--compare", "--fail-on", "problem"};
  const std::vector<std::string> baseline = {"--summary", "--tagged", "--by", "2", "--baseline",
                                             "A", "--fail-on", "problem"};
  const auto with = [](std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  const std::string share = "--fail-on problem:5";
  const std::string unreadable = "--max-unreadable 1";
  const std::string unreadable3 = "--max-unreadable 3";
  const std::string fail_on = "--fail-on problem";
  const struct {
    const char* what;
    std::vector<std::string> args;
    int status;
    Lines gates;
  } kCases[] = {
      {"summary: passes", with(summary, {good}), 0, {{share, "pass"}, {unreadable, "pass"}}},
      {"summary: fails", with(summary, {bad}), 1, {{share, "fail"}, {unreadable, "pass"}}},
      {"summary: passes, 2 % unreadable above the default", with(summary, {good_cut}), 1,
       {{share, "pass"}, {unreadable, "fail"}}},
      {"summary: passes, 2 % unreadable under --max-unreadable 3",
       with(summary, {"--max-unreadable", "3", good_cut}), 0,
       {{share, "pass"}, {unreadable3, "pass"}}},
      {"summary: fails, 2 % unreadable under --max-unreadable 3",
       with(summary, {"--max-unreadable", "3", bad_cut}), 1,
       {{share, "fail"}, {unreadable3, "pass"}}},
      {"summary: a missing file", with(summary, {good, missing}), 1,
       {{share, "pass"}, {unreadable, "fail"}}},
      {"summary: too few devices", with(summary, {few}), kExitTooFew,
       {{share, "too few"}, {unreadable, "pass"}}},
      {"summary: too few devices, and a missing file", with(summary, {few, missing}), 1,
       {{share, "too few"}, {unreadable, "fail"}}},
      {"summary: no report at all", with(summary, {File("empty.tsv", "")}), kExitTooFew,
       {{share, "too few"}, {unreadable, "too few"}}},
      {"summary: any problem fails --fail-on SEVERITY", {"--summary", "--tagged", "--fail-on", "problem", good},
       1, {{fail_on, "fail"}, {unreadable, "pass"}}},
      {"summary: --max-unreadable alone", {"--summary", "--tagged", "--max-unreadable", "3", good_cut}, 0,
       {{unreadable3, "pass"}}},
      {"summary without gates: unreadable lines", {"--summary", "--tagged", good_cut}, kExitMalformed, {}},
      {"summary without gates: a missing file", {"--summary", "--tagged", good, missing}, kExitNoInput, {}},

      {"merge: passes", with(merge, {"--parts", "2", shard1, shard2}), 0,
       {{share, "pass"}, {unreadable, "pass"}, {"--parts 2", "pass"}}},
      {"merge: fails", with(merge, {"--parts", "2", shard1, shard2_bad}), 1,
       {{share, "fail"}, {unreadable, "pass"}, {"--parts 2", "pass"}}},
      {"merge: a shard lost (an empty file)", with(merge, {"--parts", "2", shard1, lost}), 1,
       {{share, "pass"}, {unreadable, "fail"}, {"--parts 2", "fail"}}},
      {"merge: a shard's file missing", with(merge, {shard1, dir_.Join("missing.sum")}), 1,
       {{share, "pass"}, {unreadable, "fail"}}},
      {"merge: a shard too many for --parts", with(merge, {"--parts", "1", shard1, shard2}), 1,
       {{share, "pass"}, {unreadable, "pass"}, {"--parts 1", "fail"}}},
      {"merge: 2 % unreadable in a shard above the default", with(merge, {shard1, shard2_cut}), 1,
       {{share, "pass"}, {unreadable, "fail"}}},
      {"merge: 2 % unreadable in a shard under --max-unreadable 3",
       with(merge, {"--max-unreadable", "3", shard1, shard2_cut}), 0,
       {{share, "pass"}, {unreadable3, "pass"}}},
      {"merge: too few devices", with(merge, {"--parts", "2", few1, few2}), kExitTooFew,
       {{share, "too few"}, {unreadable, "pass"}, {"--parts 2", "pass"}}},
      {"merge without gates: a shard lost", {"--merge", "--parts", "2", shard1, lost},
       kExitMalformed, {}},
      {"merge without gates: one shard of two", {"--merge", "--parts", "2", shard1},
       kExitMalformed, {}},

      {"compare: no clear difference", with(compare, {base_sum, same_sum}), 0,
       {{fail_on, "pass"}, {unreadable, "pass"}}},
      {"compare: the candidate worse", with(compare, {base_sum, worse_sum}), 1,
       {{fail_on, "fail"}, {unreadable, "pass"}}},
      // The share of unreadable lines is a row of the comparison too, at
      // problem: its rise fails the comparison as well as the share gate.
      {"compare: the candidate's lines unreadable", with(compare, {base_sum, same_cut_sum}), 1,
       {{fail_on, "fail"}, {unreadable, "fail"}}},
      {"compare: the candidate missing", with(compare, {base_sum, dir_.Join("missing.sum")}), 1,
       {{fail_on, "fail"}, {unreadable, "fail"}}},
      {"compare: a candidate that is no summary", with(compare, {base_sum, good}), 1,
       {{fail_on, "fail"}, {unreadable, "fail"}}},
      {"compare: --max-unreadable alone keeps its gate at problem",
       {"--compare", "--max-unreadable", "3", base_sum, worse_sum}, 1,
       {{"--fail-on problem", "fail"}, {unreadable3, "pass"}}},
      {"compare without gates: the candidate missing",
       {"--compare", base_sum, dir_.Join("missing.sum")}, kExitNoInput, {}},

      {"baseline: no clear difference", with(baseline, {cohorts_same}), 0,
       {{fail_on, "pass"}, {unreadable, "pass"}}},
      {"baseline: a cohort worse", with(baseline, {cohorts_worse}), 1,
       {{fail_on, "fail"}, {unreadable, "pass"}}},
      {"baseline: unreadable lines", with(baseline, {cohorts_cut}), 1,
       {{fail_on, "pass"}, {unreadable, "fail"}}},
      {"baseline: a missing file", with(baseline, {cohorts_same, missing}), 1,
       {{fail_on, "pass"}, {unreadable, "fail"}}},
      {"baseline: --max-unreadable alone keeps its gate at problem",
       {"--summary", "--tagged", "--by", "2", "--baseline", "A", "--max-unreadable", "3",
        cohorts_worse},
       1, {{"--fail-on problem", "fail"}, {unreadable3, "pass"}}},
      {"baseline: no row of the baseline's value",
       {"--summary", "--tagged", "--by", "2", "--baseline", "C", "--fail-on", "problem",
        cohorts_same},
       1, {{fail_on, "fail"}, {unreadable, "pass"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const Outcome run = Explain(c.args);
    EXPECT_EQ(c.status, run.status) << run.err;
    EXPECT_EQ(c.gates, Gates(run.err)) << run.err;
  }
}

// A share gate's line: the count, the share with its 95 % Wilson interval,
// the limit with the fewest devices judged, and the outcome; --min-devices
// at its boundary, of devices when tagged and of reports when not.
TEST_F(Gating, ShareGatesJudgeOnlyEnoughDevicesAndShowTheInterval) {
  const struct {
    const char* what;
    std::string lines;
    std::vector<std::string> args;
    int status;
    std::string line;
  } kCases[] = {
      {"3 of 12: too few at the default", Fleet(0, 12, 3, "A"), {"--tagged"}, kExitTooFew,
       "gate --fail-on problem:2: 3 of 12 devices, 25.00 % (95 %: 8.89 to 53.23 %); "
       "limit 2 % of at least 30 devices: too few"},
      {"3 of 12 with --min-devices 12", Fleet(0, 12, 3, "A"), {"--tagged", "--min-devices", "12"},
       1,
       "gate --fail-on problem:2: 3 of 12 devices, 25.00 % (95 %: 8.89 to 53.23 %); "
       "limit 2 % of at least 12 devices: fail"},
      {"one device short", Fleet(0, 29, 0, "A"), {"--tagged", "--min-devices", "30"}, kExitTooFew,
       "gate --fail-on problem:2: 0 of 29 devices, 0.00 % (95 %: 0.00 to 11.70 %); "
       "limit 2 % of at least 30 devices: too few"},
      {"just enough", Fleet(0, 30, 0, "A"), {"--tagged", "--min-devices", "30"}, 0,
       "gate --fail-on problem:2: 0 of 30 devices, 0.00 % (95 %: 0.00 to 11.35 %); "
       "limit 2 % of at least 30 devices: pass"},
      {"retries count once per device", Fleet(0, 29, 0, "A") + Fleet(0, 29, 0, "A"),
       {"--tagged"}, kExitTooFew,
       "gate --fail-on problem:2: 0 of 29 devices, 0.00 % (95 %: 0.00 to 11.70 %); "
       "limit 2 % of at least 30 devices: too few"},
      {"untagged: reports are counted", Untagged(58), {"--min-devices", "58"}, 0,
       "gate --fail-on problem:2: 0 of 58 reports, 0.00 % (95 %: 0.00 to 6.21 %); "
       "limit 2 % of at least 58 reports: pass"},
      {"no limit on evidence", Fleet(0, 1, 1, "A"), {"--tagged", "--min-devices", "0"}, 1,
       "gate --fail-on problem:2: 1 of 1 devices, 100.00 % (95 %: 20.65 to 100.00 %); "
       "limit 2 % of at least 0 devices: fail"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"--summary", "--fail-on", "problem:2"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(File("fleet.tsv", c.lines));
    const Outcome run = Explain(args);
    EXPECT_NE(std::string::npos, run.err.find("ota_backup_explain: " + c.line + "\n")) << run.err;
    EXPECT_EQ(c.status, run.status) << run.err;
  }
}

// The options of the gates: their values checked, each with the task it
// gates; --parts without gates fails a merge as a broken part does, naming
// the count.
TEST_F(Gating, GateOptionsAreCheckedAndAMergeNamesItsCount) {
  const std::string shard = SummaryOf("shard", Fleet(0, 40, 0, "A"));
  const struct {
    std::vector<std::string> args;
    int status;
    const char* message;
  } kCases[] = {
      {{"--merge", "--parts", "3", shard}, kExitMalformed,
       "--parts 3: 1 summary merged, not 3\n"},
      {{"--merge", "--parts", "1", shard, shard}, kExitMalformed, "merged already"},
      {{"--merge", "--parts", "0", shard}, kExitUsage, "--parts takes a count from 1"},
      {{"--merge", "--parts", "two", shard}, kExitUsage, "--parts takes a count"},
      {{"--summary", "--parts", "2", shard}, kExitUsage, "--parts counts the summaries of a --merge"},
      {{"--merge", "--max-unreadable", "101", shard}, kExitUsage,
       "--max-unreadable takes a percentage from 0 to 100"},
      {{"--merge", "--max-unreadable", "-1", shard}, kExitUsage, "--max-unreadable takes"},
      {{"--max-unreadable", "5", shard}, kExitUsage,
       "--max-unreadable gates a --summary, a --merge or a --compare"},
      {{"--min-devices", "5", shard}, kExitUsage,
       "--min-devices gates a --summary, a --merge or a --compare"},
      {{"--merge", "--min-devices", "x", shard}, kExitUsage, "--min-devices takes a count from 0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    const Outcome run = Explain(c.args);
    EXPECT_EQ(c.status, run.status) << run.err;
    EXPECT_NE(std::string::npos, run.err.find(c.message)) << run.err;
  }
}

// Every summary carries the identities of the passes it stands for: a line
// without them could be merged twice unseen, so it is refused.
TEST_F(Gating, ASummaryWithoutItsIdentitiesIsRefused) {
  const std::string one = Explain({"--summary", "--json", File("a.json", Untagged(3))}).out;
  const std::string other = Explain({"--summary", "--json", File("b.json", Untagged(3))}).out;
  const std::string merged =
      Explain({"--merge", "--json", File("one.sum", one), File("other.sum", other)}).out;
  const auto without_first_identity = [](std::string line) {
    const size_t at = line.find("\"identities\":[\"") + 14;  // its first quote
    return line.erase(at, line[at + 34] == ',' ? 35 : 34);
  };
  const struct {
    const char* what;
    std::string line;
    int status;
    const char* message;
  } kCases[] = {
      {"a pass with its identity", one, 0, ""},
      {"a pass without it", without_first_identity(one), kExitMalformed,
       "not a summary: a summary of one pass without its one identity"},
      {"a merge of two with both", merged, 0, ""},
      {"a merge of two with one", without_first_identity(merged), kExitMalformed,
       "not a summary: a summary of 2 passes with 1 identities"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string part = File("part.sum", c.line);
    ASSERT_NE(c.line.find(c.status == 0 ? "\"identities\":[\"" : "\"identities\":["),
              std::string::npos);
    // Given twice: the second is refused as the same pass again, or both
    // as lines without identities.
    const Outcome run = Explain({"--merge", part, part});
    EXPECT_EQ(kExitMalformed, run.status) << run.err;
    const Outcome once = Explain({"--merge", part});
    EXPECT_EQ(c.status, once.status) << once.err;
    EXPECT_NE(std::string::npos, once.err.find(c.message)) << once.err;
    if (c.status != 0) {
      EXPECT_EQ(0u, once.out.find("merged 0 summaries, refused 1\n")) << once.out;
    }
  }
}

// 2,000 reports of 2,000 devices whose sketch estimates 2,039: every count
// shown, in the text, the JSON and the gate, stays at most the reports it
// counts, and the JSON keeps the sketch's state; a line that shows the raw
// estimate (as written before) still reads.
TEST_F(Gating, DeviceEstimatesAreShownAtMostTheReportsTheyCount) {
  std::string lines;
  for (int i = 1; i <= 2000; ++i) lines += "c-" + std::to_string(i) + "\t" + Report(false) + "\n";
  const std::string fleet = File("fleet.tsv", lines);
  const Outcome text = Explain({"--summary", "--tagged", "--fail-on", "problem:2", fleet});
  EXPECT_EQ(0u, text.out.find("reports: 2000, malformed lines: 0, devices: about 2000\n"))
      << text.out.substr(0, 200);
  EXPECT_NE(std::string::npos, text.out.find("  healthy           2000  100.00%        ~2000  100.00%\n"))
      << text.out;
  EXPECT_NE(std::string::npos, text.err.find(": 0 of about 2000 devices, 0.00 % ")) << text.err;

  const std::string json = Explain({"--summary", "--tagged", "--json", fleet}).out;
  Summary back;
  std::string error;
  ASSERT_TRUE(parse_summary(json, &back, &error)) << error;
  const uint64_t estimate = back.devices().Count();
  ASSERT_GT(estimate, 2000u) << "a fleet whose estimate runs above its reports";
  rapidjson::Document d;
  d.Parse(json.c_str());
  ASSERT_FALSE(d.HasParseError());
  const rapidjson::Value& devices = d["devices"];
  EXPECT_EQ(2000u, devices["all"]["count"].GetUint64());
  EXPECT_FALSE(devices["all"]["exact"].GetBool());
  EXPECT_EQ(2000u, devices["healthy"]["count"].GetUint64());
  EXPECT_EQ(back.fleet().devices(Verdict::kHealthy).Encode(),
            devices["healthy"]["state"].GetString());

  std::string raw = json;
  for (const std::string key : {"\"all\":{\"count\":", "\"healthy\":{\"count\":"}) {
    const size_t at = raw.find(key + "2000,") + key.size();
    raw.replace(at, 4, std::to_string(estimate));
  }
  ASSERT_NE(raw, json);
  Summary old;
  EXPECT_TRUE(parse_summary(raw, &old, &error)) << error;
  std::string lowered = json;
  const std::string key = "\"healthy\":{\"count\":2000,";
  lowered.replace(lowered.find(key), key.size(), "\"healthy\":{\"count\":1999,");
  EXPECT_FALSE(parse_summary(lowered, &old, &error)) << "a count neither the estimate nor capped";
}

}  // namespace
