// SPDX-License-Identifier: Apache-2.0
// The fleet summary: the heavy-hitters counter's guarantee in one pass and
// through merges, the headline, root causes and reasons of a small fleet,
// the --summary --json line read back, and shards merged into the whole.

#include <stdio.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "explain.h"
#include "file_helpers.h"
#include "findings.h"
#include "cohorts.h"
#include "distinct_counter.h"
#include "heavy_hitters.h"
#include "render.h"
#include "report.h"
#include "explain_run.h"
#include "report_lines.h"
#include "summary.h"
#include "temp_dir.h"

namespace {

using report_lines::Digested;
using report_lines::Failed;
using report_lines::Healthy;
using report_lines::Line;
using report_lines::NotDigested;

// Writes n as 64 lowercase hex digits, zero-padded on the left, which is the length of a SHA-256
// digest. Hex(0xfeed) is sixty zeros followed by "feed". The buffer of 65 holds the 64 digits plus
// snprintf's terminating null.
std::string Hex(uint64_t n) {
  char hex[65];
  snprintf(hex, sizeof(hex), "%064llx", static_cast<unsigned long long>(n));
  return hex;
}

// Builds a DigestKey from the same 64-digit text that Hex gives, so Key(n) and Hex(n) name the
// same digest. A parse failure is recorded with EXPECT, not ASSERT, because the helper must still
// return a key.
DigestKey Key(uint64_t n) {
  DigestKey key;
  EXPECT_TRUE(digest_key_from_hex(Hex(n), &key));
  return key;
}

// Parses one JSON line. A parse error fails the test and prints the first 300 characters, but the
// document is still returned, so the caller carries on.
rapidjson::Document Json(const std::string& text) {
  rapidjson::Document d;
  d.Parse(text.c_str());
  EXPECT_FALSE(d.HasParseError()) << text.substr(0, 300);
  return d;
}

// The same summary as if made by another pass.
std::string Reidentified(std::string json) {
  // The pattern `"identities":["` is 15 characters long, so `at` is the first character of the
  // first identity. Only that identity's 32 characters are overwritten with 'f'; any later
  // identities stay as they were.
  const size_t at = json.find("\"identities\":[\"") + 15;
  json.replace(at, 32, std::string(32, 'f'));
  return json;
}

// Renders through render_summary_json into a fresh string. The tests compare these strings whole,
// so two summaries that render alike count as equal in every member.
std::string Rendered(const Summary& summary) {
  std::string text;
  render_summary_json(&text, summary);
  return text;
}

// A merge's line less the members that say how many parts it took in and
// refused: what one pass over the same reports writes.
std::string WithoutParts(std::string line) {
  // For a merge's line such as `...,"merged":3,"refused":0,"identities":[...]`, this erases from
  // `,"merged":` up to `,"identities":` and leaves `...,"identities":[...]`. A line from one pass
  // has no "merged" member and comes back unchanged.
  const size_t at = line.find(",\"merged\":");
  if (at == std::string::npos) return line;
  return line.erase(at, line.find(",\"identities\":", at) - at);
}

// ---------------------------------------------------------------- counter

// Exact counts beside a counter, to check what it claims.
void ExpectGuarantee(const HeavyHitters& hh, const std::map<uint64_t, uint64_t>& truth,
                     uint64_t total) {
  // The total must be exact. The bound on any unlisted value, times the capacity, may not pass the
  // total. With capacity 20 and 3000 values seen, unseen_at_most can be at most 150.
  ASSERT_EQ(total, hh.total());
  EXPECT_LE(hh.unseen_at_most() * hh.capacity(), total);
  // Indexes the listed entries by key so that each true value can be looked up. This needs
  // DigestKey to be ordered for std::map.
  std::map<DigestKey, HeavyHitters::Entry> listed;
  for (const auto& entry : hh.Sorted()) listed[entry.key] = entry;
  for (const auto& value : truth) {
    const auto found = listed.find(Key(value.first));
    // A value the counter does not list must fit under unseen_at_most. It must also not be
    // frequent, meaning more than total/capacity occurrences, because every such value has to be
    // listed.
    if (found == listed.end()) {
      EXPECT_LE(value.second, hh.unseen_at_most()) << "value " << value.first;
      EXPECT_LE(value.second * hh.capacity(), total) << "frequent value " << value.first
                                                      << " left out";
      continue;
    }
    // For a listed value, the true count must lie between the entry's at_least and at_most.
    EXPECT_LE(found->second.at_least, value.second) << "value " << value.first;
    EXPECT_GE(found->second.at_most, value.second) << "value " << value.first;
  }
}

// Values from a skewed pool: a few frequent, many rare.
std::vector<uint64_t> Stream(uint64_t seed, size_t length, uint64_t pool) {
  // Seeded, so each seed always yields the same stream. Each element takes two draws. A third of
  // the time the value is folded to a%7, which gives values 0 to 6 a large extra share over the
  // uniform spread across the pool.
  std::mt19937_64 random(seed);
  std::vector<uint64_t> values;
  for (size_t i = 0; i < length; ++i) {
    const uint64_t a = random() % pool;
    values.push_back(random() % 3 == 0 ? a % 7 : a);
  }
  return values;
}

// Twelve seeds. Seed 1 gives 3500 values from a pool of 70, and seed 12 gives 9000 values from a
// pool of 400. Every pool exceeds the 20 counters, so values must be dropped and the bounds come
// into play.
TEST(HeavyHitters, GuaranteeHoldsInOnePassAndThroughMergesInAnyOrder) {
  constexpr size_t kCapacity = 20;
  for (uint64_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::vector<uint64_t> stream = Stream(seed, 3000 + 500 * seed, 40 + 30 * seed);
    std::map<uint64_t, uint64_t> truth;
    HeavyHitters whole(kCapacity);
    // Four separate counters, each with the same capacity as the whole. Each value goes to exactly
    // one shard, so the shards' totals add up to the stream's length.
    std::vector<HeavyHitters> shards(4, HeavyHitters(kCapacity));
    // A generator of its own picks the shard, kept apart from the one that made the stream, so the
    // split can be reproduced for each seed.
    std::mt19937 random(static_cast<unsigned>(seed));
    for (uint64_t value : stream) {
      ++truth[value];
      whole.Add(Key(value));
      shards[random() % shards.size()].Add(Key(value));
    }
    ExpectGuarantee(whole, truth, stream.size());
    // `order` starts sorted, so next_permutation visits all 24 orders before it returns false.
    std::vector<size_t> order = {0, 1, 2, 3};
    do {
      // A fresh counter for each order, so that no order inherits another order's merges.
      HeavyHitters merged(kCapacity);
      for (size_t i : order) merged.Merge(shards[i]);
      ExpectGuarantee(merged, truth, stream.size());
    } while (std::next_permutation(order.begin(), order.end()));
    // Pairs first, then the pairs: a tree of merges, as a cluster makes it.
    HeavyHitters left = shards[0];
    // The pairs are {0,1} and {3,2}, and the second pair takes in the first. This shape differs
    // from every sequential order tried above.
    left.Merge(shards[1]);
    HeavyHitters right = shards[3];
    right.Merge(shards[2]);
    right.Merge(left);
    ExpectGuarantee(right, truth, stream.size());
  }
}

// Two counters are the same only if their total, unseen bound and filter match, and if Sorted
// lists the same entries field by field in the same positions. That relies on Sorted giving a
// fixed order for equal content.
bool Same(const HeavyHitters& a, const HeavyHitters& b) {
  const auto x = a.Sorted();
  const auto y = b.Sorted();
  if (a.total() != b.total() || a.unseen_at_most() != b.unseen_at_most() ||
      a.filter() != b.filter() || x.size() != y.size()) {
    return false;
  }
  for (size_t i = 0; i < x.size(); ++i) {
    if (x[i].key != y[i].key || x[i].counter != y[i].counter ||
        x[i].at_least != y[i].at_least || x[i].at_most != y[i].at_most) {
      return false;
    }
  }
  return true;
}

// A pool of 15 fits within 20 counters, while a pool of 200 does not. The pool also serves as the
// stream's seed.
TEST(HeavyHitters, MergeIsSymmetricAndExactWhileTheValuesFit) {
  for (const uint64_t pool : {uint64_t{15}, uint64_t{200}}) {
    SCOPED_TRACE("pool " + std::to_string(pool));
    const std::vector<uint64_t> stream = Stream(pool, 4000, pool);
    HeavyHitters whole(20);
    HeavyHitters a(20);
    HeavyHitters b(20);
    // Every third value goes to a and the rest go to b, so both shards differ in size and in
    // content.
    for (size_t i = 0; i < stream.size(); ++i) {
      whole.Add(Key(stream[i]));
      (i % 3 == 0 ? a : b).Add(Key(stream[i]));
    }
    HeavyHitters ab = a;
    ab.Merge(b);
    HeavyHitters ba = b;
    ba.Merge(a);
    // Merging a into b and b into a must agree whether or not values were dropped.
    EXPECT_TRUE(Same(ab, ba));
    // Within the counters' capacity everything is exact, so a merge is the
    // one pass itself.
    EXPECT_EQ(pool <= 20, Same(ab, whole));
    // The check runs both ways: with a pool of 200, the merge must differ from the one pass and
    // must not call itself exact.
    EXPECT_EQ(pool <= 20, ab.exact());
  }
}

// Each entry reads as {key, counter, at_least, at_most}, as the case names show. For example,
// "at_most above counter" is {5, 2, 6}, where at_most 6 exceeds counter 5.
TEST(HeavyHitters, RestoreRefusesCountersThatClaimMoreThanTheyCould) {
  // The cases pair unseen 0 with `empty` and unseen above 0 with `marked`, which has one bit set.
  // "drops without a filter" shows that unseen 2 with `empty` is refused.
  std::vector<uint8_t> empty(HeavyHitters::kFilterBytes, 0);
  std::vector<uint8_t> marked = empty;
  marked[7] = 0x10;
  using E = HeavyHitters::Entry;
  // `filter` is a reference to the two locals above, which outlive the loop. In "more than was
  // counted", the entries add up to 4+3=7, which is above the total of 6.
  const struct {
    const char* what;
    uint64_t total;
    uint64_t unseen;
    std::vector<E> entries;
    const std::vector<uint8_t>& filter;
    bool ok;
  } kCases[] = {
      {"exact values", 7, 0, {{Key(1), 4, 4, 4}, {Key(2), 3, 3, 3}}, empty, true},
      {"ranges after drops", 10, 2, {{Key(1), 5, 2, 5}, {Key(2), 3, 3, 3}}, marked, true},
      {"a value twice", 8, 0, {{Key(1), 4, 4, 4}, {Key(1), 4, 4, 4}}, empty, false},
      {"at_least above at_most", 9, 2, {{Key(1), 5, 4, 3}}, marked, false},
      {"at_most above counter", 9, 2, {{Key(1), 5, 2, 6}}, marked, false},
      {"counter below the bound", 9, 4, {{Key(1), 3, 1, 3}}, marked, false},
      {"more than was counted", 6, 0, {{Key(1), 4, 4, 4}, {Key(2), 3, 3, 3}}, empty, false},
      {"a range with nothing dropped", 9, 0, {{Key(1), 5, 2, 5}}, empty, false},
      {"drops without a filter", 9, 2, {{Key(1), 5, 2, 5}}, empty, false},
      {"a bound the counters cannot carry", 30, 2, {{Key(1), 5, 2, 5}}, marked, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // Capacity 3: in "ranges after drops", unseen 2 times 3 is 6, which is within the total of 10.
    HeavyHitters hh(3);
    // With capacity 20, unseen 2 times 20 is 40, which passes the total of 30. That breaks the
    // bound ExpectGuarantee checks, whereas capacity 3 gives 6 and would pass.
    if (std::string(c.what) == "a bound the counters cannot carry") hh = HeavyHitters(20);
    std::string error;
    EXPECT_EQ(c.ok, hh.Restore(c.total, c.unseen, c.entries, c.filter, &error)) << error;
  }
}

// ---------------------------------------------------------------- fleet

using SummaryTool = ExplainFiles;

// 1000 values seen once and one value seen 5000 times, in both orders: the
// frequent value is listed first with its exact count, and the distinct
// count does not claim to know how many there were.
TEST_F(SummaryTool, FrequentDigestKeepsItsExactCountWhateverTheOrder) {
  // Hex(0xfeed) lies outside Hex(1) to Hex(1000), so the frequent value never shares a key with a
  // rare one.
  const std::string frequent = Hex(0xfeed);
  std::string rare_lines;
  std::string frequent_lines;
  Report r = Healthy();
  for (int i = 0; i < 1000; ++i) {
    r.payload_hash = Digested(Hex(i + 1).c_str());
    rare_lines += Line(r) + "\n";
  }
  r.payload_hash = Digested(frequent.c_str());
  for (int i = 0; i < 5000; ++i) frequent_lines += Line(r) + "\n";
  // When the frequent value comes last, the counters are already full of rare values when it
  // arrives. It must still end up exact either way.
  for (const bool late : {true, false}) {
    SCOPED_TRACE(late ? "frequent value last" : "frequent value first");
    const std::string path =
        File("fleet", late ? rare_lines + frequent_lines : frequent_lines + rare_lines);
    const Outcome json = Explain({"--summary", "--json", path});
    ASSERT_EQ(0, json.status) << json.err;
    const rapidjson::Document d = Json(json.out);
    const rapidjson::Value& payload = d["payload_sha256"];
    // There are 1001 distinct values in all. The summary claims only that there are more than
    // 1000, and says the count is not exact.
    EXPECT_FALSE(payload["distinct"]["exact"].GetBool());
    EXPECT_EQ(1000u, payload["distinct"]["more_than"].GetUint64());
    EXPECT_EQ(frequent, payload["values"][0]["sha256"].GetString());
    EXPECT_EQ(5000u, payload["values"][0]["at_least"].GetUint64());
    EXPECT_EQ(5000u, payload["values"][0]["at_most"].GetUint64());
    // Each rare value was seen once, so no dropped value can have been seen more than once.
    EXPECT_EQ(1u, payload["unseen_at_most"].GetUint64());

    // The text must give the same numbers: 6000 is the 1000 rare reports plus the 5000 frequent
    // ones.
    const Outcome text = Explain({"--summary", path});
    ASSERT_EQ(0, text.status) << text.err;
    EXPECT_NE(std::string::npos,
              text.out.find("payload sha256: 6000 reports with a digest, more than 1000 "
                            "distinct values\n  the 10 most frequent values:\n    " +
                            frequent + "       5000\n"))
        << text.out;
    // The wording says "1 times" as written, with no singular form for a count of one.
    EXPECT_NE(std::string::npos, text.out.find("any value not kept was seen at most 1 times"));
  }
}

// Past the counters' capacity, a value is called one of the most frequent
// only when the counters prove it: its least count reaches the most that
// any value not shown may have. The others are listed under a line that
// says so, with that bound.
TEST_F(SummaryTool, DigestHeadingsClaimOnlyWhatTheCountersProve) {
  // Five rounds over the same 1100 values make 5500 reports, each value seen 5 times. The counters
  // report a bound of 6, so no listed value reaches it.
  const std::string frequent = Hex(0xfeed);
  Report r = Healthy();
  std::string round_robin;
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < 1100; ++i) {
      r.payload_hash = Digested(Hex(i + 1).c_str());
      round_robin += Line(r) + "\n";
    }
  }
  // When placed first, the frequent value's 100 reports give it a least count far above the bound
  // of 6. It is therefore proven, while the nine values after it are not.
  r.payload_hash = Digested(frequent.c_str());
  std::string frequent_lines;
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
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The fleet's text is passed directly, not as a file path.
    const Outcome text = Explain({"--summary"}, c.fleet);
    ASSERT_EQ(0, text.status) << text.err;
    EXPECT_NE(std::string::npos, text.out.find(c.heading)) << text.out;
    // Neither case may use the heading for a fully proven top ten.
    EXPECT_EQ(std::string::npos, text.out.find("the 10 most frequent")) << text.out;
  }
}

