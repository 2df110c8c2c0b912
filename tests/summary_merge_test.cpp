// SPDX-License-Identifier: Apache-2.0
// Summaries merged with --merge: shards into the summary of the whole in any
// order, what a merge refuses, how it counts its parts, and totals beyond 64
// bits.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "explain.h"
#include "explain_run.h"
#include "render.h"
#include "report.h"
#include "report_lines.h"
#include "summary.h"
#include "summary_cases.h"

namespace {

using namespace summary_cases;

// The same summary as if made by another pass.
std::string Reidentified(std::string json) {
  const size_t at = json.find("\"identities\":[\"") + 15;
  json.replace(at, 32, std::string(32, 'f'));
  return json;
}

// Totals that would pass 64 bits together are refused rather than wrapped
// into a smaller sum, and the summary merged into stays as it was (the
// summary_merge fuzz check's regressions/merged-count-wraps).
TEST(Summary, MergeRefusesTotalsBeyondSixtyFourBits) {
  Summary one;
  one.Identify(std::string(32, '1'));
  one.AddMalformed(MalformedKind::kNotJson, "day-1.json", 1);
  // One's line claiming `count` broken lines instead, as another pass.
  const auto claiming = [&](const std::string& count) {
    std::string line = Rendered(one);
    line.replace(line.find(std::string(32, '1')), 32, std::string(32, '2'));
    for (const std::string from : {"\"malformed\":1,", "\"not-json\":{\"count\":1,"}) {
      line.replace(line.find(from), from.size(),
                   from.substr(0, from.size() - 2) + count + ",");
    }
    Summary claimed;
    std::string error;
    EXPECT_TRUE(parse_summary(line, &claimed, &error)) << error;
    return claimed;
  };
  const Summary most = claiming("18446744073709551615");
  for (const bool most_first : {true, false}) {
    Summary total = most_first ? most : one;
    std::string error;
    EXPECT_FALSE(total.Merge(most_first ? one : most, &error));
    EXPECT_EQ("together the summaries count more lines than 64 bits hold", error);
    EXPECT_EQ(Rendered(most_first ? most : one), Rendered(total));
  }
  Summary total = claiming("18446744073709551614");
  std::string error;
  ASSERT_TRUE(total.Merge(one, &error)) << error;
  EXPECT_EQ(UINT64_MAX, total.malformed());
  EXPECT_EQ(UINT64_MAX, total.malformed(MalformedKind::kNotJson).count);
}

// The fleet in shards of several cuts, each summed up apart and merged in
// every order: the result is the summary of the whole, member by member.
TEST_F(SummaryTool, ShardsMergeIntoTheSummaryOfTheWholeInAnyOrder) {
  std::vector<std::string> lines;
  std::mt19937 random(5);
  for (const Scenario& s : Scenarios()) {
    for (int i = 0; i < s.copies * 20; ++i) {
      Report r = s.report;
      if (r.payload_hash.ok) r.payload_hash = Digested(Hex(random() % 250).c_str());
      lines.push_back(Line(r));
    }
  }
  std::shuffle(lines.begin(), lines.end(), random);
  std::string whole_text;
  for (const std::string& line : lines) whole_text += line + "\n";
  const std::string whole_path = File("whole", whole_text);
  const std::string whole = Explain({"--summary", "--json", whole_path}).out;
  const std::string whole_words = Explain({"--summary", whole_path}).out;
  const std::string healthy_line = Line(Healthy());
  const struct {
    const char* how;
    std::function<size_t(size_t, const std::string&)> shard;
  } kCuts[] = {
      {"by line", [](size_t i, const std::string&) { return i % 3; }},
      {"by kind of report",
       [&](size_t, const std::string& line) { return line == healthy_line ? size_t{0} : 1; }},
      {"one shard empty", [](size_t i, const std::string&) { return 1 + i % 2; }},
  };
  for (const auto& cut : kCuts) {
    SCOPED_TRACE(cut.how);
    std::vector<std::string> texts(3);
    for (size_t i = 0; i < lines.size(); ++i) texts[cut.shard(i, lines[i])] += lines[i] + "\n";
    std::vector<Summary> shards(3);
    std::vector<std::string> shard_files;
    for (size_t i = 0; i < texts.size(); ++i) {
      const Outcome outcome =
          Explain({"--summary", "--json", File("shard" + std::to_string(i), texts[i])});
      std::string error;
      ASSERT_TRUE(parse_summary(outcome.out, &shards[i], &error)) << error;
      shard_files.push_back(File("summary" + std::to_string(i), outcome.out));
    }
    std::vector<size_t> order = {0, 1, 2};
    do {
      Summary total({}, Summary::Origin::kMerge);
      std::string error;
      for (size_t i : order) ASSERT_TRUE(total.Merge(shards[i], &error)) << error;
      EXPECT_EQ(Unidentified(whole), Unidentified(WithoutParts(Rendered(total))));
      std::vector<std::string> merge = {"--merge", "--json"};
      for (size_t i : order) merge.push_back(shard_files[i]);
      const Outcome merged = Explain(merge);
      EXPECT_EQ(0, merged.status) << merged.err;
      EXPECT_EQ(Unidentified(whole), Unidentified(WithoutParts(merged.out)));
      EXPECT_NE(std::string::npos, merged.out.find(",\"merged\":3,\"refused\":0,"));
    } while (std::next_permutation(order.begin(), order.end()));
    // All in one file, in words.
    const Outcome words = Explain({"--merge", File("summaries", Explain({"--merge", "--json",
        shard_files[2], shard_files[0], shard_files[1]}).out + "\n" + whole)});
    ASSERT_EQ(0, words.status) << words.err;
    // The same counts as the whole twice, as two passes over it would give.
    Summary twice;
    Summary again;
    std::string error;
    ASSERT_TRUE(parse_summary(whole, &twice, &error)) << error;
    ASSERT_TRUE(parse_summary(Reidentified(whole), &again, &error)) << error;
    ASSERT_TRUE(twice.Merge(again, &error)) << error;
    std::string twice_words;
    render_summary_text(&twice_words, twice);
    // A merge of merges counts the one-pass summaries within: three shards
    // and the whole.
    EXPECT_EQ("merged 2 summaries, refused 0\n", twice_words.substr(0, twice_words.find('\n') + 1));
    EXPECT_EQ("merged 4 summaries, refused 0\n", words.out.substr(0, words.out.find('\n') + 1));
    EXPECT_EQ(twice_words.substr(twice_words.find('\n')), words.out.substr(words.out.find('\n')));
  }
  EXPECT_EQ(0u, whole_words.find("reports: 480, malformed lines: 0\n")) << whole_words;
}

// One pass summed up twice is refused the second time, and so is a
// summary made with other options; the first line says what was merged.
TEST_F(SummaryTool, MergeRefusesTheSameShardTwiceAndUnlikeSummaries) {
  const std::string fleet = File("fleet", FleetOf(Scenarios()));
  const std::string a = Explain({"--summary", "--json", fleet}).out;
  const std::string b = Explain({"--summary", "--json", fleet}).out;
  const std::string ab = Explain({"--merge", "--json", File("ab", a + b)}).out;
  const struct {
    const char* what;
    std::vector<std::string> options;  // of the second summary; empty: b
    std::string second;
    int status;
    const char* first_line;
    const char* message;
  } kCases[] = {
      {"two passes", {}, b, 0, "merged 2 summaries, refused 0", nullptr},
      {"the same pass twice", {}, a, kExitMalformed, "merged 1 summary, refused 1",
       "merged already (the same shard given twice?)"},
      {"a merge holding it", {}, ab, kExitMalformed, "merged 1 summary, refused 1",
       "merged already"},
      {"filtered", {"--where", "lock-present"}, "", kExitMalformed,
       "merged 1 summary, refused 1",
       "made with other options: --where lock-present, not none as in the summaries before it"},
      {"expected digests", {"--source-sha256", Hex(1)}, "", kExitMalformed,
       "merged 1 summary, refused 1", "other options: --source-sha256"},
      {"tagged", {"--tagged"}, "", kExitMalformed, "merged 1 summary, refused 1",
       "other options: --tagged yes, not no"},
  };
  std::string tagged;
  std::istringstream lines(FleetOf(Scenarios()));
  for (std::string line; std::getline(lines, line);) tagged += "d\t" + line + "\n";
  const std::string tagged_fleet = File("tagged", tagged);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::string second = c.second;
    if (second.empty()) {
      std::vector<std::string> args = {"--summary", "--json"};
      args.insert(args.end(), c.options.begin(), c.options.end());
      args.push_back(c.options[0] == "--tagged" ? tagged_fleet : fleet);
      second = Explain(args).out;
    }
    const std::string path = File("summaries", a + second);
    const Outcome text = Explain({"--merge", path});
    EXPECT_EQ(c.status, text.status) << text.err;
    EXPECT_EQ(0u, text.out.find(std::string(c.first_line) + "\nreports: ")) << text.out;
    if (c.message != nullptr) {
      EXPECT_NE(std::string::npos, text.err.find(path + ":2: refused: it ")) << text.err;
      EXPECT_NE(std::string::npos, text.err.find(c.message)) << text.err;
    }
    // With --json the line stays a summary; the count goes to standard error.
    const Outcome json = Explain({"--merge", "--json", path});
    EXPECT_EQ(c.status, json.status);
    EXPECT_NE(std::string::npos, json.err.find(c.first_line)) << json.err;
    Summary merged;
    std::string error;
    ASSERT_TRUE(parse_summary(json.out, &merged, &error)) << error;
    EXPECT_EQ(c.status == 0 ? 48u : 24u, merged.reports());
    EXPECT_EQ(c.status == 0 ? 2u : 1u, merged.identities().size());
  }
}

