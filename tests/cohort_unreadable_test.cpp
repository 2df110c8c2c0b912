// SPDX-License-Identifier: Apache-2.0
// Unreadable lines by cohort: a tagged line whose tags read but whose
// report does not counts in the cohort its tags name, in one pass, on many
// threads, merged from shards and of latest reports alike; summaries read
// back hold them or say they are not known; --baseline judges their share;
// and a summary of latest reports shows its devices exactly.

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "cohorts.h"
#include "compare.h"
#include "explain.h"
#include "explain_run.h"
#include "json_helpers.h"
#include "openmetrics.h"
#include "report_lines.h"
#include "summary.h"
#include "text_format.h"
#include "verdict_reports.h"

namespace {

using report_lines::Line;

rapidjson::Document Json(const std::string& text) { return ParsedJson(text); }

std::string Text(const rapidjson::Value& value) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  value.Accept(writer);
  return buffer.GetString();
}

// The lines of a cohort, as the tool should count them.
struct Lines {
  uint64_t reports = 0;
  uint64_t unreadable = 0;
};

// A tagged fleet DEVICE<TAB>BUILD<TAB>RING<TAB>REPORT with retries, whose
// canary and beta rings carry lines cut short or garbled after their tags,
// and a few lines without tags at all (unreadable, but of no cohort).
struct Fleet {
  std::string shards[2];
  std::map<std::string, Lines> by_ring;
  std::map<std::string, std::set<uint64_t>> reporting;  // devices with a report, by ring
  uint64_t unreadable = 0;  // every line that was no report, tagged or not

  explicit Fleet(uint32_t seed, int lines = 3000) {
    std::mt19937 random(seed);
    const char* const kRings[] = {"production", "beta", "canary"};
    for (int i = 0; i < lines; ++i) {
      const uint64_t device = random() % 900;
      const std::string ring = kRings[device % 3];
      const std::string tags = "dev-" + std::to_string(device) + "\tAP" +
                               std::to_string(device % 2) + "\t" + ring + "\t";
      const std::string report = Line(OfVerdict(static_cast<Verdict>(random() % kVerdictCount)));
      std::string line;
      const uint32_t roll = random() % 100;
      if (ring != "production" && roll < (ring == "canary" ? 6u : 3u)) {
        // Cut short, not JSON at all, or JSON that is no report.
        const std::string kBroken[] = {report.substr(0, 90), "garbled", "{}"};
        line = tags + kBroken[roll % 3];
        ++by_ring[ring].unreadable;
        ++unreadable;
      } else if (roll == 99) {
        line = "no tags at all";
        ++unreadable;
      } else {
        line = tags + report;
        ++by_ring[ring].reports;
        reporting[ring].insert(device);
      }
      shards[device % 2] += line + "\n";
    }
  }
};

const std::vector<std::string> kByRing = {"--summary", "--tagged", "--fields", "device,build,ring",
                                          "--by", "ring"};

