// SPDX-License-Identifier: Apache-2.0
// A canary's summary against its baseline's: the statistics against values
// computed apart from the tool (Newcombe's published tables, and
// tests/compare_reference.py), then generated fleets: an A/A pair shows no
// difference, one code moved by a few points is found on its own rows
// only, and unlike or unreadable summaries are refused.

#include <stdio.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "compare.h"
#include "compare_fleets.h"
#include "explain.h"
#include "explain_run.h"
#include "findings.h"
#include "report_lines.h"
#include "stats.h"
#include "summary.h"
#include "text_checks.h"

namespace {

using compare_fleets::Fleet;
using compare_fleets::Json;
using compare_fleets::kExact;
using compare_fleets::Rates;
using compare_fleets::Row;
using compare_fleets::TaggedLines;
using report_lines::Healthy;
using report_lines::Present;

// ---------------------------------------------------------------- statistics

TEST(Stats, QuantilesAndPValuesOfTheNormal) {
  EXPECT_NEAR(1.959964, normal_quantile_two_sided(0.95), 1e-6);
  EXPECT_NEAR(2.575829, normal_quantile_two_sided(0.99), 1e-6);
  EXPECT_NEAR(0.05, two_sided_p(1.959964), 1e-6);
  EXPECT_DOUBLE_EQ(1.0, two_sided_p(0));
}

// Newcombe 1998, "Two-sided confidence intervals for the single
// proportion", Table I, the score method.
TEST(Stats, WilsonMatchesNewcombesTable) {
  const struct {
    double x, n, low, high;
  } kCases[] = {
      {81, 263, 0.2553, 0.3662},
      {15, 148, 0.0624, 0.1605},
      {0, 20, 0.0000, 0.1611},
      {1, 29, 0.0061, 0.1718},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.x) + "/" + std::to_string(c.n));
    const Interval i = wilson(c.x, c.n, 1.959964);
    EXPECT_NEAR(c.low, i.low, 5e-5);
    EXPECT_NEAR(c.high, i.high, 5e-5);
  }
}

// Newcombe 1998, "Interval estimation for the difference between
// independent proportions", Table II, method 10, its eight examples. The
// table gives the first share minus the second; newcombe() takes the
// second minus the first, so the pairs are handed over swapped.
TEST(Stats, NewcombeMatchesNewcombesTable) {
  const struct {
    double x1, n1, x2, n2, low, high;
  } kCases[] = {
      {56, 70, 48, 80, 0.0524, 0.3339}, {9, 10, 3, 10, 0.1705, 0.8090},
      {6, 7, 2, 7, 0.0582, 0.8062},     {5, 56, 0, 29, -0.0381, 0.1926},
      {0, 10, 0, 20, -0.1611, 0.2775},  {0, 10, 0, 10, -0.2775, 0.2775},
      {10, 10, 0, 20, 0.6791, 1.0000},  {10, 10, 0, 10, 0.6075, 1.0000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.x1) + "/" + std::to_string(c.n1) + " - " +
                 std::to_string(c.x2) + "/" + std::to_string(c.n2));
    const Interval i = newcombe(c.x2, c.n2, c.x1, c.n1, 1.959964);
    EXPECT_NEAR(c.low, i.low, 5e-5);
    EXPECT_NEAR(c.high, i.high, 5e-5);
    // The other way round, the same interval mirrored.
    const Interval mirrored = newcombe(c.x1, c.n1, c.x2, c.n2, 1.959964);
    EXPECT_NEAR(-c.high, mirrored.low, 5e-5);
    EXPECT_NEAR(-c.low, mirrored.high, 5e-5);
  }
}

// The test that inverts the interval: at its z the interval touches 0, and
// its values agree with tests/compare_reference.py.
TEST(Stats, TheIntervalsTestAgreesWithTheInterval) {
  const struct {
    double x1, n1, x2, n2, z, p;
  } kCases[] = {
      {48, 80, 56, 70, 2.646492, 0.00813314},
      {3, 10, 9, 10, 2.809399, 0.0049634},
      {1600, 20000, 2200, 20000, 10.204135, 0},
      {56, 70, 48, 80, 2.646492, 0.00813314},  // a fall: the same distance
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.x1) + "/" + std::to_string(c.n1) + " -> " +
                 std::to_string(c.x2) + "/" + std::to_string(c.n2));
    const double z = newcombe_z(c.x1, c.n1, c.x2, c.n2);
    EXPECT_NEAR(c.z, z, 1e-5);
    EXPECT_NEAR(c.p, two_sided_p(z), 1e-7);
    const Interval at = newcombe(c.x1, c.n1, c.x2, c.n2, z);
    EXPECT_NEAR(0, c.x2 / c.n2 > c.x1 / c.n1 ? at.low : at.high, 1e-9);
  }
  EXPECT_EQ(0, newcombe_z(10, 100, 20, 200));
}