// --merge reads summaries only: anything else is counted as not one, named
// on standard error, and makes the status 65; the rest is still merged.
TEST_F(SummaryTool, MergeRefusesWhatIsNotASummary) {
  const std::string fleet = File("fleet", FleetOf(Scenarios()));
  const std::string summary = Explain({"--summary", "--json", fleet}).out;
  const std::string another = Explain({"--summary", "--json", fleet}).out;
  std::string other_version = summary;
  other_version.replace(other_version.find("\"version\":3"), 11, "\"version\":1");
  std::string version_2 = summary;
  version_2.replace(version_2.find("\"version\":3"), 11, "\"version\":2");
  const struct {
    std::string line;
    std::string message;
  } kCases[] = {
      {Line(Healthy()), "a report line"},
      {other_version.substr(0, other_version.size() - 1), "version 1 of the summary format"},
      {version_2.substr(0, version_2.size() - 1),
       "version 2 of the summary format, which records neither the options that shaped it nor "
       "its identity, so a merge cannot tell unlike or repeated summaries: make it again with "
       "this version (--summary --json with the options it was made with)"},
      {"{\"reports\":3,\"malformed\":0}", "from an older --summary --json"},
      {"{\"format\":\"something-else\",\"version\":2}", "format \"something-else\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    const std::string path = File("mixed", summary + c.line + "\n" + another);
    const Outcome outcome = Explain({"--merge", "--json", path});
    EXPECT_EQ(kExitMalformed, outcome.status);
    const std::string prefix = "ota_backup_explain: " + path + ":2: not a summary: ";
    EXPECT_EQ(prefix, outcome.err.substr(0, prefix.size()));
    EXPECT_NE(std::string::npos, outcome.err.find(c.message)) << outcome.err;
    EXPECT_NE(std::string::npos, outcome.out.find("\"reports\":48,")) << outcome.out;
  }
}

// A merge is as strict as one pass over the same lines: a part that counted
// malformed lines, and any part it could not take in (not a summary, an
// empty file, one it could not read), fail it with the status one pass
// would give; its first line, or its "merged" and "refused" members, count
// the parts either way, also those refused by a merge it was given.
TEST_F(SummaryTool, MergeCountsEveryPartAndFailsAsOnePassWould) {
  const std::string lines = FleetOf(Scenarios());
  const std::string good = File("good.sum", Explain({"--summary", "--json",
                                                     File("good.json", lines)}).out);
  // Another pass over the same lines: the same pass twice is refused.
  const std::string again = File("again.sum", Explain({"--summary", "--json",
                                                       File("good.json", lines)}).out);
  const Outcome broken_pass =
      Explain({"--summary", "--json", File("broken.json", lines + "not a report\n")});
  ASSERT_EQ(kExitMalformed, broken_pass.status);
  const std::string broken = File("broken.sum", broken_pass.out);
  const std::string empty = File("lost shard.sum", "");
  const std::string lossy =
      File("lossy.sum", Explain({"--merge", "--json", good, empty}).out);
  const struct {
    const char* what;
    std::vector<std::string> parts;
    int status;
    uint64_t merged, refused;
    std::string message;  // on standard error
  } kCases[] = {
      {"every part a summary", {good, again}, 0, 2, 0, ""},
      {"a part that counted a malformed line", {good, broken}, kExitMalformed, 2, 0,
       "the summaries merged counted 1 line that was not a report: the merge fails"},
      {"an empty part", {good, empty}, kExitMalformed, 1, 1, empty + ": no summary in it"},
      {"a part of blank lines", {good, File("blank.sum", "\n \n")}, kExitMalformed, 1, 1,
       "blank.sum: no summary in it"},
      {"a report instead of a summary", {File("report.sum", Line(Healthy()) + "\n"), good},
       kExitMalformed, 1, 1, "report.sum:1: not a summary: a report line"},
      {"a line longer than any summary",
       {good, File("long.sum", std::string(kMaxSummaryLineBytes + 1, 'x') + "\n")},
       kExitMalformed, 1, 1, "long.sum:1: not a summary: longer than"},
      {"a merge that refused a part", {lossy, again}, kExitMalformed, 2, 1, ""},
      {"a part that does not exist", {good, dir_.Join("missing.sum")}, kExitNoInput, 1, 1,
       "missing.sum: cannot open"},
      {"a part that cannot be read", {dir_.path(), good}, kExitNoInput, 1, 1,
       dir_.path() + ": read failed after line 0"},
      {"no part at all", {empty}, kExitMalformed, 0, 1, ": no summary in it"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"--merge"};
    args.insert(args.end(), c.parts.begin(), c.parts.end());
    const Outcome text = Explain(args);
    EXPECT_EQ(c.status, text.status) << text.err;
    const std::string first = "merged " + std::to_string(c.merged) +
                              (c.merged == 1 ? " summary" : " summaries") + ", refused " +
                              std::to_string(c.refused) + "\nreports: ";
    EXPECT_EQ(first, text.out.substr(0, first.size())) << text.out.substr(0, 200);
    EXPECT_NE(std::string::npos, text.err.find(c.message)) << text.err;
    if (c.message.empty()) {
      EXPECT_EQ("", text.err);
    }

    args.insert(args.begin() + 1, "--json");
    const Outcome json = Explain(args);
    EXPECT_EQ(c.status, json.status) << json.err;
    EXPECT_EQ(json.out.size() - 1, json.out.find('\n')) << "one line";
    const rapidjson::Document d = Json(json.out);
    ASSERT_TRUE(d.IsObject() && d.HasMember("merged") && d.HasMember("refused"));
    EXPECT_EQ(c.merged, d["merged"].GetUint64());
    EXPECT_EQ(c.refused, d["refused"].GetUint64());
    Summary back;
    std::string error;
    ASSERT_TRUE(parse_summary(json.out, &back, &error)) << error;
    EXPECT_EQ(c.merged, back.parts());
    EXPECT_EQ(c.refused, back.refused());
  }
}

// A summary with a full set of digest counters is a line of far more than a
// report's 64 KiB: --merge still reads it whole.
TEST_F(SummaryTool, MergeReadsSummariesLongerThanAReport) {
  std::string shards[2];
  Report r = Healthy();
  for (int i = 0; i < 2400; ++i) {
    r.payload_hash = Digested(Hex(i + 1).c_str());
    r.source_hash = Digested(Hex(i + 100000).c_str());
    shards[i % 2] += Line(r) + "\n";
  }
  std::vector<std::string> args = {"--merge", "--json"};
  for (int i = 0; i < 2; ++i) {
    const Outcome summary = Explain({"--summary", "--json", File("shard" + std::to_string(i),
                                                              shards[i])});
    ASSERT_EQ(0, summary.status) << summary.err;
    ASSERT_GT(summary.out.size(), 65536u);
    args.push_back(File("summary" + std::to_string(i), summary.out));
  }
  const Outcome merged = Explain(args);
  EXPECT_EQ(0, merged.status) << merged.err;
  const rapidjson::Document d = Json(merged.out);
  EXPECT_EQ(2400u, d["reports"].GetUint64());
}

}  // namespace
