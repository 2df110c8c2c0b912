// SPDX-License-Identifier: Apache-2.0
// The fleet by device and by cohort: tag fields, distinct-device counters
// against exact counts (in one pass and merged in any order), the cohort
// table against a model of every value under an adversarial order, gates by
// share at their boundary, and merges that account for their inputs.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "cohorts.h"
#include "distinct_counter.h"
#include "explain.h"
#include "explain_run.h"
#include "findings.h"
#include "report_lines.h"
#include "summary.h"
#include "tags.h"
#include "verdict_reports.h"

namespace {

using report_lines::Failed;
using report_lines::Healthy;
using report_lines::Line;
using report_lines::Present;

// Pairs a sample report with the findings derived from it once, so tests can feed Summary and the
// tool without deriving them again per line.
struct Prepared {
  Report report;
  Findings findings;
};

// Builds one Prepared for each verdict on first use and keeps it for the rest of the run. Position
// i holds the report for verdict i, which later code relies on when it indexes by an int verdict.
const std::vector<Prepared>& ByVerdict() {
  static const std::vector<Prepared> kPrepared = [] {
    std::vector<Prepared> all;
    for (int i = 0; i < kVerdictCount; ++i) {
      Prepared p{OfVerdict(static_cast<Verdict>(i)), {}};
      derive_findings(p.report, {}, &p.findings);
      // Checks that OfVerdict really yields a report whose findings give that verdict. Otherwise
      // every count indexed through ByVerdict would be filed under the wrong verdict.
      EXPECT_EQ(static_cast<Verdict>(i), report_verdict(p.findings));
      all.push_back(p);
    }
    return all;
  }();
  return kPrepared;
}

// Distinct n give distinct strings, so a number stands for one device throughout a test.
std::string Device(uint64_t n) { return "device-" + std::to_string(n); }

// A parse failure is recorded with the first 300 characters of the text, but the document is still
// returned, so later lookups run on it.
rapidjson::Document Json(const std::string& text) {
  rapidjson::Document d;
  d.Parse(text.c_str());
  EXPECT_FALSE(d.HasParseError()) << text.substr(0, 300);
  return d;
}

// JSON text of a summary, used to send shards through parse_summary as a merge of files would.
std::string Rendered(const Summary& summary) {
  std::string text;
  render_summary_json(&text, summary);
  return text;
}

// ---------------------------------------------------------------- tags

TEST(TagFields, SplitIntoOneToSixteenFieldsBeforeTheReport) {
  const std::string report = "{\"schema\":1}";
  const struct {
    std::string line;
    // Each case is a line and the number of fields before the report. The limits: 16 fields pass
    // and 17 are refused; a 256-character field passes and 257 do not; an empty field, a NUL byte
    // or a line without a tab is refused.
    size_t fields;  // 0: refused
  } kCases[] = {
      {"pixel-7a 0042\t" + report, 1},
      {"d\tAP2A\tcanary\t" + report, 3},
      {std::string(256, 'x') + "\t" + report, 1},
      {"a\tb\tc\td\te\tf\tg\th\ti\tj\tk\tl\tm\tn\to\tp\t" + report, 16},
      {"a\tb\tc\td\te\tf\tg\th\ti\tj\tk\tl\tm\tn\to\tp\tq\t" + report, 0},
      {std::string(257, 'x') + "\t" + report, 0},
      {"\t" + report, 0},
      {"d\t\tcanary\t" + report, 0},
      {std::string("d\0e", 3) + "\t" + report, 0},
      {report, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line.substr(0, 60));
    TagFields fields;
    std::string_view rest;
    // split_fields must succeed exactly for the cases with a nonzero count; the refused ones stop
    // here.
    ASSERT_EQ(c.fields != 0, split_fields(c.line, &fields, &rest));
    if (c.fields == 0) continue;
    EXPECT_EQ(c.fields, fields.count);
    EXPECT_EQ(report, rest);
    // The device is the first field, the text before the first tab.
    EXPECT_EQ(c.line.substr(0, c.line.find('\t')), fields.device());
  }
}

TEST_F(ExplainFiles, EveryOutputThatShowsATagShowsTheFields) {
  const std::string line = "d-1\tAP2A\tcanary\t" + Line(OfVerdict(Verdict::kNote)) + "\n";
  const std::string path = File("fleet", line);
  Outcome named = Explain({"--tagged", "--fields", "device,build", path});
  ASSERT_EQ(0, named.status) << named.err;
  // --fields names only the first two fields, so the third is shown by its position, "3".
  EXPECT_NE(std::string::npos, named.out.find("[device=d-1 build=AP2A 3=canary]")) << named.out;
  Outcome json = Explain({"--json", "--tagged", "--fields", "device,build", path});
  ASSERT_EQ(0, json.status) << json.err;
  EXPECT_EQ(0u, json.out.find("{\"file\":\"" + path + "\",\"line\":1,\"tag\":\"d-1\",\"fields\":"
                              "{\"device\":\"d-1\",\"build\":\"AP2A\",\"3\":\"canary\"},"))
      << json.out;
  // A line that is no report names its fields in the message.
  const Outcome broken =
      Explain({"--tagged", "--fields", "device", File("broken", "d-2\tAP2A\t{}\n")});
  // "{}" parses but is no report, and the message still names the fields it split off.
  EXPECT_NE(std::string::npos, broken.err.find(":1 [device=d-2 2=AP2A]: not a report: "))
      << broken.err;
  // A single unnamed field is a tag as before.
  const std::string single = File("single", "d-1\t" + Line(Healthy()) + "\n");
  // Without --fields a single field gives a "tag" and no "fields" object; the JSON goes straight
  // on to "verdict".
  json = Explain({"--json", "--tagged", single});
  EXPECT_EQ(0u, json.out.find("{\"file\":\"" + single + "\",\"line\":1,\"tag\":\"d-1\","
                              "\"verdict\":\"healthy\",\"findings\":"))
      << json.out;
}

// ---------------------------------------------------------------- devices

TEST(DistinctCounter, ExactWhileSmallThenWithinItsStatedError) {
  // A fixed seed keeps the salts, and so every estimate, the same from run to run.
  std::mt19937_64 random(11);
  // Below the limit every count is exact, retries or not.
  for (const size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{100},
                         DistinctCounter::kExactLimit}) {
    DistinctCounter counter;
    for (size_t i = 0; i < n; ++i) {
      counter.Add(device_hash(Device(i)));
      // i / 2 is at most i, so this adds a device already seen (for i = 0 it is device 0 twice).
      // The distinct count must stay n.
      counter.Add(device_hash(Device(i / 2)));
    }
    EXPECT_TRUE(counter.exact()) << n;
    // The sizes include kExactLimit itself, so the counter is still exact at the limit.
    EXPECT_EQ(n, counter.Count());
  }
  // Beyond it: estimates whose root-mean-square error over many counters of
  // sizes from 400 to 300,000 stays within the stated 1.6 %, none far out.
  double squares = 0;
  int counters = 0;
  // Sizes grow by a fifth each step: 400, 480, 576, 691.2 and so on, 37 counters below 300,000.
  for (double n = 400; n < 300000; n *= 1.2, ++counters) {
    DistinctCounter counter;
    // A fresh salt per counter makes each counter hash a different set of strings, so the errors
    // are not all the same.
    const uint64_t salt = random();
    for (uint64_t i = 0; i < static_cast<uint64_t>(n); ++i) {
      counter.Add(device_hash(Device(i) + "/" + std::to_string(salt)));
    }
    EXPECT_FALSE(counter.exact());
    // n becomes fractional, and the loop adds floor(n) devices. At 691.2 it adds 691, and 691 is
    // the truth.
    const double error = (static_cast<double>(counter.Count()) - std::floor(n)) / std::floor(n);
    // No single counter may stray beyond four times the stated error, even when the average holds.
    EXPECT_LT(std::fabs(error), 4 * DistinctCounter::kRelativeError) << n;
    squares += error * error;
  }
  const double rms = std::sqrt(squares / counters);
  EXPECT_LE(rms, 0.02) << counters << " counters";
  // The root-mean-square error must stay within both a fixed 2 % and a quarter above the stated
  // error.
  EXPECT_LE(rms, DistinctCounter::kRelativeError * 1.25) << counters << " counters";
}