std::vector<std::string> With(std::vector<std::string> args,
                              const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

class CohortUnreadable : public ExplainFiles {
 protected:
  // One summary line of the options and files given; status 65, as lines
  // were no report.
  std::string Summarised(const std::vector<std::string>& args) {
    const Outcome outcome = Explain(With(args, {"--json"}));
    EXPECT_EQ(kExitMalformed, outcome.status) << outcome.err;
    return outcome.out;
  }
};

// Each cohort's reports and unreadable lines against the model, in one
// pass, on four threads, of latest reports (unreadable lines count as
// lines, outside "latest"), and merged from two shards.
TEST_F(CohortUnreadable, EachCohortCountsTheUnreadableLinesItsTagsName) {
  const Fleet fleet(24);
  const std::string whole = File("whole", fleet.shards[0] + fleet.shards[1]);
  const std::string one = Summarised(With(kByRing, {"--jobs", "1", whole}));
  const std::string four = Summarised(With(kByRing, {"--jobs", "4", whole}));
  EXPECT_EQ(Unidentified(one), Unidentified(four)) << "--jobs 4 differs from one thread";

  std::vector<std::string> merge = {"--merge", "--json"};
  for (int i = 0; i < 2; ++i) {
    const std::string shard = File("shard" + std::to_string(i), fleet.shards[i]);
    merge.push_back(File("sum" + std::to_string(i), Summarised(With(kByRing, {shard}))));
  }
  const Outcome merged = Explain(merge);
  ASSERT_EQ(kExitMalformed, merged.status) << merged.err;

  const rapidjson::Document pass = Json(one);
  const rapidjson::Document both = Json(merged.out);
  EXPECT_EQ(Text(pass["cohorts"]), Text(both["cohorts"])) << "a merge of shards differs";
  EXPECT_EQ(fleet.unreadable, pass["malformed"].GetUint64());
  const rapidjson::Value& cohorts = pass["cohorts"];
  ASSERT_EQ(fleet.by_ring.size(), cohorts["rows"].Size());
  uint64_t unreadable = 0;
  for (const auto& row : cohorts["rows"].GetArray()) {
    const std::string ring = row["value"].GetString();
    SCOPED_TRACE(ring);
    const Lines& model = fleet.by_ring.at(ring);
    EXPECT_EQ(model.reports, row["reports"].GetUint64());
    // Written only when there are any: production has none.
    EXPECT_EQ(model.unreadable, row.HasMember("unreadable") ? row["unreadable"].GetUint64() : 0);
    EXPECT_EQ(model.reports + model.unreadable, row["at_most"].GetUint64());
    EXPECT_EQ(model.reports + model.unreadable, row["counter"].GetUint64());
    unreadable += model.unreadable;
  }
  EXPECT_NE(0u, fleet.by_ring.at("canary").unreadable);
  EXPECT_NE(0u, fleet.by_ring.at("beta").unreadable);
  EXPECT_EQ(unreadable, cohorts["unreadable"].GetUint64());
  EXPECT_LT(unreadable, fleet.unreadable) << "lines without tags have no cohort";
  EXPECT_FALSE(cohorts.HasMember("unreadable_partial"));

  // Of latest reports: each device once, its unreadable lines as lines.
  const rapidjson::Document latest = Json(Summarised(With(kByRing, {"--latest", whole})));
  for (const auto& row : latest["cohorts"]["rows"].GetArray()) {
    const std::string ring = row["value"].GetString();
    const Lines& model = fleet.by_ring.at(ring);
    EXPECT_EQ(model.unreadable, row.HasMember("unreadable") ? row["unreadable"].GetUint64() : 0);
    EXPECT_EQ(fleet.reporting.at(ring).size(), row["reports"].GetUint64()) << "a device each";
  }

  // The text gives each cohort its unreadable lines under its row.
  const Outcome text = Explain(With(kByRing, {whole}));
  const Lines& canary = fleet.by_ring.at("canary");
  const std::string line = text_format(
      "    unreadable lines %9llu %7.2f%% of its %llu lines\n",
      static_cast<unsigned long long>(canary.unreadable),
      100.0 * static_cast<double>(canary.unreadable) /
          static_cast<double>(canary.reports + canary.unreadable),
      static_cast<unsigned long long>(canary.reports + canary.unreadable));
  EXPECT_NE(std::string::npos, text.out.find(line)) << text.out;
  EXPECT_NE(std::string::npos, text.out.find("every value on more than 1 in 1000 lines"));

  // By a pair of fields the line counts in its pair's row.
  const rapidjson::Document pairs = Json(Summarised(
      {"--summary", "--tagged", "--fields", "device,build,ring", "--by", "build,ring", whole}));
  EXPECT_EQ(unreadable, pairs["cohorts"]["unreadable"].GetUint64());
}

// Beyond the table's rows, unreadable lines go to "other" with the reports
// of their value: rows and other hold every line once, in one table and
// merged, and a value whose lines are all unreadable keeps its row when
// frequent.
TEST(CohortTableUnreadable, RowsAndOtherHoldEveryLineOnce) {
  const Findings none{};
  CohortTable tables[2] = {CohortTable(8), CohortTable(8)};
  std::mt19937 random(5);
  uint64_t unreadable = 0;
  for (int i = 0; i < 4000; ++i) {
    CohortTable& table = tables[i % 2];
    // "broken" is on a fifth of the lines, all unreadable; 40 rare values.
    if (i % 5 == 0) {
      table.AddUnreadable("broken");
      ++unreadable;
    } else if (random() % 3 == 0) {
      table.AddUnreadable("rare-" + std::to_string(random() % 40));
      ++unreadable;
    } else {
      table.Add("rare-" + std::to_string(random() % 40), Verdict::kHealthy, none, nullptr);
    }
  }
  CohortTable merged = tables[0];
  merged.Merge(tables[1]);
  for (const CohortTable* table : {&tables[0], &tables[1], &merged}) {
    uint64_t lines = table->other().lines();
    uint64_t counted_unreadable = table->other().unreadable();
    for (const Cohort* row : table->Rows()) {
      lines += row->counts.lines();
      counted_unreadable += row->counts.unreadable();
      EXPECT_LE(row->counts.lines(), row->at_most);
    }
    EXPECT_EQ(table->total(), lines);
    EXPECT_EQ(table->unreadable(), counted_unreadable);
    const Cohort* broken = table->Find("broken");
    ASSERT_NE(nullptr, broken) << "a value on a fifth of the lines has its row";
    EXPECT_EQ(0u, broken->counts.reports());
  }
  EXPECT_EQ(4000u, merged.total());
  EXPECT_EQ(unreadable, merged.unreadable());
  EXPECT_EQ(800u, merged.Find("broken")->counts.unreadable());
  EXPECT_NE(0u, merged.other().unreadable());
}

// Without unreadable lines, the text and JSON of cohorts read as they did:
// only the JSON's "unreadable":0 marks a summary that counts them.
TEST_F(CohortUnreadable, AFleetWithoutUnreadableLinesReadsAsBefore) {
  std::string fleet;
  for (int i = 0; i < 40; ++i) {
    fleet += "dev-" + std::to_string(i) + "\tAP1\t" + (i % 4 == 0 ? "canary" : "production") +
             "\t" + Line(OfVerdict(static_cast<Verdict>(i % kVerdictCount))) + "\n";
  }
  const std::string path = File("fleet", fleet);
  const Outcome text = Explain(With(kByRing, {path}));
  ASSERT_EQ(0, text.status) << text.err;
  EXPECT_EQ(std::string::npos, text.out.find("unreadable")) << text.out;
  EXPECT_NE(std::string::npos, text.out.find("every value on more than 1 in 1000 reports"));
  const Outcome json = Explain(With(kByRing, {"--json", path}));
  EXPECT_NE(std::string::npos, json.out.find("\"counted\":40,\"unreadable\":0,\"unseen_at_most\""));
  EXPECT_EQ(std::string::npos, json.out.find("\"unreadable\":", json.out.find("\"rows\"")));
}

// A summary line with its cohorts' unreadable lines changed as a hand or an
// older version would; the first is a real summary of the fleet.
std::string Edited(std::string line, const std::string& from, const std::string& to) {
  const size_t at = line.find(from);
  EXPECT_NE(std::string::npos, at) << from;
  if (at != std::string::npos) line.replace(at, from.size(), to);
  return line;
}

TEST_F(CohortUnreadable, SummariesReadBackOnlyWhatAddsUp) {
  // Two cohorts: canary 2 reports and 1 unreadable line, production 1
  // report; 2 unreadable lines in all (one without tags).
  const std::string report = Line(OfVerdict(Verdict::kHealthy));
  const std::string fleet = "d1\tAP\tcanary\t" + report + "\nd2\tAP\tcanary\t" + report +
                            "\nd3\tAP\tcanary\tgarbled\nd4\tAP\tproduction\t" + report +
                            "\nuntagged\n";
  const std::string line = Summarised(With(kByRing, {File("fleet", fleet)}));
  ASSERT_NE(std::string::npos, line.find("\"counted\":3,\"unreadable\":1,\"unseen_at_most\":0"))
      << line;
  const std::string row = ",\"unreadable\":1}";  // canary's, its last member
  ASSERT_NE(std::string::npos, line.find(row));
  // As a version before this count wrote it: counters of reports alone.
  const std::string old = Edited(
      Edited(Edited(line, ",\"unreadable\":1,\"unseen", ",\"unseen"), row, "}"),
      "\"at_most\":3,\"counter\":3", "\"at_most\":2,\"counter\":2");
  const struct {
    const char* name;
    std::string line;
    const char* error;  // nullptr: read
  } kCases[] = {
      {"as written", line, nullptr},
      {"made before unreadable lines were counted by cohort", old, nullptr},
      {"partial, as a merge with such a summary writes it",
       Edited(line, "\"unreadable\":1,", "\"unreadable\":1,\"unreadable_partial\":true,"), nullptr},
      {"partial written as false",
       Edited(line, "\"unreadable\":1,", "\"unreadable\":1,\"unreadable_partial\":false,"),
       "\"unreadable_partial\" written as false"},
      {"a cohort's unreadable lines without the cohorts' total",
       Edited(line, ",\"unreadable\":1,\"unseen", ",\"unseen"),
       "a cohort's unreadable lines in a summary that does not count them by cohort"},
      {"a cohort's unreadable lines written as 0",
       Edited(Edited(line, row, ",\"unreadable\":0}"), "\"unreadable\":1,\"unseen",
              "\"unreadable\":0,\"unseen"),
       "\"unreadable\" written as 0"},
      {"the total disagrees with the rows",
       Edited(line, "\"unreadable\":1,\"unseen", "\"unreadable\":2,\"unseen"),
       "\"counted\" or \"unreadable\" disagrees with the rows"},
      {"more unreadable lines in cohorts than in the summary",
       Edited(Edited(Edited(line, row, ",\"unreadable\":3}"), "\"unreadable\":1,\"unseen",
                     "\"unreadable\":3,\"unseen"),
              "\"at_most\":3,\"counter\":3", "\"at_most\":5,\"counter\":5"),
       "the cohorts count more unreadable lines than the summary"},
      {"a row's counter below its lines",
       Edited(line, "\"at_most\":3,\"counter\":3", "\"at_most\":2,\"counter\":2"),
       "its counts are not 1 <= lines <= at_most <= counter"},
      {"a row's unreadable lines past 64 bits",
       Edited(Edited(line, row, ",\"unreadable\":18446744073709551615}"),
              "\"unreadable\":1,\"unseen", "\"unreadable\":18446744073709551615,\"unseen"),
       "its counts are not 1 <= lines <= at_most <= counter"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Summary summary;
    std::string error;
    const bool read = parse_summary(c.line, &summary, &error);
    if (c.error == nullptr) {
      EXPECT_TRUE(read) << error;
      // Read back, it is written the same (a partial one says so).
      std::string again;
      render_summary_json(&again, summary);
      if (c.line == old) {
        EXPECT_TRUE(summary.cohorts().unreadable_partial());
        EXPECT_NE(std::string::npos, again.find("\"unreadable\":0,\"unreadable_partial\":true"));
      } else {
        EXPECT_EQ(c.line, again);
      }
    } else {
      EXPECT_FALSE(read);
      EXPECT_NE(std::string::npos, error.find(c.error)) << error;
    }
  }
}

// A summary made before unreadable lines were counted by cohort, alone or
// merged with a new one: the comparison of its cohorts (as --baseline makes
// it) says the row cannot be given rather than taking the lines as none.
TEST_F(CohortUnreadable, CohortsOfAnOldSummaryCannotGiveTheRow) {
  std::string fleet;
  for (int i = 0; i < 60; ++i) {
    fleet += "dev-" + std::to_string(i) + "\tAP\t" + (i % 2 ? "canary" : "production") + "\t" +
             (i % 6 == 1 ? std::string("garbled") : Line(OfVerdict(Verdict::kHealthy))) + "\n";
  }
  const std::string line = Summarised(With(kByRing, {File("fleet", fleet)}));
  const std::string old =
      Edited(Edited(Edited(line, ",\"unreadable\":10,\"unseen", ",\"unseen"),
                    ",\"unreadable\":10}", "}"),
             "\"at_most\":30,\"counter\":30", "\"at_most\":20,\"counter\":20");
  std::string other;  // other devices, a pass of its own
  for (size_t at = 0, dev; (dev = fleet.find("dev-", at)) != std::string::npos; at = dev + 4) {
    other += fleet.substr(at, dev - at) + "new-";
  }
  other += fleet.substr(fleet.rfind("dev-") + 4);
  const std::string fresh = Summarised(With(kByRing, {File("other", other)}));
  const struct {
    const char* name;
    std::vector<std::string> parts;
    bool known;
  } kCases[] = {{"old alone", {old}, false},
                {"old merged with a new one", {old, fresh}, false},
                {"new merged with an old one", {fresh, old}, false},
                {"new alone", {fresh}, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Summary merged({}, Summary::Origin::kMerge);
    for (const std::string& part : c.parts) {
      Summary summary;
      std::string error;
      ASSERT_TRUE(parse_summary(part, &summary, &error)) << error;
      ASSERT_TRUE(merged.Merge(std::move(summary), &error)) << error;
    }
    const Cohort* production = merged.cohorts().Find("production");
    const Cohort* canary = merged.cohorts().Find("canary");
    ASSERT_NE(nullptr, production);
    ASSERT_NE(nullptr, canary);
    CompareOptions options;
    Comparison comparison;
    std::string error;
    ASSERT_TRUE(compare_cohorts(merged, *production, *canary, options, &comparison, &error))
        << error;
    comparison.by = "ring";
    std::string text;
    render_comparison_text(&text, comparison);
    std::string json;
    render_comparison_json(&json, comparison);
    const rapidjson::Document d = Json(json);
    const char* const kUntold =
        "(unreadable lines by cohort not known: a summary merged in was made\n"
        "before they were counted so, so their row cannot be given)\n";
    if (c.known) {
      EXPECT_EQ(std::string::npos, text.find(kUntold));
      EXPECT_NE(std::string::npos, text.find("candidate: 20 reports, 10 unreadable lines")) << text;
      EXPECT_EQ(10u, d["unreadable"]["candidate"].GetUint64());
    } else {
      EXPECT_NE(std::string::npos, text.find(kUntold)) << text;
      EXPECT_EQ(std::string::npos, text.find("unreadable lines,")) << text;
      EXPECT_TRUE(d["unreadable"].IsNull());
      for (const auto& row : d["rows"].GetArray()) EXPECT_STRNE("lines", row["unit"].GetString());
    }
    // The same from the command: a merge of the summaries, its cohorts
    // compared with --baseline.
    std::vector<std::string> args = {"--merge", "--baseline", "production", "--min-devices", "1"};
    for (size_t i = 0; i < c.parts.size(); ++i) {
      args.push_back(File("part" + std::to_string(i), c.parts[i]));
    }
    const Outcome run = Explain(args);
    EXPECT_EQ(kExitMalformed, run.status) << "the parts counted unreadable lines";
    EXPECT_EQ(!c.known, run.out.find(kUntold) != std::string::npos) << run.out << run.err;
    EXPECT_NE(std::string::npos, run.out.find("candidate ring canary, baseline ring production\n"))
        << run.out;
    const Outcome gated = Explain(With(args, {"--fail-on", "problem", "--max-unreadable", "50"}));
    EXPECT_EQ(c.known ? kExitFindings : 0, gated.status)
        << "a third of the canary's lines are unreadable, none of production's: " << gated.err;
  }
}

// --merge --baseline: the cohorts are the summaries'; --by is theirs alone,
// and summaries without cohorts have no value to compare with.
TEST_F(CohortUnreadable, MergeBaselineComparesTheSummariesCohorts) {
  const std::string report = Line(OfVerdict(Verdict::kHealthy));
  const std::string fleet = "d1\tAP\tcanary\t" + report + "\nd2\tAP\tproduction\t" + report + "\n";
  const Outcome by_ring = Explain(With(kByRing, {"--json", File("fleet", fleet)}));
  const Outcome plain = Explain({"--summary", "--json", "--tagged", File("plain", fleet)});
  const std::string with_cohorts = File("by_ring.sum", by_ring.out);
  const std::string without = File("plain.sum", plain.out);
  const struct {
    std::vector<std::string> args;
    int status;
    const char* err;
  } kCases[] = {
      {{"--merge", "--baseline", "production", with_cohorts}, 0, ""},
      {{"--merge", "--baseline", "beta", with_cohorts}, kExitMalformed,
       "--baseline: no value \"beta\" of --by ring has a row"},
      {{"--merge", "--baseline", "production", without}, kExitMalformed,
       "--baseline: the summaries merged have no cohorts (make them with --by)"},
      {{"--merge", "--by", "ring", "--baseline", "production", with_cohorts}, kExitUsage,
       "--merge takes only"},
      {{"--merge", "--fail-on", "problem", with_cohorts}, kExitUsage, "--merge takes only"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Outcome outcome = Explain(c.args);
    EXPECT_EQ(c.status, outcome.status) << outcome.err;
    EXPECT_NE(std::string::npos, outcome.err.find(c.err)) << outcome.err;
  }
}

// OpenMetrics give each cohort its unreadable lines, 0 included, and leave
// them out where they are not known.
TEST_F(CohortUnreadable, OpenMetricsGiveEachCohortItsUnreadableLines) {
  const std::string report = Line(OfVerdict(Verdict::kHealthy));
  const std::string fleet = "d1\tAP\tcanary\t" + report + "\nd2\tAP\tcanary\tgarbled\n" +
                            "d3\tAP\tproduction\t" + report + "\n";
  const std::string path = File("fleet", fleet);
  const Outcome metrics = Explain(With(kByRing, {"--openmetrics", path}));
  EXPECT_NE(std::string::npos,
            metrics.out.find("\nota_backup_cohort_unreadable_lines{ring=\"canary\"} 1\n"
                             "ota_backup_cohort_unreadable_lines{ring=\"production\"} 0\n"))
      << metrics.out;
  EXPECT_NE(std::string::npos,
            metrics.out.find("\nota_backup_other_cohorts_unreadable_lines 0\n"));
  const std::string line = Summarised(With(kByRing, {path}));
  Summary old;
  std::string error;
  ASSERT_TRUE(parse_summary(
      Edited(Edited(Edited(line, ",\"unreadable\":1,\"unseen", ",\"unseen"),
                    ",\"unreadable\":1}", "}"),
             "\"at_most\":2,\"counter\":2", "\"at_most\":1,\"counter\":1"),
      &old, &error))
      << error;
  std::string text;
  render_summary_openmetrics(&text, old, {});
  EXPECT_NE(std::string::npos, text.find("ota_backup_cohort_reports"));
  EXPECT_EQ(std::string::npos, text.find("cohorts_unreadable")) << text;
  EXPECT_EQ(std::string::npos, text.find("cohort_unreadable")) << text;
}

// A canary whose share of unreadable lines rises 10 points over
// production's is found worse at severity problem, and its gate fails,
// though its reports are as healthy as production's.
TEST_F(CohortUnreadable, ACanaryThatBreaksItsOwnReportsIsWorse) {
  std::string fleet;
  for (int i = 0; i < 4000; ++i) {
    const bool canary = i % 2 == 1;
    // 2 % of production's lines are unreadable, 12 % of the canary's.
    const bool broken = (i / 2) % 50 < (canary ? 6 : 1);
    fleet += "dev-" + std::to_string(i) + "\tAP\t" + (canary ? "canary" : "production") + "\t" +
             (broken ? Line(OfVerdict(Verdict::kHealthy)).substr(0, 120)
                     : Line(OfVerdict(Verdict::kHealthy))) +
             "\n";
  }
  const std::string path = File("fleet", fleet);
  const std::vector<std::string> args =
      With(kByRing, {"--baseline", "production", "--max-unreadable", "20", path});
  const Outcome text = Explain(args);
  EXPECT_NE(std::string::npos, text.out.find("baseline: 1960 reports, 40 unreadable lines, about "
                                             "1960 devices\ncandidate: 1760 reports, 240 "
                                             "unreadable lines, about 1760 devices\n"))
      << text.out;
  const Outcome json = Explain(With(args, {"--json"}));
  const rapidjson::Document d = Json(json.out);
  ASSERT_TRUE(d.IsObject()) << json.err;
  EXPECT_STREQ("worse", d["verdict"].GetString());
  const rapidjson::Value& top = d["rows"][0];
  EXPECT_STREQ("unreadable", top["kind"].GetString());
  EXPECT_STREQ("worse", top["word"].GetString());
  EXPECT_STREQ("problem", top["fails_at"].GetString());
  EXPECT_DOUBLE_EQ(10.0, top["points"].GetDouble());

  const Outcome gated = Explain(With(args, {"--fail-on", "problem"}));
  EXPECT_EQ(kExitFindings, gated.status);
  EXPECT_NE(std::string::npos,
            gated.err.find("gate --fail-on problem: 1 row clearly worse (the most: canary: "
                           "unreadable lines +10.00 points)"))
      << gated.err;
  EXPECT_NE(std::string::npos, gated.err.find("gate --max-unreadable 20: 280 of 4000 lines"));
}

// --latest: each device has one report, so its devices are its reports,
// shown exactly even where the device counter estimates (here beyond its
// exact range), in the text, the gate line, OpenMetrics and the page.
TEST_F(CohortUnreadable, LatestSummariesShowExactDeviceCounts) {
  std::string fleet;
  for (int i = 0; i < 3000; ++i) {
    const int device = i % 1500;  // each sends two reports, the second healthy
    fleet += "dev-" + std::to_string(device) + "\t" +
             Line(OfVerdict(i < 1500 && device % 10 == 0 ? Verdict::kProblem
                                                         : Verdict::kHealthy)) +
             "\n";
  }
  const std::string path = File("fleet", fleet);
  const std::vector<std::string> latest = {"--summary", "--tagged", "--latest", path};
  const Outcome text = Explain(latest);
  ASSERT_EQ(0, text.status) << text.err;
  EXPECT_NE(std::string::npos, text.out.find("reports: 1500, malformed lines: 0, devices: 1500\n"))
      << text.out;
  EXPECT_EQ(std::string::npos, text.out.find("~")) << text.out;
  EXPECT_EQ(std::string::npos, text.out.find("estimated")) << text.out;
  const Outcome gate = Explain(With(latest, {"--fail-on", "problem:1"}));
  EXPECT_EQ(0, gate.status);
  EXPECT_NE(std::string::npos, gate.err.find(": 0 of 1500 devices")) << gate.err;
  const Outcome metrics = Explain(With(latest, {"--openmetrics"}));
  EXPECT_NE(std::string::npos, metrics.out.find("\nota_backup_devices_estimated 0\n"));
  EXPECT_NE(std::string::npos,
            metrics.out.find("\nota_backup_devices{verdict=\"healthy\"} 1500\n"));
  const Outcome page = Explain(With(latest, {"--html", "-"}));
  EXPECT_NE(std::string::npos, page.out.find("data-devices=\"1500\" data-devices-exact=\"true\""));

  // Every report counted, the same counter estimates.
  const Outcome all = Explain({"--summary", "--tagged", path});
  EXPECT_NE(std::string::npos, all.out.find(", devices: about ")) << all.out;
}

}  // namespace
