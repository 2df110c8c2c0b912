// SPDX-License-Identifier: Apache-2.0
// What reaches a terminal from outside (file names, tag fields, pieces of a
// line) is shown, never acted on; and lines that are almost reports (cut
// short, or a report re-encoded by a JSON library) are named for what they
// are.

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "explain.h"
#include "explain_run.h"
#include "malformed.h"
#include "report.h"
#include "report_lines.h"
#include "text_checks.h"
#include "text_format.h"

namespace {

using report_lines::Failed;
using report_lines::Healthy;
using report_lines::Line;
using report_lines::NotDigested;
using text_checks::RawControl;

// ESC, every C1 control (U+0080 to U+009F) and every bidirectional
// embedding, override and isolate, as UTF-8.
std::string Hostile() {
  std::string text = "\033[31m";
  for (unsigned c = 0x80; c <= 0x9f; ++c) {
    text += static_cast<char>(0xc2);
    text += static_cast<char>(c);
  }
  for (unsigned c = 0xaa; c <= 0xae; ++c) text += std::string("\xe2\x80") + static_cast<char>(c);
  for (unsigned c = 0xa6; c <= 0xa9; ++c) text += std::string("\xe2\x81") + static_cast<char>(c);
  return text;
}

// Every byte of text as \xNN.
std::string Hex(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) out += std::string("\\x") + kHex[c >> 4] + kHex[c & 15];
  return out;
}