TEST(DistinctCounter, EncodedStateReadsBackAndForeignStatesAreRefused) {
  // Sizes 0, 5 and 5000, at least one of them past any exact phase. Decode of Encode must give a
  // counter equal to the original.
  for (const size_t n : {size_t{0}, size_t{5}, size_t{5000}}) {
    DistinctCounter counter;
    for (size_t i = 0; i < n; ++i) counter.Add(device_hash(Device(i)));
    DistinctCounter back;
    std::string error;
    ASSERT_TRUE(back.Decode(counter.Encode(), &error)) << error;
    EXPECT_TRUE(back == counter);
  }
  const std::string registers = "h" + std::string(4096, 'A');
  // Each of these strings must be refused by Decode, which also reports an error text.
  for (const std::string& bad : {std::string("x"), std::string("eAAAA"),
                                 std::string("h") + std::string(4092, 'A'),
                                 std::string("h") + std::string(4096, '/')}) {
    DistinctCounter counter;
    std::string error;
    EXPECT_FALSE(counter.Decode(bad, &error)) << bad.substr(0, 10);
  }
}

// A fleet of 200,000 devices, about a third of them retried, summed up in
// one pass and in shards merged in several orders, also through JSON: every
// device count is the same counter, within the stated error of the truth.
TEST(SummaryDevices, GeneratedFleetWithRetriesInOnePassAndMergedShards) {
  constexpr uint64_t kDevices = 200000;
  std::mt19937_64 random(19);
  struct Line {
    uint64_t device;
    int verdict;
  };
  std::vector<Line> lines;
  std::vector<std::set<uint64_t>> by_verdict(kVerdictCount);
  for (uint64_t d = 0; d < kDevices; ++d) {
    // One device in three gets 2 to 4 reports, the rest one. Repeated reports of a device must not
    // raise its count.
    const int reports = random() % 3 == 0 ? 2 + static_cast<int>(random() % 3) : 1;
    for (int i = 0; i < reports; ++i) {
      // Six lines in ten get verdict 0; the rest are spread over all verdicts. by_verdict keeps
      // the true device sets.
      const int verdict = static_cast<int>(random() % 10 < 6 ? 0 : random() % kVerdictCount);
      lines.push_back({d, verdict});
      by_verdict[verdict].insert(d);
    }
  }
  // Shuffling spreads a device's reports over the stream, so duplicates arrive far apart.
  std::shuffle(lines.begin(), lines.end(), random);
  SummaryShape shape;
  shape.tagged = true;
  Summary whole(shape);
  std::vector<Summary> shards(4, Summary(shape));
  for (size_t i = 0; i < lines.size(); ++i) {
    TagFields fields;
    const std::string device = Device(lines[i].device);
    fields.values[0] = device;
    fields.count = 1;
    const Prepared& p = ByVerdict()[lines[i].verdict];
    whole.AddReport(p.report, p.findings, &fields);
    // Each line goes to a random one of four shards. A device with several reports may land in
    // several shards, and merging must count it once.
    shards[random() % shards.size()].AddReport(p.report, p.findings, &fields);
  }
  // Three times the stated error per count, looser than the root-mean-square bound of the first
  // test, since each count here is a single sample.
  const auto within = [](uint64_t estimate, uint64_t truth) {
    const double error = std::fabs(static_cast<double>(estimate) - static_cast<double>(truth)) /
                         static_cast<double>(truth);
    EXPECT_LE(error, 3 * DistinctCounter::kRelativeError) << estimate << " for " << truth;
  };
  // 200,000 devices must have taken the counter out of its exact mode, so the estimate path is
  // what gets checked.
  ASSERT_FALSE(whole.devices().exact());
  within(whole.devices().Count(), kDevices);
  for (int v = 0; v < kVerdictCount; ++v) {
    within(whole.fleet().devices(static_cast<Verdict>(v)).Count(), by_verdict[v].size());
  }
  std::vector<std::string> texts;
  for (size_t i = 0; i < shards.size(); ++i) {
    // Each shard gets its own 32-character identity ("000…0" to "000…3") before it is rendered.
    shards[i].Identify(std::string(31, '0') + std::to_string(i));
    texts.push_back(Rendered(shards[i]));
  }
  std::vector<size_t> order = {0, 1, 2, 3};
  int orders = 0;
  do {
    // Every other order: all 24 add little but time.
    if (orders++ % 3 != 0) continue;
    // merged combines the in-memory shards and parsed combines their JSON renderings. Both must
    // equal the one-pass counters exactly, not only within the error.
    Summary merged;
    Summary parsed;
    std::string error;
    for (size_t i : order) {
      ASSERT_TRUE(merged.Merge(shards[i], &error)) << error;
      Summary part;
      ASSERT_TRUE(parse_summary(texts[i], &part, &error)) << error;
      ASSERT_TRUE(parsed.Merge(part, &error)) << error;
    }
    for (const Summary* s : {&merged, &parsed}) {
      EXPECT_TRUE(s->devices() == whole.devices());
      for (int v = 0; v < kVerdictCount; ++v) {
        EXPECT_TRUE(s->fleet().devices(static_cast<Verdict>(v)) ==
                    whole.fleet().devices(static_cast<Verdict>(v)));
      }
      // The report total must survive both merge paths unchanged.
      EXPECT_EQ(whole.reports(), s->reports());
    }
  } while (std::next_permutation(order.begin(), order.end()));
}