// What the end-to-end scenarios stage, as their reports read.
struct Scenario {
  // A label for the scenario, used only by people reading the table.
  const char* name;
  // The one report that every copy of the scenario repeats.
  Report report;
  // How many lines of this report FleetOf writes. The seven scenarios add up to 7+5+4+3+2+2+1=24
  // reports.
  int copies;
  // The codes each copy must count as a root cause. The root-cause check adds `copies` to each of
  // them.
  std::vector<FindingCode> roots;
};

// Each scenario starts from Healthy() and changes only the fields that bring about its findings.
// The counts asserted further down, such as 24 reports, 13 problems and 4 inconclusive, follow
// from these copies.
std::vector<Scenario> Scenarios() {
  Report symlink = Healthy();
  // The mode is set alike before and after, so the source did not change while it was read. Each
  // of the 5 copies must count capture-refused as its root, with the reason symlink, and must be
  // missing a source digest.
  symlink.source_before.mode = symlink.source_after.mode = 0777;
  symlink.capture = {false, 22, false, 0};
  symlink.probe = {40, -1, 0};
  symlink.source_hash = NotDigested(40);
  Report unreadable_store = Healthy();
  // These 4 copies are the 4 inconclusive verdicts, and the 4 reports that --where
  // lock-inaccessible:EACCES matches.
  unreadable_store.uid = unreadable_store.euid = 65534;
  unreadable_store.lock = unreadable_store.active = Failed(13);
  Report store_file = Healthy();
  store_file.lock = store_file.active = Failed(20);
  Report directory = Healthy();
  // A link count of 2, the same before and after. The summary must list these 2 copies under
  // source-digest-refused with the reason links, and under capture-refused with type-or-changed.
  directory.source_before.links = directory.source_after.links = 2;
  directory.capture = {false, 22, false, 0};
  directory.source_hash = NotDigested(0);
  Report no_payload = Healthy();
  // The payload is absent both before and after, and has no digest. The summary lists this under
  // payload-absent with no reason.
  no_payload.payload_before = no_payload.payload_after = Failed(2);
  no_payload.payload_hash = NotDigested(2);
  Report wrong_mode = Healthy();
  // Only the mode differs. This single copy is the "mode 1" among capture-refused's reasons.
  wrong_mode.source_before.mode = wrong_mode.source_after.mode = 0644;
  wrong_mode.capture = {false, 22, false, 0};
  using C = FindingCode;
  return {
      {"healthy", Healthy(), 7, {}},
      {"symlinked source", symlink, 5, {C::kCaptureRefused}},
      {"store unreadable as uid 65534", unreadable_store, 4, {C::kNotRoot}},
      {"store is a file", store_file, 3, {C::kStoreNotDirectory}},
      {"directory at the source", directory, 2, {C::kCaptureRefused}},
      {"payload absent", no_payload, 2, {C::kPayloadAbsent}},
      {"source of mode 0644", wrong_mode, 1, {C::kCaptureRefused}},
  };
}

