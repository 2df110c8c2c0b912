// SPDX-License-Identifier: Apache-2.0
// The summary of a fleet: the headline, root causes and reasons of each
// scenario, digest counts and what their headings claim, --where, and
// malformed lines counted by kind.

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "explain.h"
#include "explain_run.h"
#include "findings.h"
#include "render.h"
#include "report.h"
#include "report_lines.h"
#include "summary.h"
#include "summary_cases.h"

namespace {

using namespace summary_cases;

// 1000 values seen once and one value seen 5000 times, in both orders: the
// frequent value is listed first with its exact count, and the distinct
// count does not claim to know how many there were.
TEST_F(SummaryTool, FrequentDigestKeepsItsExactCountWhateverTheOrder) {
  // Hex(0xfeed) lies outside the rare values Hex(1) to Hex(1000), so the frequent digest never
  // collides with one of them.
  const std::string frequent = Hex(0xfeed);
  std::string rare_lines;
  std::string frequent_lines;
  Report r = Healthy();
  // Each of the 1000 rare lines carries its own digest, Hex(1) through Hex(1000), so every rare
  // value is seen exactly once.
  for (int i = 0; i < 1000; ++i) {
    r.payload_hash = Digested(Hex(i + 1).c_str());
    rare_lines += Line(r) + "\n";
  }
  r.payload_hash = Digested(frequent.c_str());
  for (int i = 0; i < 5000; ++i) frequent_lines += Line(r) + "\n";
  // Both orders are run because the frequent value must come out the same whether it arrives
  // before the rare values or after them.
  for (const bool late : {true, false}) {
    SCOPED_TRACE(late ? "frequent value last" : "frequent value first");
    const std::string path =
        File("fleet", late ? rare_lines + frequent_lines : frequent_lines + rare_lines);
    const Outcome json = Explain({"--summary", "--json", path});
    ASSERT_EQ(0, json.status) << json.err;
    const rapidjson::Document d = Json(json.out);
    const rapidjson::Value& payload = d["payload_sha256"];
    // The distinct count is marked inexact and says only "more than 1000", even though the fleet
    // holds 1001 distinct values.
    EXPECT_FALSE(payload["distinct"]["exact"].GetBool());
    EXPECT_EQ(1000u, payload["distinct"]["more_than"].GetUint64());
    EXPECT_EQ(frequent, payload["values"][0]["sha256"].GetString());
    // at_least and at_most both equal 5000, which pins the frequent value's count exactly in
    // either order.
    EXPECT_EQ(5000u, payload["values"][0]["at_least"].GetUint64());
    EXPECT_EQ(5000u, payload["values"][0]["at_most"].GetUint64());
    // Every value that was not kept was seen once, so the bound on an unseen value's count is 1.
    EXPECT_EQ(1u, payload["unseen_at_most"].GetUint64());

    const Outcome text = Explain({"--summary", path});
    ASSERT_EQ(0, text.status) << text.err;
    // 6000 is 1000 rare plus 5000 frequent reports, and the count is right-aligned after the
    // digest in a fixed-width column.
    EXPECT_NE(std::string::npos,
              text.out.find("payload sha256: 6000 reports with a digest, more than 1000 "
                            "distinct values\n  the 10 most frequent values:\n    " +
                            frequent + "       5000\n"))
        << text.out;
    // The text states the same bound as the JSON member unseen_at_most.
    EXPECT_NE(std::string::npos, text.out.find("any value not kept was seen at most 1 times"));
  }
}

// Past the counters' capacity, a value is called one of the most frequent
// only when the counters prove it: its least count reaches the most that
// any value not shown may have. The others are listed under a line that
// says so, with that bound.
TEST_F(SummaryTool, DigestHeadingsClaimOnlyWhatTheCountersProve) {
  const std::string frequent = Hex(0xfeed);
  Report r = Healthy();
  std::string round_robin;
  // Five rounds over 1100 values give 5500 lines in which every value is seen 5 times, interleaved
  // so that no value stands out.
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < 1100; ++i) {
      r.payload_hash = Digested(Hex(i + 1).c_str());
      round_robin += Line(r) + "\n";
    }
  }
  r.payload_hash = Digested(frequent.c_str());
  std::string frequent_lines;
  // The "one proven" case puts these 100 copies ahead of the round robin, so one value's least
  // count clearly exceeds the bound of 6.
  for (int i = 0; i < 100; ++i) frequent_lines += Line(r) + "\n";
  const struct {
    const char* name;
    std::string fleet;
    std::string heading;
  } kCases[] = {
      {"none proven", round_robin,
       "distinct values\n  the 10 values counted most often, though a value not shown may "
       "outnumber them\n  (it may have been seen up to 6 times):\n    "},
      {"one proven", frequent_lines + round_robin,
       "distinct values\n  the most frequent value:\n    " + frequent +
           "        100\n  then 9 values, though a value not shown may outnumber them\n"
           "  (it may have been seen up to 6 times):\n    "},
  };
  // The headings for both cases end with the bound of 6, and only the proven value may appear
  // under "the most frequent value".
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Here the fleet text is passed to Explain as the second argument instead of a file path.
    const Outcome text = Explain({"--summary"}, c.fleet);
    ASSERT_EQ(0, text.status) << text.err;
    EXPECT_NE(std::string::npos, text.out.find(c.heading)) << text.out;
    // Neither case may print the plain "the 10 most frequent" heading, because that heading claims
    // a proof the counters do not give here.
    EXPECT_EQ(std::string::npos, text.out.find("the 10 most frequent")) << text.out;
  }
}

