// SPDX-License-Identifier: Apache-2.0
// What a comparison can and cannot tell, through the tool: each side's
// unreadable lines as a row of their own, a side with too few devices
// judged "too few" at the --min-devices boundary, no smallest change
// claimed where no row can show one, and --sequential's words.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "compare.h"
#include "compare_fleets.h"
#include "explain.h"
#include "explain_run.h"
#include "gates.h"
#include "summary.h"
#include "text_checks.h"

namespace {

using compare_fleets::Fleet;
using compare_fleets::Json;
using compare_fleets::kExact;
using compare_fleets::Rates;
using compare_fleets::TaggedLines;

using CompareEvidence = ExplainFiles;

// Every report with payload-absent, a problem.
constexpr Rates kAllProblems{0, 0, 0, 1000, 0};

// A fleet of n reports and `unreadable` lines that were none.
Summary WithUnreadable(const Rates& rates, int n, uint64_t unreadable) {
  Summary s = Fleet(rates, kExact, n);
  for (uint64_t i = 0; i < unreadable; ++i) s.AddMalformed(MalformedKind::kNotJson, "fleet", i + 1);
  return s;
}

rapidjson::Document Parsed(const std::string& line) {
  rapidjson::Document d;
  d.Parse(line.c_str());
  EXPECT_FALSE(d.HasParseError()) << line;
  return d;
}

// Each side's share of unreadable lines is a row judged like the others (a
// rise is worse, at problem), and the header gives both sides' reports and
// unreadable lines. A candidate that read nothing but unreadable lines
// does not drop out of its own comparison, however few its devices.
TEST_F(CompareEvidence, UnreadableLinesAreARowOfTheirOwn) {
  const std::string baseline = File("baseline", Json(WithUnreadable({}, 2000, 20)));
  const struct {
    const char* name;
    int reports;
    uint64_t unreadable;
    std::vector<std::string> options;
    int status;
    const char* word;  // of the unreadable row
    const char* headline;
    const char* candidate_line;
  } kCases[] = {
      {"half unreadable", 2000, 2000, {}, kExitFindings, "worse",
       "candidate worse: unreadable lines 0.99 % \u2192 50.0 %",
       "candidate: 2000 reports, 2000 unreadable lines\n"},
      {"half unreadable, sequential", 2000, 2000, {"--sequential"}, kExitFindings, "worse",
       "candidate worse: unreadable lines 0.99 % \u2192 50.0 %",
       "candidate: 2000 reports, 2000 unreadable lines\n"},
      {"as many as the baseline", 2000, 20, {}, 0, "no clear difference",
       "no clear difference; with these counts",
       "candidate: 2000 reports, 20 unreadable lines\n"},
      {"none", 2000, 0, {}, 0, "better", "candidate better: unreadable lines 0.99 % \u2192 0.0 %",
       "candidate: 2000 reports, 0 unreadable lines\n"},
      // No report at all: too few devices for the report rows, but the
      // lines say enough.
      {"nothing but unreadable lines", 0, 1474, {}, kExitFindings, "worse",
       "candidate worse: unreadable lines 0.99 % \u2192 100.0 %",
       "candidate: 0 reports, 1474 unreadable lines\n"},
      // A rise at problem: gated at problem, not at a stricter level only.
      {"gated at warning too", 2000, 2000, {"--fail-on", "warning"}, kExitFindings, "worse",
       "candidate worse: unreadable lines", "candidate: 2000 reports"},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string candidate =
        File("candidate" + std::to_string(n++), Json(WithUnreadable({}, c.reports, c.unreadable)));
    std::vector<std::string> args = {"--compare", baseline, candidate};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const Outcome text = Explain(args);
    EXPECT_EQ(c.status, text.status) << text.err;
    EXPECT_EQ(0u, text.out.find(c.headline)) << text.out;
    EXPECT_NE(std::string::npos, text.out.find("\nbaseline: 2000 reports, 20 unreadable lines\n"))
        << text.out;
    EXPECT_NE(std::string::npos, text.out.find("\n" + std::string(c.candidate_line)))
        << text.out;
    EXPECT_TRUE(text_checks::WideLines(text.out.substr(text.out.find('\n') + 1)).empty())
        << text.out;

    args.push_back("--json");
    const Outcome json = Explain(args);
    EXPECT_EQ(c.status, json.status) << json.err;
    const rapidjson::Document d = Parsed(json.out);
    EXPECT_EQ(20u, d["unreadable"]["baseline"].GetUint64());
    EXPECT_EQ(c.unreadable, d["unreadable"]["candidate"].GetUint64());
    bool row = false;
    for (const rapidjson::Value& r : d["rows"].GetArray()) {
      if (std::string(r["kind"].GetString()) != "unreadable") continue;
      row = true;
      EXPECT_STREQ("lines", r["unit"].GetString());
      EXPECT_STREQ("problem", r["fails_at"].GetString());
      EXPECT_EQ(c.unreadable, r["candidate"]["count"].GetUint64());
      EXPECT_EQ(static_cast<uint64_t>(c.reports) + c.unreadable, r["candidate"]["of"].GetUint64());
      EXPECT_STREQ(c.word, r["word"].GetString());
    }
    EXPECT_TRUE(row) << json.out;
  }
}

// --min-devices N: a side with fewer than N devices (reports when untagged)
// is "too few", with its count, its share at --fail-on's severity and that
// share's Wilson interval, never worse or better; under --fail-on its gate
// says too few and the status is 75. At N it is judged. A candidate whose
// every report is a problem shows it at once.
TEST_F(CompareEvidence, TooFewDevicesAtTheBoundary) {
  const std::string baseline = File("baseline", Json(Fleet({}, kExact, 2000)));
  const struct {
    int candidate_reports;
    std::vector<std::string> options;
    int status;
    const char* verdict;
  } kCases[] = {
      {29, {}, kGateExitTooFew, "too few"},  // the default, 30
      {30, {}, kExitFindings, "worse"},
      {9, {"--min-devices", "10"}, kGateExitTooFew, "too few"},
      {10, {"--min-devices", "10"}, kExitFindings, "worse"},
      {3, {"--min-devices", "0"}, kExitFindings, "worse"},
      {29, {"--sequential"}, kGateExitTooFew, "too few"},
      {30, {"--min-devices", "31"}, kGateExitTooFew, "too few"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.candidate_reports) + " reports" +
                 (c.options.empty() ? std::string() : " " + c.options[0]));
    const std::string candidate = File("candidate", Json(Fleet(kAllProblems, kExact, c.candidate_reports)));
    std::vector<std::string> args = {"--compare", "--fail-on", "problem", "--json", baseline,
                                     candidate};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const Outcome json = Explain(args);
    EXPECT_EQ(c.status, json.status) << json.err;
    // The comparison's gate line, its outcome last.
    const size_t at = json.err.find("gate --fail-on problem: ");
    ASSERT_NE(std::string::npos, at) << json.err;
    const std::string line = json.err.substr(at, json.err.find('\n', at) - at);
    const std::string outcome = c.status == kGateExitTooFew ? ": too few" : ": fail";
    EXPECT_EQ(outcome, line.substr(line.size() - outcome.size())) << line;
    const rapidjson::Document d = Parsed(json.out);
    EXPECT_STREQ(c.verdict, d["verdict"].GetString());
    const bool too_few = c.status == kGateExitTooFew;
    ASSERT_EQ(too_few ? 1u : 0u, d["too_few"].Size()) << json.out;
    for (const rapidjson::Value& r : d["rows"].GetArray()) {
      EXPECT_STREQ(too_few ? "too few" : r["word"].GetString(), r["word"].GetString());
    }
    if (!too_few) continue;
    const rapidjson::Value& side = d["too_few"][0];
    EXPECT_STREQ("candidate", side["side"].GetString());
    EXPECT_STREQ("reports", side["unit"].GetString());
    EXPECT_EQ(static_cast<uint64_t>(c.candidate_reports), side["count"].GetUint64());
    EXPECT_EQ(static_cast<uint64_t>(c.candidate_reports), side["failing"].GetUint64());
    // Wilson's interval of n of n: from n / (n + z^2) to 100 %.
    const double n = c.candidate_reports;
    EXPECT_NEAR(100 * n / (n + 1.959964 * 1.959964), side["interval_percent"][0].GetDouble(),
                1e-3);
    EXPECT_EQ(100, side["interval_percent"][1].GetDouble());
  }
  const std::string few = File("few", Json(Fleet(kAllProblems, kExact, 29)));
  // Without a gate the status stays as it was: nothing clearly worse.
  EXPECT_EQ(0, Explain({"--compare", baseline, few}).status);
  const Outcome text = Explain({"--compare", "--fail-on", "problem", baseline, few});
  EXPECT_EQ(kGateExitTooFew, text.status);
  EXPECT_EQ(0u, text.out.find("too few to compare: the candidate has 29 reports, fewer than "
                              "--min-devices 30\n"))
      << text.out;
  EXPECT_NE(std::string::npos,
            text.out.find("\nthe candidate's 29 reports: 29 at problem or worse, 100.0 %,\n"
                          "95 % interval 88.3 % to 100.0 %\n"))
      << text.out;
  EXPECT_NE(std::string::npos, text.out.find("\ntoo few to judge, of reports:\n")) << text.out;
  EXPECT_EQ(std::string::npos, text.out.find("\nworse")) << text.out;
}