// Lines are written in scenario order, one newline-ended line per copy, which gives 24 lines for
// Scenarios().
std::string FleetOf(const std::vector<Scenario>& scenarios) {
  std::string fleet;
  for (const Scenario& s : scenarios) {
    for (int i = 0; i < s.copies; ++i) fleet += Line(s.report) + "\n";
  }
  return fleet;
}

// The summary's counts against what --json says of each report, and the
// root causes against what each scenario is known to be caused by.
TEST_F(SummaryTool, HeadlineReasonsAndRootCausesAgreeWithEachReport) {
  const std::vector<Scenario> scenarios = Scenarios();
  const std::string path = File("fleet", FleetOf(scenarios));
  // One JSON line per report, with its findings and its verdict. This is the per-report truth the
  // summary is checked against.
  const Outcome per_report = Explain({"--json", path});
  ASSERT_EQ(0, per_report.status) << per_report.err;
  std::map<std::string, uint64_t> codes;
  std::map<std::string, uint64_t> reasons;
  std::map<std::string, uint64_t> worst;
  std::istringstream lines(per_report.out);
  for (std::string line; std::getline(lines, line);) {
    const rapidjson::Document d = Json(line);
    for (const auto& f : d["findings"].GetArray()) {
      ++codes[f["code"].GetString()];
      if (f.HasMember("reason")) {
        // Reasons are keyed as code:reason, so the same reason under two codes is counted apart.
        ++reasons[std::string(f["code"].GetString()) + ":" + f["reason"].GetString()];
      }
    }
    // The verdict each report gets, tallied by name.
    ++worst[d["verdict"].GetString()];
  }

  const Outcome json = Explain({"--summary", "--json", path});
  ASSERT_EQ(0, json.status) << json.err;
  const rapidjson::Document d = Json(json.out);
  EXPECT_EQ(24u, d["reports"].GetUint64());
  // By verdict: the problems that come only from how the command was run
  // are a row of their own, not problems.
  for (const char* verdict : {"healthy", "note", "warning", "problem", "inconclusive"}) {
    // Each verdict row must equal the per-report tally, including verdicts with a count of 0.
    EXPECT_EQ(worst[verdict], d["verdicts"][verdict].GetUint64()) << verdict;
  }
  EXPECT_EQ(4u, d["verdicts"]["inconclusive"].GetUint64());
  std::map<std::string, uint64_t> roots;
  for (const Scenario& s : scenarios) {
    // Expected root counts are each scenario's copies for each of its root codes. capture-refused
    // gets 5+2+1=8.
    for (FindingCode code : s.roots) roots[finding_info(code).code] += s.copies;
  }
  // Every code in the summary is checked. A code no report had finds 0 in the maps, so its count
  // must be 0.
  for (const auto& member : d["findings"].GetObject()) {
    const std::string code = member.name.GetString();
    SCOPED_TRACE(code);
    EXPECT_EQ(codes[code], member.value["count"].GetUint64());
    EXPECT_EQ(roots[code], member.value["root"].GetUint64());
    if (!member.value.HasMember("reasons")) continue;
    for (const auto& reason : member.value["reasons"].GetObject()) {
      EXPECT_EQ(reasons[code + ":" + reason.name.GetString()], reason.value.GetUint64())
          << reason.name.GetString();
    }
  }
  EXPECT_EQ(7u, d["verdicts"]["healthy"].GetUint64());
  EXPECT_EQ(5u, d["findings"]["capture-refused"]["reasons"]["symlink"].GetUint64());
  EXPECT_EQ(2u, d["findings"]["capture-refused"]["reasons"]["type-or-changed"].GetUint64());

  // Reports without a digest, by the finding that says why.
  const rapidjson::Value& no_source = d["source_sha256"]["no_digest"];
  // Only two ways are missing for the source digest: failed, for the symlink, comes first, then
  // refused, for the links.
  ASSERT_EQ(2u, no_source.Size()) << json.out;
  EXPECT_STREQ("source-digest-failed", no_source[0]["code"].GetString());
  EXPECT_STREQ("ELOOP", no_source[0]["reason"].GetString());
  EXPECT_EQ(5u, no_source[0]["count"].GetUint64());
  EXPECT_STREQ("source-digest-refused", no_source[1]["code"].GetString());
  EXPECT_STREQ("links", no_source[1]["reason"].GetString());
  const rapidjson::Value& no_payload = d["payload_sha256"]["no_digest"];
  ASSERT_EQ(1u, no_payload.Size()) << json.out;
  EXPECT_STREQ("payload-absent", no_payload[0]["code"].GetString());
  EXPECT_FALSE(no_payload[0].HasMember("reason"));

  // The text gives the answer first, then the causes, then every code.
  const Outcome text = Explain({"--summary", path});
  ASSERT_EQ(0, text.status) << text.err;
  // The shares are counts over 24: 7 gives 29.17%, 13 gives 54.17%, 8 gives 33.33% and 3 gives
  // 12.50%.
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
  // 7 is the 5 symlink copies plus the 2 directory copies, the reports with no source digest.
  EXPECT_NE(std::string::npos, text.out.find("  without a digest: 7\n"
                                             "    source-digest-failed (ELOOP)"))
      << text.out;
  // Walks the text line by line, checking that no line is wider than 80 characters.
  for (size_t at = 0, end; at < text.out.size(); at = end + 1) {
    end = text.out.find('\n', at);
    EXPECT_LE(end - at, 80u) << text.out.substr(at, end - at);
  }
}