// The summary's counts against what --json says of each report, and the
// root causes against what each scenario is known to be caused by.
TEST_F(SummaryTool, HeadlineReasonsAndRootCausesAgreeWithEachReport) {
  const std::vector<Scenario> scenarios = Scenarios();
  const std::string path = File("fleet", FleetOf(scenarios));
  // The per-report --json output has one JSON line per report and serves as the reference the
  // summary is checked against.
  const Outcome per_report = Explain({"--json", path});
  ASSERT_EQ(0, per_report.status) << per_report.err;
  std::map<std::string, uint64_t> codes;
  std::map<std::string, uint64_t> reasons;
  std::map<std::string, uint64_t> worst;
  std::istringstream lines(per_report.out);
  // These loops tally every finding code, every code:reason pair and every report's verdict from
  // the per-report lines.
  for (std::string line; std::getline(lines, line);) {
    const rapidjson::Document d = Json(line);
    for (const auto& f : d["findings"].GetArray()) {
      ++codes[f["code"].GetString()];
      if (f.HasMember("reason")) {
        ++reasons[std::string(f["code"].GetString()) + ":" + f["reason"].GetString()];
      }
    }
    ++worst[d["verdict"].GetString()];
  }

  const Outcome json = Explain({"--summary", "--json", path});
  ASSERT_EQ(0, json.status) << json.err;
  const rapidjson::Document d = Json(json.out);
  // The scenario fleet holds 24 reports.
  EXPECT_EQ(24u, d["reports"].GetUint64());
  // By verdict: the problems that come only from how the command was run
  // are a row of their own, not problems.
  for (const char* verdict : {"healthy", "note", "warning", "problem", "inconclusive"}) {
    // Each verdict row must equal the number of reports whose own verdict is that one.
    EXPECT_EQ(worst[verdict], d["verdicts"][verdict].GetUint64()) << verdict;
  }
  EXPECT_EQ(4u, d["verdicts"]["inconclusive"].GetUint64());
  std::map<std::string, uint64_t> roots;
  // The expected root count of a code is the sum, over the scenarios that list it as a root, of
  // that scenario's copies.
  for (const Scenario& s : scenarios) {
    for (FindingCode code : s.roots) roots[finding_info(code).code] += s.copies;
  }
  // For each code in the summary, the count, the root count and every reason count must match the
  // per-report tallies.
  for (const auto& member : d["findings"].GetObject()) {
    const std::string code = member.name.GetString();
    SCOPED_TRACE(code);
    EXPECT_EQ(codes[code], member.value["count"].GetUint64());
    EXPECT_EQ(roots[code], member.value["root"].GetUint64());
    // Codes that carry no reasons have no "reasons" member, so they are skipped.
    if (!member.value.HasMember("reasons")) continue;
    for (const auto& reason : member.value["reasons"].GetObject()) {
      EXPECT_EQ(reasons[code + ":" + reason.name.GetString()], reason.value.GetUint64())
          << reason.name.GetString();
    }
  }
  // These fixed numbers tie the check to the known scenarios and not only to agreement between the
  // two outputs.
  EXPECT_EQ(7u, d["verdicts"]["healthy"].GetUint64());
  EXPECT_EQ(5u, d["findings"]["capture-refused"]["reasons"]["symlink"].GetUint64());
  EXPECT_EQ(2u, d["findings"]["capture-refused"]["reasons"]["type-or-changed"].GetUint64());

  // Reports without a digest, by the finding that says why.
  const rapidjson::Value& no_source = d["source_sha256"]["no_digest"];
  ASSERT_EQ(2u, no_source.Size()) << json.out;
  EXPECT_STREQ("source-digest-failed", no_source[0]["code"].GetString());
  EXPECT_STREQ("ELOOP", no_source[0]["reason"].GetString());
  EXPECT_EQ(5u, no_source[0]["count"].GetUint64());
  EXPECT_STREQ("source-digest-refused", no_source[1]["code"].GetString());
  EXPECT_STREQ("links", no_source[1]["reason"].GetString());
  const rapidjson::Value& no_payload = d["payload_sha256"]["no_digest"];
  ASSERT_EQ(1u, no_payload.Size()) << json.out;
  EXPECT_STREQ("payload-absent", no_payload[0]["code"].GetString());
  // payload-absent has no reason, so its entry carries no "reason" member.
  EXPECT_FALSE(no_payload[0].HasMember("reason"));

  // The text gives the answer first, then the causes, then every code.
  const Outcome text = Explain({"--summary", path});
  ASSERT_EQ(0, text.status) << text.err;
  // The shares are of 24 reports, for example 7/24 = 29.17% and 13/24 = 54.17%, and the three
  // capture-refused reasons 5 + 2 + 1 add up to its count of 8.
  const std::string expected_head =
      "reports: 24, malformed lines: 0\n"
      "by worst finding:\n"
      "  healthy              7   29.17%\n"
      "  note                 0    0.00%\n"
      "  warning              0    0.00%\n"
      "  problem             13   54.17%\n"
      "  inconclusive         4   16.67%\n"
      "root causes (findings that nothing else in their report accounts for):\n"
      "  problem   capture-refused                     8   33.33%\n"
      "  note      not-root                            4   16.67%\n"
      "  problem   store-not-directory                 3   12.50%\n"
      "  problem   payload-absent                      2    8.33%\n"
      "findings, most frequent first:\n"
      "  problem   capture-refused                     8   33.33%\n"
      "             symlink 5, type-or-changed 2, mode 1\n";
  EXPECT_EQ(expected_head, text.out.substr(0, expected_head.size())) << text.out;
  // The 7 source reports without a digest are 5 from source-digest-failed (ELOOP), which leaves 2
  // for source-digest-refused (links).
  EXPECT_NE(std::string::npos, text.out.find("  without a digest: 7\n"
                                             "    source-digest-failed (ELOOP)"))
      << text.out;
  // Every line of the text output must fit in 80 columns.
  for (size_t at = 0, end; at < text.out.size(); at = end + 1) {
    end = text.out.find('\n', at);
    EXPECT_LE(end - at, 80u) << text.out.substr(at, end - at);
  }
}

