// SPDX-License-Identifier: Apache-2.0
// Each device's latest report (--latest, --latest-by) against a model of
// which line is each device's latest, on fleets with retries, read from a
// file, standard input and in parts; shards split by device merged, and
// overlapping ones refused; cohorts by several fields against a model of
// each pair.

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "explain.h"
#include "explain_run.h"
#include "json_helpers.h"
#include "findings.h"
#include "latest.h"
#include "report_lines.h"
#include "tags.h"
#include "verdict_reports.h"

namespace {

using report_lines::Line;

rapidjson::Document Json(const std::string& text) { return ParsedJson(text); }

// A summary line without what says how it was made (identities, the merge's
// counts, the --latest options): what a summary of the same reports made in
// another way has in common with it.
std::string Counts(std::string json) {
  const size_t merged = json.find(",\"merged\":");
  if (merged != std::string::npos) {
    json.erase(merged, json.find(",\"identities\"") - merged);
  }
  json = Unidentified(json);
  for (const char* member : {",\"latest\":true", ",\"latest_by\":\""}) {
    const size_t at = json.find(member);
    if (at != std::string::npos) json.erase(at, json.find_first_of(",}", at + 1) - at);
  }
  return json;
}

// One line of a fleet: its device, its fields and its report.
struct FleetLine {
  int device;
  std::string time;  // "" when the line has no time field
  Verdict verdict;
  int digest;
  std::string text;
};

// Lines of DEVICE<TAB>BUILD<TAB>RING<TAB>TIME<TAB>REPORT; a line without a
// time has a shorter tag (the field is missing, as a collector that lost
// the clock writes it).
std::string Text(int device, const std::string& time, Verdict verdict, int digest) {
  const std::string build = device % 4 == 0 ? "B1" : "B2";
  const std::string ring = device % 3 == 0 ? "canary" : "production";
  return "dev-" + std::to_string(device) + "\t" + build + "\t" + ring +
         (time.empty() ? "" : "\t" + time) + "\t" + Line(OfVerdict(verdict, digest)) + "\n";
}

// A fleet with retries: most devices report once, some two to four times,
// in an order that is not their time's; every tenth device first reports a
// problem and then healthy, every eleventh the reverse; times repeat, so
// that ties go to the later line.
std::vector<FleetLine> Fleet(int devices, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<FleetLine> lines;
  for (int device = 0; device < devices; ++device) {
    const int reports = random() % 3 == 0 ? 2 + static_cast<int>(random() % 3) : 1;
    for (int i = 0; i < reports; ++i) {
      Verdict verdict = static_cast<Verdict>(random() % kVerdictCount);
      if (reports > 1 && device % 10 == 0) verdict = i + 1 < reports ? Verdict::kProblem : Verdict::kHealthy;
      if (reports > 1 && device % 11 == 0) verdict = i + 1 < reports ? Verdict::kHealthy : Verdict::kProblem;
      const std::string time = random() % 20 == 0
                                   ? ""
                                   : "2026-12-1" + std::to_string(random() % 3) + "T0" +
                                         std::to_string(random() % 4) + ":00:00Z";
      lines.push_back({device, time, verdict, static_cast<int>(random() % 10), ""});
    }
  }
  // Retries of a device are spread over the input, not next to each other.
  std::shuffle(lines.begin(), lines.end(), random);
  for (FleetLine& line : lines) line.text = Text(line.device, line.time, line.verdict, line.digest);
  return lines;
}

// The model: each device's latest line, by input order or by the greatest
// time (ties, and a missing time below any, to the later line), listed in
// the order the devices first appear.
std::string LatestLines(const std::vector<FleetLine>& lines, bool by_time) {
  std::map<int, size_t> latest;
  std::vector<int> order;
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto found = latest.find(lines[i].device);
    if (found == latest.end()) {
      latest[lines[i].device] = i;
      order.push_back(lines[i].device);
    } else if (!by_time || lines[i].time >= lines[found->second].time) {
      found->second = i;
    }
  }
  std::string text;
  for (int device : order) text += lines[latest[device]].text;
  return text;
}

std::string All(const std::vector<FleetLine>& lines) {
  std::string text;
  for (const FleetLine& line : lines) text += line.text;
  return text;
}

const std::vector<std::string> kTagged = {"--summary", "--json", "--tagged", "--fields",
                                          "device,build,ring,time", "--by", "build,ring"};

