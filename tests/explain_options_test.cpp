// SPDX-License-Identifier: Apache-2.0
// The tool's options and exit statuses, run in-process on files in a
// temporary directory: usage errors, --where, --brief, --fail-on, --json,
// --summary and --tagged.

#include <stdio.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "explain.h"
#include "explain_cases.h"
#include "explain_run.h"
#include "file_helpers.h"
#include "findings.h"
#include "report.h"
#include "report_lines.h"

namespace {

using namespace explain_cases;

// Each case runs the tool in-process on files in the test's directory and checks the exit status
// and the line counts of both output streams.
TEST_F(ExplainTool, ExitStatuses) {
  const std::string good = File("good", good_ + good_);
  const std::string bad = File("bad", good_ + "{}\n" + good_);
  const std::string missing = dir_.Join("missing");
  // euid 2000 alone makes the run non-root; with store, lock and marker readable its findings
  // reach note only, so --fail-on note fails it and --fail-on warning does not.
  Report r = Healthy();
  r.euid = 2000;
  const std::string notes = File("notes", Line(r) + "\n");
  // The table also fixes which status wins: an input that is missing or a directory outranks
  // malformed lines, malformed lines outrank --fail-on findings, and each usage error writes two
  // lines to standard error.
  const struct {
    std::vector<std::string> args;
    int status;
    size_t out_lines;
    size_t err_lines;
  } kCases[] = {
      {{"--json", good}, 0, 2, 0},
      {{"--json", bad}, kExitMalformed, 2, 1},
      {{"--json", missing, good}, kExitNoInput, 2, 1},
      {{"--json", bad, missing}, kExitNoInput, 2, 2},
      {{"--json", dir_.path()}, kExitNoInput, 0, 1},
      {{"--frobnicate", good}, kExitUsage, 0, 2},
      {{"-x"}, kExitUsage, 0, 2},
      {{"--source-sha256", "abc", good}, kExitUsage, 0, 2},
      {{"--payload-sha256=" + std::string(63, 'a') + "g", good}, kExitUsage, 0, 2},
      {{"--source-sha256"}, kExitUsage, 0, 2},
      {{"--summary", "--json", bad}, kExitMalformed, 1, 1},
      {{"--version"}, 0, 1, 0},
      {{"--json", "--", good}, 0, 2, 0},
      {{"--json", File("empty", "")}, kExitMalformed, 0, 1},
      {{"--summary", File("blank", "\n \r\n\t\n")}, kExitMalformed, 13, 1},
      {{"--json", "--fail-on", "note", notes}, kExitFindings, 1, 0},
      {{"--json", "--fail-on=warning", notes}, 0, 1, 0},
      {{"--json", "--fail-on", "problem", good}, 0, 2, 0},
      {{"--json", "--fail-on", "note", notes, bad}, kExitMalformed, 3, 1},
      {{"--json", "--fail-on", "note", notes, missing}, kExitNoInput, 1, 1},
      {{"--fail-on", "fatal", good}, kExitUsage, 0, 2},
      {{"--where", "no-such-code", good}, kExitUsage, 0, 2},
      {{"--merge", "--summary", good}, kExitUsage, 0, 2},
      {{"--merge", "--fail-on", "problem", good}, kExitUsage, 0, 2},
      {{"--summary", "--by", "1", good}, kExitUsage, 0, 2},
      {{"--summary", "--tagged", "--by", "build", good}, kExitUsage, 0, 2},
      {{"--summary", "--tagged", "--by", "17", good}, kExitUsage, 0, 2},
      {{"--fields", "device", good}, kExitUsage, 0, 2},
      {{"--tagged", "--fields", "device,2", good}, kExitUsage, 0, 2},
      {{"--tagged", "--fields", "a,a", good}, kExitUsage, 0, 2},
      {{"--tagged", "--fields", "a b", good}, kExitUsage, 0, 2},
      {{"--json", "--fail-on", "problem:2", good}, kExitUsage, 0, 2},
      {{"--summary", "--fail-on", "problem:101", good}, kExitUsage, 0, 2},
      {{"--summary", "--fail-on", "problem:1.1234567", good}, kExitUsage, 0, 2},
      {{"--summary", "--fail-on", "problem:", good}, kExitUsage, 0, 2},
  };
  // The joined arguments go into the trace so a failing row can be told apart.
  for (const auto& c : kCases) {
    std::string shown;
    for (const std::string& arg : c.args) shown += arg + " ";
    SCOPED_TRACE(shown);
    const Outcome outcome = Explain(c.args);
    EXPECT_EQ(c.status, outcome.status) << outcome.err;
    EXPECT_EQ(c.out_lines, Lines(outcome.out)) << outcome.out;
    EXPECT_EQ(c.err_lines, Lines(outcome.err)) << outcome.err;
  }
}

// A reason that the code can never have is a usage error that lists the
// reasons it can have; members of *-changed match every reason listing them.
TEST_F(ExplainTool, WhereCannotSilentlyMiss) {
  // The payload's inode, size and ctime_nsec move between snapshots, so payload-changed lists
  // those three members.
  Report moved = Healthy();
  moved.payload_after.inode = 99;
  moved.payload_after.size = 57;
  moved.payload_after.ctime_nsec += 1;
  // A lock that failed with EACCES gives lock-inaccessible with reason EACCES.
  Report locked = Healthy();
  locked.lock = Failed(13);
  // The first report matches only payload-changed filters, the second only lock-inaccessible ones,
  // and the third is healthy.
  const std::string fleet = File("fleet", Line(moved) + "\n" + Line(locked) + "\n" + good_);
  // A changed-code reason lists snapshot members, and a report matches a list whose members all
  // moved, in any order; an errno reason must be spelt in capitals as Linux names it.
  const struct {
    std::string where;
    int status;
    std::string says;  // in the message, or the lines of the output
  } kCases[] = {
      {"lock-inaccessible:eacces", kExitUsage,
       "--where lock-inaccessible:eacces: the reason of lock-inaccessible is an errno name as "
       "Linux spells it (EACCES, ENOENT, ENOTDIR, ...), or the number of one without a name"},
      {"active-present:foo", kExitUsage,
       "--where active-present:foo: active-present has no reason: give the code alone"},
      {"capture-refused:link", kExitUsage,
       "the reasons of capture-refused are symlink, owner, mode, label-size, type-or-changed"},
      {"payload-changed:inod", kExitUsage,
       "the reason of payload-changed is one or more of the snapshot's members, joined by "
       "commas: result,errno,dev,inode,uid,gid,mode,links,size,mtime_sec,mtime_nsec,"
       "ctime_sec,ctime_nsec"},
      {"payload-changed:", kExitUsage, "one or more of the snapshot's members"},
      {"payload-changed:inode", 0, "\"line\":1,"},
      {"payload-changed:ctime_nsec,inode", 0, "\"line\":1,"},
      {"payload-changed:inode,size,ctime_nsec", 0, "\"line\":1,"},
      {"payload-changed:mtime_sec", 0, ""},
      {"lock-inaccessible:EACCES", 0, "\"line\":2,"},
      {"lock-inaccessible:EIO", 0, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.where);
    const Outcome outcome = Explain({"--json", "--where", c.where, fleet});
    EXPECT_EQ(c.status, outcome.status) << outcome.err;
    // A usage error leaves standard output empty; when the expected text starts with '-' it is the
    // head of the message and must follow the program name at once, otherwise it is only searched
    // for.
    if (c.status == kExitUsage) {
      EXPECT_EQ(0u, outcome.err.find("ota_backup_explain: " + (c.says[0] == '-' ? c.says : "")))
          << outcome.err;
      EXPECT_NE(std::string::npos, outcome.err.find(c.says)) << outcome.err;
      EXPECT_EQ("", outcome.out);
    } else {
      // An empty says means no report matched: mtime_sec is not among the moved members and EIO is
      // not the lock's errno; find("") returns 0, so the second check then holds without effect.
      EXPECT_EQ(c.says.empty() ? 0u : 1u, Lines(outcome.out)) << outcome.out;
      EXPECT_NE(std::string::npos, outcome.out.find(c.says)) << outcome.out;
    }
  }
}

// The short form: the verdict line and the root causes with their next
// steps; a healthy report is one line. It is a form of the text alone.
TEST_F(ExplainTool, BriefGivesTheAnswerAndWhatToDo) {
  // A payload digest refused with errno 40 makes the second report a payload-symlink problem.
  Report r = Healthy();
  r.payload_hash = NotDigested(40);
  const std::string path = File("fleet", good_ + Line(r) + "\n");
  Outcome outcome = Explain({"--brief", path});
  // Status stays 0 despite the problem, as no --fail-on was given.
  EXPECT_EQ(0, outcome.status) << outcome.err;
  EXPECT_EQ(path + ":1: healthy\n" + path +
                ":2: problem: payload-symlink:\n"
                "  /data/local/tmp/update_extract/agent is a symbolic link: opening it without\n"
                "  following links gave ELOOP (40), and a staged update is the file itself\n"
                "root causes:\n"
                "  problem: payload-symlink\n"
                "    /data/local/tmp/update_extract/agent is a symbolic link: opening it without\n"
                "    following links gave ELOOP (40), and a staged update is the file itself\n"
                "    next: stage the update file itself at the path, not a link to it (ls -l\n"
                "          /data/local/tmp/update_extract/agent shows where the link points)\n",
            outcome.out);
  // --brief combines with neither --json nor --summary: each pairing is a usage error with nothing
  // written to standard output.
  for (const char* other : {"--json", "--summary"}) {
    outcome = Explain({"--brief", other, path});
    EXPECT_EQ(kExitUsage, outcome.status) << other;
    EXPECT_EQ("", outcome.out);
  }
}

// Nothing shows an inconclusive report healthy: --fail-on fails it at any
// severity.
TEST_F(ExplainTool, FailOnFailsInconclusiveReportsAtAnySeverity) {
  // Uid 65534 with store, lock and marker all failing with EACCES leaves nothing of the device
  // visible, giving the inconclusive verdict.
  Report r = Healthy();
  r.uid = r.euid = 65534;
  r.store = r.lock = r.active = Failed(13);
  const std::string path = File("inconclusive", Line(r) + "\n");
  // Even the mildest threshold, note, fails it.
  for (const char* severity : {"note", "warning", "problem"}) {
    const Outcome outcome = Explain({"--fail-on", severity, "--json", path});
    EXPECT_EQ(kExitFindings, outcome.status) << severity;
    EXPECT_NE(std::string::npos, outcome.out.find("\"verdict\":\"inconclusive\""));
  }
}

TEST_F(ExplainTool, JsonFindingsCarryReasonOnlyWhenTheCodeHasOne) {
  Report r = Healthy();
  // Store ENOENT gives the store-absent note; a payload digest that failed with errno 5 gives
  // payload-digest-failed with reason EIO.
  r.store = Failed(2);
  r.payload_hash = NotDigested(5);
  // An expected payload digest in capital hex is accepted (status 0); as no payload digest was
  // taken it cannot be compared, which gives payload-digest-unverified with no reason member.
  const Outcome outcome = Explain({"--json", "--payload-sha256", std::string(64, 'A')},
                                  Line(r) + "\n");
  EXPECT_EQ(0, outcome.status) << outcome.err;
  rapidjson::Document document;
  document.Parse(outcome.out.c_str());
  ASSERT_FALSE(document.HasParseError()) << outcome.out;
  const rapidjson::Value& findings = document["findings"];
  // The three findings come in the order checked below: the failed digest, the unverified
  // expectation, then the absent store.
  ASSERT_EQ(3u, findings.Size()) << outcome.out;
  EXPECT_STREQ("payload-digest-failed", findings[0]["code"].GetString());
  EXPECT_STREQ("warning", findings[0]["severity"].GetString());
  EXPECT_STREQ("EIO", findings[0]["reason"].GetString());
  EXPECT_STREQ("payload-digest-unverified", findings[1]["code"].GetString());
  EXPECT_FALSE(findings[1].HasMember("reason"));
  EXPECT_STREQ("store-absent", findings[2]["code"].GetString());
  EXPECT_STREQ("note", findings[2]["severity"].GetString());
}

TEST_F(ExplainTool, SummaryCountsFindingsAndBoundsDistinctDigests) {
  std::string fleet;
  Report r = Healthy();
  // 1002 distinct payload digests: more than the counters hold, so the
  // distinct count is a bound; the 1000th value, seen twice more, is still
  // counted exactly.
  for (int i = 0; i < 1002; ++i) {
    // %064x writes i as 64 hex digits with leading zeros, e.g. 999 as ...03e7, so each of the 1002
    // lines has its own payload digest.
    char hex[65];
    snprintf(hex, sizeof(hex), "%064x", i);
    r.payload_hash = Digested(hex);
    // Odd i runs as euid 1000: 501 of the 1002 lines, and the two reports appended later keep euid
    // 1000, making 503 not-root findings.
    r.euid = i % 2 == 0 ? 0 : 1000;
    fleet += Line(r) + "\n";
  }
  // 0x3e7 is 999, the digest of the 1000th line, written twice more below so it is counted three
  // times.
  const char* thrice = "00000000000000000000000000000000000000000000000000000000000003e7";
  r.payload_hash = Digested(thrice);
  // One line that is no report: 1 malformed line, and 1004 reports in all.
  fleet += Line(r) + "\n" + "not a report\n";
  // Only the last report has a failed source digest (errno 5), so source-digest-failed counts 1
  // and the source has 1003 reports with a digest.
  r.source_hash = NotDigested(5);
  fleet += Line(r) + "\n";

  const Outcome json = Explain({"--summary", "--json"}, fleet);
  EXPECT_EQ(kExitMalformed, json.status);
  rapidjson::Document d;
  d.Parse(json.out.c_str());
  ASSERT_FALSE(d.HasParseError()) << json.out;
  EXPECT_EQ(1004u, d["reports"].GetUint64());
  EXPECT_EQ(1u, d["malformed"].GetUint64());
  // Every code appears in the findings object, with a count of 0 where none was found, as for
  // store-absent.
  EXPECT_EQ(kFindingCodeCount, static_cast<int>(d["findings"].MemberCount()));
  EXPECT_EQ(503u, d["findings"]["not-root"]["count"].GetUint64());
  // The share is 503 / 1004 = 0.500996..., compared at six decimals.
  EXPECT_DOUBLE_EQ(0.500996, d["findings"]["not-root"]["share"].GetDouble());
  EXPECT_EQ(1u, d["findings"]["source-digest-failed"]["count"].GetUint64());
  EXPECT_EQ(0u, d["findings"]["store-absent"]["count"].GetUint64());
  const rapidjson::Value& payload = d["payload_sha256"];
  // 1002 distinct values exceed the 1000 counters, so the distinct count is only a lower bound,
  // more_than 1000, and at most 1 value went unseen.
  EXPECT_FALSE(payload["distinct"]["exact"].GetBool());
  EXPECT_EQ(1000u, payload["distinct"]["more_than"].GetUint64());
  EXPECT_EQ(1000u, payload["values"].Size());
  EXPECT_EQ(1u, payload["unseen_at_most"].GetUint64());
  EXPECT_EQ(0u, payload["without_digest"].GetUint64());
  // The digest seen three times has exact bounds, 3 and 3, and sorts first.
  EXPECT_STREQ(thrice, payload["values"][0]["sha256"].GetString());
  EXPECT_EQ(3u, payload["values"][0]["at_least"].GetUint64());
  EXPECT_EQ(3u, payload["values"][0]["at_most"].GetUint64());
  // All 1003 digested source values are one digest, the healthy report's.
  EXPECT_EQ(1003u, d["source_sha256"]["values"][0]["at_least"].GetUint64());
  EXPECT_EQ(1u, d["source_sha256"]["without_digest"].GetUint64());

  const Outcome text = Explain({"--summary"}, fleet);
  EXPECT_EQ(0u, text.out.find("reports: 1004, malformed lines: 1\n")) << text.out;
  const std::string top = "payload sha256: 1004 reports with a digest, more than 1000 distinct "
                          "values\n  the 10 most frequent values:\n    " + std::string(thrice) +
                          "          3\n";
  // The block runs from the payload header to the "every value on more than 1 in 1000" line: the
  // header, the "10 most frequent" line and ten values make 12 lines.
  const size_t at = text.out.find(top);
  ASSERT_NE(std::string::npos, at) << text.out;
  // Ten digests of a member are shown, not more.
  const size_t end = text.out.find("  every value on more than 1 in 1000", at);
  EXPECT_EQ(12u, Lines(text.out.substr(at, end - at))) << text.out;
}

TEST_F(ExplainTool, HelpAndVersionToAFullDeviceExit74) {
  for (const char* option : {"--help", "--version"}) {
    SCOPED_TRACE(option);
    // /dev/full opens but fails every write with ENOSPC, so printing help or the version must end
    // with kExitOutput and the error text on standard error.
    FILE* full = fopen("/dev/full", "w");
    ASSERT_NE(nullptr, full) << ErrnoText();
    FILE* err = tmpfile();
    ExplainIo io;
    io.out = full;
    io.err = err;
    EXPECT_EQ(kExitOutput, explain_main({option}, io));
    fclose(full);
    EXPECT_NE(std::string::npos, ReadAll(err).find("No space left on device"));
  }
}

TEST_F(ExplainTool, TaggedLinesCarryTheirTagAndUntaggedOnesSayWhy) {
  Report r = Healthy();
  r.store = Failed(2);
  // A tag may hold spaces; the tab ends it.
  const std::string tagged = "pixel-7a 0042\t" + Line(r) + "\n";
  // The second line has an empty tag and the third none; both are refused as untagged, so only the
  // first gives output.
  Outcome outcome = Explain({"--json", "--tagged"}, tagged + "\t" + good_ + good_);
  EXPECT_EQ(kExitMalformed, outcome.status);
  EXPECT_EQ(0u, outcome.out.find("{\"file\":\"-\",\"line\":1,\"tag\":\"pixel-7a 0042\","
                                 "\"verdict\":\"note\",\"findings\":[{\"code\":\"store-absent\""))
      << outcome.out;
  EXPECT_EQ(1u, Lines(outcome.out));
  EXPECT_NE(std::string::npos, outcome.err.find("-:2: not a report: no tag: with --tagged"));
  EXPECT_NE(std::string::npos, outcome.err.find("-:3: not a report: no tag"));

  // In the text form the tag follows the location in brackets.
  outcome = Explain({"--tagged"}, tagged);
  EXPECT_EQ(0u, outcome.out.find("-:1 [pixel-7a 0042]: note: store-absent: "
                                 "/data/.hollimar-ota-transactions does\n"))
      << outcome.out;

  // Without --tagged the same line is refused, and the message says why.
  outcome = Explain({"--json"}, tagged);
  EXPECT_EQ(kExitMalformed, outcome.status);
  EXPECT_NE(std::string::npos,
            outcome.err.find("(a tag before the report? read TAG<TAB>REPORT lines with "
                             "--tagged)\n"))
      << outcome.err;
  // A tag is at most 256 bytes.
  outcome = Explain({"--json", "--tagged"}, std::string(257, 't') + "\t" + good_);
  EXPECT_EQ(kExitMalformed, outcome.status);
  EXPECT_EQ(0u, Explain({"--json", "--tagged"}, std::string(256, 't') + "\t" + good_).status);
}

}  // namespace