TEST_F(SummaryTool, ExpectedDigestsAreCountedExactlyAndListedFirst) {
  // Hex(0xa1) and Hex(0xb2) are the two expected builds, while Hex(0xc3) with 9 copies is the
  // unexpected one.
  const std::string old_build = Hex(0xa1);
  const std::string new_build = Hex(0xb2);
  std::string fleet;
  Report r = Healthy();
  const struct {
    std::string hex;
    int copies;
  } kPayloads[] = {{old_build, 3}, {new_build, 5}, {Hex(0xc3), 9}};
  // 3+5+9 makes 17 reports, each with a payload digest.
  for (const auto& p : kPayloads) {
    r.payload_hash = Digested(p.hex.c_str());
    for (int i = 0; i < p.copies; ++i) fleet += Line(r) + "\n";
  }
  const std::string path = File("fleet", fleet);
  // The new build is given in upper case, yet the output lists it in lower case with its exact
  // count.
  std::string upper_new = new_build;
  std::transform(upper_new.begin(), upper_new.end(), upper_new.begin(), ::toupper);
  const std::vector<std::string> args = {"--summary", "--payload-sha256", upper_new,
                                         "--payload-sha256", old_build, path};
  const Outcome text = Explain(args);
  ASSERT_EQ(0, text.status) << text.err;
  EXPECT_NE(std::string::npos,
            text.out.find("payload sha256: 17 reports with a digest, 3 distinct values\n"
                          "  expected (--payload-sha256), counted exactly:\n"
                          "    " + old_build + "          3\n"
                          "    " + new_build + "          5\n"
                          "  the other values, most frequent first:\n"
                          "    " + Hex(0xc3) + "          9\n"))
      << text.out;
  // Only the 9 reports whose digest was not expected are mismatches: 9 of 17 is 52.94%.
  EXPECT_NE(std::string::npos, text.out.find("payload-digest-mismatch             9   52.94%"));

  std::vector<std::string> json_args = args;
  // The same options with --json put in front, so the two summaries differ only in that one
  // option.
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
  EXPECT_FALSE(total.Merge(without, &error));
  EXPECT_NE(std::string::npos, error.find("other options: --payload-sha256")) << error;
  EXPECT_EQ(Rendered(with), Rendered(total)) << "a refused merge changes nothing";
  // An empty summary takes the other's expectations, from either side.
  Summary empty({}, Summary::Origin::kMerge);
  ASSERT_TRUE(empty.Merge(with, &error)) << error;
  EXPECT_EQ(Rendered(with), WithoutParts(Rendered(empty)));
  Summary from_empty = with;
  // A default empty summary merged into `with` is also accepted, and leaves `with`'s members as
  // they were.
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
    Summary total = a_first ? a : b;
    std::string error;
    ASSERT_TRUE(total.Merge(a_first ? b : a, &error)) << error;
    // 5 is a's three malformed lines plus b's two.
    EXPECT_EQ(5u, total.malformed());
    const MalformedTally& not_json = total.malformed(MalformedKind::kNotJson);
    EXPECT_EQ(3u, not_json.count);
    EXPECT_EQ("day-1.json", not_json.first_file);
    // day-1.json:90 wins over day-2.json:40 although 40 is smaller, so after a merge the file name
    // is compared before the line.
    EXPECT_EQ(90u, not_json.first_line);
    EXPECT_EQ(7u, total.malformed(MalformedKind::kTagged).first_line);
    std::string text;
    // The text lists each kind with its count and where it was first met.
    render_summary_text(&text, total);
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

// Totals that would pass 64 bits together are refused rather than wrapped
// into a smaller sum, and the summary merged into stays as it was (the
// summary_merge fuzz check's regressions/merged-count-wraps).
TEST(Summary, MergeRefusesTotalsBeyondSixtyFourBits) {
  // A 32-character identity, so its line can be reparsed and its identity swapped.
  Summary one;
  one.Identify(std::string(32, '1'));
  one.AddMalformed(MalformedKind::kNotJson, "day-1.json", 1);
  // One's line claiming `count` broken lines instead, as another pass.
  const auto claiming = [&](const std::string& count) {
    // The identity becomes 32 '2's, so the merge does not refuse it as the same pass. Then both
    // the total and the not-json count are rewritten: `"malformed":1,` becomes `"malformed":` +
    // count + `,`, which keeps the line's totals consistent when it is parsed.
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
  // This is UINT64_MAX. Adding one's single line would wrap it to 0.
  const Summary most = claiming("18446744073709551615");
  for (const bool most_first : {true, false}) {
    Summary total = most_first ? most : one;
    std::string error;
    // Both orders must be refused, whichever side holds the large count.
    EXPECT_FALSE(total.Merge(most_first ? one : most, &error));
    EXPECT_EQ("together the summaries count more lines than 64 bits hold", error);
    // After the refusal, the target still renders exactly as it did before the merge.
    EXPECT_EQ(Rendered(most_first ? most : one), Rendered(total));
  }
  // UINT64_MAX-1 plus 1 is exactly UINT64_MAX, which fits, so this merge is accepted.
  Summary total = claiming("18446744073709551614");
  std::string error;
  ASSERT_TRUE(total.Merge(one, &error)) << error;
  EXPECT_EQ(UINT64_MAX, total.malformed());
  EXPECT_EQ(UINT64_MAX, total.malformed(MalformedKind::kNotJson).count);
}

// ---------------------------------------------------------------- JSON

// A device counter full of registers, as its JSON object.
std::string FullDevices() {
  std::string state = "h";
  // The state's length follows from kRegisters through kRegisters*6/8/3 four-character groups.
  // Decode must accept it, and its Count() becomes the "count" member, so the object agrees with
  // its own state.
  for (size_t i = 0; i < DistinctCounter::kRegisters * 6 / 8 / 3; ++i) state += "UVFR";
  DistinctCounter counter;
  std::string error;
  EXPECT_TRUE(counter.Decode(state, &error)) << error;
  return "{\"count\":" + std::to_string(counter.Count()) + ",\"exact\":false,\"state\":\"" +
         state + "\"}";
}

// The largest summary there can be: tagged, with every reason key of every
// code and every way a digest can be missing, counts of many digits, full
// counters with ranges, every device counter full, a full cohort table of
// the longest values, and the longest file names kept.
std::string LargestSummaryLine() {
  // Fifteen digits, so every count member is long.
  constexpr uint64_t kCount = 123456789012345;
  const std::string devices = FullDevices();
  std::string findings;
  uint64_t reports = 0;
  std::vector<std::pair<FindingCode, std::vector<uint32_t>>> all_keys;
  for (int i = 0; i < kFindingCodeCount; ++i) {
    const FindingCode code = static_cast<FindingCode>(i);
    std::vector<uint32_t> code_keys;
    // The last key depends on the reason kind: 5 for word reasons, kErrnoNegative for errno
    // reasons, and 8191 for member reasons, which start at 1. A code with no reasons gets the
    // single key 0, so every list has at least one key.
    const ReasonKind kind = reason_kind(code);
    const uint32_t last = kind == ReasonKind::kWord    ? 5
                          : kind == ReasonKind::kErrno ? kErrnoNegative
                          : kind == ReasonKind::kMembers ? (1u << 13) - 1
                                                         : 0;
    for (uint32_t key = kind == ReasonKind::kMembers ? 1 : 0; key <= last; ++key) {
      code_keys.push_back(key);
    }
    all_keys.emplace_back(code, code_keys);
  }
  for (const auto& entry : all_keys) {
    // A code's count is kCount times its number of keys, so it equals the sum of its reasons, each
    // of which counts kCount.
    const uint64_t count = kCount * entry.second.size();
    reports = std::max(reports, count);
  }
  // Reports are four times the largest code count, so every code's count fits within the reports.
  reports *= 4;
  for (const auto& entry : all_keys) {
    const FindingCode code = entry.first;
    const uint64_t count = kCount * entry.second.size();
    findings += std::string(findings.empty() ? "" : ",") + "\"" + finding_info(code).code +
                "\":{\"severity\":\"" + severity_name(finding_info(code).severity) +
                "\",\"count\":" + std::to_string(count) + ",\"share\":0.25,\"root\":" +
                std::to_string(count) + ",\"devices\":" + devices + ",\"root_devices\":" +
                devices;
    // Only codes that have reasons get "reasons" and "reason_devices".
    if (reason_kind(code) != ReasonKind::kNone) {
      findings += ",\"reasons\":{";
      for (uint32_t key : entry.second) {
        findings += (key == entry.second.front() ? "\"" : ",\"") + reason_text(code, key) +
                    "\":" + std::to_string(kCount);
      }
      findings += "},\"reason_devices\":{";
      // reason_devices holds at most Summary::kReasonDevices reasons, taken from the front of the
      // key list.
      for (size_t i = 0; i < entry.second.size() && i < Summary::kReasonDevices; ++i) {
        findings += (i == 0 ? "\"" : ",\"") + reason_text(code, entry.second[i]) + "\":" + devices;
      }
      findings += "}";
    }
    findings += "}";
  }
  std::string malformed;
  // Each malformed kind counts kCount, with a first file name of the longest length kept. The
  // total is kCount times kMalformedKindCount.
  for (int i = 0; i < kMalformedKindCount; ++i) {
    malformed += std::string(i == 0 ? "" : ",") + "\"" +
                 malformed_kind_name(static_cast<MalformedKind>(i)) + "\":{\"count\":" +
                 std::to_string(kCount) + ",\"first_file\":\"" +
                 std::string(MalformedTally::kMaxFileBytes, 'f') + "\",\"first_line\":" +
                 std::to_string(kCount) + "}";
  }
  // For each code, code_keys starts as {0} and is replaced by that code's full key list from
  // all_keys. Each entry counts kCount, and the reason is left out when its text is empty.
  auto digests = [&](std::vector<FindingCode> why) {
    std::sort(why.begin(), why.end());  // the order of equal counts
    std::string no_digest;
    uint64_t without = 0;
    for (FindingCode code : why) {
      std::vector<uint32_t> code_keys = {0};
      for (const auto& entry : all_keys) {
        if (entry.first == code && !entry.second.empty()) code_keys = entry.second;
      }
      for (uint32_t key : code_keys) {
        const std::string reason = reason_text(code, key);
        no_digest += std::string(no_digest.empty() ? "" : ",") + "{\"code\":\"" +
                     finding_info(code).code + "\"" +
                     (reason.empty() ? "" : ",\"reason\":\"" + reason + "\"") +
                     ",\"count\":" + std::to_string(kCount) + "}";
        without += kCount;
      }
    }
    // Reports with a digest are what remains of all reports once the missing ones are taken away.
    const uint64_t with = reports - without;
    std::string values;
    // HeavyHitters::kCapacity values, each with a range of 9 between its least and most counts, as
    // counters hold after drops.
    for (uint64_t i = 0; i < HeavyHitters::kCapacity; ++i) {
      values += std::string(i == 0 ? "" : ",") + "{\"sha256\":\"" + Hex(i) +
                "\",\"at_least\":" + std::to_string(kCount) +
                ",\"at_most\":" + std::to_string(kCount + 9) +
                ",\"counter\":" + std::to_string(kCount + 9) + "}";
    }
    std::string filter;
    // The "dropped" member is a string of kFilterBytes/3*4+4 characters whose last three are set
    // just below, so its length follows the filter size.
    for (size_t i = 0; i < HeavyHitters::kFilterBytes / 3 * 4 + 4; ++i) filter += '/';
    filter.replace(filter.size() - 3, 3, "w==");
    return "{\"with_digest\":" + std::to_string(with) + ",\"without_digest\":" +
           std::to_string(without) + ",\"distinct\":{\"exact\":false,\"more_than\":1000}," +
           "\"expected\":[],\"counted\":" + std::to_string(with) + ",\"unseen_at_most\":" +
           std::to_string(kCount) + ",\"values\":[" + values + "],\"dropped\":\"" + filter +
           "\",\"no_digest\":[" + no_digest + "]}";
  };
  // A group's reports by verdict, all of them problems, and its devices.
  auto group = [&](uint64_t count) {
    // The "all" device counter is cut just before its state and closed again, leaving only count
    // and exact. Each verdict gets a full counter.
    std::string text = "\"reports\":" + std::to_string(count) + ",\"verdicts\":{\"healthy\":0," +
                       "\"note\":0,\"warning\":0,\"problem\":" + std::to_string(count) +
                       ",\"inconclusive\":0},\"devices\":{\"all\":" +
                       devices.substr(0, devices.find(",\"state\"")) + "}";
    for (const char* verdict : {"healthy", "note", "warning", "problem", "inconclusive"}) {
      text += ",\"" + std::string(verdict) + "\":" + devices;
    }
    return text + "}";
  };
  // The rows together hold half of the reports, and "other" takes the rest: reports minus per_row
  // times kCapacity.
  const uint64_t per_row = reports / (2 * CohortTable::kCapacity);
  std::string rows;
  for (size_t i = 0; i < CohortTable::kCapacity; ++i) {
    std::string value = std::to_string(i);
    // Padded with 'v' to kMaxTagBytes and ending in the row number, so that every row's value is
    // distinct. Row 7, for example, is kMaxTagBytes-1 'v's followed by "7".
    value = std::string(kMaxTagBytes - value.size(), 'v') + value;
    rows += std::string(i == 0 ? "" : ",") + "{\"value\":\"" + value + "\",\"at_most\":" +
            std::to_string(per_row) + ",\"counter\":" + std::to_string(per_row) + "," +
            group(per_row) + ",\"findings\":{";
    for (int k = 0; k < kFindingCodeCount; ++k) {
      rows += std::string(k == 0 ? "\"" : ",\"") + finding_info(static_cast<FindingCode>(k)).code +
              "\":{\"count\":" + std::to_string(per_row) + ",\"root\":" +
              std::to_string(per_row) + "}";
    }
    rows += "}}";
  }
  // The field is "2", the same as "by" in the options. Every row fits, so unseen_at_most is 0 and
  // dropped is empty.
  const std::string cohorts =
      "\"cohorts\":{\"field\":\"2\",\"capacity\":" + std::to_string(CohortTable::kCapacity) +
      ",\"counted\":" + std::to_string(reports) + ",\"unseen_at_most\":0,\"rows\":[" + rows +
      "],\"other\":{" + group(reports - per_row * CohortTable::kCapacity) +
      ",\"findings\":{}},\"dropped\":\"\"}";
  using C = FindingCode;
  // Version 3 with a single identity of 32 'a's and tagged set to true: the options that allow the
  // cohort table and the longest file and tag members.
  return "{\"format\":\"ota-backup-explain-summary\",\"version\":3,\"identities\":[\"" +
         std::string(32, 'a') + "\"],"
         "\"options\":{\"source_sha256\":[],\"payload_sha256\":[],\"where\":[],"
         "\"tagged\":true,\"fields\":[],\"by\":\"2\"}," + group(reports) + ",\"malformed\":" +
         std::to_string(kCount * kMalformedKindCount) + ",\"findings\":{" + findings + "}," +
         cohorts + ",\"malformed_kinds\":{" + malformed + "},\"source_sha256\":" +
         digests({C::kSourceDigestRefused, C::kSourceDigestFailed, C::kSourceAbsent,
                  C::kSourceInaccessible}) +
         ",\"payload_sha256\":" +
         digests({C::kPayloadDigestRefused, C::kPayloadDigestFailed, C::kPayloadAbsent,
                  C::kPayloadInaccessible}) +
         "}\n";
}

TEST_F(SummaryTool, JsonReadsBackAsItWasWrittenUpToTheLargestSummary) {
  std::string big;
  Report r = Healthy();
  for (int i = 0; i < 3000; ++i) {
    // Every seventh report, and report 7 itself, shares Hex(7). The rest have distinct digests,
    // far more than the counters hold, so ranges and the dropped filter appear.
    r.payload_hash = Digested(Hex(i % 7 == 0 ? 7 : i).c_str());
    big += Line(r) + "\n";
  }
  const std::string largest = LargestSummaryLine();
  const struct {
    const char* what;
    std::string line;
  } kCases[] = {
      {"empty", Explain({"--summary", "--json", File("empty", "")}).out},
      {"scenarios", Explain({"--summary", "--json", "--source-sha256", Hex(1),
                          File("scenarios", FleetOf(Scenarios()) + "not a report\n")}).out},
      {"beyond the counters", Explain({"--summary", "--json", File("big", big)}).out},
      {"largest", largest},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Summary summary;
    std::string error;
    // Parsed without its trailing newline here, and again with it further down. Writing renders
    // the newline, since the re-render must equal the tool's own output line.
    ASSERT_TRUE(parse_summary(c.line.substr(0, c.line.size() - 1), &summary, &error)) << error;
    const std::string again = Rendered(summary);
    // The hand-made line writes its shares in its own way.
    if (&c != &kCases[3]) {
      EXPECT_EQ(c.line, again);
    }
    Summary back;
    ASSERT_TRUE(parse_summary(again, &back, &error)) << error;
    EXPECT_EQ(again, Rendered(back));
    // Every case, the largest included, must fit within kMaxSummaryLineBytes once rendered.
    EXPECT_LE(again.size(), kMaxSummaryLineBytes);
  }
  EXPECT_GT(largest.size(), kMaxSummaryLineBytes / 2) << "the bound is far from the largest";
}

TEST(SummaryJson, ForeignOrDamagedLinesAreRefusedWithTheReason) {
  // One healthy report, with an identity of 32 'f's: the smallest real summary to damage.
  Summary fleet;
  fleet.Identify(std::string(32, 'f'));
  Report r = Healthy();
  Findings findings;
  derive_findings(r, {}, &findings);
  fleet.AddReport(r, findings);
  const std::string good = Rendered(fleet);
  // Changes only the first occurrence. A missing pattern fails the test and returns the line
  // unchanged. For this summary the first `"reasons":{}` is source-inaccessible's, as the expected
  // messages show.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    const size_t at = text.find(from);
    EXPECT_NE(std::string::npos, at) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
  };
  const struct {
    std::string line;
    std::string message;
  } kCases[] = {
      {Line(Healthy()), "a report line: --merge reads the lines that --summary --json writes"},
      {"{\"reports\":1,\"malformed\":0,\"findings\":{}}", "from an older --summary --json"},
      {"[1,2]", "not a JSON object"},
      {"{}", "no \"format\" member first"},
      {"{\"kind\":\"summary\"}", "it starts with \"kind\", not \"format\""},
      {replaced("ota-backup-explain-summary", "fleet-summary"), "format \"fleet-summary\""},
      {replaced("\"version\":3", "\"version\":4"), "version 4 of the summary format; this "
                                                   "tool reads version 3"},
      {replaced("\"version\":3", "\"version\":2"),
       "version 2 of the summary format, which records neither the options that shaped it nor "
       "its identity, so a merge cannot tell unlike or repeated summaries: make it again"},
      {replaced("\"healthy\":1", "\"healthy\":2"), "the verdicts do not add up"},
      {replaced("\"identities\":[\"" + std::string(32, 'f') + "\"]", "\"identities\":[\"ABC\"]"),
       "identities must be"},
      {replaced("\"where\":[]", "\"where\":[\"lock-present\",\"active-present\"]"),
       "options out of order"},
      {replaced("\"by\":\"\"", "\"by\":\"build\""), "\"by\" names no field"},
      {replaced("\"reports\":1", "\"reports\":18446744073709551616"), "out of range"},
      {replaced("\"source-inaccessible\":{\"severity\":\"problem\",\"count\":0",
                "\"source-inaccessible\":{\"severity\":\"note\",\"count\":0"),
       "has severity \"note\""},
      {replaced("\"reasons\":{}", "\"reasons\":{\"ENOENT\":1}"),
       "source-inaccessible: its count, root count or reasons do not fit"},
      {replaced("\"reasons\":{}", "\"reasons\":{\"2\":0}"), "\"2\" is not a reason"},
      {replaced("\"reasons\":{}", "\"reasons\":{\"EIO\":1,\"EIO\":1}"), "counted twice"},
      {replaced("\"reasons\":{}", "\"reasons\":{\"EIO\":0}"), "a count of 0"},
      // Reasons whose counts wrap past 64 bits to the code's count of 0.
      {replaced("\"reasons\":{}", "\"reasons\":{\"EPERM\":9223372036854775808,"
                                  "\"EACCES\":9223372036854775808}"),
       "totals that pass 64 bits"},
      {replaced("\"unseen_at_most\":0", "\"unseen_at_most\":1"), "disagrees"},
      // Findings that end where an earlier catalogue ended.
      {good.substr(0, good.find(",\"source-empty-or-special\"")) +
           good.substr(good.find("},\"malformed_kinds\"")),
       "made by an earlier version, whose findings end before source-empty-or-special"},
      {good.substr(0, good.size() / 2), ""},
      {good.substr(0, good.size() - 1) + "{}", "more after the summary object"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line.substr(0, 120));
    Summary summary;
    std::string error;
    // The truncated line's message is empty, and find("") is always 0, so for that case only the
    // refusal is checked.
    EXPECT_FALSE(parse_summary(c.line, &summary, &error));
    EXPECT_NE(std::string::npos, error.find(c.message)) << error;
  }
}

// ---------------------------------------------------------------- merging

// The fleet in shards of several cuts, each summed up apart and merged in
// every order: the result is the summary of the whole, member by member.
TEST_F(SummaryTool, ShardsMergeIntoTheSummaryOfTheWholeInAnyOrder) {
  std::vector<std::string> lines;
  // Seeded, so the digests and the shuffle are the same on every run.
  std::mt19937 random(5);
  for (const Scenario& s : Scenarios()) {
    for (int i = 0; i < s.copies * 20; ++i) {
      Report r = s.report;
      // Only reports that carried a payload digest get one of 250 random values, so the shards
      // hold overlapping digests.
      if (r.payload_hash.ok) r.payload_hash = Digested(Hex(random() % 250).c_str());
      lines.push_back(Line(r));
    }
  }
  // The same generator shuffles the lines, so a cut by line mixes every kind of report.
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
    // Under "by kind of report" shard 2 gets nothing, and under "one shard empty" shard 0 gets
    // nothing. Two of the cuts therefore merge an empty shard.
    for (size_t i = 0; i < lines.size(); ++i) texts[cut.shard(i, lines[i])] += lines[i] + "\n";
    std::vector<Summary> shards(3);
    std::vector<std::string> shard_files;
    // Each shard is summed up through the tool, parsed for the in-memory merge, and kept as a file
    // for --merge.
    for (size_t i = 0; i < texts.size(); ++i) {
      const Outcome outcome =
          Explain({"--summary", "--json", File("shard" + std::to_string(i), texts[i])});
      std::string error;
      ASSERT_TRUE(parse_summary(outcome.out, &shards[i], &error)) << error;
      shard_files.push_back(File("summary" + std::to_string(i), outcome.out));
    }
    std::vector<size_t> order = {0, 1, 2};
    do {
      // A fresh empty summary of merge origin for each order, so no order builds on another.
      Summary total({}, Summary::Origin::kMerge);
      std::string error;
      for (size_t i : order) ASSERT_TRUE(total.Merge(shards[i], &error)) << error;
      EXPECT_EQ(Unidentified(whole), Unidentified(WithoutParts(Rendered(total))));
      std::vector<std::string> merge = {"--merge", "--json"};
      for (size_t i : order) merge.push_back(shard_files[i]);
      const Outcome merged = Explain(merge);
      EXPECT_EQ(0, merged.status) << merged.err;
      EXPECT_EQ(Unidentified(whole), Unidentified(WithoutParts(merged.out)));
      // The tool counts all 3 parts, the empty shard included.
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
    // Given a new identity, so the merge takes it as a second pass and does not refuse it.
    ASSERT_TRUE(parse_summary(Reidentified(whole), &again, &error)) << error;
    ASSERT_TRUE(twice.Merge(again, &error)) << error;
    std::string twice_words;
    render_summary_text(&twice_words, twice);
    // A merge of merges counts the one-pass summaries within: three shards
    // and the whole.
    EXPECT_EQ("merged 2 summaries, refused 0\n", twice_words.substr(0, twice_words.find('\n') + 1));
    EXPECT_EQ("merged 4 summaries, refused 0\n", words.out.substr(0, words.out.find('\n') + 1));
    // Past the first line, the merge of shards and whole equals the whole merged twice.
    EXPECT_EQ(twice_words.substr(twice_words.find('\n')), words.out.substr(words.out.find('\n')));
  }
  // 480 is the 24 scenario reports times 20.
  EXPECT_EQ(0u, whole_words.find("reports: 480, malformed lines: 0\n")) << whole_words;
}

// One pass summed up twice is refused the second time, and so is a
// summary made with other options; the first line says what was merged.
TEST_F(SummaryTool, MergeRefusesTheSameShardTwiceAndUnlikeSummaries) {
  const std::string fleet = File("fleet", FleetOf(Scenarios()));
  // Two runs over the same file: a and b are accepted together, so each run carries its own
  // identity.
  const std::string a = Explain({"--summary", "--json", fleet}).out;
  const std::string b = Explain({"--summary", "--json", fleet}).out;
  // A merge that already holds a, used to show that a is refused when it comes again inside it.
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
    // Cases that name options build their second summary here. The others use c.second, so
    // c.options[0] is read only when options were given.
    if (second.empty()) {
      std::vector<std::string> args = {"--summary", "--json"};
      args.insert(args.end(), c.options.begin(), c.options.end());
      // --tagged needs the file whose lines carry a "d" tag.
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
    // 48 means both summaries were merged (24+24). A refusal leaves a's 24 and one identity.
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
  // `"version":3` is 11 characters, so only the number changes.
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
    // Both good summaries are still merged around the bad line: 24+24.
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
  // again reads the same path with the same lines, yet it is not refused: a second pass is not the
  // same pass.
  const std::string good = File("good.sum", Explain({"--summary", "--json",
                                                     File("good.json", lines)}).out);
  // Another pass over the same lines: the same pass twice is refused.
  const std::string again = File("again.sum", Explain({"--summary", "--json",
                                                       File("good.json", lines)}).out);
  // A pass over a bad line exits with kExitMalformed but still writes its summary line.
  const Outcome broken_pass =
      Explain({"--summary", "--json", File("broken.json", lines + "not a report\n")});
  ASSERT_EQ(kExitMalformed, broken_pass.status);
  const std::string broken = File("broken.sum", broken_pass.out);
  // The space in the name shows that a name with spaces appears as it is.
  const std::string empty = File("lost shard.sum", "");
  // A merge that refused its empty part. Merging it with again gives 2 merged and 1 refused, so
  // refusals carry through nested merges.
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
    // "summary" is singular only for 1: "merged 1 summary", but "merged 0 summaries".
    const std::string first = "merged " + std::to_string(c.merged) +
                              (c.merged == 1 ? " summary" : " summaries") + ", refused " +
                              std::to_string(c.refused) + "\nreports: ";
    EXPECT_EQ(first, text.out.substr(0, first.size())) << text.out.substr(0, 200);
    // An empty message matches any output, so that case also requires standard error to be empty.
    EXPECT_NE(std::string::npos, text.err.find(c.message)) << text.err;
    if (c.message.empty()) {
      EXPECT_EQ("", text.err);
    }

    // Placed right after --merge, so the parts keep their order.
    args.insert(args.begin() + 1, "--json");
    const Outcome json = Explain(args);
    EXPECT_EQ(c.status, json.status) << json.err;
    // The JSON output is exactly one line, ending in its only newline.
    EXPECT_EQ(json.out.size() - 1, json.out.find('\n')) << "one line";
    const rapidjson::Document d = Json(json.out);
    ASSERT_TRUE(d.IsObject() && d.HasMember("merged") && d.HasMember("refused"));
    EXPECT_EQ(c.merged, d["merged"].GetUint64());
    EXPECT_EQ(c.refused, d["refused"].GetUint64());
    Summary back;
    std::string error;
    ASSERT_TRUE(parse_summary(json.out, &back, &error)) << error;
    // Parsed back, the summary holds the same counts of parts merged and refused.
    EXPECT_EQ(c.merged, back.parts());
    EXPECT_EQ(c.refused, back.refused());
  }
}

// --where keeps only the reports with one of the findings, and the summary
// counts those alone.
TEST_F(SummaryTool, WhereNarrowsTheSummaryToTheMatchingReports) {
  // The fleet's 24 lines, with and without device tags.
  const std::string fleet = FleetOf(Scenarios());
  std::string tagged;
  std::istringstream lines(fleet);
  int device = 0;
  for (std::string line; std::getline(lines, line);) {
    // Tags device-1 to device-24, one per line, for the --tagged run.
    tagged += "device-" + std::to_string(++device) + "\t" + line + "\n";
  }
  const struct {
    // Several --where options keep a report that has any one of them. Thus mode (1) and
    // store-not-directory (3) give 4 reports.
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
  // Tags must not change which reports match, or what is counted.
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
      EXPECT_EQ(c.capture_refused, d["findings"]["capture-refused"]["count"].GetUint64());
    }
  }
}