TEST(TextSafety, CharactersATerminalActsOnAreShownAsBytes) {
  const struct {
    std::string text;
    std::string shown;
  } kCases[] = {
      {"\033", "\\x1b"},
      {"\t\n\r", "\\x09\\x0a\\x0d"},
      {"\x7f", "\\x7f"},
      {"\xc2\x80", "\\xc2\\x80"},  // U+0080, the first C1 control
      {"\xc2\x9b", "\\xc2\\x9b"},  // U+009B, CSI
      {"\xc2\x9f", "\\xc2\\x9f"},  // U+009F, the last
      {"\xe2\x80\xaa", "\\xe2\\x80\\xaa"},  // U+202A LRE
      {"\xe2\x80\xae", "\\xe2\\x80\\xae"},  // U+202E RLO
      {"\xe2\x81\xa6", "\\xe2\\x81\\xa6"},  // U+2066 LRI
      {"\xe2\x81\xa9", "\\xe2\\x81\\xa9"},  // U+2069 PDI
      {"\xe2\x80\x8e", "\\xe2\\x80\\x8e"},  // U+200E LRM, as the HTML pages show it
      {"\xe2\x80\x8f", "\\xe2\\x80\\x8f"},  // U+200F RLM
      {"\xd8\x9c", "\\xd8\\x9c"},          // U+061C ALM
      {"\xff", "\\xff"},                    // no UTF-8
      {"\xc2", "\\xc2"},                    // a sequence cut short
      {"\xc1\x9b", "\\xc1\\x9b"},           // an overlong form of CSI's byte
      // Their neighbours are text.
      {"a\\b", "a\\b"},
      {"\xc2\xa0", "\xc2\xa0"},          // U+00A0
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
      {"\xe2\x80\xa9", "\xe2\x80\xa9"},  // U+2029, before the overrides
      {"\xe2\x80\xaf", "\xe2\x80\xaf"},  // U+202F, after them
      {"\xe2\x81\xa5", "\xe2\x81\xa5"},  // U+2065, before the isolates
      {"\xe2\x81\xaa", "\xe2\x81\xaa"},  // U+206A, after them
      {"\xf0\x9f\x93\xb1", "\xf0\x9f\x93\xb1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(Hex(c.text));
    EXPECT_EQ(c.shown, escape_control(c.text));
    EXPECT_EQ(std::string::npos, RawControl(escape_control(c.text)));
  }
  EXPECT_EQ("\\x1b[31m" + Hex(Hostile().substr(5)), escape_control(Hostile()));
}

// A fleet whose file names and tag fields carry every such character: no
// output that shows them lets one through, and each shows them escaped.
class HostileNames : public ExplainFiles {
 protected:
  void SetUp() override {
    hostile_ = Hostile();
    report_ = Line(Healthy()) + "\n";
    Report worse = Healthy();
    worse.payload_hash = NotDigested(13);
    worse.payload_before = worse.payload_after = Failed(13);
    // Devices in two rings, each named with the characters; one line is no
    // report at all.
    const std::string fleet = "dev-1" + hostile_ + "\tring" + hostile_ + "\t" + report_ +
                              "dev-2" + hostile_ + "\tring" + hostile_ + "\t" + report_ +
                              "dev-3\tplain\t" + Line(worse) + "\n" +
                              "dev-4" + hostile_ + "\tring" + hostile_ + "\t{}\n";
    fleet_ = File("fleet" + hostile_ + ".txt", fleet);
    const Outcome summary = Explain({"--summary", "--json", "--tagged", "--fields", "device,ring",
                                     "--by", "ring", fleet_});
    ASSERT_EQ(kExitMalformed, summary.status) << summary.err;
    summary_ = File("summary" + hostile_ + ".json", summary.out);
  }

  // shown: how CSI must stand in the output, or nullptr where no name or
  // field is part of it.
  static void ExpectShownNotActed(const std::string& what, const Outcome& outcome,
                                  const char* shown) {
    SCOPED_TRACE(what);
    const size_t out = RawControl(outcome.out);
    const size_t err = RawControl(outcome.err);
    EXPECT_EQ(std::string::npos, out) << Hex(outcome.out.substr(out == std::string::npos ? 0 : out, 16))
                                      << " in\n" << outcome.out;
    EXPECT_EQ(std::string::npos, err) << outcome.err;
    if (shown == nullptr) return;
    EXPECT_NE(std::string::npos, (outcome.out + outcome.err).find(shown))
        << outcome.out << outcome.err;
  }

  std::string hostile_;
  std::string report_;
  std::string fleet_;
  std::string summary_;
};

TEST_F(HostileNames, NoOutputActsOnThem) {
  const std::vector<std::string> tagged = {"--tagged", "--fields", "device,ring"};
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.begin(), tagged.begin(), tagged.end());
    return args;
  };
  const std::string untagged = File("one" + hostile_ + ".json", report_ + "{\"a\" : 1}\n");
  const struct {
    const char* what;
    std::vector<std::string> args;
    // CSI as its two bytes; OpenMetrics doubles each backslash of a label.
    const char* shown = "\\xc2\\x9b";
  } kRuns[] = {
      {"verdict lines and the message of a line that is no report", with({fleet_})},
      {"a file name without tags", {untagged}},
      {"--brief", with({"--brief", fleet_})},
      {"--summary: the first malformed line's file", with({"--summary", fleet_})},
      {"--summary --by: the rows", with({"--summary", "--by", "ring", fleet_})},
      {"--by --baseline: the cohorts compared",
       with({"--summary", "--by", "ring", "--baseline", "plain", fleet_})},
      {"--by --baseline with no such row", with({"--summary", "--by", "ring", "--baseline",
                                                 "ring" + hostile_ + "x", fleet_})},
      {"--summary --by --openmetrics: the rows' labels",
       with({"--summary", "--by", "ring", "--openmetrics", fleet_}), "\\\\xc2\\\\x9b"},
      {"--merge: rows and the first malformed line's file", {"--merge", summary_}},
      {"--merge --openmetrics", {"--merge", "--openmetrics", summary_}, "\\\\xc2\\\\x9b"},
      {"--merge of a part that is no summary", {"--merge", summary_, fleet_}},
      {"--compare (of counts only)", {"--compare", summary_, summary_}, nullptr},
      {"--trend: files as labels, --by rows", {"--trend", "--by", "ring", summary_, summary_}},
      {"--trend --label", {"--trend", "--label", "a" + hostile_, "--label", "b", summary_,
                           summary_}},
      {"--compare with a file that is no summary", {"--compare", summary_, fleet_}},
      {"a file that cannot be opened", {fleet_ + "-missing"}},
      {"an option's value", {"--fail-on", "note" + hostile_, fleet_}},
      {"--where's value", {"--where", "source-absent:" + hostile_, fleet_}},
  };
  for (const auto& run : kRuns) ExpectShownNotActed(run.what, Explain(run.args), run.shown);
}