TEST_F(SummaryTool, ExpectedDigestsAreCountedExactlyAndListedFirst) {
  // Two builds are passed as expected digests, while the third value, Hex(0xc3), is not expected.
  const std::string old_build = Hex(0xa1);
  const std::string new_build = Hex(0xb2);
  std::string fleet;
  Report r = Healthy();
  const struct {
    std::string hex;
    int copies;
  } kPayloads[] = {{old_build, 3}, {new_build, 5}, {Hex(0xc3), 9}};
  for (const auto& p : kPayloads) {
    r.payload_hash = Digested(p.hex.c_str());
    for (int i = 0; i < p.copies; ++i) fleet += Line(r) + "\n";
  }
  const std::string path = File("fleet", fleet);
  std::string upper_new = new_build;
  // The new build is given in upper case, yet it is still counted with the reports that carry its
  // lower-case form, so expected digests match regardless of case.
  std::transform(upper_new.begin(), upper_new.end(), upper_new.begin(), ::toupper);
  const std::vector<std::string> args = {"--summary", "--payload-sha256", upper_new,
                                         "--payload-sha256", old_build, path};
  const Outcome text = Explain(args);
  ASSERT_EQ(0, text.status) << text.err;
  // Expected values get their own block with exact counts, and the unexpected value is listed
  // after them.
  EXPECT_NE(std::string::npos,
            text.out.find("payload sha256: 17 reports with a digest, 3 distinct values\n"
                          "  expected (--payload-sha256), counted exactly:\n"
                          "    " + old_build + "          3\n"
                          "    " + new_build + "          5\n"
                          "  the other values, most frequent first:\n"
                          "    " + Hex(0xc3) + "          9\n"))
      << text.out;
  // The 9 reports with the unexpected value are mismatches, and 9/17 = 52.94%.
  EXPECT_NE(std::string::npos, text.out.find("payload-digest-mismatch             9   52.94%"));

  // The same arguments with --json in front produce a summary that records the expected digests
  // among its options.
  std::vector<std::string> json_args = args;
  json_args.insert(json_args.begin(), "--json");
  const Outcome json = Explain(json_args);
  Summary with;
  std::string error;
  ASSERT_TRUE(parse_summary(json.out, &with, &error)) << error;
  const Outcome plain = Explain({"--summary", "--json", path});
  Summary without;
  ASSERT_TRUE(parse_summary(plain.out, &without, &error)) << error;
  // Mismatch counts depend on what was expected: such totals do not add up.
  Summary total = with;
  // A summary made with expected digests cannot be merged with one made without them, and the
  // error names the option that differs.
  EXPECT_FALSE(total.Merge(without, &error));
  EXPECT_NE(std::string::npos, error.find("other options: --payload-sha256")) << error;
  // A refused merge must leave the target exactly as it was.
  EXPECT_EQ(Rendered(with), Rendered(total)) << "a refused merge changes nothing";
  // An empty summary takes the other's expectations, from either side.
  Summary empty({}, Summary::Origin::kMerge);
  ASSERT_TRUE(empty.Merge(with, &error)) << error;
  EXPECT_EQ(Rendered(with), WithoutParts(Rendered(empty)));
  Summary from_empty = with;
  // Merging a default Summary into one with expectations also succeeds and leaves its rendering
  // unchanged, apart from what WithoutParts removes.
  ASSERT_TRUE(from_empty.Merge(Summary(), &error)) << error;
  EXPECT_EQ(Rendered(with), WithoutParts(Rendered(from_empty)));
}

