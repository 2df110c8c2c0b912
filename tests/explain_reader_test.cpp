// SPDX-License-Identifier: Apache-2.0
// The report reader's verdict on good and broken lines: a report read back
// byte for byte, or refused with the first thing wrong named.

#include <stdint.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "explain.h"
#include "explain_cases.h"
#include "explain_run.h"
#include "report.h"
#include "report_lines.h"

namespace {

using namespace explain_cases;

// Each healthy line is read twice: once bare and once with one trailing carriage return. Both must
// give a report whose rewritten line equals the original, so the reader drops the carriage return
// rather than keeping it in any member.
TEST(ExplainReader, HealthyLineIsReadWholeAndCarriageReturnIsAccepted) {
  const Report healthy = Healthy();
  for (const char* suffix : {"", "\r"}) {
    Report report;
    std::string error;
    // ASSERT ends this test at the first refused variant, and the streamed error text says why the
    // reader refused it.
    ASSERT_TRUE(parse_report(Line(healthy) + std::string(suffix), &report, &error)) << error;
    // A round trip alone cannot show whether reader and writer agree on a wrong value. So four
    // members of different kinds are also checked directly: an unsigned inode, an octal mode, a
    // negative lstat result and a label size.
    EXPECT_EQ(Line(healthy), Line(report));
    EXPECT_EQ(15u, report.source_before.inode);
    EXPECT_EQ(0644u, report.payload_after.mode);
    EXPECT_EQ(-1, report.lock.result);
    EXPECT_EQ(25u, report.capture.security_context_bytes);
  }
}

// Each integer kind at its edge: the unsigned 32-bit and 64-bit maxima, the signed 64-bit minimum
// and maximum, the mode limit 07777, the signed 32-bit maximum in the capture's errno, and a kept
// label of 4096 bytes. Each must survive writing and reading unchanged.
TEST(ExplainReader, ExtremeValuesOfEveryKindAreReports) {
  Report r = Healthy();
  r.uid = UINT32_MAX;
  r.source_before.dev = UINT64_MAX;
  r.source_before.size = INT64_MIN;
  r.source_before.mtime_sec = INT64_MAX;
  r.source_before.mode = 07777;
  // The capture's members follow line order: ok, errno, whether a label was kept, and its byte
  // count. A failed capture beside a kept 4096-byte label is still a report the reader takes.
  r.capture = {false, INT32_MAX, true, 4096};
  r.probe = {0, INT64_MAX, 0};
  Report back;
  std::string error;
  ASSERT_TRUE(parse_report(Line(r), &back, &error)) << error;
  EXPECT_EQ(Line(r), Line(back));
}

// Each broken line is the healthy one with a single edit: a Replace, a truncation or appended
// bytes. The messages show how the reader names a member: by position counted from 1, or by dotted
// path for nested ones.
TEST(ExplainReader, BrokenLinesNameTheFirstThingWrong) {
  const std::string good = Line(Healthy());
  const struct {
    std::string line;
    std::string message;
  } kCases[] = {
      {"", "not a JSON object (starts with the end of the line)"},
      {"[]", "not a JSON object (starts with '[')"},
      {"{}", "member 1 is missing, expected \"schema\""},
      {Replace(good, "\"source_security_selinux\"", "\"capture\""),
       "member 7 is \"capture\", expected \"source_security_selinux\""},
      {Replace(good, "{\"schema\"", "{ \"schema\""),
       "member 1 is not a name (found byte 0x20), expected \"schema\""},
      {Replace(good, "\"uid\":0", "\"uid\":4294967296"),
       "\"uid\" is 4294967296, out of range for unsigned 32-bit"},
      {Replace(good, "\"uid\":0", "\"uid\":-1"), "\"uid\" is -1, out of range for unsigned 32-bit"},
      {Replace(good, "\"uid\":0", "\"uid\":00"), "\"uid\" has a leading zero (00)"},
      {Replace(good, "\"uid\":0", "\"uid\":0.0"), "\"uid\" is not an integer (0.)"},
      {Replace(good, "\"uid\":0", "\"uid\":-0"), "\"uid\" is -0"},
      {Replace(good, "\"uid\":0", "\"uid\":\"0\""), "\"uid\" is not an integer (found '\"')"},
      {Replace(good, "\"size\":3", "\"size\":99999999999999999999999"),
       "\"source_before.size\" is 99999999999999999999999, out of range for signed 64-bit"},
      {Replace(good, "\"mode\":493", "\"mode\":4096"),
       "\"source_before.mode\" is 4096, above 07777 (4095)"},
      {Replace(good, "\"result\":0,\"errno\":0,\"dev\":64768,\"inode\":15",
               "\"result\":1,\"errno\":0,\"dev\":64768,\"inode\":15"),
       "\"source_before.result\" is 1, expected 0 or -1"},
      {Replace(good, "\"result\":0,\"errno\":0,\"dev\":64768,\"inode\":15",
               "\"result\":0,\"errno\":5,\"dev\":64768,\"inode\":15"),
       "\"source_before.errno\" is 5 after a successful lstat"},
      {Replace(good, "\"result\":0,\"errno\":0,\"dev\":64768,\"inode\":15",
               "\"result\":-1,\"errno\":2,\"dev\":64768,\"inode\":15"),
       "\"source_before\" has a member after \"errno\", but a failed lstat (\"result\" -1) has "
       "three"},
      {Replace(good, "\"result\":-1,\"errno\":2}", "\"result\":0,\"errno\":0}"),
       "\"lock\" ends after member 3, expected \"dev\""},
      {Replace(good, "\"result\":-1,\"errno\":2}", "\"result\":-1,\"errno\":-2}"),
       "\"lock.errno\" is -2, below 0"},
      {Replace(good, "readonly-diagnostic-v1", "readonly-diagnostic-v2"),
       "\"schema\" is \"brisvane-ota-backup-readonly-diagnostic-v2\", expected "
       "\"brisvane-ota-backup-readonly-diagnostic-v1\""},
      {Replace(good, "\"path\":\"/system/bin/pellacor\"", "\"path\":\"\\/system/bin/pellacor\""),
       "\"source_before.path\" is \"\\/system/bin/pellacor\", expected "
       "\"/system/bin/pellacor\""},
      {Replace(good, "ba7816bf", "BA7816BF"),
       "\"source_hash.sha256\" is not 64 lower-case hexadecimal digits"},
      {Replace(good, "\"ok\":true,\"errno\":0,\"sha256\":\"ba", "\"ok\":false,\"errno\":0,\"sha256\":\"ba"),
       "\"source_hash.sha256\" is not empty although \"ok\" is false"},
      {Replace(good, "\"security_context_bytes\":25", "\"security_context_bytes\":4097"),
       "\"capture.security_context_bytes\" is 4097, above 4096"},
      {Replace(good, "\"has_security_context\":true", "\"has_security_context\":false"),
       "\"capture.security_context_bytes\" is 25 without a label kept"},
      {Replace(good, "\"ok\":true,\"errno\":0,\"has", "\"ok\":1,\"errno\":0,\"has"),
       "\"capture.ok\" is not true or false (found '1')"},
      {Replace(good, "{\"open_errno\":0,\"size\":25", "{\"open_errno\":2,\"size\":25"),
       "\"source_security_selinux.size\" is 25 after a failed open"},
      {Replace(good, "\"size\":25,\"errno\":0", "\"size\":-2,\"errno\":0"),
       "\"source_security_selinux.size\" is -2, below -1"},
      {Replace(good, "\"filesystem_writes\":0", "\"filesystem_writes\":1"),
       "\"filesystem_writes\" is not 0"},
      {Replace(good, "\"store_open_or_begin_called\":false", "\"store_open_or_begin_called\":true"),
       "\"store_open_or_begin_called\" is not false"},
      {good + "x", "bytes after the object: x"},
      {good + "\n", "bytes after the object: \\x0a"},
      {Replace(good, "false}", "false,\"extra\":1}"),
       "has a member after member 16, expected '}'"},
      {good.substr(0, good.find("\"dev\":") + 6),
       "\"source_before.dev\" is not an integer (found the end of the line)"},
      {good.substr(0, 120), "\"source_before\" member 2's name is not closed, expected \"result\""},
      {good.substr(0, good.find("\"capture\"")), "member 6 is missing: the line ends, expected \"capture\""},
      {Replace(good, "\"uid\":0", std::string("\"uid\":\0", 7)),
       "\"uid\" is not an integer (found byte 0x00)"},
      {"{\"schema\":" + std::string(100000, '{'), "\"schema\" is not a string (found '{')"},
      {Replace(good, "\"store\":{", "\"store\":["), "\"store\" is not an object (found '[')"},
      {Replace(good, "\"lock\"", "\"lo\\\"ck\""), "member 13 is \"lo\\\"ck\", expected \"lock\""},
  };
  // Every case must be refused and must set exactly the listed text. If a Replace pattern is not
  // found, the case becomes a "pattern not found" line, and the message check then fails visibly
  // instead of passing quietly.
  for (const auto& c : kCases) {
    // The trace is cut to 200 bytes because one case nests 100,000 opening braces.
    SCOPED_TRACE(c.line.substr(0, 200));
    Report report;
    std::string error;
    EXPECT_FALSE(parse_report(c.line, &report, &error));
    EXPECT_EQ(c.message, error);
  }
}

// Corrupts valid lines at random, many times over: each result must be a
// report that the command could have written byte for byte, or refused
// with exactly one message and no output.
TEST(ExplainReader, MutatedLinesAreReportsOrOneMessage) {
  // Three bases widen where mutations start. One is the healthy line. One has negative times and a
  // non-root runner. In the last, the source's lstat, capture, label query and digest all failed
  // with EACCES, so its snapshots take the short three-member form.
  Report negative = Healthy();
  // -86401 is one day and one second before the epoch, so minus signs appear inside the time
  // members.
  negative.source_before.mtime_sec = negative.source_after.mtime_sec = -86401;
  negative.uid = negative.euid = 2000;
  Report failing = Healthy();
  failing.source_before = failing.source_after = Failed(13);
  failing.capture = {false, 13, false, 0};
  failing.probe = {13, -1, 0};
  failing.source_hash = NotDigested(13);
  const std::vector<std::string> bases = {Line(Healthy()), Line(negative), Line(failing)};

  // A fixed seed draws the same 4000 lines on every run, so a failure reproduces.
  std::mt19937 random(20261217);
  // pick draws uniformly from 0 to n-1, so n must not be zero; the edit loop ensures this by
  // stopping once the line is empty.
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); };
  // These are bytes that matter to JSON and to the reader, including an embedded NUL. Subtracting
  // one from sizeof drops only the terminating NUL, which leaves 26 choices.
  constexpr char kInteresting[] = "{}[]\",:-0123456789ef\\\r\n\0 x";
  int accepted = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string line = bases[pick(bases.size())];
    // One to three edits per line.
    const int edits = 1 + static_cast<int>(pick(3));
    for (int e = 0; e < edits && !line.empty(); ++e) {
      const size_t at = pick(line.size());
      // Half the time any of the 256 byte values, otherwise one of the interesting bytes.
      const char byte = pick(2) == 0 ? static_cast<char>(pick(256))
                                     : kInteresting[pick(sizeof(kInteresting) - 1)];
      // Five edits, drawn with equal odds: overwrite one byte, insert one, erase 1 to 8 bytes
      // (erase clamps at the end), truncate at the drawn offset, or insert a copy of up to 15
      // bytes taken from elsewhere in the line.
      switch (pick(5)) {
        case 0: line[at] = byte; break;
        case 1: line.insert(at, 1, byte); break;
        case 2: line.erase(at, 1 + pick(8)); break;
        // Truncating at offset 0 empties the line, which also ends its edits.
        case 3: line.resize(at); break;
        default: line.insert(at, line.substr(pick(line.size()), pick(16))); break;
      }
    }
    SCOPED_TRACE(line);
    Report report;
    std::string error;
    // An accepted line must be exactly what Line writes for the parsed report, apart from one
    // trailing carriage return. So the reader never accepts a spelling that the writer would not
    // produce.
    if (parse_report(line, &report, &error)) {
      ++accepted;
      std::string bare = line;
      if (!bare.empty() && bare.back() == '\r') bare.pop_back();
      EXPECT_EQ(bare, Line(report));
    } else {
      // A refusal must always come with a message.
      EXPECT_FALSE(error.empty());
    }
    // The whole tool, every fortieth time, line fed as standard input.
    if (i % 40 != 0 || line.find('\n') != std::string::npos) continue;
    // Lines that hold a newline were skipped above, because standard input would split them in
    // two. The appended newline makes this input one complete line.
    const Outcome outcome = Explain({"--json"}, line + "\n");
    // A line of spaces, tabs and carriage returns only, or an empty one, counts as blank. The tool
    // must then write nothing anywhere and exit 0.
    const bool blank = line.find_first_not_of(" \t\r") == std::string::npos;
    if (blank) {
      EXPECT_EQ(0, outcome.status);
      EXPECT_EQ("", outcome.out + outcome.err);
    } else if (outcome.status == 0) {
      EXPECT_EQ(1u, Lines(outcome.out));
      EXPECT_EQ("", outcome.err);
    } else {
      EXPECT_EQ(kExitMalformed, outcome.status);
      EXPECT_EQ("", outcome.out);
      EXPECT_EQ(1u, Lines(outcome.err));
    }
  }
  // Some edits (a changed digit) leave a valid report behind.
  EXPECT_GT(accepted, 0);
}

}  // namespace