// ------------------------------------------------------------ almost reports

Report Failing() {
  Report r = Healthy();
  r.source_before = r.source_after = Failed(13);
  r.capture = {false, 13, false, 0};
  r.probe = {13, -1, 0};
  r.source_hash = NotDigested(13);
  r.uid = r.euid = 2000;
  r.payload_before.mtime_sec = r.payload_after.mtime_sec = -86401;
  return r;
}

MalformedKind KindOf(const std::string& line, const char** hint, std::string* error) {
  Report report;
  ReportFault fault = ReportFault::kStructure;
  if (parse_report(line, &report, error, &fault)) {
    ADD_FAILURE() << "a report: " << line;
    return MalformedKind::kNotJson;
  }
  return classify_malformed(line, fault, hint);
}

// Every way a line can end early: inside a name, a string, a number, a
// literal, a digest or an object, and at every member boundary.
TEST(AlmostReports, EveryLineCutShortIsCutShort) {
  for (const Report& r : {Healthy(), Failing()}) {
    const std::string line = Line(r);
    Report report;
    ASSERT_TRUE(parse_report(line, &report, nullptr));
    // A line of "{" alone is the first line of a pretty-printed report.
    for (size_t length = 2; length < line.size(); ++length) {
      const std::string cut = line.substr(0, length);
      SCOPED_TRACE(cut);
      const char* hint = nullptr;
      std::string error;
      EXPECT_EQ("cut-short", std::string(malformed_kind_name(KindOf(cut, &hint, &error))))
          << error;
      ASSERT_NE(nullptr, hint);
      EXPECT_NE(std::string::npos, std::string(hint).find("collector that stopped reading"));
      EXPECT_NE(std::string::npos, std::string(hint).find("full disk"));
    }
  }
}

TEST(AlmostReports, OtherLinesKeepTheirKinds) {
  const std::string good = Line(Healthy());
  const std::string v2 = "{\"schema\":\"brisvane-ota-backup-readonly-diagnostic-v2\"";
  const struct {
    std::string line;
    const char* kind;
  } kCases[] = {
      // Another schema, whole or cut after its identifier.
      {v2 + good.substr(good.find(",\"uid\"")), "other-schema"},
      {v2 + ",\"uid\":0", "other-schema"},
      // Cut inside text that is not a report's.
      {"{\"schemx", "not-json"},
      {"{\"schema\":\"brisvane-ota-backup-writable", "other-schema"},
      {good.substr(0, good.find("\"uid\"")) + "\"euid\":0", "not-json"},
      // A whole line with something wrong before its end.
      {good.substr(0, good.size() - 1) + ",\"extra\":1}", "member-order-or-kind"},
      {good.substr(0, good.find(",\"euid\"")) + "}", "member-order-or-kind"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    const char* hint = nullptr;
    std::string error;
    EXPECT_STREQ(c.kind, malformed_kind_name(KindOf(c.line, &hint, &error))) << error;
  }
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at == std::string::npos) return "pattern not found: " + from;
  return text.replace(at, from.size(), to);
}