std::vector<std::string> Args(std::vector<std::string> args,
                              const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// ---------------------------------------------------------------- --latest

// Every way of reading gives the summary of the model's lines alone: each
// device once, under the verdict, findings, digests and cohort of its
// latest report; --where and --fail-on look at latest reports only.
TEST_F(ExplainFiles, LatestReportsAgreeWithAModelOfEachDevicesLatestLine) {
  const std::vector<FleetLine> lines = Fleet(1500, 24);
  const std::string all = All(lines);
  const std::string file = File("fleet", all);
  const struct {
    const char* name;
    std::vector<std::string> latest;
    bool by_time;
    std::vector<std::string> more;  // further options, given to both runs
    bool from_stdin;
  } kCases[] = {
      {"last line", {"--latest"}, false, {}, false},
      {"greatest time", {"--latest-by", "time"}, true, {}, false},
      {"last line, standard input", {"--latest"}, false, {}, true},
      {"greatest time, standard input", {"--latest-by", "time"}, true, {}, true},
      {"last line, in parts", {"--latest"}, false, {"--jobs", "4"}, false},
      {"greatest time, in parts", {"--latest-by", "time"}, true, {"--jobs", "3"}, false},
      {"by field number, with --latest", {"--latest", "--latest-by", "4"}, true, {}, false},
      {"latest reports with a finding", {"--latest"}, false, {"--where", "store-not-directory"}, false},
      {"gate on latest reports", {"--latest"}, false, {"--fail-on", "problem:20"}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string model = File("model", LatestLines(lines, c.by_time));
    std::vector<std::string> args = Args(Args(kTagged, c.latest), c.more);
    if (!c.from_stdin) args.push_back(file);
    const Outcome latest = Explain(args, c.from_stdin ? all : "");
    std::vector<std::string> jobs_free;
    for (size_t i = 0; i < c.more.size(); ++i) {
      if (c.more[i] == "--jobs") {
        ++i;
      } else {
        jobs_free.push_back(c.more[i]);
      }
    }
    const Outcome expected = Explain(Args(Args(kTagged, jobs_free), {model}));
    ASSERT_EQ(expected.status, latest.status) << latest.err;
    // Compared whole, shown only in part: a summary line is long.
    EXPECT_TRUE(Counts(expected.out) == Counts(latest.out)) << latest.out.substr(0, 600);
    const rapidjson::Document d = Json(latest.out);
    EXPECT_TRUE(d["options"]["latest"].GetBool());
    EXPECT_EQ(c.by_time ? 1u : 0u, d["options"].HasMember("latest_by"));
    // Each device once, every device.
    if (c.more.empty() || c.more[0] == "--jobs") {
      EXPECT_EQ(1500u, d["reports"].GetUint64());
    }
  }
}

// A rollout: 1,000 devices, 50 of which first reported a problem
// and then a healthy report. Counting every report fails a 2 % gate; each
// device's latest passes it, and the reverse fails it.
TEST_F(ExplainFiles, AGateOnLatestReportsSeesRetriesAsTheDeviceIsNow) {
  const struct {
    const char* name;
    Verdict first;
    Verdict last;
    bool latest;
    int status;
  } kCases[] = {
      {"every report, first bad", Verdict::kProblem, Verdict::kHealthy, false, 1},
      {"latest, first bad and last good", Verdict::kProblem, Verdict::kHealthy, true, 0},
      {"latest, first good and last bad", Verdict::kHealthy, Verdict::kProblem, true, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string text;
    for (int device = 0; device < 1000; ++device) {
      if (device % 20 == 0) text += Text(device, "", c.first, 0);
    }
    for (int device = 0; device < 1000; ++device) {
      text += Text(device, "", device % 20 == 0 ? c.last : Verdict::kHealthy, 0);
    }
    std::vector<std::string> args = {"--summary", "--tagged", "--fail-on", "problem:2"};
    if (c.latest) args.push_back("--latest");
    const Outcome outcome = Explain(args, text);
    EXPECT_EQ(c.status, outcome.status) << outcome.err;
    if (c.latest) {
      EXPECT_NE(std::string::npos, outcome.out.find("each device once, by its latest report"))
          << outcome.out;
    }
    // Without --by and --latest a report of each verdict adds up to more
    // than the devices; with --latest, never.
    args.push_back("--json");
    const rapidjson::Document d = Json(Explain(args, text).out);
    EXPECT_EQ(c.latest ? 1000u : 1050u, d["reports"].GetUint64());
  }
}

// --fail-on SEVERITY over a --summary --latest: only latest reports fail it.
TEST_F(ExplainFiles, FailOnSeverityLooksAtLatestReportsOnly) {
  const std::string bad_then_good =
      Text(1, "", Verdict::kProblem, 0) + Text(2, "", Verdict::kHealthy, 0) +
      Text(1, "", Verdict::kHealthy, 0);
  const std::string good_then_bad =
      Text(1, "", Verdict::kHealthy, 0) + Text(1, "", Verdict::kProblem, 0);
  const std::vector<std::string> args = {"--summary", "--tagged", "--latest", "--fail-on",
                                         "problem"};
  EXPECT_EQ(0, Explain(args, bad_then_good).status);
  EXPECT_EQ(1, Explain(args, good_then_bad).status);
}

// The table itself: many devices, each offered twice in interleaved order;
// each is kept once, by the later report, or with an order field by the
// greater value (ties to the later), also when parts are absorbed in order.
TEST(LatestReports, KeepsEachOfManyDevicesOnceByItsLatestReport) {
  Findings problem;
  Findings healthy;
  const Report bad = OfVerdict(Verdict::kProblem, 1);
  const Report good = OfVerdict(Verdict::kHealthy, 2);
  derive_findings(bad, {}, &problem);
  derive_findings(good, {}, &healthy);
  constexpr int kDevices = 100000;
  const struct {
    const char* name;
    bool by_field;
    const char* first_order;
    const char* second_order;
    bool parts;
    Verdict kept;
  } kCases[] = {
      {"last line", false, "", "", false, Verdict::kHealthy},
      {"last line, two parts", false, "", "", true, Verdict::kHealthy},
      {"greater order later", true, "2026-01-01", "2026-01-02", false, Verdict::kHealthy},
      {"greater order first", true, "2026-01-02", "2026-01-01", false, Verdict::kProblem},
      {"greater order first, two parts", true, "2026-01-02", "2026-01-01", true,
       Verdict::kProblem},
      {"a tie", true, "2026-01-01", "2026-01-01", true, Verdict::kHealthy},
      {"a longer order later", true, "9", "10", false, Verdict::kProblem},
      {"a longer order later and greater", true, "1", "10", false, Verdict::kHealthy},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LatestReports first(c.by_field);
    LatestReports second(c.by_field);
    LatestReports& later = c.parts ? second : first;
    // Names that share most of their bytes.
    auto name = [](int i) { return "serial-0000000000-" + std::to_string(i); };
    for (int i = 0; i < kDevices; ++i) {
      first.Offer(name(i), c.first_order, Verdict::kProblem, bad, problem, "B1", true);
    }
    for (int i = kDevices - 1; i >= 0; --i) {
      later.Offer(name(i), c.second_order, Verdict::kHealthy, good, healthy, "B2", true);
    }
    if (c.parts) first.Absorb(&second);
    EXPECT_EQ(0u, second.devices());
    ASSERT_EQ(static_cast<size_t>(kDevices), first.devices());
    int visited = 0;
    int kept = 0;
    first.Visit([&](std::string_view device, std::string_view cohort, Verdict verdict,
                    const Report& report, const Findings& findings) {
      // In the order the devices first appeared.
      EXPECT_EQ(name(visited), device);
      ++visited;
      kept += verdict == c.kept ? 1 : 0;
      EXPECT_EQ(verdict == Verdict::kHealthy ? "B2" : "B1", cohort);
      EXPECT_EQ(verdict == Verdict::kHealthy ? '2' : '1', report.payload_hash.hex().back());
      EXPECT_EQ(report_verdict(findings), verdict);
    });
    EXPECT_EQ(kDevices, visited);
    EXPECT_EQ(kDevices, kept);
  }
}

// A device whose latest report --where leaves out is not counted, whatever
// its earlier reports had.
TEST(LatestReports, ADeviceWhoseLatestReportIsLeftOutIsNotCounted) {
  Findings findings;
  const Report r = OfVerdict(Verdict::kWarning);
  derive_findings(r, {}, &findings);
  LatestReports table;
  table.Offer("a", "", Verdict::kWarning, r, findings, "", true);
  table.Offer("b", "", Verdict::kWarning, r, findings, "", true);
  table.Offer("a", "", Verdict::kWarning, r, findings, "", false);
  std::vector<std::string> seen;
  table.Visit([&](std::string_view device, std::string_view, Verdict, const Report&,
                  const Findings&) { seen.emplace_back(device); });
  EXPECT_EQ(std::vector<std::string>{"b"}, seen);
}

// ---------------------------------------------------------------- merges

// Shards split by device (as an awk hash or GNU parallel --shard splits
// them) merge into what one pass gives; shards split by line share devices
// and are refused with the overlap, and so are summaries of latest and of
// all reports.
TEST_F(ExplainFiles, LatestSummariesMergeOnlyWhenSplitByDevice) {
  const std::vector<FleetLine> lines = Fleet(1200, 7);
  const Outcome whole =
      Explain(Args(kTagged, {"--latest-by", "time", File("whole", All(lines))}));
  ASSERT_EQ(0, whole.status) << whole.err;
  const struct {
    const char* name;
    int shards;
    bool by_device;
    std::vector<std::string> latest;  // of the last shard
    int status;
    const char* message;
  } kCases[] = {
      {"three shards by device", 3, true, {"--latest-by", "time"}, 0, "refused 0"},
      {"two shards by line", 2, false, {"--latest-by", "time"}, 65, "of the same devices"},
      {"by device, one of all reports", 2, true, {}, 65, "--latest no, not by time"},
      {"by device, one by last line", 2, true, {"--latest"}, 65, "--latest yes, not by time"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> texts(c.shards);
    for (size_t i = 0; i < lines.size(); ++i) {
      const size_t shard = c.by_device ? lines[i].device * 7919 % c.shards : i % c.shards;
      texts[shard] += lines[i].text;
    }
    std::vector<std::string> merge = {"--merge", "--json"};
    for (int s = 0; s < c.shards; ++s) {
      const std::vector<std::string> latest =
          s + 1 == c.shards ? c.latest : std::vector<std::string>{"--latest-by", "time"};
      const Outcome shard = Explain(Args(Args(kTagged, latest),
                                         {File("shard" + std::to_string(s), texts[s])}));
      ASSERT_EQ(0, shard.status) << shard.err;
      merge.push_back(File("summary" + std::to_string(s), shard.out));
    }
    const Outcome merged = Explain(merge);
    EXPECT_EQ(c.status, merged.status) << merged.err;
    EXPECT_NE(std::string::npos, merged.err.find(c.message)) << merged.err;
    if (c.status == 0) {
      EXPECT_TRUE(Counts(whole.out) == Counts(merged.out)) << merged.out.substr(0, 600);
    }
  }
}

// While the device counters are exact, one shared device of ten is an
// overlap beyond their error.
TEST_F(ExplainFiles, OneSharedDeviceIsRefusedWhileTheCountersAreExact) {
  std::string a;
  std::string b;
  for (int device = 0; device < 10; ++device) {
    (device < 5 ? a : b) += Text(device, "", Verdict::kHealthy, 0);
  }
  const std::vector<std::string> args = {"--summary", "--json", "--tagged", "--latest"};
  const std::string apart_a = File("a", Explain(args, a).out);
  const std::string apart_b = File("b", Explain(args, b).out);
  const std::string shared = File("c", Explain(args, b + Text(0, "", Verdict::kHealthy, 0)).out);
  EXPECT_EQ(0, Explain({"--merge", apart_a, apart_b}).status);
  const Outcome refused = Explain({"--merge", apart_a, shared});
  EXPECT_EQ(65, refused.status);
  EXPECT_NE(std::string::npos,
            refused.err.find("both hold the latest reports of about 1 of the same devices "
                             "(5 + 6 devices, 10 together)"))
      << refused.err;
}

// --compare reads summaries of latest reports as any others, and refuses to
// set one against a summary of every report.
TEST_F(ExplainFiles, CompareTakesLatestSummariesOnlyWithTheirLike) {
  const std::vector<FleetLine> lines = Fleet(400, 3);
  const std::string fleet = File("fleet", All(lines));
  const std::vector<std::string> base = {"--summary", "--json", "--tagged"};
  const std::string latest = File("latest", Explain(Args(base, {"--latest", fleet})).out);
  const std::string again = File("again", Explain(Args(base, {"--latest", fleet})).out);
  const std::string every = File("every", Explain(Args(base, {fleet})).out);
  const std::string by_time =
      File("by-time", Explain(Args(base, {"--latest-by", "4", fleet})).out);
  const struct {
    std::string baseline;
    std::string candidate;
    int status;
    const char* message;
  } kCases[] = {
      {latest, again, 0, ""},
      {every, latest, 65, "--latest for one and not the other"},
      {latest, by_time, 65, "--latest-by of other fields"},
  };
  for (const auto& c : kCases) {
    const Outcome outcome = Explain({"--compare", c.baseline, c.candidate});
    EXPECT_EQ(c.status, outcome.status) << outcome.err;
    EXPECT_NE(std::string::npos, outcome.err.find(c.message)) << outcome.err;
  }
}

// ---------------------------------------------------------------- --by FIELD,FIELD

TEST(CohortValue, SeveralFieldsJoinByCommasWithTheirOwnEscaped) {
  TagFields fields;
  std::string_view report;
  ASSERT_TRUE(split_fields("dev\tA,1\tbe\\ta\t{}", &fields, &report));
  const struct {
    std::vector<size_t> indices;
    const char* value;
  } kCases[] = {
      {{1}, "A,1"},             // one field stands as it is
      {{1, 2}, "A\\,1,be\\\\ta"},
      {{2, 1}, "be\\\\ta,A\\,1"},
      {{1, 5}, "A\\,1,"},      // a field the line lacks
  };
  for (const auto& c : kCases) {
    std::string value;
    cohort_value(fields, c.indices, &value);
    EXPECT_EQ(c.value, value);
    std::string parsed;
    EXPECT_TRUE(parse_cohort_value(c.value, c.indices.size(), &parsed)) << c.value;
    EXPECT_EQ(c.value, parsed);
  }
  std::vector<std::string> values;
  ASSERT_TRUE(split_cohort_value("A\\,1,be\\\\ta", 2, &values));
  EXPECT_EQ((std::vector<std::string>{"A,1", "be\\ta"}), values);
  std::string parsed;
  for (const char* wrong : {"a", "a,b,c", "a\\b,c", "a,b\\"}) {
    EXPECT_FALSE(parse_cohort_value(wrong, 2, &parsed)) << wrong;
  }
}

// With several --by fields, OpenMetrics gets a label per field, so that a
// query selects a ring across builds.
TEST_F(ExplainFiles, OpenMetricsOfCohortsByAPairHaveALabelPerField) {
  const std::string text = "d1\tB,1\tcanary\t" + Line(OfVerdict(Verdict::kHealthy)) + "\n" +
                           "d2\tB2\tbeta\t" + Line(OfVerdict(Verdict::kProblem)) + "\n";
  const Outcome outcome = Explain({"--summary", "--openmetrics", "--tagged", "--fields",
                                   "device,build,ring", "--by", "build,ring", File("t", text)});
  ASSERT_EQ(0, outcome.status) << outcome.err;
  EXPECT_NE(std::string::npos,
            outcome.out.find("ota_backup_cohort_reports{build=\"B,1\",ring=\"canary\","
                             "verdict=\"healthy\"} 1\n"))
      << outcome.out;
  EXPECT_NE(std::string::npos,
            outcome.out.find("ota_backup_cohort_reports{build=\"B2\",ring=\"beta\","
                             "verdict=\"problem\"} 1\n"))
      << outcome.out;
}

// --by build,ring: a row per pair, with counts and devices as a model of
// each pair has them, named by both values; a pair on more than 1 in 1,000
// reports keeps its row among thousands of rare pairs; --baseline takes a
// pair in the same form.
TEST_F(ExplainFiles, CohortsByAPairOfFieldsAgreeWithAModelOfEachPair) {
  struct Model {
    uint64_t reports = 0;
    uint64_t verdicts[kVerdictCount] = {};
    std::set<std::string> devices;
  };
  std::map<std::string, Model> model;
  std::string text;
  std::mt19937 random(11);
  const char* const kBuilds[] = {"B1", "B2", "B,3"};
  const char* const kRings[] = {"canary", "beta", "prod\\1"};
  for (int i = 0; i < 3000; ++i) {
    const int device = static_cast<int>(random() % 900);
    const std::string build = kBuilds[device % 3];
    const std::string ring = kRings[device / 3 % 3];
    const Verdict verdict = static_cast<Verdict>(random() % kVerdictCount);
    // Named by both values, each with its ',' and '\\' escaped.
    std::string pair;
    for (const std::string& value : {build, std::string(","), ring}) {
      for (char ch : value) {
        if (value != "," && (ch == ',' || ch == '\\')) pair += '\\';
        pair += ch;
      }
    }
    Model& m = model[pair];
    ++m.reports;
    ++m.verdicts[static_cast<int>(verdict)];
    m.devices.insert("d" + std::to_string(device));
    text += "d" + std::to_string(device) + "\t" + build + "\t" + ring + "\t" +
            Line(OfVerdict(verdict)) + "\n";
  }
  const std::vector<std::string> by = {"--summary", "--tagged", "--fields", "device,build,ring",
                                       "--by", "build,ring"};
  const Outcome outcome = Explain(Args(by, {"--json", File("pairs", text)}));
  ASSERT_EQ(0, outcome.status) << outcome.err;
  const rapidjson::Document d = Json(outcome.out);
  EXPECT_EQ(std::string("build,ring"), d["cohorts"]["field"].GetString());
  const rapidjson::Value& rows = d["cohorts"]["rows"];
  ASSERT_EQ(model.size(), rows.Size());
  for (const auto& row : rows.GetArray()) {
    const std::string value = row["value"].GetString();
    SCOPED_TRACE(value);
    ASSERT_EQ(1u, model.count(value));
    const Model& m = model[value];
    EXPECT_EQ(m.reports, row["reports"].GetUint64());
    for (int v = 0; v < kVerdictCount; ++v) {
      EXPECT_EQ(m.verdicts[v], row["verdicts"][verdict_name(static_cast<Verdict>(v))].GetUint64());
    }
    EXPECT_EQ(m.devices.size(), row["devices"]["all"]["count"].GetUint64());
  }
  // Its summary reads back and merges with itself made again.
  const Outcome again = Explain(Args(by, {"--json", File("pairs2", text)}));
  EXPECT_EQ(0, Explain({"--merge", File("s1", outcome.out), File("s2", again.out)}).status);
  // The baseline as a pair, with a comma inside a value escaped.
  const Outcome baseline = Explain(Args(by, {"--baseline", "B\\,3,canary", File("p", text)}));
  EXPECT_EQ(0, baseline.status) << baseline.err;
  EXPECT_NE(std::string::npos, baseline.out.find("B\\,3,canary")) << baseline.out;
  const Outcome missing = Explain(Args(by, {"--baseline", "B3,canary", File("p", text)}));
  EXPECT_EQ(65, missing.status);
  EXPECT_NE(std::string::npos, missing.err.find("no value \"B3,canary\" of --by build,ring"))
      << missing.err;

  // Three frequent pairs first, then 3,000 pairs of one report each: every
  // pair on more than 1 in 1,000 reports still has its row.
  std::string crowded;
  for (int i = 0; i < 150; ++i) {
    crowded += "d" + std::to_string(i) + "\tF" + std::to_string(i % 3) + "\tr\t" +
               Line(OfVerdict(Verdict::kHealthy)) + "\n";
  }
  for (int i = 0; i < 3000; ++i) {
    crowded += "e" + std::to_string(i) + "\tR" + std::to_string(i) + "\tr\t" +
               Line(OfVerdict(Verdict::kHealthy)) + "\n";
  }
  const rapidjson::Document c = Json(Explain(Args(by, {"--json", File("crowded", crowded)})).out);
  std::set<std::string> frequent;
  for (const auto& row : c["cohorts"]["rows"].GetArray()) {
    if (row["value"].GetString()[0] == 'F') {
      frequent.insert(row["value"].GetString());
      EXPECT_LE(50u, row["at_most"].GetUint64());
    }
  }
  EXPECT_EQ((std::set<std::string>{"F0,r", "F1,r", "F2,r"}), frequent);
}

// ---------------------------------------------------------------- usage

TEST(LatestAndByOptions, UsageErrorsSayTheFormThatWorks) {
  const struct {
    std::vector<std::string> args;
    const char* message;
  } kCases[] = {
      {{"--summary", "--tagged", "--by", "2", "--by", "3"},
       "--by is given once: for a row per pair of values name both fields, --by 2,3"},
      {{"--summary", "--tagged", "--by", "2,2"}, "--by names no field: \"2,2\""},
      {{"--summary", "--tagged", "--by", "1,2,3,4,5"}, "up to 4 of them"},
      {{"--summary", "--tagged", "--by", "2,3", "--baseline", "a"},
       "--baseline takes one value per --by field"},
      {{"--summary", "--tagged", "--by", "2,3", "--baseline", "a\\b,c"},
       "--baseline takes one value per --by field"},
      {{"--summary", "--latest"}, "--latest counts each device of a --summary of --tagged"},
      {{"--tagged", "--latest"}, "--latest counts each device of a --summary of --tagged"},
      {{"--summary", "--tagged", "--latest-by", "time"}, "--latest-by names no field: \"time\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Outcome outcome = Explain(c.args);
    EXPECT_EQ(64, outcome.status);
    EXPECT_NE(std::string::npos, outcome.err.find(c.message)) << outcome.err;
  }
}

}  // namespace