// Shares of estimated counts: each Wilson interval widened by z times the
// share's error, so the interval only grows and the test only weakens.
TEST(Stats, EstimatedSharesWidenTheIntervalAndWeakenTheTest) {
  const double z = 1.959964;
  const Interval exact = newcombe(400, 1000, 480, 1000, z);
  const Interval widened = newcombe(400, 1000, 480, 1000, z, 0.023, 0.023);
  // By hand: Wilson of 400/1000 is 0.369 to 0.431, widened by
  // 1.96 * 0.023 * 0.4 = 0.018 on each side; of 480/1000, 0.449 to 0.511
  // widened by 0.0216. The lower bound: 0.08 - hypot(0.031 + 0.0216,
  // 0.031 + 0.018), about 0.008 (tests/compare_reference.py: 0.0084).
  EXPECT_NEAR(0.0365, exact.low, 1e-4);
  EXPECT_NEAR(0.0084, widened.low, 1e-4);
  EXPECT_GT(widened.high, exact.high);
  EXPECT_LT(newcombe_z(400, 1000, 480, 1000, 0.023, 0.023), newcombe_z(400, 1000, 480, 1000));
  EXPECT_GT(detectable_rise(400, 1000, 1000, z, 0.023, 0.023), detectable_rise(400, 1000, 1000, z));
}

// Holm's adjusted values by hand: sorted 0.005, 0.01, 0.03, 0.04 times 4,
// 3, 2, 1, each at least the one before, at most 1.
TEST(Stats, HolmAdjustsStepDown) {
  const struct {
    std::vector<double> p, adjusted;
  } kCases[] = {
      {{0.01, 0.04, 0.03, 0.005}, {0.03, 0.06, 0.06, 0.02}},
      {{0.5, 0.2}, {0.5, 0.4}},
      {{0.9, 0.8, 0.7}, {1.0, 1.0, 1.0}},
      {{0.0}, {0.0}},
  };
  for (const auto& c : kCases) {
    const std::vector<double> adjusted = holm_adjusted(c.p);
    ASSERT_EQ(c.adjusted.size(), adjusted.size());
    for (size_t i = 0; i < adjusted.size(); ++i) EXPECT_NEAR(c.adjusted[i], adjusted[i], 1e-12);
  }
}

// tests/compare_reference.py: 33 rows at 5 %, the strictest level's z.
TEST(Stats, DetectableRiseIsWhereTheIntervalLeavesZero) {
  const double z = normal_quantile_two_sided(1 - 0.05 / 33);
  EXPECT_NEAR(3.171766, z, 1e-6);
  EXPECT_NEAR(0.008820, detectable_rise(1600, 20000, 20000, z), 1e-6);
  EXPECT_NEAR(0.070716, detectable_rise(500, 1000, 1000, z), 1e-6);
  // Nothing can show a rise from every report.
  EXPECT_EQ(0, detectable_rise(10, 10, 10, z));
}

// ---------------------------------------------------------------- fleets

TEST(Compare, FleetsOfTheSameRatesShowNoDifference) {
  for (uint64_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE("seeds " + std::to_string(seed) + " and " + std::to_string(seed + 100));
    Comparison c;
    std::string error;
    ASSERT_TRUE(compare_summaries(Fleet({}, seed, 20000), Fleet({}, seed + 100, 20000), {}, &c,
                                  &error))
        << error;
    // healthy, four worst rows less the empty ones, and the five codes.
    EXPECT_EQ(9u, c.compared);
    for (const JudgedRow& j : c.rows) {
      EXPECT_EQ(Word::kNoClearDifference, j.word) << j.row.name;
    }
    EXPECT_FALSE(comparison_fails(c, Severity::kNote));
    std::string text;
    render_comparison_text(&text, c);
    EXPECT_EQ(0u, text.find("no clear difference; with these counts a change smaller than "
                            "about "))
        << text;
    // At 20,000 reports each the hardest row (healthy, near 72 %) tells
    // about a point and a half.
    EXPECT_GT(c.detectable, 0.01);
    EXPECT_LT(c.detectable, 0.02);
  }
}