TEST(Summary, MalformedLinesByKindKeepTheEarliestPlace) {
  Summary a;
  a.AddMalformed(MalformedKind::kNotJson, "day-2.json", 40);
  a.AddMalformed(MalformedKind::kNotJson, "day-2.json", 3);
  a.AddMalformed(MalformedKind::kTagged, "day-2.json", 7);
  Summary b;
  b.AddMalformed(MalformedKind::kNotJson, "day-1.json", 90);
  b.AddMalformed(MalformedKind::kUtf16, "day-1.json", 1);
  for (const bool a_first : {true, false}) {
    // Both merge orders are run, and the result must not depend on which summary is the target.
    Summary total = a_first ? a : b;
    std::string error;
    ASSERT_TRUE(total.Merge(a_first ? b : a, &error)) << error;
    // 5 is the two not-json lines and one tagged line from a, plus one not-json line and one
    // utf-16 line from b.
    EXPECT_EQ(5u, total.malformed());
    const MalformedTally& not_json = total.malformed(MalformedKind::kNotJson);
    EXPECT_EQ(3u, not_json.count);
    // In both merge orders, day-1.json:90 from b replaces day-2.json:40 from a as the first place
    // of not-json.
    EXPECT_EQ("day-1.json", not_json.first_file);
    EXPECT_EQ(90u, not_json.first_line);
    EXPECT_EQ(7u, total.malformed(MalformedKind::kTagged).first_line);
    std::string text;
    render_summary_text(&text, total);
    // Each kind gets one row with its count and its first place, in the order shown.
    EXPECT_NE(std::string::npos,
              text.find("malformed lines by kind:\n"
                        "  not-json                      3  first at day-1.json:90\n"
                        "  utf-16                        1  first at day-1.json:1\n"
                        "  tagged                        1  first at day-2.json:7\n"))
        << text;
  }
  // One pass keeps the first line it met, whatever its number.
  EXPECT_EQ(40u, a.malformed(MalformedKind::kNotJson).first_line);
}