// Cohorts against a baseline count devices: a ring of 29 devices is too
// few (under --fail-on, status 75 when no other ring fails), one of 30 is
// judged.
TEST_F(CompareEvidence, ACohortWithTooFewDevicesIsTooFew) {
  for (const int canary : {29, 30}) {
    SCOPED_TRACE(std::to_string(canary) + " canary devices");
    const std::string fleet =
        File("fleet", TaggedLines({}, 0, 3000, "b1", "production") +
                          TaggedLines(kAllProblems, 10000, canary, "b2", "canary"));
    const Outcome run = Explain({"--summary", "--tagged", "--fields", "device,build,ring", "--by",
                                 "ring", "--baseline", "production", "--fail-on", "problem",
                                 "--json", fleet});
    EXPECT_EQ(canary < 30 ? kGateExitTooFew : kExitFindings, run.status) << run.err;
    const rapidjson::Document d = Parsed(run.out);
    EXPECT_STREQ("canary", d["candidate_value"].GetString());
    EXPECT_STREQ(canary < 30 ? "too few" : "worse", d["verdict"].GetString());
    if (canary < 30) {
      EXPECT_STREQ("devices", d["too_few"][0]["unit"].GetString());
      EXPECT_EQ(29u, d["too_few"][0]["count"].GetUint64());
    }
  }
}