// One code moved by three points, the other rates exact in both: that
// code's row is worse and named first, and so are only the rows it feeds
// (its severity's worst row and healthy); every other row shows no clear
// difference. (With rates drawn at random, another row would be called
// worse by chance in about 1 pair of seeds in 20: the A/A test's share.)
TEST(Compare, OneMovedCodeIsFoundOnItsOwnRowsOnly) {
  const struct {
    const char* code;
    Rates candidate;
    const char* worst_row;
  } kCases[] = {
      {"active-present", [] { Rates r; r.active_present = 110; return r; }(), "warning"},
      {"payload-absent", [] { Rates r; r.payload_absent = 60; return r; }(), "problem"},
      {"lock-present", [] { Rates r; r.lock_present = 130; return r; }(), "note"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.code);
    Comparison comparison;
    std::string error;
    ASSERT_TRUE(compare_summaries(Fleet({}, kExact, 20000), Fleet(c.candidate, kExact, 20000), {},
                                  &comparison, &error))
        << error;
    ASSERT_FALSE(comparison.rows.empty());
    EXPECT_EQ(c.code, comparison.rows.front().row.name);
    const JudgedRow* moved = Row(comparison, c.code);
    ASSERT_NE(nullptr, moved);
    EXPECT_EQ(Word::kWorse, moved->word);
    EXPECT_NEAR(0.03, moved->difference, 1e-12);
    EXPECT_GT(moved->interval.low, 0);
    for (const JudgedRow& j : comparison.rows) {
      if (j.row.name == c.code) continue;
      const bool fed = j.row.kind == RowKind::kVerdict &&
                       (j.row.name == c.worst_row || j.row.name == "healthy");
      if (!fed) {
        EXPECT_EQ(Word::kNoClearDifference, j.word) << j.row.name;
      }
    }
    std::string text;
    render_comparison_text(&text, comparison);
    EXPECT_EQ(0u, text.find(std::string("candidate worse: ") + c.code + " ")) << text;
    EXPECT_TRUE(text_checks::WideLines(text.substr(text.find('\n') + 1)).empty()) << text;
  }
}

// ---------------------------------------------------------------- the tool

using CompareTool = ExplainFiles;

// The gate: a clearly worse row fails --fail-on at or below its severity;
// the healthy row counts as a note.
TEST_F(CompareTool, FailOnGatesByTheWorseRowsSeverity) {
  const std::string baseline = File("baseline", Json(Fleet({}, kExact, 20000)));
  Rates more_warnings;
  more_warnings.active_present = 110;
  const std::string warnings = File("warnings", Json(Fleet(more_warnings, kExact, 20000)));
  const std::string same = File("same", Json(Fleet({}, 13, 20000)));
  const struct {
    std::string candidate;
    std::vector<std::string> fail_on;
    int status;
  } kCases[] = {
      {warnings, {}, 0},
      {warnings, {"--fail-on", "problem"}, 0},
      {warnings, {"--fail-on", "warning"}, kExitFindings},
      {warnings, {"--fail-on", "note"}, kExitFindings},
      {same, {"--fail-on", "note"}, 0},
  };
  for (const auto& c : kCases) {
    std::vector<std::string> args = {"--compare", baseline, c.candidate};
    args.insert(args.end(), c.fail_on.begin(), c.fail_on.end());
    const Outcome run = Explain(args);
    EXPECT_EQ(c.status, run.status) << run.err << run.out;
    // With --fail-on, the gates' lines alone: the comparison's, then the
    // unreadable lines'.
    if (c.fail_on.empty()) {
      EXPECT_EQ("", run.err);
      continue;
    }
    EXPECT_EQ(0u, run.err.find("ota_backup_explain: gate --fail-on " + c.fail_on[1] + ": ")) << run.err;
    EXPECT_NE(std::string::npos, run.err.find(c.status == 0 ? ": pass\nota_backup_explain: gate --max-unreadable 1: "
                                                     : ": fail\nota_backup_explain: gate --max-unreadable 1: "))
        << run.err;
  }
}