// --where keeps only the reports with one of the findings, and the summary
// counts those alone.
TEST_F(SummaryTool, WhereNarrowsTheSummaryToTheMatchingReports) {
  // The tagged copy prefixes each line with "device-N" and a tab, numbering devices from 1 in line
  // order.
  const std::string fleet = FleetOf(Scenarios());
  std::string tagged;
  std::istringstream lines(fleet);
  int device = 0;
  for (std::string line; std::getline(lines, line);) {
    tagged += "device-" + std::to_string(++device) + "\t" + line + "\n";
  }
  // Each case gives its --where values and the expected number of reports, healthy verdicts and
  // capture-refused findings; with several values a report matches if it has any of them, and a
  // mismatch no scenario has matches nothing.
  const struct {
    std::vector<std::string> where;
    uint64_t reports;
    uint64_t healthy;
    uint64_t capture_refused;
  } kCases[] = {
      {{}, 24, 7, 8},
      {{"capture-refused"}, 8, 0, 8},
      {{"capture-refused:mode"}, 1, 0, 1},
      {{"capture-refused:mode", "store-not-directory"}, 4, 0, 1},
      {{"lock-inaccessible:EACCES"}, 4, 0, 0},
      {{"payload-digest-mismatch"}, 0, 0, 0},
  };
  // Plain lines and tagged lines read with --tagged must give the same counts.
  for (const bool with_tags : {false, true}) {
    const std::string path = File("fleet", with_tags ? tagged : fleet);
    for (const auto& c : kCases) {
      std::vector<std::string> args = {"--summary", "--json"};
      if (with_tags) args.push_back("--tagged");
      for (const std::string& where : c.where) {
        args.push_back("--where");
        args.push_back(where);
      }
      args.push_back(path);
      SCOPED_TRACE(testing::PrintToString(args));
      const Outcome outcome = Explain(args);
      ASSERT_EQ(0, outcome.status) << outcome.err;
      const rapidjson::Document d = Json(outcome.out);
      EXPECT_EQ(c.reports, d["reports"].GetUint64());
      EXPECT_EQ(c.healthy, d["verdicts"]["healthy"].GetUint64());
      // The member is read even when no report matched, so the summary must still list
      // capture-refused with a count of 0.
      EXPECT_EQ(c.capture_refused, d["findings"]["capture-refused"]["count"].GetUint64());
    }
  }
}

// A fleet's broken lines are counted by kind with where each kind was
// first met; standard error shows the first ten and how many it left out.
TEST_F(SummaryTool, MalformedLinesAreCountedByKindAndTheirMessagesCapped) {
  std::string fleet;
  for (int i = 0; i < 12; ++i) fleet += "not a report\n" + Line(Healthy()) + "\n";
  fleet += "tag\t" + Line(Healthy()) + "\n{}\n{}\n";
  const std::string path = File("fleet", fleet);
  const Outcome outcome = Explain({"--summary", "--json", path});
  // Malformed lines set the exit status kExitMalformed, but the summary is still written to
  // standard output.
  EXPECT_EQ(kExitMalformed, outcome.status);
  std::istringstream err(outcome.err);
  std::vector<std::string> messages;
  for (std::string line; std::getline(err, line);) messages.push_back(line);
  // Standard error holds the first 10 messages plus one line for the 15 − 10 = 5 that were left
  // out.
  ASSERT_EQ(11u, messages.size()) << outcome.err;
  EXPECT_NE(std::string::npos, messages[10].find("5 more lines were not reports")) << outcome.err;
  const rapidjson::Document d = Json(outcome.out);
  EXPECT_EQ(12u, d["reports"].GetUint64());
  // The 15 malformed lines are 12 not-json, 1 tagged and 2 member-order-or-kind.
  EXPECT_EQ(15u, d["malformed"].GetUint64());
  const rapidjson::Value& kinds = d["malformed_kinds"];
  EXPECT_EQ(12u, kinds["not-json"]["count"].GetUint64());
  EXPECT_EQ(1u, kinds["not-json"]["first_line"].GetUint64());
  EXPECT_EQ(path, kinds["not-json"]["first_file"].GetString());
  EXPECT_EQ(1u, kinds["tagged"]["count"].GetUint64());
  EXPECT_EQ(25u, kinds["tagged"]["first_line"].GetUint64());
  EXPECT_EQ(2u, kinds["member-order-or-kind"]["count"].GetUint64());
  EXPECT_EQ(26u, kinds["member-order-or-kind"]["first_line"].GetUint64());
}

}  // namespace