// A fleet's broken lines are counted by kind with where each kind was
// first met; standard error shows the first ten and how many it left out.
TEST_F(SummaryTool, MalformedLinesAreCountedByKindAndTheirMessagesCapped) {
  std::string fleet;
  // Twelve pairs put the bad lines at 1, 3 and so on up to 23 and the reports at even lines, so
  // the tagged line is 25 and the two {} lines are 26 and 27.
  for (int i = 0; i < 12; ++i) fleet += "not a report\n" + Line(Healthy()) + "\n";
  fleet += "tag\t" + Line(Healthy()) + "\n{}\n{}\n";
  const std::string path = File("fleet", fleet);
  const Outcome outcome = Explain({"--summary", "--json", path});
  EXPECT_EQ(kExitMalformed, outcome.status);
  std::istringstream err(outcome.err);
  std::vector<std::string> messages;
  for (std::string line; std::getline(err, line);) messages.push_back(line);
  // Ten messages and one closing line: 15 malformed lines less the 10 shown leaves 5.
  ASSERT_EQ(11u, messages.size()) << outcome.err;
  EXPECT_NE(std::string::npos, messages[10].find("5 more lines were not reports")) << outcome.err;
  const rapidjson::Document d = Json(outcome.out);
  EXPECT_EQ(12u, d["reports"].GetUint64());
  // 12 not-json, 1 tagged and 2 member-order-or-kind make 15.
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

// Beyond the counters' capacity the digest lists of two orders may differ
// in their ranges, but every count is exact and the guarantee holds.
TEST(Summary, MergedCountsStayExactBeyondTheCounters) {
  Summary whole;
  std::vector<Summary> shards(4);
  std::map<uint64_t, uint64_t> truth;
  // 20000 values from a pool of 5000, far beyond the counters, yet every count outside the digest
  // lists must stay exact.
  const std::vector<uint64_t> stream = Stream(9, 20000, 5000);
  for (size_t i = 0; i < stream.size(); ++i) {
    Report r = Healthy();
    r.payload_hash = Digested(Hex(stream[i]).c_str());
    // Every fifth report has a failed store, so store-inaccessible and its reasons have counts to
    // compare.
    if (i % 5 == 0) r.store = Failed(13);
    Findings findings;
    derive_findings(r, {}, &findings);
    whole.AddReport(r, findings);
    // Reports are dealt to the four shards in turn, and every report goes to the whole as well.
    shards[i % shards.size()].AddReport(r, findings);
    ++truth[stream[i]];
  }
  // A default summary, not one of merge origin, that still takes in all four shards.
  Summary merged;
  std::string error;
  for (const Summary& shard : shards) ASSERT_TRUE(merged.Merge(shard, &error)) << error;
  EXPECT_EQ(whole.reports(), merged.reports());
  EXPECT_EQ(whole.healthy(), merged.healthy());
  EXPECT_EQ(whole.count(FindingCode::kStoreInaccessible),
            merged.count(FindingCode::kStoreInaccessible));
  EXPECT_EQ(whole.reasons(FindingCode::kStoreInaccessible).items(),
            merged.reasons(FindingCode::kStoreInaccessible).items());
  // With 5000 possible values, the merged distinct count cannot be exact.
  EXPECT_FALSE(merged.payload().distinct_exact());
  // The digest counters of the merge and of the one pass must each keep the guarantee against the
  // true counts.
  ExpectGuarantee(merged.payload().others(), truth, stream.size());
  ExpectGuarantee(whole.payload().others(), truth, stream.size());
}

}  // namespace

namespace {

// A summary with a full set of digest counters is a line of far more than a
// report's 64 KiB: --merge still reads it whole.
TEST_F(SummaryTool, MergeReadsSummariesLongerThanAReport) {
  std::string shards[2];
  Report r = Healthy();
  // Each report has its own payload digest and its own source digest, so both counter sets fill
  // and the summary line grows long.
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
    // Each shard's summary must pass 65536 bytes, the size of a report line.
    ASSERT_GT(summary.out.size(), 65536u);
    args.push_back(File("summary" + std::to_string(i), summary.out));
  }
  const Outcome merged = Explain(args);
  EXPECT_EQ(0, merged.status) << merged.err;
  const rapidjson::Document d = Json(merged.out);
  // The two halves of 1200 reports merge into 2400.
  EXPECT_EQ(2400u, d["reports"].GetUint64());
}

}  // namespace