TEST_F(CompareTool, JsonCarriesEveryRowAndTheVerdict) {
  Rates more_problems;
  more_problems.payload_absent = 60;
  const Outcome run = Explain({"--compare", "--json", File("a", Json(Fleet({}, kExact, 20000))),
                               File("b", Json(Fleet(more_problems, kExact, 20000)))});
  ASSERT_EQ(kExitFindings, run.status) << run.err;
  rapidjson::Document d;
  d.Parse(run.out.c_str());
  ASSERT_FALSE(d.HasParseError()) << run.out;
  EXPECT_STREQ(kComparisonFormat, d["format"].GetString());
  EXPECT_STREQ("worse", d["verdict"].GetString());
  EXPECT_EQ(0u, std::string(d["headline"].GetString()).find("candidate worse: payload-absent "));
  EXPECT_EQ(9u, d["compared"].GetUint64());
  const rapidjson::Value& first = d["rows"][0];
  EXPECT_STREQ("payload-absent", first["name"].GetString());
  EXPECT_STREQ("problem", first["fails_at"].GetString());
  EXPECT_EQ(20000u, first["candidate"]["of"].GetUint64());
  const double low = first["interval_points"][0].GetDouble();
  const double high = first["interval_points"][1].GetDouble();
  EXPECT_LT(low, first["points"].GetDouble());
  EXPECT_GT(high, first["points"].GetDouble());
  EXPECT_LE(first["p_holm"].GetDouble(), 0.05);
  EXPECT_EQ(d["rows"].Size(), d["compared"].GetUint64());
}

// A payload build on more than 1 in 1000 of the candidate's reports that
// the baseline never saw is listed; the baseline's own build is not.
TEST_F(CompareTool, NewDigestValuesOfTheCandidateAreListed) {
  const std::string fresh(64, 'e');
  Summary candidate = Fleet({}, 31, 3000);
  std::string error;
  ASSERT_TRUE(candidate.Merge(Fleet(Rates{0, 0, 0, 0, 0}, 32, 1000, {}, fresh.c_str()), &error))
      << error;
  const Outcome run = Explain({"--compare", File("a", Json(Fleet({}, 33, 4000))),
                               File("b", Json(candidate))});
  ASSERT_EQ(0, run.status) << run.err;
  EXPECT_NE(std::string::npos,
            run.out.find("  payload " + fresh + "\n    candidate: 1000 reports; baseline: none\n"))
      << run.out;
  EXPECT_EQ(std::string::npos, run.out.find(report_lines::kMessage448)) << run.out;
}

