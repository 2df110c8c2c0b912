// SPDX-License-Identifier: Apache-2.0
// Summaries in time order: the change from the first to the last is the one
// --compare finds between them, each share in between the one --compare
// finds against the first; per cohort, cohorts new in the last are said
// to be unjudged; sparklines in both character sets; what is refused.

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "explain_run.h"
#include "report_lines.h"
#include "text_checks.h"
#include "trend.h"

namespace {

using report_lines::Healthy;
using report_lines::Line;
using report_lines::Present;

// Uses EXPECT rather than ASSERT, so a parse error is reported with the offending text while the
// test goes on with whatever document was parsed.
rapidjson::Document Parsed(const std::string& json) {
  rapidjson::Document d;
  d.Parse(json.c_str());
  EXPECT_FALSE(d.HasParseError()) << json;
  return d;
}

// Builds one tagged summary file per simulated day by running a --summary --json pass over
// generated report lines, so the trend tests compare real summaries rather than hand-written JSON.
class TrendFiles : public ExplainFiles {
 protected:
  // A day of 3000 devices, one report each: canary is every tenth device and
  // leaves its active transaction behind more often each day (2 %, then 11,
  // then 20 %); production stays at 2 %. From the third day a beta ring of
  // 100 devices reports too.
  std::string Day(int day, const std::vector<std::string>& options = {}) {
    std::string lines;
    // From day 2 the loop runs to 3100, and the extra devices 3000 to 3099 form the beta ring that
    // the first summary lacks.
    for (int device = 0; device < 3000 + (day >= 2 ? 100 : 0); ++device) {
      const bool canary = device % 10 == 0;
      // The beta check comes first, so a device at 3000 or above is beta even when its number is a
      // multiple of ten.
      const char* ring = device >= 3000 ? "beta" : canary ? "canary" : "production";
      const int percent = canary ? 2 + 9 * day : 2;
      Report r = Healthy();
      // device / 10 gives one value to each block of ten devices, and 37 has no factor in common
      // with 50, so the 300 blocks cover every residue mod 50 six times. percent / 2 sets how many
      // residues fall below the threshold: production gives 2 / 2 = 1 residue, while canary on day
      // 1 gives 11 / 2 = 5 residues, that is 30 of 300 canaries.
      if ((device / 10 * 37 + day) % 50 < percent / 2) r.active = Present(8, 0, 0644, 9);
      lines += "dev-" + std::to_string(device) + "\t" + ring + "\t" + Line(r) + "\n";
    }
    std::vector<std::string> args = {"--summary", "--json", "--tagged", "--fields",
                                     "device,ring"};
    args.insert(args.end(), options.begin(), options.end());
    // The input file and its summary share the "day" + number stem, so each day's files are
    // distinct and the summary is saved as dayN.sum.
    args.push_back(File("day" + std::to_string(day), lines));
    const Outcome summary = Explain(args);
    EXPECT_EQ(0, summary.status) << summary.err;
    return File("day" + std::to_string(day) + ".sum", summary.out);
  }
};

// The rows of a --compare --json line by unit and name.
std::map<std::string, const rapidjson::Value*> CompareRows(const rapidjson::Document& d) {
  std::map<std::string, const rapidjson::Value*> rows;
  for (const auto& row : d["rows"].GetArray()) {
    // The key joins unit and name with a space, matching the key built from each trend row below.
    rows[std::string(row["unit"].GetString()) + " " + row["name"].GetString()] = &row;
  }
  return rows;
}

TEST_F(TrendFiles, FirstToLastAndEachShareAreWhatCompareFinds) {
  const std::vector<std::string> days = {Day(0), Day(1), Day(2)};
  const Outcome trend = Explain({"--trend", "--json", days[0], days[1], days[2]});
  ASSERT_EQ(0, trend.status) << trend.err;
  const rapidjson::Document t = Parsed(trend.out);
  EXPECT_STREQ(kTrendFormat, t["format"].GetString());
  ASSERT_EQ(3u, t["summaries"].Size());
  EXPECT_EQ(days[2], t["summaries"][2]["label"].GetString());  // the file names by default

  const rapidjson::Document last = Parsed(Explain({"--compare", "--json", days[0], days[2]}).out);
  const rapidjson::Document middle =
      Parsed(Explain({"--compare", "--json", days[0], days[1]}).out);
  const auto last_rows = CompareRows(last);
  const auto middle_rows = CompareRows(middle);
  // Without --by the trend is read from its first group, which must line up row for row with the
  // first-to-last comparison.
  const auto& rows = t["groups"][0]["rows"];
  EXPECT_EQ(last_rows.size(), rows.Size());
  bool active_worse = false;
  for (const auto& row : rows.GetArray()) {
    const std::string key = std::string(row["unit"].GetString()) + " " + row["name"].GetString();
    SCOPED_TRACE(key);
    ASSERT_EQ(1u, last_rows.count(key));
    const rapidjson::Value& c = *last_rows.at(key);
    // Trend rows hold fractions and --compare reports points, so trend values are scaled by 100
    // before the 1e-3 tolerance is applied.
    EXPECT_NEAR(c["points"].GetDouble(), 100 * row["difference"].GetDouble(), 1e-3);
    EXPECT_NEAR(c["interval_points"][0].GetDouble(), 100 * row["interval"][0].GetDouble(), 1e-3);
    EXPECT_NEAR(c["interval_points"][1].GetDouble(), 100 * row["interval"][1].GetDouble(), 1e-3);
    EXPECT_STREQ(c["word"].GetString(), row["word"].GetString());
    EXPECT_NEAR(c["baseline"]["percent"].GetDouble(), 100 * row["shares"][0].GetDouble(), 1e-3);
    EXPECT_NEAR(c["candidate"]["percent"].GetDouble(), 100 * row["shares"][2].GetDouble(), 1e-3);
    // The share in between is the one --compare gives that day against the
    // first (0 where that comparison leaves the row out: neither counts it).
    const double between = middle_rows.count(key) != 0
                               ? middle_rows.at(key)->operator[]("candidate")["percent"].GetDouble()
                               : 0.0;
    EXPECT_NEAR(between, 100 * row["shares"][1].GetDouble(), 1e-3);
    // Only the row keyed "reports active-present" sets the flag, because that is the row the
    // canary's rising rate (2 % to 20 %) should mark worse.
    if (key == "reports active-present") active_worse = row["word"] == "worse";
  }
  EXPECT_TRUE(active_worse);

  // The text: the answer first, the labels given, then lines of 80 columns.
  const Outcome text =
      Explain({"--trend", "--label", "mon", "--label", "tue\x1b[2J", "--label", "wed", days[0],
               days[1], days[2]});
  // find must return 0, so the headline has to be the very first text, with "mon" and "wed" taken
  // from the first and last labels.
  EXPECT_EQ(0u, text.out.find("trend of 3 summaries, mon to wed: the last worse on ")) << text.out;
  // The escape in the second label is printed as the four characters \x1b. The label is followed
  // by that day's device count of 3000.
  EXPECT_NE(std::string::npos, text.out.find("tue\\x1b[2J (3000)")) << text.out;
  // No raw escape byte may reach the output, from labels or anywhere else.
  EXPECT_EQ(std::string::npos, text.out.find('\x1b'));
  // The headline is skipped, and every later line must pass the width check.
  EXPECT_TRUE(text_checks::WideLines(text.out.substr(text.out.find('\n') + 1)).empty())
      << text.out;
}

TEST_F(TrendFiles, PerCohortTheGateAndCohortsNewInTheLast) {
  const std::vector<std::string> by = {"--by", "ring"};
  const std::vector<std::string> days = {Day(0, by), Day(1, by), Day(2, by)};
  const Outcome trend = Explain({"--trend", "--by", "ring", "--json", days[0], days[1], days[2]});
  ASSERT_EQ(0, trend.status) << trend.err;
  const rapidjson::Document t = Parsed(trend.out);
  std::map<std::string, std::string> active;  // a ring's word on active-present
  for (const auto& group : t["groups"].GetArray()) {
    for (const auto& row : group["rows"].GetArray()) {
      if (std::string(row["unit"].GetString()) == "reports" &&
          std::string(row["name"].GetString()) == "active-present") {
        active[group["value"].GetString()] = row["word"].GetString();
        // A non-null first count shows that the ring had a row in the first summary, which is why
        // it gets a word at all.
        EXPECT_FALSE(row["counts"][0].IsNull());
      }
    }
  }
  EXPECT_EQ("worse", active["canary"]);
  EXPECT_EQ("no clear difference", active["production"]);
  // Beta appears only from day 2, so it has no group and gets no word.
  EXPECT_EQ(0u, active.count("beta"));
  ASSERT_EQ(1u, t["unjudged"].Size());
  EXPECT_STREQ("beta", t["unjudged"][0].GetString());

  const struct {
    const char* fail_on;
    int status;
  } kGates[] = {{"note", 1}, {"warning", 1}, {"problem", 0}};  // active-present is a warning
  for (const auto& gate : kGates) {
    const Outcome gated = Explain(
        {"--trend", "--by", "ring", "--fail-on", gate.fail_on, days[0], days[1], days[2]});
    EXPECT_EQ(gate.status, gated.status) << gate.fail_on << gated.err;
    // One gate line, its outcome last, as every gated run ends.
    EXPECT_EQ(0u, gated.err.find(std::string("ota_backup_explain: gate --fail-on ") +
                                 gate.fail_on + ": "))
        << gated.err;
    EXPECT_NE(std::string::npos,
              gated.err.find(gate.status == 0 ? ": pass\n" : ": fail\n"))
        << gated.err;
    // Gated runs still write the text report, with a heading per ring and the unjudged beta line.
    EXPECT_NE(std::string::npos, gated.out.find("\nring canary:\n")) << gated.out;
    EXPECT_NE(std::string::npos,
              gated.out.find("1 value of ring without a row in the first summary, not judged: "
                             "beta\n"))
        << gated.out;
  }
}

TEST(Trend, SparklinesInBothCharacterSets) {
  const struct {
    std::vector<double> shares;
    std::vector<bool> present;
    std::string utf8, ascii;
  } kCases[] = {
      {{0.1, 0.2, 0.3}, {true, true, true}, "\u2581\u2585\u2588", "_=#"},
      {{0.3, 0.1}, {true, true}, "\u2588\u2581", "#_"},
      {{0.05, 0.05, 0.05}, {true, true, true}, "\u2584\u2584\u2584", "---"},  // flat, not 0
      {{0, 0}, {true, true}, "\u2581\u2581", "__"},
      {{0.2, 0, 0.4}, {true, false, true}, "\u2581 \u2588", "_ #"},  // absent: a space
      {{0, 0.125, 0.25, 0.375, 0.5, 0.625, 0.75, 0.875},
       {true, true, true, true, true, true, true, true},
       "\u2581\u2582\u2583\u2584\u2585\u2586\u2587\u2588",
       "_.,-=+*#"},
  };
  for (const auto& c : kCases) {
    // The third argument picks the character set: true gives the UTF-8 block glyphs and false the
    // ASCII ones. The cases show the lowest present share maps to the lowest glyph and the highest
    // to the highest. Equal nonzero shares give a middle glyph, while all zero gives the lowest.
    // An absent point prints a space and does not count toward the range.
    EXPECT_EQ(c.utf8, sparkline(c.shares, c.present, true)) << c.ascii;
    EXPECT_EQ(c.ascii, sparkline(c.shares, c.present, false)) << c.ascii;
  }
}

TEST_F(TrendFiles, UnlikeSummariesAndWrongCallsAreRefused) {
  const std::string tagged = Day(0);
  // This summary is built without --tagged, so it cannot be set beside the tagged day-0 summary.
  const Outcome untagged_summary = Explain({"--summary", "--json", File("plain", Line(Healthy()))});
  const std::string untagged = File("plain.sum", untagged_summary.out);
  // Passing --source-sha256 gives this summary expected digests that differ from the day-0
  // summary's.
  const Outcome digests_summary =
      Explain({"--summary", "--json", "--tagged", "--source-sha256", std::string(64, 'a'),
               File("tagged", "d\t" + Line(Healthy()) + "\n")});
  const std::string other_digests = File("digests.sum", digests_summary.out);
  const struct {
    std::vector<std::string> args;
    int status;
    std::string says;
  } kCases[] = {
      {{"--trend", tagged, untagged}, 65, "--tagged for one and not the other"},
      {{"--trend", tagged, other_digests}, 65, "other expected digests"},
      {{"--trend", "--by", "ring", tagged, tagged}, 65, "was not summed up --by ring"},
      {{"--trend", tagged}, 64, "two summary files or more"},
      {{"--trend", "--label", "a", tagged, tagged}, 64, "1 labels for 2 files"},
      {{"--trend", "--summary", tagged, tagged}, 64, "--trend takes only"},
      {{"--trend", "--json", "--html", "-", tagged, tagged}, 64, "--html - writes the page"},
      {{"--trend", "--sequential", tagged, tagged}, 64, "--trend takes only"},
      {{"--label", "a", tagged}, 64, "--label names the files of a --trend"},
      {{"--trend", tagged, "/nonexistent/summary"}, 66, "cannot open"},
  };
  for (const auto& c : kCases) {
    const Outcome outcome = Explain(c.args);
    // Usage errors exit with 64, summaries that do not match exit with 65, and an unopenable file
    // exits with 66. Each case is checked for both its status and its message.
    EXPECT_EQ(c.status, outcome.status) << c.says;
    EXPECT_NE(std::string::npos, outcome.err.find(c.says)) << outcome.err;
    // A refused run writes nothing to stdout, so no partial report can be mistaken for a result.
    EXPECT_EQ("", outcome.out);
  }
}

}  // namespace