// Rows that stand at 0 or 100 % cannot get worse, and a handful of reports
// tell no change: no smallest telling change is claimed then.
TEST_F(CompareEvidence, NoSmallestChangeWhereNoRowCanShowOne) {
  const struct {
    const char* name;
    Rates rates;
    int n;
    bool tellable;
  } kCases[] = {
      {"every report a problem", kAllProblems, 2000, false},
      {"three reports, every one a problem", kAllProblems, 3, false},
      {"every report healthy", Rates{0, 0, 0, 0, 0}, 2000, true},
      {"the usual mix", Rates{}, 2000, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const char* sequential : {"", "--sequential"}) {
      const std::string side = File("side", Json(Fleet(c.rates, kExact, c.n)));
      std::vector<std::string> args = {"--compare", "--min-devices", "0", side, side};
      if (*sequential != '\0') args.push_back(sequential);
      const Outcome text = Explain(args);
      EXPECT_EQ(0, text.status) << text.err;
      const std::string headline = text.out.substr(0, text.out.find('\n'));
      if (c.tellable) {
        EXPECT_EQ(0u, headline.find("no clear difference; with these counts a change smaller "
                                    "than about "))
            << headline;
        EXPECT_EQ(std::string::npos, headline.find(" 0.0 points")) << headline;
      } else {
        EXPECT_EQ("no clear difference; with these counts no row could show a change", headline);
      }
      args.push_back("--json");
      const rapidjson::Document d = Parsed(Explain(args).out);
      EXPECT_EQ(c.tellable, d["detectable_points"].IsNumber());
      EXPECT_EQ(!c.tellable, d["detectable_points"].IsNull());
    }
  }
}

// The fixed comparison says that it holds for one look; --sequential that
// it holds over every look, and it needs more evidence for the same word.
TEST_F(CompareEvidence, SequentialWordsHoldOverEveryLook) {
  Rates more;
  more.payload_absent = 45;  // 3.0 % -> 4.5 % of 4000 reports
  const std::string baseline = File("baseline", Json(Fleet({}, kExact, 4000)));
  const std::string candidate = File("candidate", Json(Fleet(more, kExact, 4000)));
  const Outcome fixed = Explain({"--compare", baseline, candidate});
  EXPECT_EQ(kExitFindings, fixed.status);
  EXPECT_NE(std::string::npos, fixed.out.find("(Holm's correction) for one look")) << fixed.out;
  const Outcome sequential = Explain({"--compare", "--sequential", baseline, candidate});
  EXPECT_EQ(0, sequential.status);
  EXPECT_EQ(0u, sequential.out.find("no clear difference")) << sequential.out;
  EXPECT_NE(std::string::npos, sequential.out.find("over every look, however often asked again"))
      << sequential.out;
  EXPECT_TRUE(text_checks::WideLines(sequential.out.substr(sequential.out.find('\n') + 1)).empty())
      << sequential.out;
  more.payload_absent = 90;  // 3 % -> 9 %: clear to both
  const std::string far = File("far", Json(Fleet(more, kExact, 4000)));
  const Outcome json = Explain({"--compare", "--sequential", "--json", baseline, far});
  EXPECT_EQ(kExitFindings, json.status);
  const rapidjson::Document d = Parsed(json.out);
  EXPECT_TRUE(d["sequential"].GetBool());
  EXPECT_STREQ("worse", d["verdict"].GetString());
  EXPECT_STREQ("payload-absent", d["rows"][0]["name"].GetString());
}

TEST_F(CompareEvidence, OptionsAreCheckedForm) {
  const std::string side = File("side", Json(Fleet({}, kExact, 100)));
  const struct {
    std::vector<std::string> args;
    const char* message;
  } kCases[] = {
      {{"--sequential", side}, "--sequential is a way to compare"},
      {{"--summary", "--sequential", side}, "--sequential is a way to compare"},
      {{"--compare", "--min-devices", "-1", side, side}, "--min-devices takes a count"},
      {{"--compare", "--min-devices", "", side, side}, "--min-devices takes a count"},
      {{"--compare", "--min-devices", "3x", side, side}, "--min-devices takes a count"},
      {{"--min-devices", "3", side}, "--min-devices gates"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    const Outcome run = Explain(c.args);
    EXPECT_EQ(kExitUsage, run.status);
    EXPECT_NE(std::string::npos, run.err.find(c.message)) << run.err;
  }
}

}  // namespace