// A small tagged fleet through the tool: every device count exact, against
// the devices of each line; shares of devices beside those of reports.
TEST_F(ExplainFiles, DeviceCountsOfASmallFleetAreExact) {
  std::string fleet;
  // Keyed by verdict name, by finding code and by "all", each with the true device set.
  std::map<std::string, std::set<std::string>> devices;  // by verdict and code
  std::mt19937 random(3);
  for (int i = 0; i < 300; ++i) {
    // 300 lines over at most 120 device numbers, so most devices repeat, and the counts stay small
    // enough to be exact.
    const std::string device = Device(random() % 120);
    const Verdict verdict = static_cast<Verdict>(random() % kVerdictCount);
    fleet += device + "\t" + Line(OfVerdict(verdict)) + "\n";
    devices[verdict_name(verdict)].insert(device);
    devices["all"].insert(device);
    // Every finding of the prepared report for this verdict counts the device under that finding's
    // code.
    for (const Finding& f : ByVerdict()[static_cast<int>(verdict)].findings) {
      devices[finding_info(f.code).code].insert(device);
    }
  }
  const Outcome outcome = Explain({"--summary", "--json", "--tagged", File("fleet", fleet)});
  ASSERT_EQ(0, outcome.status) << outcome.err;
  const rapidjson::Document d = Json(outcome.out);
  EXPECT_EQ(devices["all"].size(), d["devices"]["all"]["count"].GetUint64());
  EXPECT_TRUE(d["devices"]["all"]["exact"].GetBool());
  for (int v = 0; v < kVerdictCount; ++v) {
    const char* name = verdict_name(static_cast<Verdict>(v));
    EXPECT_EQ(devices[name].size(), d["devices"][name]["count"].GetUint64()) << name;
  }
  // The four codes checked here come from the prepared reports' findings.
  for (const char* code : {"lock-present", "active-present", "store-not-directory", "not-root"}) {
    EXPECT_EQ(devices[code].size(), d["findings"][code]["devices"]["count"].GetUint64()) << code;
  }
  const Outcome text = Explain({"--summary", "--tagged", File("fleet", fleet)});
  // The text summary puts the exact device count at the end of its first totals line.
  EXPECT_NE(std::string::npos,
            text.out.find("reports: 300, malformed lines: 0, devices: " +
                          std::to_string(devices["all"].size()) + "\n"))
      << text.out;
}

