// SPDX-License-Identifier: Apache-2.0
// The --summary --json line: read back as it was written, up to the largest
// summary there can be, and foreign or damaged lines refused with the reason.

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cohorts.h"
#include "distinct_counter.h"
#include "explain.h"
#include "explain_run.h"
#include "findings.h"
#include "heavy_hitters.h"
#include "report.h"
#include "report_lines.h"
#include "summary.h"
#include "summary_cases.h"

namespace {

using namespace summary_cases;

// A device counter full of registers, as its JSON object.
std::string FullDevices() {
  std::string state = "h";
  // The repeat count follows from kRegisters, with integer division at each step, so the state
  // fills every register.
  for (size_t i = 0; i < DistinctCounter::kRegisters * 6 / 8 / 3; ++i) state += "UVFR";
  DistinctCounter counter;
  std::string error;
  // Decoding the state gives the count, so the object's count matches its state.
  EXPECT_TRUE(counter.Decode(state, &error)) << error;
  return "{\"count\":" + std::to_string(counter.Count()) + ",\"exact\":false,\"state\":\"" +
         state + "\"}";
}

// The largest summary there can be: tagged, with every reason key of every
// code and every way a digest can be missing, counts of many digits, full
// counters with ranges, every device counter full, a full cohort table of
// the longest values, and the longest file names kept.
std::string LargestSummaryLine() {
  // A 15-digit count makes every number in the line long.
  constexpr uint64_t kCount = 123456789012345;
  const std::string devices = FullDevices();
  std::string findings;
  uint64_t reports = 0;
  std::vector<std::pair<FindingCode, std::vector<uint32_t>>> all_keys;
  for (int i = 0; i < kFindingCodeCount; ++i) {
    const FindingCode code = static_cast<FindingCode>(i);
    std::vector<uint32_t> code_keys;
    const ReasonKind kind = reason_kind(code);
    // Each code's reason keys run up to the last key of its kind: word reasons 0 to 5, errno
    // reasons up to kErrnoNegative, member sets up to 8191, and codes without reasons get the
    // single key 0.
    const uint32_t last = kind == ReasonKind::kWord    ? 5
                          : kind == ReasonKind::kErrno ? kErrnoNegative
                          : kind == ReasonKind::kMembers ? (1u << 13) - 1
                                                         : 0;
    // Member-set keys start at 1, so for them 8191 keys are listed.
    for (uint32_t key = kind == ReasonKind::kMembers ? 1 : 0; key <= last; ++key) {
      code_keys.push_back(key);
    }
    all_keys.emplace_back(code, code_keys);
  }
  // reports is four times the largest per-code count, so no code's count can exceed the number of
  // reports.
  for (const auto& entry : all_keys) {
    const uint64_t count = kCount * entry.second.size();
    reports = std::max(reports, count);
  }
  reports *= 4;
  for (const auto& entry : all_keys) {
    const FindingCode code = entry.first;
    // Each code counts kCount once per reason key, and its root count equals its count, so its
    // reasons add up to its count.
    const uint64_t count = kCount * entry.second.size();
    findings += std::string(findings.empty() ? "" : ",") + "\"" + finding_info(code).code +
                "\":{\"severity\":\"" + severity_name(finding_info(code).severity) +
                "\",\"count\":" + std::to_string(count) + ",\"share\":0.25,\"root\":" +
                std::to_string(count) + ",\"devices\":" + devices + ",\"root_devices\":" +
                devices;
    if (reason_kind(code) != ReasonKind::kNone) {
      findings += ",\"reasons\":{";
      for (uint32_t key : entry.second) {
        findings += (key == entry.second.front() ? "\"" : ",\"") + reason_text(code, key) +
                    "\":" + std::to_string(kCount);
      }
      findings += "},\"reason_devices\":{";
      // Device counters per reason are written for at most Summary::kReasonDevices keys.
      for (size_t i = 0; i < entry.second.size() && i < Summary::kReasonDevices; ++i) {
        findings += (i == 0 ? "\"" : ",\"") + reason_text(code, entry.second[i]) + "\":" + devices;
      }
      findings += "}";
    }
    findings += "}";
  }
  std::string malformed;
  // Every malformed kind is given the longest file name allowed, kMaxFileBytes.
  for (int i = 0; i < kMalformedKindCount; ++i) {
    malformed += std::string(i == 0 ? "" : ",") + "\"" +
                 malformed_kind_name(static_cast<MalformedKind>(i)) + "\":{\"count\":" +
                 std::to_string(kCount) + ",\"first_file\":\"" +
                 std::string(MalformedTally::kMaxFileBytes, 'f') + "\",\"first_line\":" +
                 std::to_string(kCount) + "}";
  }
  // The codes are sorted because entries with equal counts are rendered in code order.
  auto digests = [&](std::vector<FindingCode> why) {
    std::sort(why.begin(), why.end());  // the order of equal counts
    std::string no_digest;
    uint64_t without = 0;
    for (FindingCode code : why) {
      std::vector<uint32_t> code_keys = {0};
      for (const auto& entry : all_keys) {
        // Each code's keys are taken from all_keys, falling back to {0}, and a key whose reason
        // text is empty writes no "reason" member.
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
    const uint64_t with = reports - without;
    std::string values;
    // The digest table fills all kCapacity slots, each with a range of 9 between at_least and
    // at_most.
    for (uint64_t i = 0; i < HeavyHitters::kCapacity; ++i) {
      values += std::string(i == 0 ? "" : ",") + "{\"sha256\":\"" + Hex(i) +
                "\",\"at_least\":" + std::to_string(kCount) +
                ",\"at_most\":" + std::to_string(kCount + 9) +
                ",\"counter\":" + std::to_string(kCount + 9) + "}";
    }
    std::string filter;
    // The filter's length is kFilterBytes/3*4 + 4, where the integer division drops the remainder
    // first, and its last three characters are replaced.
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
    // The "all" member keeps only the count and exact flag of the device object, cut before
    // "state" and closed again, while each verdict gets a full device object.
    std::string text = "\"reports\":" + std::to_string(count) + ",\"verdicts\":{\"healthy\":0," +
                       "\"note\":0,\"warning\":0,\"problem\":" + std::to_string(count) +
                       ",\"inconclusive\":0},\"devices\":{\"all\":" +
                       devices.substr(0, devices.find(",\"state\"")) + "}";
    for (const char* verdict : {"healthy", "note", "warning", "problem", "inconclusive"}) {
      text += ",\"" + std::string(verdict) + "\":" + devices;
    }
    return text + "}";
  };
  // The rows together hold kCapacity × per_row, about half the reports, and "other" takes the
  // rest.
  const uint64_t per_row = reports / (2 * CohortTable::kCapacity);
  std::string rows;
  for (size_t i = 0; i < CohortTable::kCapacity; ++i) {
    std::string value = std::to_string(i);
    // Each value is padded on the left with 'v' to kMaxTagBytes and ends in its row number, so no
    // two rows share a value.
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
  // The cohort field "2" matches "by" in the options, and "counted" covers every report.
  const std::string cohorts =
      "\"cohorts\":{\"field\":\"2\",\"capacity\":" + std::to_string(CohortTable::kCapacity) +
      ",\"counted\":" + std::to_string(reports) + ",\"unseen_at_most\":0,\"rows\":[" + rows +
      "],\"other\":{" + group(reports - per_row * CohortTable::kCapacity) +
      ",\"findings\":{}},\"dropped\":\"\"}";
  using C = FindingCode;
  // The line is closed with a newline, because the rendered lines it is compared with end in one.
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
  // The 429 indices in 0..2999 that are divisible by 7 all carry Hex(7), while each other index
  // carries its own digest, which pushes the distinct values past the counters.
  for (int i = 0; i < 3000; ++i) {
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
    // The trailing newline is stripped before parsing, because Rendered adds it back.
    ASSERT_TRUE(parse_summary(c.line.substr(0, c.line.size() - 1), &summary, &error)) << error;
    const std::string again = Rendered(summary);
    // The hand-made line writes its shares in its own way.
    if (&c != &kCases[3]) {
      EXPECT_EQ(c.line, again);
    }
    Summary back;
    // Parsing the rendering and rendering it again must give the same line, so rendering is a
    // fixed point.
    ASSERT_TRUE(parse_summary(again, &back, &error)) << error;
    EXPECT_EQ(again, Rendered(back));
    // Every rendering must fit within kMaxSummaryLineBytes.
    EXPECT_LE(again.size(), kMaxSummaryLineBytes);
  }
  // The largest line must exceed half of kMaxSummaryLineBytes, which keeps the bound close to the
  // real maximum.
  EXPECT_GT(largest.size(), kMaxSummaryLineBytes / 2) << "the bound is far from the largest";
}

TEST(SummaryJson, ForeignOrDamagedLinesAreRefusedWithTheReason) {
  Summary fleet;
  fleet.Identify(std::string(32, 'f'));
  Report r = Healthy();
  Findings findings;
  // The valid line comes from a one-report summary of a healthy report, with findings derived
  // without options.
  derive_findings(r, {}, &findings);
  fleet.AddReport(r, findings);
  const std::string good = Rendered(fleet);
  // replaced changes only the first match, and if the text is missing it flags a test failure and
  // returns the line unchanged.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    const size_t at = text.find(from);
    EXPECT_NE(std::string::npos, at) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
  };
  // 18446744073709551616 is 2^64, one past the largest 64-bit count, and the half-length line has
  // an empty message because any error message contains the empty string.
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
    // Each line must be refused, and the error must contain the case's message.
    EXPECT_FALSE(parse_summary(c.line, &summary, &error));
    EXPECT_NE(std::string::npos, error.find(c.message)) << error;
  }
}

}  // namespace