// What a JSON library's round trip makes of a report: other escapes, other
// spacing, the same document. Each gets one message that says so, and no
// message shows a backslash as \x5c.
TEST(AlmostReports, ReportsReEncodedAreNamedSo) {
  const std::string good = Line(Healthy());
  std::string spaced;
  for (char c : good) spaced += c == ':' ? std::string(": ") : c == ',' ? std::string(", ") : std::string(1, c);
  const struct {
    const char* name;
    std::string line;
  } kCases[] = {
      {"an escaped solidus", Replace(good, "\"/system/bin/pellacor\"", "\"\\/system\\/bin\\/pellacor\"")},
      {"a \\u escape", Replace(good, "\"schema\"", "\"sch\\u0065ma\"")},
      {"a \\u escape in the schema", Replace(good, "\"brisvane", "\"\\u0062risvane")},
      {"spaces after ':' and ','", spaced},
      {"spaces around the object", " {" + good.substr(1, good.size() - 2) + "} "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const char* hint = nullptr;
    std::string error;
    EXPECT_STREQ("re-encoded", malformed_kind_name(KindOf(c.line, &hint, &error)));
    ASSERT_NE(nullptr, hint);
    const Outcome outcome = Explain({"--json"}, c.line + "\n");
    EXPECT_EQ(kExitMalformed, outcome.status);
    EXPECT_EQ(1u, std::count(outcome.err.begin(), outcome.err.end(), '\n')) << outcome.err;
    EXPECT_NE(std::string::npos, outcome.err.find("re-encoded by a JSON library?")) << outcome.err;
    EXPECT_NE(std::string::npos, outcome.err.find("only in spacing or in how strings are escaped"));
    EXPECT_EQ(std::string::npos, outcome.err.find("\\x5c")) << outcome.err;
  }
  // A different value is no re-encoding of a report.
  const char* hint = nullptr;
  std::string error;
  EXPECT_STRNE("re-encoded",
               malformed_kind_name(KindOf(Replace(spaced, "\"uid\": 0", "\"uid\": -1"), &hint, &error)));
}

// Through the tool: each line cut at a member boundary is told as cut short,
// counted as such in a summary, kept by a merge; a summary written before
// the kind existed still merges.
class CutShortLines : public ExplainFiles {};

TEST_F(CutShortLines, ToldCountedAndMerged) {
  const std::string good = Line(Healthy());
  std::string lines;
  size_t cuts = 0;
  for (size_t at = 1; at < good.size(); ++at) {
    if (good[at] != ',') continue;
    // Before and after the comma between two members.
    lines += good.substr(0, at) + "\n" + good.substr(0, at + 1) + "\n";
    cuts += 2;
  }
  const std::string path = File("cut.json", good + "\n" + lines);
  Outcome outcome = Explain({"--json", path});
  EXPECT_EQ(kExitMalformed, outcome.status);
  size_t told = 0;
  for (size_t at = 0; (at = outcome.err.find("(cut short? the line ends inside a report", at)) !=
                      std::string::npos;
       ++at) {
    ++told;
  }
  EXPECT_EQ(cuts, told) << outcome.err;

  outcome = Explain({"--summary", path});
  const size_t row = outcome.out.find("\n  cut-short ");
  ASSERT_NE(std::string::npos, row) << outcome.out;
  std::istringstream words(outcome.out.substr(row));
  std::string kind, count, first, at, where;
  words >> kind >> count >> first >> at >> where;
  EXPECT_EQ(std::to_string(cuts), count);
  EXPECT_EQ(path + ":2", where);

  outcome = Explain({"--summary", "--json", path});
  rapidjson::Document summary;
  summary.Parse(outcome.out.c_str());
  ASSERT_FALSE(summary.HasParseError()) << outcome.out;
  EXPECT_EQ(cuts, summary["malformed_kinds"]["cut-short"]["count"].GetUint64());
  EXPECT_EQ(0u, summary["malformed_kinds"]["other-schema"]["count"].GetUint64());
  EXPECT_EQ(0u, summary["malformed_kinds"]["out-of-range"]["count"].GetUint64());
  const std::string now = File("now.json", outcome.out);

  // The same summary as a tool without the new kinds wrote it: none met.
  Outcome plain = Explain({"--summary", "--json", File("good.json", good + "\n")});
  std::string before = plain.out;
  const size_t kinds = before.find(",\"cut-short\":");
  ASSERT_NE(std::string::npos, kinds) << before;
  const std::string added = ",\"cut-short\":{\"count\":0},\"re-encoded\":{\"count\":0}";
  ASSERT_EQ(kinds, before.find(added)) << before;
  before.erase(kinds, added.size());
  const std::string old = File("old.json", before);

  outcome = Explain({"--merge", "--json", now, old});
  EXPECT_EQ(kExitMalformed, outcome.status) << outcome.err;  // the malformed lines it counted
  rapidjson::Document merged;
  merged.Parse(outcome.out.c_str());
  ASSERT_FALSE(merged.HasParseError()) << outcome.out << outcome.err;
  EXPECT_EQ(2u, merged["merged"].GetUint64());
  EXPECT_EQ(0u, merged["refused"].GetUint64());
  EXPECT_EQ(cuts, merged["malformed_kinds"]["cut-short"]["count"].GetUint64());
}

}  // namespace