// ---------------------------------------------------------------- cohorts

// Every value on more than 1 in 1,000 reports has its row, with a range
// that holds its true count, whatever the order; rows and "other" hold
// every report once. Many rare values come first, the frequent ones last.
TEST(CohortTable, FrequentValuesKeepTheirRowsUnderAnAdversarialOrder) {
  // 28,850 values in all: 20,000 rare ones once each, then build-0 to build-29 with 150, 160, …,
  // 440 reports. Frequent values come last, after the table has filled with rare ones.
  std::vector<std::string> stream;
  for (int i = 0; i < 20000; ++i) stream.push_back("rare-" + std::to_string(i));
  for (int k = 0; k < 30; ++k) {
    for (int i = 0; i < 150 + 10 * k; ++i) stream.push_back("build-" + std::to_string(k));
  }
  std::map<std::string, uint64_t> truth;
  for (const std::string& value : stream) ++truth[value];
  const Findings none{};
  // Each table must hold every report once, split between rows and "other". A value whose count
  // times kCapacity exceeds the total must have a row. A row's reports are a lower bound and
  // at_most an upper bound on the true count; a value without a row is bounded by unseen_at_most.
  const auto check = [&](const CohortTable& table) {
    EXPECT_EQ(stream.size(), table.total());
    uint64_t in_rows = 0;
    for (const Cohort* row : table.Rows()) in_rows += row->counts.reports();
    EXPECT_EQ(stream.size(), in_rows + table.other().reports());
    for (const auto& value : truth) {
      const Cohort* row = table.Find(value.first);
      if (value.second * CohortTable::kCapacity > stream.size()) {
        ASSERT_NE(nullptr, row) << value.first << " (" << value.second << ") has no row";
      }
      if (row == nullptr) {
        EXPECT_LE(value.second, table.unseen_at_most()) << value.first;
        continue;
      }
      EXPECT_LE(row->counts.reports(), value.second) << value.first;
      EXPECT_GE(row->at_most, value.second) << value.first;
    }
  };
  CohortTable whole;
  std::vector<CohortTable> shards(3);
  for (size_t i = 0; i < stream.size(); ++i) {
    whole.Add(stream[i], Verdict::kHealthy, none, nullptr);
    // Shards take every third value round-robin, and the merge is checked in all six orders.
    shards[i % 3].Add(stream[i], Verdict::kHealthy, none, nullptr);
  }
  check(whole);
  std::vector<size_t> order = {0, 1, 2};
  do {
    CohortTable merged;
    for (size_t i : order) merged.Merge(shards[i]);
    check(merged);
  } while (std::next_permutation(order.begin(), order.end()));
}