TEST_F(CompareTool, UnlikeOrUnreadableSummariesAreRefused) {
  const std::string plain = File("plain", Json(Fleet({}, 41, 2000)));
  Expectations expected;
  expected.payload_sha256 = {report_lines::kMessage448};
  const std::string other_digests = File("other", Json(Fleet({}, 42, 2000, expected)));
  Summary nothing;
  nothing.Identify(new_summary_identity());
  const std::string empty_summary = File("empty", Json(nothing));
  const std::string two = File("two", Json(Fleet({}, 43, 10)) + Json(Fleet({}, 44, 10)));
  const std::string report = File("report", report_lines::Line(Healthy()) + "\n");
  const struct {
    std::vector<std::string> args;
    int status;
    const char* message;
  } kCases[] = {
      {{"--compare", plain, other_digests}, kExitMalformed,
       "were made with other expected digests (--payload-sha256)"},
      {{"--compare", plain, empty_summary}, kExitMalformed,
       "the candidate counts no reports"},
      {{"--compare", two, plain}, kExitMalformed, "two:2: not a summary: a second summary"},
      {{"--compare", plain, report}, kExitMalformed, "report:1: not a summary"},
      {{"--compare", plain, File("blank", "\n")}, kExitMalformed, "blank: no summary read"},
      {{"--compare", plain, dir_.Join("missing")}, kExitNoInput, "cannot open"},
      {{"--compare", plain}, kExitUsage, "--compare takes two files"},
      {{"--compare", plain, plain, plain}, kExitUsage, "--compare takes two files"},
      {{"--compare", "--summary", plain, plain}, kExitUsage, "--compare takes only"},
      {{"--compare", "--where", "lock-present", plain, plain}, kExitUsage, "--compare takes only"},
      {{"--compare", "--merge", plain, plain}, kExitUsage, "merge first, then compare"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    const Outcome run = Explain(c.args);
    EXPECT_EQ(c.status, run.status) << run.err;
    EXPECT_EQ("", run.out);
    EXPECT_NE(std::string::npos, run.err.find(c.message)) << run.err;
  }
}

TEST_F(CompareTool, AFullOutputExits74) {
  const std::string plain = File("plain", Json(Fleet({}, 51, 100)));
  FILE* full = fopen("/dev/full", "w");
  ASSERT_NE(nullptr, full);
  ExplainIo io;
  io.out = full;
  io.err = tmpfile();
  EXPECT_EQ(kExitOutput, explain_main({"--compare", plain, plain}, io));
  fclose(full);
  fclose(io.err);
}

// Devices that retry send many reports: the candidate's reports show far
// more active markers, its devices hardly more. Both are compared, and the
// device rows say that it is a few devices.
TEST_F(CompareTool, TaggedSummariesCompareDevicesAsWellAsReports) {
  Report active = Healthy();
  active.active = Present(22, 0, 0644, 9);
  std::string retries;
  for (int device = 0; device < 20; ++device) {
    for (int i = 0; i < 50; ++i) {
      retries += "retrying-" + std::to_string(device) + "\tb2\tcanary\t" +
                 report_lines::Line(active) + "\n";
    }
  }
  const std::vector<std::string> summary = {"--summary", "--json", "--tagged", "--fields",
                                            "device,build,ring"};
  auto summarise = [&](const std::string& name, const std::string& lines) {
    std::vector<std::string> args = summary;
    args.push_back(File(name, lines));
    const Outcome run = Explain(args);
    EXPECT_EQ(0, run.status) << run.err;
    return File(name + ".sum", run.out);
  };
  const std::string baseline = summarise("baseline", TaggedLines({}, 0, 2000, "b1", "prod"));
  const std::string candidate =
      summarise("candidate", TaggedLines({}, 5000, 2000, "b2", "canary") + retries);
  const Outcome json = Explain({"--compare", "--json", baseline, candidate});
  ASSERT_EQ(0, json.status) << json.err;  // active-present is a warning
  rapidjson::Document d;
  d.Parse(json.out.c_str());
  ASSERT_FALSE(d.HasParseError()) << json.out;
  ASSERT_EQ(3u, d["units"].Size());
  EXPECT_STREQ("devices", d["units"][1]["unit"].GetString());
  EXPECT_STREQ("lines", d["units"][2]["unit"].GetString());
  // 2000 and 2020 devices: beyond the exact range, estimated.
  EXPECT_TRUE(d["units"][1]["estimated"].GetBool());
  EXPECT_NEAR(2020, d["units"][1]["candidate"].GetDouble(), 2020 * 3 * 0.01625);
  std::map<std::string, std::string> words;
  for (const rapidjson::Value& row : d["rows"].GetArray()) {
    words[std::string(row["unit"].GetString()) + " " + row["name"].GetString()] =
        row["word"].GetString();
  }
  EXPECT_EQ("worse", words["reports active-present"]);
  EXPECT_EQ("no clear difference", words["devices active-present"]);
  EXPECT_EQ("no clear difference", words["devices healthy"]);
  EXPECT_EQ(0u, std::string(d["headline"].GetString()).find("candidate worse: active-present "));

  const Outcome text = Explain({"--compare", "--fail-on", "warning", baseline, candidate});
  EXPECT_EQ(kExitFindings, text.status) << text.err;
  EXPECT_NE(std::string::npos, text.out.find("worse, of reports:\n")) << text.out;
  EXPECT_NE(std::string::npos, text.out.find("no clear difference, of devices:\n")) << text.out;
  EXPECT_NE(std::string::npos, text.out.find("device counts are estimates")) << text.out;
  EXPECT_TRUE(text_checks::WideLines(text.out.substr(text.out.find('\n') + 1)).empty())
      << text.out;
}

TEST_F(CompareTool, SummariesOfOtherFiltersOrFieldsAreRefused) {
  const std::string lines = TaggedLines({}, 0, 300, "b1", "prod");
  auto summary = [&](const std::string& name, const std::vector<std::string>& options) {
    std::vector<std::string> args = {"--summary", "--json"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(File(name + ".lines", lines));
    const Outcome run = Explain(args);
    EXPECT_EQ(0, run.status) << run.err;
    return File(name, run.out);
  };
  const std::string plain = summary("plain", {"--tagged"});
  const struct {
    std::vector<std::string> options;
    const char* message;
  } kCases[] = {
      {{"--tagged", "--where", "lock-present"}, "other --where filters"},
      {{"--tagged", "--fields", "device,build,ring"}, "other --fields"},
      {{"--tagged", "--source-sha256", std::string(64, 'a')},
       "other expected digests (--source-sha256)"},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    const std::string other = summary("other" + std::to_string(n++), c.options);
    for (const bool reversed : {false, true}) {
      const Outcome run = Explain({"--compare", reversed ? other : plain, reversed ? plain : other});
      EXPECT_EQ(kExitMalformed, run.status);
      EXPECT_EQ("", run.out);
      EXPECT_NE(std::string::npos, run.err.find(std::string("made with ") + c.message)) << run.err;
    }
  }
  // The --by field shapes only the cohorts: the fleets still compare.
  EXPECT_EQ(0, Explain({"--compare", plain, summary("by", {"--tagged", "--by", "2"})}).status);
}

// --by ring --baseline production: every other ring against production,
// each judged as --compare judges a pair.
TEST_F(CompareTool, CohortsAreComparedWithTheirBaselineValue) {
  Rates more_active;
  more_active.active_present = 140;
  const std::string fleet = File(
      "fleet", TaggedLines({}, 0, 6000, "b1", "production") +
                   TaggedLines(more_active, 10000, 3000, "b2", "canary") +
                   TaggedLines({}, 20000, 4000, "b1", "beta"));
  const std::vector<std::string> cohorts = {"--summary", "--tagged", "--fields",
                                            "device,build,ring", "--by", "ring"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = cohorts;
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(fleet);
    return Explain(args);
  };
  const Outcome text = with({"--baseline", "production", "--fail-on", "warning"});
  EXPECT_EQ(kExitFindings, text.status) << text.err;
  // The worse cohort leads, though beta has more reports: the first line
  // is the answer for every cohort.
  EXPECT_EQ(0u, text.out.find("candidate worse: active-present 8.0 % \u2192 14.0 %")) << text.out;
  EXPECT_NE(std::string::npos, text.out.find("candidate ring canary, baseline ring production\n"));
  EXPECT_NE(std::string::npos, text.out.find("no clear difference; with these counts"))
      << text.out;
  EXPECT_EQ(std::string::npos, text.out.find("digest value")) << text.out;
  EXPECT_EQ(0, with({"--baseline", "production"}).status);  // --fail-on problem

  const Outcome json = with({"--json", "--baseline", "production"});
  ASSERT_EQ(0, json.status) << json.err;
  std::map<std::string, std::string> verdicts;
  for (const std::string& line : text_checks::Split(json.out)) {
    rapidjson::Document d;
    d.Parse(line.c_str());
    ASSERT_FALSE(d.HasParseError()) << line;
    EXPECT_STREQ("ring", d["by"].GetString());
    EXPECT_STREQ("production", d["baseline_value"].GetString());
    verdicts[d["candidate_value"].GetString()] = d["verdict"].GetString();
  }
  EXPECT_EQ((std::map<std::string, std::string>{{"canary", "worse"},
                                                 {"beta", "no clear difference"}}),
            verdicts);

  const Outcome missing = with({"--baseline", "staging"});
  EXPECT_EQ(kExitMalformed, missing.status);
  EXPECT_NE(std::string::npos, missing.err.find("no value \"staging\" of --by ring has a row"))
      << missing.err;
  const Outcome no_by = Explain({"--summary", "--baseline", "production", fleet});
  EXPECT_EQ(kExitUsage, no_by.status);
  EXPECT_NE(std::string::npos, no_by.err.find("--baseline names the --by value")) << no_by.err;
}

}  // namespace