// --summary --by against a model of each value: reports, verdicts and root
// causes per row, exact while the values fit, through one pass and a merge.
TEST_F(ExplainFiles, CohortsByBuildAgreeWithAModelOfEachValue) {
  struct Model {
    uint64_t reports = 0;
    uint64_t verdicts[kVerdictCount] = {};
    std::set<std::string> devices;
  };
  std::map<std::string, Model> model;
  std::string shard_texts[2];
  std::mt19937 random(8);
  for (int i = 0; i < 2000; ++i) {
    const uint64_t device = random() % 700;
    // Devices divisible by 5 are on build-0; the others go to build-1 to build-3 by device % 3.
    const std::string build = "build-" + std::to_string(device % 5 == 0 ? 0 : 1 + device % 3);
    // The first build is the canary: more problems.
    const Verdict verdict = static_cast<Verdict>(
        device % 5 == 0 && random() % 3 == 0 ? 3 : random() % kVerdictCount);
    // One line in 97 has no build field. Its value is the empty string, shown as "(no field)".
    const bool no_field = i % 97 == 0;
    const std::string value = no_field ? "" : build;
    Model& m = model[value];
    ++m.reports;
    ++m.verdicts[static_cast<int>(verdict)];
    m.devices.insert(Device(device));
    // Lines alternate between the two shards; the whole run reads both texts joined.
    shard_texts[i % 2] += Device(device) + (no_field ? "" : "\t" + build) + "\t" +
                          Line(OfVerdict(verdict)) + "\n";
  }
  const std::vector<std::string> options = {"--summary", "--json", "--tagged", "--fields",
                                            "device,build", "--by", "build"};
  std::vector<std::string> whole_args = options;
  whole_args.push_back(File("whole", shard_texts[0] + shard_texts[1]));
  std::vector<std::string> merge_args = {"--merge", "--json"};
  for (int i = 0; i < 2; ++i) {
    std::vector<std::string> args = options;
    args.push_back(File("shard" + std::to_string(i), shard_texts[i]));
    const Outcome shard = Explain(args);
    ASSERT_EQ(0, shard.status) << shard.err;
    merge_args.push_back(File("summary" + std::to_string(i), shard.out));
  }
  for (const auto& args : {whole_args, merge_args}) {
    SCOPED_TRACE(args[0]);
    const Outcome outcome = Explain(args);
    ASSERT_EQ(0, outcome.status) << outcome.err;
    const rapidjson::Document d = Json(outcome.out);
    const rapidjson::Value& rows = d["cohorts"]["rows"];
    // Four builds and the empty value: every value fits, so there are five rows and nothing in
    // "other".
    ASSERT_EQ(model.size(), rows.Size());
    EXPECT_EQ(0u, d["cohorts"]["other"]["reports"].GetUint64());
    uint64_t previous = UINT64_MAX;
    for (const auto& row : rows.GetArray()) {
      const std::string value = row["value"].GetString();
      SCOPED_TRACE(value);
      const Model& m = model[value];
      EXPECT_EQ(m.reports, row["reports"].GetUint64());
      // at_most equal to reports means the row's count is exact.
      EXPECT_EQ(m.reports, row["at_most"].GetUint64());
      // Rows must come in falling order of reports.
      EXPECT_LE(m.reports, previous) << "rows by reports";
      previous = m.reports;
      for (int v = 0; v < kVerdictCount; ++v) {
        EXPECT_EQ(m.verdicts[v], row["verdicts"][verdict_name(static_cast<Verdict>(v))].GetUint64());
      }
      EXPECT_EQ(m.devices.size(), row["devices"]["all"]["count"].GetUint64());
      const uint64_t problems = m.verdicts[static_cast<int>(Verdict::kProblem)];
      if (problems != 0) {
        // Each problem report must have store-not-directory as its root cause.
        EXPECT_EQ(problems, row["findings"]["store-not-directory"]["root"].GetUint64());
      }
    }
  }
  std::vector<std::string> text_args = whole_args;
  // Dropping "--json" (the second option) gives the text rendering of the same run.
  text_args.erase(text_args.begin() + 1);
  const Outcome text = Explain(text_args);
  EXPECT_NE(std::string::npos, text.out.find("by build: 5 values with a row each, 0 reports of "
                                             "values without one (\"other\")\n"))
      << text.out;
  EXPECT_NE(std::string::npos, text.out.find("\n  (no field) ")) << text.out;
  // No line of the text output may be wider than 80 characters.
  for (size_t at = 0, end; at < text.out.size(); at = end + 1) {
    end = text.out.find('\n', at);
    EXPECT_LE(end - at, 80u) << text.out.substr(at, end - at);
  }
}

// ---------------------------------------------------------------- gates

// --fail-on SEVERITY:PERCENT trips only above the share: exactly at it the
// gate passes. Inconclusive reports count as failing; with tags, devices
// are counted instead of reports.
TEST_F(ExplainFiles, GatesByShareTripAboveTheirBoundaryOnly) {
  // 125 reports of 100 devices: 7 with problems, 3 inconclusive, 15 with
  // warnings, each of these with two reports; 75 healthy with one.
  std::string untagged;
  std::string tagged;
  for (int device = 0; device < 100; ++device) {
    const Verdict verdict = device < 7    ? Verdict::kProblem
                            : device < 10 ? Verdict::kInconclusive
                            : device < 25 ? Verdict::kWarning
                                          : Verdict::kHealthy;
    // Devices 0 to 24 send two reports each: 50 + 75 = 125 reports. Problem and inconclusive
    // together make 20 reports (16 %) from 10 devices (10 %). With warnings added they make 50
    // reports (40 %) from 25 devices.
    for (int copy = 0; copy < (device < 25 ? 2 : 1); ++copy) {
      untagged += Line(OfVerdict(verdict)) + "\n";
      tagged += Device(device) + "\t" + Line(OfVerdict(verdict)) + "\n";
    }
  }
  const std::string plain = File("plain", untagged);
  const std::string with_tags = File("tagged", tagged);
  const struct {
    std::string gate;
    bool tags;
    int status;
  } kCases[] = {
      {"problem:16", false, 0},  // 20 of 125 reports: 16 %, not more
      {"problem:15.999999", false, 1},
      {"problem:10", true, 0},  // 10 of 100 devices
      {"problem:9.99", true, 1},
      {"warning:40", false, 0},  // 50 of 125 reports
      {"warning:39.9", false, 1},
      {"note:25", true, 0},  // 25 of 100 devices
      {"warning:24", true, 1},
      {"problem:0", false, 1},
      {"problem:100", false, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.gate + (c.tags ? " tagged" : ""));
    std::vector<std::string> args = {"--summary", "--fail-on", c.gate};
    if (c.tags) args.push_back("--tagged");
    args.push_back(c.tags ? with_tags : plain);
    const Outcome outcome = Explain(args);
    EXPECT_EQ(c.status, outcome.status) << outcome.err;
    // Its gate line is the first of the two that end standard error.
    const std::string line = "gate --fail-on " + c.gate + ": ";
    const size_t at = outcome.err.find(line);
    ASSERT_NE(std::string::npos, at) << outcome.err;
    const std::string gate = outcome.err.substr(at, outcome.err.find('\n', at) - at);
    EXPECT_EQ(c.status == 0 ? ": pass" : ": fail", gate.substr(gate.rfind(": "))) << gate;
    // A merge of the summary gates alike.
    args.insert(args.begin() + 1, "--json");
    const std::string summary = File("summary", Explain(args).out);
    const Outcome merged = Explain({"--merge", "--fail-on", c.gate, summary});
    EXPECT_EQ(c.status, merged.status) << merged.err;
  }
}

}  // namespace
