// SPDX-License-Identifier: Apache-2.0
// The explanation tool below its process boundary: the reader's verdict on
// good and broken lines, the findings catalogue, the renderers and the
// driver's statuses, run in-process on files in a temporary directory.

#include <errno.h>
#include <stdio.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "errno_names.h"
#include "explain.h"
#include "explain_run.h"
#include "file_helpers.h"
#include "findings.h"
#include "line_reader.h"
#include "render.h"
#include "report.h"
#include "report_lines.h"
#include "temp_dir.h"
#include "text_checks.h"

namespace {

using report_lines::Digested;
using report_lines::Failed;
using report_lines::Healthy;
using report_lines::Line;
using report_lines::NotDigested;
using report_lines::Present;

// Only the first match is replaced. When the pattern is missing, the result is a marker string, so
// a case built on it fails visibly instead of quietly testing an unchanged line.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at == std::string::npos) return "pattern not found: " + from;
  return text.replace(at, from.size(), to);
}

// Counts newline bytes, so a final line without a newline is not counted.
size_t Lines(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// ---------------------------------------------------------------- reading

TEST(ExplainReader, HealthyLineIsReadWholeAndCarriageReturnIsAccepted) {
  // The healthy line is read bare and with one trailing carriage return. Both must rewrite to the
  // same line, so the carriage return is dropped, not stored.
  const Report healthy = Healthy();
  for (const char* suffix : {"", "\r"}) {
    Report report;
    std::string error;
    // ASSERT ends this test at the first refusal, and the reader's message is streamed with it.
    ASSERT_TRUE(parse_report(Line(healthy) + std::string(suffix), &report, &error)) << error;
    // The round trip checks every member at once. The four field checks below hold values of
    // different kinds fixed, which a round trip cannot do.
    EXPECT_EQ(Line(healthy), Line(report));
    EXPECT_EQ(15u, report.source_before.inode);
    EXPECT_EQ(0644u, report.payload_after.mode);
    EXPECT_EQ(-1, report.lock.result);
    EXPECT_EQ(25u, report.capture.security_context_bytes);
  }
}

// Every integer kind at its limit must round-trip: unsigned 32-bit and 64-bit maxima, the signed
// 64-bit extremes, mode 07777, and the largest kept label of 4096 bytes.
TEST(ExplainReader, ExtremeValuesOfEveryKindAreReports) {
  Report r = Healthy();
  r.uid = UINT32_MAX;
  r.source_before.dev = UINT64_MAX;
  r.source_before.size = INT64_MIN;
  r.source_before.mtime_sec = INT64_MAX;
  r.source_before.mode = 07777;
  // Capture members in line order: ok, errno, label kept, label bytes.
  r.capture = {false, INT32_MAX, true, 4096};
  r.probe = {0, INT64_MAX, 0};
  Report back;
  std::string error;
  ASSERT_TRUE(parse_report(Line(r), &back, &error)) << error;
  EXPECT_EQ(Line(r), Line(back));
}

// Each case is the healthy line with one edit, and the message must name the first defect in
// reading order. Members are counted from 1, and nested ones are named by dotted path.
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
  // Each case must be refused with exactly its text. A case whose Replace pattern was missing
  // carries a "pattern not found" line instead and fails here.
  for (const auto& c : kCases) {
    // Cut to 200 bytes because one case is 100,000 nested braces long.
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
  // Three starting points: healthy; negative times with a non-root runner; and a source whose
  // every step failed with EACCES, giving the short form of a failed snapshot.
  Report negative = Healthy();
  // -86401 is one day and one second before the epoch, so the time members carry a sign.
  negative.source_before.mtime_sec = negative.source_after.mtime_sec = -86401;
  negative.uid = negative.euid = 2000;
  Report failing = Healthy();
  failing.source_before = failing.source_after = Failed(13);
  failing.capture = {false, 13, false, 0};
  failing.probe = {13, -1, 0};
  failing.source_hash = NotDigested(13);
  const std::vector<std::string> bases = {Line(Healthy()), Line(negative), Line(failing)};

  // A fixed seed repeats the same 4000 lines on every run.
  std::mt19937 random(20261217);
  // Uniform over 0 to n-1, so n must be positive; the edit loop stops on an empty line to keep it
  // so.
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); };
  // Bytes that matter to JSON and to the reader, including an embedded NUL. Subtracting one from
  // sizeof excludes only the terminator, leaving 26 choices.
  constexpr char kInteresting[] = "{}[]\",:-0123456789ef\\\r\n\0 x";
  int accepted = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string line = bases[pick(bases.size())];
    // One to three edits per line.
    const int edits = 1 + static_cast<int>(pick(3));
    for (int e = 0; e < edits && !line.empty(); ++e) {
      const size_t at = pick(line.size());
      // Any byte value half the time, an interesting one otherwise.
      const char byte = pick(2) == 0 ? static_cast<char>(pick(256))
                                     : kInteresting[pick(sizeof(kInteresting) - 1)];
      // The edits are overwrite, insert, erase 1 to 8 bytes (erase clamps at the end), truncate,
      // and insert a copy of up to 15 bytes from elsewhere in the line.
      switch (pick(5)) {
        case 0: line[at] = byte; break;
        case 1: line.insert(at, 1, byte); break;
        case 2: line.erase(at, 1 + pick(8)); break;
        // Truncating at 0 empties the line and ends its edits.
        case 3: line.resize(at); break;
        default: line.insert(at, line.substr(pick(line.size()), pick(16))); break;
      }
    }
    SCOPED_TRACE(line);
    Report report;
    std::string error;
    // An accepted line must equal what Line writes for the parsed report, less one trailing
    // carriage return, so no spelling the writer would not produce gets through.
    if (parse_report(line, &report, &error)) {
      ++accepted;
      std::string bare = line;
      if (!bare.empty() && bare.back() == '\r') bare.pop_back();
      EXPECT_EQ(bare, Line(report));
    } else {
      // A refusal always carries a message.
      EXPECT_FALSE(error.empty());
    }
    // The whole tool, every fortieth time, line fed as standard input.
    if (i % 40 != 0 || line.find('\n') != std::string::npos) continue;
    // A line that holds a newline would be two lines on standard input and was skipped above. The
    // appended newline completes this one.
    const Outcome outcome = Explain({"--json"}, line + "\n");
    // Spaces, tabs and carriage returns alone, or nothing, make a blank line. The tool must then
    // write nothing at all and exit 0.
    const bool blank = line.find_first_not_of(" \t\r") == std::string::npos;
    if (blank) {
      EXPECT_EQ(0, outcome.status);
      EXPECT_EQ("", outcome.out + outcome.err);
    } else if (outcome.status == 0) {
      // A success prints one JSON line and nothing on standard error.
      EXPECT_EQ(1u, Lines(outcome.out));
      EXPECT_EQ("", outcome.err);
    } else {
      // A failure must be the malformed status, with no output and one message line.
      EXPECT_EQ(kExitMalformed, outcome.status);
      EXPECT_EQ("", outcome.out);
      EXPECT_EQ(1u, Lines(outcome.err));
    }
  }
  // Some edits (a changed digit) leave a valid report behind.
  EXPECT_GT(accepted, 0);
}

// ---------------------------------------------------------------- findings

std::vector<std::string> Codes(const Report& r, const Expectations& expected = {}) {
  // Each finding is formatted as "code", as "code(reason)" when finding_reason gives text, and
  // with "<-cause" appended when another finding accounts for it. The order is the one
  // derive_findings produced.
  Findings findings;
  derive_findings(r, expected, &findings);
  std::vector<std::string> codes;
  for (const Finding& f : findings) {
    const std::string reason = finding_reason(f);
    codes.push_back(std::string(finding_info(f.code).code) +
                    (reason.empty() ? "" : "(" + reason + ")") +
                    (f.has_cause ? std::string("<-") + finding_info(f.cause).code : ""));
  }
  return codes;
}

// Returns the message of the first finding with this code. When no finding has it, the result is
// "no CODE", so the comparison fails with the missing code named.
std::string MessageOf(const Report& r, const std::string& code, const Expectations& e = {}) {
  Findings findings;
  derive_findings(r, e, &findings);
  for (const Finding& f : findings) {
    if (code == finding_info(f.code).code) return finding_message(f, r, e);
  }
  return "no " + code;
}

// The healthy report's source digest; as the render tests show, the payload's is kMessage448.
const std::string kAbc = report_lines::kAbc;

// What the command reports of a source that is no regular file but can be
// opened (a directory, a named pipe): the capture refuses it, the label
// query finds no label, the digest refuses it.
void RefusedAsNotRegular(Report& r) {
  // The capture refuses with 22, which the messages spell EINVAL. The label query opens the file
  // and reports errno 61, which the catalogue reads as no label, and the digest is refused without
  // errno.
  r.capture = {false, 22, false, 0};
  r.probe = {0, -1, 61};
  r.source_hash = NotDigested(0);
}
// A digest that matches nothing in the healthy report, used as a wrong expectation.
const std::string kOther(64, 'e');

// One report per rule of the catalogue: how it differs from a healthy one,
// and its findings as "code(reason)<-cause".
struct CatalogueCase {
  // Describes the case, and also labels its trace.
  const char* name;
  // Applied to a fresh healthy report.
  std::function<void(Report&)> change;
  // The findings exactly as Codes formats them, in derive_findings order.
  std::vector<std::string> codes;
  // Expected source and payload digests; an empty list expects nothing.
  Expectations expected = {};
};

// Built once, on first use, and shared by the catalogue, render and inode tests.
const std::vector<CatalogueCase>& CatalogueCases() {
  static const std::vector<CatalogueCase> kCases = {
      {"healthy", [](Report&) {}, {}},
      {"not root", [](Report& r) { r.euid = 2000; }, {"not-root"}},
      {"source absent: capture, probe and digest say nothing more",
       [](Report& r) {
         // ENOENT at both looks. The capture says ok with errno 2, and the label query and digest
         // fail with ENOENT; none of these is reported beyond source-absent.
         r.source_before = r.source_after = Failed(2);
         r.capture = {true, 2, false, 0};
         r.probe = {2, -1, 0};
         r.source_hash = NotDigested(2);
       },
       {"source-absent"}},
      {"source inaccessible: its code explains the others",
       [](Report& r) {
         // Every step failed with EACCES, and one finding with that reason covers them all.
         r.source_before = r.source_after = Failed(13);
         r.capture = {false, 13, false, 0};
         r.probe = {13, -1, 0};
         r.source_hash = NotDigested(13);
       },
       {"source-inaccessible(EACCES)"}},
      {"source changed during the run",
       [](Report& r) {
         // Size 3 becomes 5 and the nanoseconds move. The changed members are listed in snapshot
         // order, and the digest refusal goes back to the change.
         r.source_after.size = 5;
         r.source_after.mtime_nsec += 1;
         r.source_hash = NotDigested(0);
       },
       {"source-changed(size,mtime_nsec)", "source-digest-refused(changed)<-source-changed"}},
      {"source vanished during the run",
       [](Report& r) { r.source_after = Failed(2); },
       {"source-changed(result,errno,dev,inode,uid,gid,mode,links,size,mtime_sec,mtime_nsec,"
        "ctime_sec,ctime_nsec)"}},
      {"close failed after the label was read",
       [](Report& r) { r.capture = {false, 5, true, 25}; },
       {"capture-close-failed(EIO)"}},
      {"capture refused a symbolic link",
       [](Report& r) {
         // Mode 0777 beside ELOOP from the label query and the digest marks a symbolic link. Both
         // failures go back to the capture refusal.
         r.source_before.mode = r.source_after.mode = 0777;
         r.capture = {false, 22, false, 0};
         r.probe = {40, -1, 0};
         r.source_hash = NotDigested(40);
       },
       {"capture-refused(symlink)", "label-probe-failed(ELOOP)<-capture-refused",
        "source-digest-failed(ELOOP)<-capture-refused"}},
      {"capture refused another owner",
       [](Report& r) {
         // Owner 1000 instead of root makes the owner the reason for the refusal.
         r.source_before.uid = r.source_after.uid = 1000;
         r.capture = {false, 22, false, 0};
       },
       {"capture-refused(owner)"}},
      {"capture refused a mode",
       [](Report& r) {
         // 04755 carries the set-user-ID bit, so it is not one of the accepted modes 0700, 0750
         // and 0755.
         r.source_before.mode = r.source_after.mode = 04755;
         r.capture = {false, 22, false, 0};
       },
       {"capture-refused(mode)"}},
      {"capture refused a label of 4097 bytes",
       [](Report& r) {
         // The label query measured 4097 bytes, one more than the capture keeps.
         r.capture = {false, 22, false, 0};
         r.probe = {0, 4097, 0};
       },
       {"capture-refused(label-size)"}},
      {"capture refused a directory",
       [](Report& r) {
         // Two links fit a directory or a linked special file. The capture's reason is
         // type-or-changed, while the digest names links as its reason.
         r.source_before.links = r.source_after.links = 2;
         RefusedAsNotRegular(r);
       },
       {"capture-refused(type-or-changed)", "source-unlabelled<-capture-refused",
        "source-digest-refused(links)<-capture-refused"}},
      {"capture refused a socket: the label query and the digest could not open it",
       [](Report& r) {
         // ENXIO (6) on opening: the label query and digest failures go back to the capture
         // refusal.
         r.capture = {false, 22, false, 0};
         r.probe = {6, -1, 0};
         r.source_hash = NotDigested(6);
       },
       {"capture-refused(type-or-changed)", "label-probe-failed(ENXIO)<-capture-refused",
        "source-digest-failed(ENXIO)<-capture-refused"}},
      {"capture refused a file that changed: the change accounts for it",
       [](Report& r) {
         // A new inode at the second look accounts for the capture refusal.
         r.source_after.inode = 99;
         r.capture = {false, 22, false, 0};
       },
       {"source-changed(inode)", "capture-refused(type-or-changed)<-source-changed"}},
      {"capture failed on its own",
       [](Report& r) { r.capture = {false, 5, false, 0}; },
       {"capture-failed(EIO)"}},
      {"capture failed with a code the lstat did not show",
       [](Report& r) {
         // The capture's EIO is not the lstat's EACCES, so it is not folded into
         // source-inaccessible and stands as its own finding.
         r.source_before = r.source_after = Failed(13);
         r.capture = {false, 5, false, 0};
         r.probe = {13, -1, 0};
         r.source_hash = NotDigested(13);
       },
       {"source-inaccessible(EACCES)", "capture-failed(EIO)"}},
      {"no label on a filesystem with attributes",
       [](Report& r) {
         // The capture succeeded without a label, and the query's errno 61 confirms there is none:
         // unlabelled.
         r.capture = {true, 0, false, 0};
         r.probe = {0, -1, 61};
       },
       {"source-unlabelled"}},
      {"no extended attributes",
       [](Report& r) {
         // Errno 95, which the errno test pins as EOPNOTSUPP, means no extended attributes at all.
         r.capture = {true, 0, false, 0};
         r.probe = {0, -1, 95};
       },
       {"source-xattr-unsupported"}},
      {"label query failed", [](Report& r) { r.probe = {0, -1, 5}; }, {"label-probe-failed(EIO)"}},
      {"label open failed with an unnamed code",
       [](Report& r) { r.probe = {41, -1, 0}; },
       {"label-probe-failed(41)"}},
      {"label changed between capture and probe",
       [](Report& r) { r.probe = {0, 30, 0}; },
       {"label-mismatch"}},
      {"label appeared after an unlabelled capture",
       [](Report& r) { r.capture = {true, 0, false, 0}; },
       {"label-mismatch"}},
      {"label kept by a failed close differs from the probe",
       [](Report& r) {
         // The capture kept 25 bytes before its close failed, but the query found no label. So the
         // close failure, the missing label and the mismatch are all reported.
         r.capture = {false, 5, true, 25};
         r.probe = {0, -1, 61};
       },
       {"capture-close-failed(EIO)", "source-unlabelled", "label-mismatch"}},
      {"a repeated read leaves EINTR beside ok: no finding",
       [](Report& r) {
         // EINTR left in the digest's errno beside a digest that was taken, with a capture that
         // kept 25 bytes, gives no finding.
         r.source_hash.error = 4;
         r.capture = {true, 0, true, 25};
       },
       {}},
      {"digest refusals by reason",
       [](Report& r) {
         // Two links refuse the source digest. A payload of size 0 refused without errno is
         // empty-or-special, which explains why its digest was refused.
         r.source_before.links = r.source_after.links = 2;
         r.source_hash = NotDigested(0);
         r.payload_before.size = r.payload_after.size = 0;
         r.payload_hash = NotDigested(0);
       },
       {"source-digest-refused(links)", "payload-empty-or-special",
        "payload-digest-refused(empty)<-payload-empty-or-special"}},
      {"payload that is a symbolic link",
       [](Report& r) {
         // A payload with a symbolic link's mode, whose digest failed with ELOOP.
         r.payload_before.mode = r.payload_after.mode = 0777;
         r.payload_hash = NotDigested(40);
       },
       {"payload-symlink", "payload-digest-failed(ELOOP)<-payload-symlink"}},
      {"payload of size 0 that could not be opened is still no usable file",
       [](Report& r) {
         // The EACCES goes back to not-root. Size 0 still gives empty-or-special, because a failed
         // open shows nothing of the file's type.
         r.euid = 2000;
         r.payload_before.size = r.payload_after.size = 0;
         r.payload_hash = NotDigested(13);
       },
       {"not-root", "payload-empty-or-special", "payload-digest-failed(EACCES)<-not-root"}},
      {"a link that appeared during the run is a change, not what stood there",
       [](Report& r) {
         // With the inode changed, the ELOOP is not taken for a link at the path, and it has no
         // cause.
         r.payload_after.inode = 99;
         r.payload_hash = NotDigested(40);
       },
       {"payload-changed(inode)", "payload-digest-failed(ELOOP)"}},
      {"digest refused a file above 40 MiB, and one of unknown cause",
       [](Report& r) {
         // 41943041 is 40 MiB (41943040 bytes) plus one, refused as too large. The payload's
         // refusal, with no size reason, goes to empty-or-special.
         r.source_before.size = r.source_after.size = 41943041;
         r.source_hash = NotDigested(0);
         r.payload_hash = NotDigested(0);
       },
       {"source-digest-refused(too-large)", "payload-empty-or-special",
        "payload-digest-refused(type-or-changed)<-payload-empty-or-special"}},
      {"digest read failed", [](Report& r) { r.payload_hash = NotDigested(5); },
       {"payload-digest-failed(EIO)"}},
      {"expected digests: one matches in another case, one does not",
       [](Report& r) { (void)r; },
       {"payload-digest-mismatch"},
       {{kAbc}, {std::string(64, 'e')}}},
      {"expected source digest differs", [](Report&) {}, {"source-digest-mismatch"},
       {{kOther}, {}}},
      {"expected digests without digests",
       [](Report& r) {
         // Digests are expected on both sides but none was taken. Each unverified finding goes
         // back to why its digest is missing.
         r.source_hash = NotDigested(5);
         r.payload_hash = NotDigested(0);
       },
       {"source-digest-failed(EIO)", "source-digest-unverified<-source-digest-failed",
        "payload-empty-or-special",
        "payload-digest-refused(type-or-changed)<-payload-empty-or-special",
        "payload-digest-unverified<-payload-digest-refused"},
       {{kAbc}, {kAbc}}},
      {"payload absent",
       [](Report& r) {
         // ENOENT at both looks.
         r.payload_before = r.payload_after = Failed(2);
         r.payload_hash = NotDigested(2);
       },
       {"payload-absent"}},
      {"payload inaccessible, then changed",
       [](Report& r) {
         // EACCES at the first look and ENOTDIR at the second: errno is the only changed member.
         r.payload_before = Failed(13);
         r.payload_after = Failed(20);
         r.payload_hash = NotDigested(13);
       },
       {"payload-inaccessible(EACCES)", "payload-changed(errno)"}},
      {"payload replaced during the run",
       [](Report& r) {
         // A new inode and a moved ctime second mark a replacement.
         r.payload_after.inode = 99;
         r.payload_after.ctime_sec += 1;
       },
       {"payload-changed(inode,ctime_sec)"}},
      {"store absent", [](Report& r) { r.store = Failed(2); }, {"store-absent"}},
      {"store inaccessible hides lock and active",
       [](Report& r) { r.store = r.lock = r.active = Failed(13); },
       {"store-inaccessible(EACCES)"}},
      {"lock and active present",
       [](Report& r) {
         // Present takes the mode third, the size fourth and, where given, the link count fifth. A
         // present lock is a note and a present active marker a warning, as the verdict test
         // shows.
         r.lock = Present(17, 0, 0644, 0);
         r.active = Present(18, 0, 0644, 9);
       },
       {"lock-present", "active-present"}},
      {"lock and active inaccessible in a readable store",
       [](Report& r) {
         // EIO on the lock and ENOTDIR on the marker. The marker's ENOTDIR shows that the store is
         // no directory, while the lock's EIO has no cause.
         r.lock = Failed(5);
         r.active = Failed(20);
       },
       {"store-not-directory", "lock-inaccessible(EIO)",
        "active-inaccessible(ENOTDIR)<-store-not-directory"}},
      {"the store is a file: both entries give ENOTDIR",
       [](Report& r) { r.lock = r.active = Failed(20); },
       {"store-not-directory", "lock-inaccessible(ENOTDIR)<-store-not-directory",
        "active-inaccessible(ENOTDIR)<-store-not-directory"}},
      {"not root: refusals go back to the runner, the unverified digest to the refusal",
       [](Report& r) {
         // The runner's refusals go back to not-root. The unverified payload digest goes to the
         // payload's inaccessibility, which is one step nearer.
         r.uid = r.euid = 2000;
         r.payload_before = r.payload_after = Failed(13);
         r.payload_hash = NotDigested(13);
         r.store = r.lock = r.active = Failed(13);
       },
       {"not-root", "payload-inaccessible(EACCES)<-not-root",
        "payload-digest-unverified<-payload-inaccessible", "store-inaccessible(EACCES)<-not-root"},
       {{}, {kAbc}}},
      {"euid 0 is root for access checks: a refusal is not the runner's",
       [](Report& r) {
         // Real uid 2000 but euid 0: access is checked as root, so the EPERM belongs to the
         // device.
         r.uid = 2000;
         r.capture = {false, 1, false, 0};
       },
       {"not-root", "capture-failed(EPERM)"}},
      {"a refusal through another euid",
       [](Report& r) {
         // Through euid 2000, the label query's EPERM goes back to not-root.
         r.euid = 2000;
         r.probe = {1, -1, 0};
       },
       {"not-root", "label-probe-failed(EPERM)<-not-root"}},
      {"digest of a moving payload goes back to its change",
       [](Report& r) {
         // A size change refuses the digest. The unverified expectation goes back to that refusal,
         // and the refusal to the change.
         r.payload_after.size = 99;
         r.payload_hash = NotDigested(0);
       },
       {"payload-changed(size)", "payload-digest-refused(changed)<-payload-changed",
        "payload-digest-unverified<-payload-digest-refused"},
       {{}, {kAbc}}},
      {"an absent source leaves its expected digest unverified",
       [](Report& r) {
         // The absent source again, this time with an expected digest that stays unverified.
         r.source_before = r.source_after = Failed(2);
         r.capture = {true, 2, false, 0};
         r.probe = {2, -1, 0};
         r.source_hash = NotDigested(2);
       },
       {"source-absent", "source-digest-unverified<-source-absent"},
       {{kAbc}, {}}},
      {"several expected digests: any one of them is accepted", [](Report&) {}, {},
       {{kOther, kAbc}, {kOther, report_lines::kMessage448}}},
      // A name with 0 links was unlinked as lstat looked at it: a change of
      // the path, not a kind of file, and its digest goes back to it.
      {"source with 0 links at both looks",
       [](Report& r) {
         // 0 links at both looks is read as a change of the path, not as a kind of file.
         r.source_before.links = r.source_after.links = 0;
         r.source_hash = NotDigested(0);
       },
       {"source-changed(links)", "source-digest-refused(changed)<-source-changed"}},
      {"payload with 0 links, then another file",
       [](Report& r) {
         // 0 links at the first look and a new inode at the second: both members are listed.
         r.payload_before.links = 0;
         r.payload_after.inode = 99;
         r.payload_hash = NotDigested(0);
       },
       {"payload-changed(inode,links)", "payload-digest-refused(changed)<-payload-changed"}},
      {"payload with 2 links, then another file: the change, not the links",
       [](Report& r) {
         // Two links, then another inode. The change explains the digest refusal, not the links.
         r.payload_before.links = 2;
         r.payload_after.inode = 99;
         r.payload_hash = NotDigested(0);
       },
       {"payload-changed(inode,links)", "payload-digest-refused(changed)<-payload-changed"}},
      {"store absent, then its lock gives ENOTDIR: a file appeared",
       [](Report& r) {
         // ENOENT for the store, then ENOTDIR below it, means something appeared there.
         // store-changed comes last in the list, yet it accounts for both earlier findings.
         r.store = Failed(2);
         r.lock = Failed(20);
       },
       {"store-absent<-store-changed", "lock-inaccessible(ENOTDIR)<-store-changed",
        "store-changed"}},
      {"source refused with 0 links: the change, not its type",
       [](Report& r) {
         // 0 links turn the capture refusal into a consequence of the change, not of the file's
         // type.
         r.source_before.links = r.source_after.links = 0;
         r.capture = {false, 22, false, 0};
         r.source_hash = NotDigested(0);
       },
       {"source-changed(links)", "capture-refused(type-or-changed)<-source-changed",
        "source-digest-refused(changed)<-source-changed"}},
      {"label of 1 byte, its NUL alone: an empty label",
       [](Report& r) {
         // A one-byte label holds only its terminating NUL, so it counts as no label.
         r.capture = {true, 0, true, 1};
         r.probe = {0, 1, 0};
       },
       {"source-unlabelled"}},
      {"label of 4097 bytes",
       [](Report& r) {
         // One byte above the 4096 the capture keeps.
         r.capture = {false, 22, false, 0};
         r.probe = {0, 4097, 0};
       },
       {"capture-refused(label-size)"}},
      {"label of 0 bytes",
       [](Report& r) {
         // Zero bytes is refused by size too.
         r.capture = {false, 22, false, 0};
         r.probe = {0, 0, 0};
       },
       {"capture-refused(label-size)"}},
      {"empty source that the capture took",
       [](Report& r) {
         // The digest refusal comes before its cause here, because that is the order
         // derive_findings gives.
         r.source_before.size = r.source_after.size = 0;
         r.source_hash = NotDigested(0);
       },
       {"source-digest-refused(empty)<-source-empty-or-special", "source-empty-or-special"}},
      {"store with a symbolic link's look, nothing behind it",
       [](Report& r) { r.store = Present(11, 2000, 0777, 13, 1); },
       {"store-symlink"}},
      {"store with a symbolic link's look and entries behind it",
       [](Report& r) {
         // Entries found behind a store that looks like a symbolic link go back to that look.
         r.store = Present(11, 2000, 0777, 13, 1);
         r.lock = Present(17, 2000, 0666, 0);
       },
       {"lock-present<-store-symlink", "store-symlink"}},
      {"store with 1 link and a directory's mode: no directory on ext4 or f2fs",
       [](Report& r) { r.store = Present(11, 0, 0700, 60, 1); },
       {"store-not-directory"}},
      {"store of mode 0777 and 1 link but no size: no symbolic link",
       [](Report& r) { r.store = Present(11, 0, 0777, 0, 1); },
       {"store-not-directory"}},
      {"store unlinked as it was looked at",
       [](Report& r) { r.store = Present(11, 0, 0700, 60, 0); },
       {"store-changed"}},
      {"store absent, then its lock found",
       [](Report& r) {
         // An absent store with a lock found below it: the store appeared during the run.
         r.store = Failed(2);
         r.lock = Present(17, 0, 0600, 0);
       },
       {"store-absent<-store-changed", "lock-present", "store-changed"}},
      {"lock unlinked as it was looked at",
       [](Report& r) { r.lock = Present(17, 0, 0600, 0, 0); },
       {"lock-present<-store-changed", "store-changed"}},
      {"store owned by the shell user", [](Report& r) { r.store.uid = 2000; },
       {"store-unprotected"}},
      {"store its group may write in", [](Report& r) { r.store.mode = 0770; },
       {"store-unprotected"}},
      {"store anyone may write in, sticky", [](Report& r) { r.store.mode = 01777; },
       {"store-unprotected"}},
      {"store others may read and search: closed to writes", [](Report& r) { r.store.mode = 0755; },
       {}},
      {"lock and marker with a symbolic link's look",
       [](Report& r) { r.lock = r.active = Present(17, 0, 0777, 20); },
       {"lock-present<-lock-symlink", "active-present<-active-symlink", "lock-symlink",
        "active-symlink"}},
      {"lock and marker with 2 links",
       [](Report& r) { r.lock = r.active = Present(17, 0, 0700, 4096, 2); },
       {"lock-present<-lock-not-regular", "active-present<-active-not-regular",
        "lock-not-regular", "active-not-regular"}},
      {"an empty lock of mode 0777: no symbolic link",
       [](Report& r) { r.lock = Present(17, 0, 0777, 0); },
       {"lock-present"}},
  };
  return kCases;
}

// A refusal's word is one of those its code lists, which the summary counts by.
void ExpectListedWords(const Report& r, const Expectations& expected) {
  // Findings are derived exactly as the catalogue test derives them, then each refusal's word is
  // looked up.
  Findings findings;
  derive_findings(r, expected, &findings);
  for (const Finding& f : findings) {
    // Only refusals carry a word; every other finding is skipped.
    if (f.word == nullptr) continue;
    // capture-refused has its own word list. Every other code that carries a word is checked
    // against the digest list.
    const char* const* words = f.code == FindingCode::kCaptureRefused ? kCaptureRefusedWords
                                                                       : kDigestRefusedWords;
    // find_if returns the end pointer when the word is in no list, and that fails here.
    EXPECT_NE(words + kRefusalWordCount,
              std::find_if(words, words + kRefusalWordCount,
                           [&](const char* w) { return std::string(w) == f.word; }))
        << finding_info(f.code).code << ": " << f.word;
  }
}

// Each case must give exactly its listed findings in the same order, and each refusal word must be
// a listed one.
TEST(ExplainFindings, CatalogueRules) {
  for (const auto& c : CatalogueCases()) {
    SCOPED_TRACE(c.name);
    Report r = Healthy();
    c.change(r);
    EXPECT_EQ(c.codes, Codes(r, c.expected));
    ExpectListedWords(r, c.expected);
  }
}

TEST(ExplainFindings, MessagesStateTheFacts) {
  Report r = Healthy();
  r.source_before.mode = r.source_after.mode = 0644;
  r.capture = {false, 22, false, 0};
  // The accepted modes are spelled in octal, in ascending order.
  EXPECT_EQ("mode 0644 is not one of 0700, 0750, 0755", MessageOf(r, "capture-refused"));

  r = Healthy();
  r.payload_before.links = r.payload_after.links = 2;
  r.payload_hash = NotDigested(0);
  // With two links the report cannot tell a directory from hard links, so the message names both.
  EXPECT_EQ("2 links (a directory, or a file with hard links): only single-link regular "
            "files are digested",
            MessageOf(r, "payload-digest-refused"));

  r = Healthy();
  r.source_after.size = 5;
  r.source_after.mtime_sec += 2;
  // The size shows its old and new values, while a moved mtime second is named only as "mtime".
  EXPECT_EQ("size 3 → 5, mtime changed during the run", MessageOf(r, "source-changed"));

  r = Healthy();
  r.store = Failed(13);
  // A non-root euid does not change the lstat message of the store.
  r.euid = 2000;
  EXPECT_EQ("lstat of /data/.hollimar-ota-transactions failed with EACCES (13)",
            MessageOf(r, "store-inaccessible"));

  // The source expects only kOther, and the payload expects nothing.
  const Expectations expected{{kOther}, {}};
  EXPECT_EQ("SHA-256 " + kAbc + " is not the expected " + kOther,
            MessageOf(Healthy(), "source-digest-mismatch", expected));
}

TEST(ExplainFindings, ErrnoNamesFollowLinuxNumbering) {
  const struct {
    int value;
    const char* name;
  } kNames[] = {{EPERM, "EPERM"},         {ENOENT, "ENOENT"},       {EINTR, "EINTR"},
                {EIO, "EIO"},             {EAGAIN, "EAGAIN"},       {EACCES, "EACCES"},
                {ENOTDIR, "ENOTDIR"},     {EINVAL, "EINVAL"},       {ERANGE, "ERANGE"},
                {EDEADLK, "EDEADLK"},     {ELOOP, "ELOOP"},         {ENODATA, "ENODATA"},
                {EOVERFLOW, "EOVERFLOW"}, {EOPNOTSUPP, "EOPNOTSUPP"}, {ESTALE, "ESTALE"},
                {EHWPOISON, "EHWPOISON"}};
  // The host is Linux too, so its macros must agree with the table.
  for (const auto& n : kNames) EXPECT_STREQ(n.name, linux_errno_name(n.value)) << n.value;
  // These two pins check the host's numbering directly, beside the table's names.
  EXPECT_EQ(11, EAGAIN);
  EXPECT_EQ(95, EOPNOTSUPP);
  // Zero, two numbers the table leaves unnamed, one past its last, a negative and a value beyond
  // 32 bits must all give no name.
  for (long long unnamed : {0LL, 41LL, 58LL, 134LL, -1LL, 1LL << 40}) {
    EXPECT_EQ(nullptr, linux_errno_name(unnamed)) << unnamed;
  }
  // A named errno reads "NAME (number)", an unnamed one the bare number.
  EXPECT_EQ("EACCES (13)", errno_text(13));
  EXPECT_EQ("41", errno_text(41));
}

// The cases: the epoch, a negative second with a full fraction, a century leap day, the signed
// 32-bit maximum, a non-leap century year before the epoch, and the last second of four-digit
// years. An out-of-range nanosecond count is shown apart from the time.
TEST(ExplainRender, UtcTimesOnTheProlepticCalendar) {
  const struct {
    int64_t seconds;
    int64_t nanoseconds;
    const char* text;
  } kTimes[] = {
      {0, 0, "1970-01-01T00:00:00.000000000Z"},
      {-1, 999999999, "1969-12-31T23:59:59.999999999Z"},
      {951782400, 5, "2000-02-29T00:00:00.000000005Z"},
      {1797464555, 236780297, "2026-12-16T23:42:35.236780297Z"},
      {2147483647, 0, "2038-01-19T03:14:07.000000000Z"},
      {-2208988800, 0, "1900-01-01T00:00:00.000000000Z"},
      {253402300799, 0, "9999-12-31T23:59:59.000000000Z"},
      {0, 1000000000, "1970-01-01T00:00:00Z (nanoseconds 1000000000)"},
  };
  for (const auto& t : kTimes) EXPECT_EQ(t.text, utc_time(t.seconds, t.nanoseconds));
  // Anything at all gives some text, without overflow (the sanitizers watch).
  EXPECT_FALSE(utc_time(INT64_MIN, INT64_MIN).empty());
  // Extremes must only give some text; the sanitizers catch any overflow on the way.
  EXPECT_FALSE(utc_time(INT64_MAX, INT64_MAX).empty());
}

std::string Text(const Report& r, const Expectations& expected = {},
                 const Source& source = {"fleet.txt", 7, {}}, bool colour = false) {
  Findings findings;
  derive_findings(r, expected, &findings);
  std::string text;
  // Findings are derived once and handed to the renderer together with the expectations they were
  // derived from.
  render_report_text(&text, source, r, findings, expected, colour);
  return text;
}

// Each piece must stand in the text, in this order.
void ExpectInOrder(const std::string& text, const std::vector<std::string>& pieces) {
  // The search resumes after each match, so pieces must occur in order and must not overlap.
  size_t from = 0;
  for (const std::string& piece : pieces) {
    const size_t at = text.find(piece, from);
    // An ASSERT in a void helper returns from the helper only; the failure is still recorded for
    // the test.
    ASSERT_NE(std::string::npos, at) << "missing after offset " << from << ": " << piece
                                     << "\n" << text;
    from = at + piece.size();
  }
}

// A non-root runner with EACCES on the payload and the whole store gives inconclusive. Not-root
// accounts for both problems, and lock and active are unknown.
TEST(ExplainRender, VerdictFirstThenRootCausesWithWhatTheyAccountForThenAreas) {
  Report r = Healthy();
  r.uid = r.euid = 2000;
  r.payload_before = r.payload_after = Failed(13);
  r.payload_hash = NotDigested(13);
  r.store = r.lock = r.active = Failed(13);
  const std::string text = Text(r);
  ExpectInOrder(text, {"fleet.txt:7: inconclusive: not-root: run as uid 2000, not root: it "
                       "sees only\n  what uid 2000 may see; it could not see the payload and "
                       "the store\n",
                       "root causes:\n",
                       "  note: not-root\n",
                       "    run as uid 2000, not root: it sees only what uid 2000 may see\n",
                       "    next: run it as root, after adb root or with su 0\n",
                       "    accounts for:\n", "      problem: payload-inaccessible (EACCES)",
                       "      problem: store-inaccessible (EACCES)", "areas:\n",
                       "  [note]     runner", "  [ok]       source",
                       "    sha256   " + kAbc + "\n", "  [unknown]  payload",
                       "    sha256   not digested: EACCES (13)\n", "  [unknown]  store",
                       "  [unknown]  lock",
                       "not known: the store could not be read", "  [unknown]  active"});
  // No escape byte is written without colour.
  EXPECT_EQ(std::string::npos, text.find('\033'));
  // A failure of the runner's own beside one of the device's: the payload's
  // mark is the device's, the store's what the runner could not see.
  r.payload_before = r.payload_after = Present(16, 0, 0644, 0);
  // A present empty payload refused without errno is the device's problem, while the store stays
  // unknown.
  r.payload_hash = NotDigested(0);
  ExpectInOrder(Text(r), {"  [problem]  payload", "  [unknown]  store"});

  // The severest consequences lead: a capture refusal before a note.
  r = Healthy();
  // A capture refusal for mode 0644 leads the heading, and the lock's note is counted as one more
  // root cause.
  r.source_before.mode = r.source_after.mode = 0644;
  r.capture = {false, 22, false, 0};
  r.lock = Present(17, 0, 0600, 0);
  ExpectInOrder(Text(r), {"fleet.txt:7: problem: capture-refused (mode): mode 0644 is not "
                          "one of 0700,\n  0750, 0755 (and 1 more root cause)\n",
                          "  problem: capture-refused (mode)\n",
                          "    mode 0644 is not one of 0700, 0750, 0755\n",
                          "  note: lock-present\n", "areas:\n"});
  // With colour, the problem mark is bold red and reset before the area name.
  EXPECT_NE(std::string::npos,
            Text(r, {}, {"-", 1, {}}, true).find("\033[1;31m[problem]\033[0m  source"));

  // Healthy: the heading line, then the areas at once.
  EXPECT_EQ(0u, Text(Healthy()).find("fleet.txt:7: healthy\nareas:\n"));
}

// Source digests are expected first, payload digests second. The source matches; the payload
// matches neither of its two.
TEST(ExplainRender, DigestsReadAtAGlance) {
  const std::string other(64, 'e');
  Report r = Healthy();
  // Each digest stands in its file's area, under that area's own mark.
  ExpectInOrder(Text(r, {{kAbc}, {other, std::string(64, 'f')}}),
                {"  [ok]       source", "    sha256   " + kAbc,
                 "             matches the expected digest\n", "  [problem]  payload",
                 "    sha256   " + std::string(report_lines::kMessage448),
                 "             differs from every expected digest (2 given)\n",
                 "             expected:\n             " + other + "\n",
                 "             " + std::string(64, 'f') + "\n", "  [ok]       store"});
  // Replaced during the run: the digest is of one of the files that stood
  // at the path, and the report does not tell which.
  r.payload_after.inode = 99;
  // A new inode and ctime: the digest is of one of the files that stood at the path.
  r.payload_after.ctime_sec += 1;
  ExpectInOrder(Text(r), {"  [problem]  payload",
                          "    sha256   " + std::string(report_lines::kMessage448),
                          "             the path changed during the run (inode 16, then 99): "
                          "this is the\n             digest of one of the files that stood "
                          "there; the report does not\n             tell which\n"});
  // Absent at the second look.
  r.payload_after = Failed(2);
  ExpectInOrder(Text(r), {"the path changed during the run (at the end: absent): this is the"});
}

// The first line with the verdict: the first line, or, when the name and
// tag fill lines of their own, the first indented one.
std::string VerdictLine(const std::string& text) {
  // A line counts as the verdict line when a verdict name stands in one of four forms: alone on
  // the line, at its start before a colon, between ": " and ":", or at its end after ": ".
  for (const std::string& line : text_checks::Split(text)) {
    // find_first_not_of gives npos on an all-space line. Taking the min with the size turns that
    // into an empty string instead of an out-of-range start.
    const std::string bare = line.substr(std::min(line.size(), line.find_first_not_of(' ')));
    for (int v = 0; v < kVerdictCount; ++v) {
      const std::string name = verdict_name(static_cast<Verdict>(v));
      if (bare == name || bare.compare(0, name.size() + 1, name + ":") == 0 ||
          line.find(": " + name + ":") != std::string::npos ||
          (line.size() > name.size() + 2 && line.compare(line.size() - name.size() - 2,
                                                         std::string::npos, ": " + name) == 0)) {
        return line;
      }
    }
  }
  // With no verdict line the result is empty, and the callers' find checks then fail.
  return "";
}

// "problem: capture-refused", or "healthy".
std::string VerdictAndCode(const Report& r, const Expectations& expected) {
  Findings findings;
  derive_findings(r, expected, &findings);
  // Room for one root per finding code.
  const Finding* roots[kFindingCodeCount];
  const std::string verdict = verdict_name(report_verdict(findings));
  // With no root cause only the verdict is returned, as for a healthy report.
  if (root_causes(findings, roots) == 0) return verdict;
  return verdict + ": " + finding_info(roots[0]->code).code;
}

// Every catalogue case, under three sources: a short name, a long path with a nine-digit line and
// a tag, and standard input with a 200-byte tag.
TEST(ExplainRender, EveryCatalogueCaseFitsEightyColumnsAndMarksNoFailureOk) {
  const std::string long_tag(200, 't');
  for (const auto& c : CatalogueCases()) {
    SCOPED_TRACE(c.name);
    Report r = Healthy();
    c.change(r);
    for (const Source& source : {Source{"fleet.txt", 7, {}},
                                 Source{"/var/log/fleets/2026-12-17/region-a/part-0001.json",
                                        123456789, "pixel-7a-0042 serial 1234567890"},
                                 Source{"-", 1, long_tag}}) {
      const std::string text = Text(r, c.expected, source);
      // No line may be too wide; WideLines must return an empty list.
      EXPECT_EQ(std::vector<std::string>{}, text_checks::WideLines(text)) << text;
      // As the test's name says, no failure may be marked ok.
      EXPECT_EQ(std::vector<std::string>{}, text_checks::MisleadingMarks(text)) << text;
      // The heading starts with the file name.
      EXPECT_EQ(0u, text.find(source.file)) << "the verdict line comes first\n" << text;
      // The verdict and the first root cause's code stand together, on the
      // first line unless the name and tag alone fill it.
      const std::string verdict = VerdictLine(text);
      // No raw control byte from a tag or name may reach the verdict line.
      EXPECT_EQ(std::string::npos, verdict.find_first_of("\x01\x1b\x7f")) << verdict;
      // The verdict and the first root code must appear together on that line.
      EXPECT_NE(std::string::npos, verdict.find(VerdictAndCode(r, c.expected))) << text;
    }
  }
}

// The verdict is the worst finding's severity, unless every finding of
// that severity goes back to how the command was run.
TEST(ExplainFindings, VerdictsSayWhatTheRunCouldShow) {
  // Each case starts from a healthy report and names the single verdict it must end with.
  const struct {
    const char* name;
    std::function<void(Report&)> change;
    Verdict verdict;
  } kCases[] = {
      {"healthy", [](Report&) {}, Verdict::kHealthy},
      {"a note", [](Report& r) { r.lock = Present(17, 0, 0600, 0); }, Verdict::kNote},
      {"not root, but nothing refused: a note", [](Report& r) { r.euid = 2000; },
       Verdict::kNote},
      {"a warning", [](Report& r) { r.active = Present(18, 0, 0644, 9); }, Verdict::kWarning},
      {"a problem", [](Report& r) { r.store = Failed(13); }, Verdict::kProblem},
      {"every problem from the runner",
       [](Report& r) {
         // Uid 65534 with every store entry failing with EACCES: each problem goes back to the
         // runner, so the verdict is inconclusive.
         r.uid = r.euid = 65534;
         r.store = r.lock = r.active = Failed(13);
       },
       Verdict::kInconclusive},
      {"the runner's problems hide a warning of the device",
       [](Report& r) {
         // The runner's problem outranks the device's digest warning, so the verdict is
         // inconclusive, not warning.
         r.uid = r.euid = 65534;
         r.store = Failed(13);
         r.payload_hash = NotDigested(5);
       },
       Verdict::kInconclusive},
      {"every warning from the runner, through another euid",
       [](Report& r) {
         // Only the euid differs, and the digest's EACCES warning goes back to it: inconclusive.
         r.euid = 2000;
         r.payload_hash = NotDigested(13);
       },
       Verdict::kInconclusive},
      {"a problem of the device beside the runner's",
       [](Report& r) {
         // The absent source is the device's own problem, so the verdict is problem despite the
         // runner.
         r.uid = r.euid = 65534;
         r.store = Failed(13);
         r.source_before = r.source_after = Failed(2);
         r.capture = {true, 2, false, 0};
         r.probe = {2, -1, 0};
         r.source_hash = NotDigested(2);
       },
       Verdict::kProblem},
      {"euid 0: refusals are not the runner's",
       [](Report& r) {
         // With euid 0 the store's EACCES is the device's, so the verdict is problem.
         r.uid = 2000;
         r.store = Failed(13);
       },
       Verdict::kProblem},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Report r = Healthy();
    c.change(r);
    Findings findings;
    derive_findings(r, {}, &findings);
    // Names are compared so that a failure shows readable words.
    EXPECT_STREQ(verdict_name(c.verdict), verdict_name(report_verdict(findings)));
  }
}

// Where the report holds a fact that helps, the next step uses it.
TEST(ExplainFindings, NextStepsUseTheFacts) {
  // Each case names a code and the exact step expected for it in that report.
  const struct {
    const char* name;
    std::function<void(Report&)> change;
    const char* code;
    std::string step;
  } kCases[] = {
      {"hard links at the payload",
       [](Report& r) {
         r.payload_before.links = r.payload_after.links = 2;
         // Two links, with the healthy payload's inode 16 going into the find suggestion.
         r.payload_hash = NotDigested(0);
       },
       "payload-digest-refused",
       "ls -ld /data/local/tmp/update_extract/agent shows whether it is a directory; a file's "
       "other names show with find /data -xdev -inum 16: only a single-link file is digested"},
      {"a source above 40 MiB",
       [](Report& r) {
         // One byte above 40 MiB, so the step speaks of the 40 MiB limit.
         r.source_before.size = r.source_after.size = 41943041;
         r.source_hash = NotDigested(0);
       },
       "source-digest-refused",
       "the digest is taken up to 40 MiB: compare the file on the device with sha256sum "
       "/system/bin/pellacor"},
      {"a payload that moved",
       [](Report& r) {
         r.payload_after.inode = 99;
         // The step lists the moved members, inode and ctime_nsec.
         r.payload_after.ctime_nsec += 1;
       },
       "payload-changed",
       "/data/local/tmp/update_extract/agent changed during the run (inode, ctime_nsec "
       "moved): run again when no update is being staged"},
      {"a symbolic link at the source",
       [](Report& r) {
         r.capture = {false, 22, false, 0};
         // ELOOP from the label query marks a symbolic link, so the step is about restoring the
         // file itself.
         r.probe = {40, -1, 0};
       },
       "capture-refused",
       "restore the executable itself at /system/bin/pellacor from the system image: the "
       "backup never follows a link"},
      {"a directory at the source",
       [](Report& r) {
         // Two links: the step offers ls and a find by the source's inode 15.
         r.source_before.links = r.source_after.links = 2;
         r.capture = {false, 22, false, 0};
       },
       "capture-refused",
       "ls -ld /system/bin/pellacor shows what stands there (other names of a file: find "
       "/system -xdev -inum 15); restore the executable from the system image in its place"},
      {"a mode", [](Report& r) {
         // A refused mode: the step lists the accepted modes.
         r.source_before.mode = r.source_after.mode = 0644;
         r.capture = {false, 22, false, 0};
       },
       "capture-refused",
       "the backup takes only mode 0700, 0750 or 0755, as the system image installs it: find "
       "out what changed the mode of /system/bin/pellacor, then install the system image "
       "again"},
      {"a label of 4097 bytes: the label, not the owner and mode",
       [](Report& r) {
         // A 4097-byte label with the healthy owner and mode: the step speaks of the label only.
         r.capture = {false, 22, false, 0};
         r.probe = {0, 4097, 0};
       },
       "capture-refused",
       "the backup keeps a label of 1 to 4096 bytes only: on a read-only, verified /system "
       "only the system image can give /system/bin/pellacor its label again; where /system is "
       "writable, restorecon restores it"},
      {"a source replaced as it was looked at: no inode that is gone",
       [](Report& r) {
         // 0 links at both looks: the step must not send anyone after an inode.
         r.source_before.links = r.source_after.links = 0;
         r.source_hash = NotDigested(0);
       },
       "source-changed",
       "/system/bin/pellacor was being replaced or removed as it was looked at (it had 0 "
       "links): run again when no update is installing"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Report r = Healthy();
    c.change(r);
    Findings findings;
    derive_findings(r, {}, &findings);
    FindingCode code;
    // The code's name must resolve, or the case itself is wrong.
    ASSERT_TRUE(finding_code_by_name(c.code, &code));
    // The finding must be present before its step is compared.
    ASSERT_NE(nullptr, findings.find(code));
    // next_step takes the report as well, so facts such as inodes and sizes reach the text.
    EXPECT_EQ(c.step, next_step(*findings.find(code), r));
  }
}

// Every refusal's reason has a step of its own that speaks of that reason,
// and of no other reason of the same code.
TEST(ExplainFindings, EveryReasonGetsTheStepForIt) {
  const struct {
    FindingCode code;
    const char* const* words;
    // Per word, in the order of the words: what its step must speak of.
    const char* about[kRefusalWordCount];
  } kCodes[] = {
      {FindingCode::kCaptureRefused, kCaptureRefusedWords,
       {"link", "owner", "mode", "label", "stands there"}},
      {FindingCode::kSourceDigestRefused, kDigestRefusedWords,
       {"single-link", "empty", "40 MiB", "changed", "stands there"}},
      {FindingCode::kPayloadDigestRefused, kDigestRefusedWords,
       {"single-link", "empty", "40 MiB", "changed", "stands there"}},
  };
  // Words that belong to one reason of capture-refused only.
  const char* const kOwnWords[] = {"owner", "mode", "label"};
  // Two links on both files give steps that draw on the report something to use.
  Report r = Healthy();
  r.source_before.links = r.source_after.links = 2;
  r.payload_before.links = r.payload_after.links = 2;
  for (const auto& c : kCodes) {
    for (int i = 0; i < kRefusalWordCount; ++i) {
      SCOPED_TRACE(std::string(finding_info(c.code).code) + " (" + c.words[i] + ")");
      // The finding is built directly from a code and a word, so each word's step is reached
      // whatever derive_findings would infer.
      Finding f{c.code};
      f.word = c.words[i];
      const std::string step = next_step(f, r);
      // The step must speak of its own reason.
      EXPECT_NE(std::string::npos, step.find(c.about[i])) << step;
      // It must also differ from the catalogue's general step for the code.
      EXPECT_NE(finding_next_step(c.code), step) << "the catalogue's step, for any reason";
      // Only capture-refused is checked for words of its other reasons.
      if (c.code != FindingCode::kCaptureRefused) continue;
      for (const char* other : kOwnWords) {
        // The reason's own word may appear; each other of owner, mode and label must not.
        if (std::string(other) != c.about[i]) {
          EXPECT_EQ(std::string::npos, step.find(other)) << step;
        }
      }
    }
  }
}

// A file replaced as it was looked at is told by its change: no root
// cause's step sends anyone looking for an inode that the report shows gone.
TEST(ExplainFindings, NoStepNamesAnInodeShownGone) {
  for (const auto& c : CatalogueCases()) {
    Report r = Healthy();
    c.change(r);
    // A file counts as gone when either look saw 0 links, or when the inode differs between the
    // two looks.
    const bool gone = r.source_before.links == 0 || r.source_after.links == 0 ||
                      r.payload_before.links == 0 || r.payload_after.links == 0 ||
                      r.source_before.inode != r.source_after.inode ||
                      r.payload_before.inode != r.payload_after.inode;
    if (!gone) continue;
    SCOPED_TRACE(c.name);
    Findings findings;
    derive_findings(r, c.expected, &findings);
    const Finding* roots[kFindingCodeCount];
    const int count = root_causes(findings, roots);
    for (int i = 0; i < count; ++i) {
      // No root cause's step may offer a search with find's -inum.
      EXPECT_EQ(std::string::npos, next_step(*roots[i], r).find("-inum")) << next_step(*roots[i], r);
    }
  }
}

// The first root cause names what makes the verdict: among causes of the
// same severity the device's come before how the command was run, unless
// nothing of the device could be seen.
TEST(ExplainFindings, FirstRootCauseIsWhatMakesTheVerdict) {
  // Each case gives a verdict and the code that must lead, both checked in VerdictAndCode and in
  // the rendered heading.
  const struct {
    const char* name;
    std::function<void(Report&)> change;
    const char* verdict;
    const char* first;
  } kCases[] = {
      {"not root with a source of mode 0644: both problems, the source first",
       [](Report& r) {
         // Two problems: the runner's store refusals and the device's source mode. The device's
         // comes first.
         r.uid = r.euid = 2000;
         r.source_before.mode = r.source_after.mode = 0644;
         r.capture = {false, 22, false, 0};
         r.lock = r.active = Failed(13);
       },
       "problem", "capture-refused"},
      {"not root with a warning of the device: not-root's problems come first",
       [](Report& r) {
         // The runner's problems outrank a device warning, so the verdict is inconclusive and
         // not-root leads.
         r.uid = r.euid = 2000;
         r.store = r.lock = r.active = Failed(13);
         r.source_hash = NotDigested(5);
       },
       "inconclusive", "not-root"},
      {"inconclusive: not-root first",
       [](Report& r) {
         r.uid = r.euid = 2000;
         r.store = r.lock = r.active = Failed(13);
       },
       "inconclusive", "not-root"},
      {"a note of the runner beside a note of the device",
       [](Report& r) {
         // Two notes of equal weight: the device's note leads.
         r.uid = r.euid = 2000;
         r.lock = Present(17, 0, 0600, 0);
       },
       "note", "lock-present"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Report r = Healthy();
    c.change(r);
    // Checked from the findings first.
    EXPECT_EQ(std::string(c.verdict) + ": " + c.first, VerdictAndCode(r, {}));
    // Then in the text, after ": " so the verdict cannot be matched inside a file name.
    EXPECT_NE(std::string::npos,
              VerdictLine(Text(r)).find(std::string(": ") + c.verdict + ": " + c.first))
        << Text(r);
  }
}

// The manual page lists every code with what to do next, word for word.
TEST(ExplainFindings, EveryNextStepStandsInTheManualPage) {
  // The path comes from the OTA_EXPLAIN_MAN_PAGE macro, and the test stops if it cannot be opened.
  std::ifstream in(OTA_EXPLAIN_MAN_PAGE);
  ASSERT_TRUE(in) << OTA_EXPLAIN_MAN_PAGE;
  const std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string text;  // roff's escapes and line breaks undone
  for (size_t i = 0; i < page.size(); ++i) {
    // Drops the backslash of roff's "\-" so that hyphens compare; any other escape stays as it is.
    if (page[i] == '\\' && i + 1 < page.size() && page[i + 1] == '-') continue;
    // Newlines become single spaces, so a step broken across page lines still matches.
    text += page[i] == '\n' ? ' ' : page[i];
  }
  for (int i = 0; i < kFindingCodeCount; ++i) {
    const FindingCode code = static_cast<FindingCode>(i);
    // Each code must appear bold, as ".B code" followed by a space.
    EXPECT_NE(std::string::npos,
              text.find(std::string(".B ") + finding_info(code).code + " "))
        << finding_info(code).code;
    // Its step must follow "Next: " word for word, ending in a full stop.
    EXPECT_NE(std::string::npos, text.find(std::string("Next: ") + finding_next_step(code) + "."))
        << finding_info(code).code;
  }
}

// Each case names a code and its exact message in the changed report.
TEST(ExplainFindings, MessagesSayWhatIsKnown) {
  const struct {
    const char* name;
    std::function<void(Report&)> change;
    const char* code;
    std::string message;
  } kCases[] = {
      {"uid and euid alike", [](Report& r) { r.uid = r.euid = 2000; }, "not-root",
       "run as uid 2000, not root: it sees only what uid 2000 may see"},
      {"another euid", [](Report& r) { r.uid = 2000, r.euid = 1000; }, "not-root",
       "run as uid 2000, euid 1000, not root: access is checked for euid 1000, so it sees "
       "only what that user may see"},
      {"root's uid, another euid", [](Report& r) { r.euid = 1000; }, "not-root",
       "run as uid 0, euid 1000, not root: access is checked for euid 1000, so it sees "
       "only what that user may see"},
      {"euid 0", [](Report& r) { r.uid = 2000; }, "not-root",
       "run as uid 2000 with euid 0: access is checked as root, so it sees what root may "
       "see, but the real uid is not root"},
      {"EACCES as root",
       [](Report& r) {
         // EACCES with euid 0 points at policy or a mount, not at the runner.
         r.payload_before = r.payload_after = Failed(13);
         r.payload_hash = NotDigested(13);
       },
       "payload-inaccessible",
       "lstat of /data/local/tmp/update_extract/agent failed with EACCES (13); as root, so "
       "the SELinux policy or a mount denied it (on a device: dmesg | grep avc, or logcat -b "
       "events | grep avc)"},
      {"a directory at the source, by its links",
       [](Report& r) {
         // Two links name both a directory and a linked special file.
         r.source_before.links = r.source_after.links = 2;
         RefusedAsNotRegular(r);
       },
       "capture-refused",
       "the source is not a regular file, and it has 2 links: a directory, or another kind of "
       "file with hard links (a named pipe, say)"},
      {"a named pipe at the source",
       [](Report& r) {
         // Size 0 with a refused capture names a named pipe or a device node.
         r.source_before.size = r.source_after.size = 0;
         RefusedAsNotRegular(r);
       },
       "capture-refused",
       "the source is not a regular file, and its size is 0: a named pipe or a device node, "
       "say"},
      {"a symbolic link at the source: both errno values as the report gives them",
       [](Report& r) {
         // Both errno values appear as given: the capture's 22 and the label query's 40.
         r.capture = {false, 22, false, 0};
         r.probe = {40, -1, 0};
         r.source_hash = NotDigested(40);
       },
       "capture-refused",
       "the source is a symbolic link: the capture refused it with EINVAL (22) without "
       "opening it, and opening it without following links for the label query gave ELOOP "
       "(40)"},
      {"a symbolic link at the payload",
       [](Report& r) { r.payload_hash = NotDigested(40); }, "payload-symlink",
       "/data/local/tmp/update_extract/agent is a symbolic link: opening it without following "
       "links gave ELOOP (40), and a staged update is the file itself"},
      {"an empty file or a named pipe at the payload",
       [](Report& r) {
         // Size 0 cannot tell an empty file from a named pipe, so the message says both.
         r.payload_before.size = r.payload_after.size = 0;
         r.payload_hash = NotDigested(0);
       },
       "payload-empty-or-special",
       "/data/local/tmp/update_extract/agent is empty or not a regular file (a named pipe, "
       "say): its size is 0, and an empty file and a named pipe look alike in a report"},
      {"a special file with a size at the payload",
       [](Report& r) { r.payload_hash = NotDigested(0); }, "payload-empty-or-special",
       "/data/local/tmp/update_extract/agent is not a regular file: the digest refused it "
       "with 1 link, 56 bytes and no change during the run"},
      {"not a regular file, one link",
       [](Report& r) {
         // One link and a nonzero size with no label: nothing is guessed beyond "not a regular
         // file".
         r.capture = {false, 22, false, 0};
         r.probe = {0, -1, 61};
       },
       "capture-refused", "the source is not a regular file"},
      {"changed between the snapshots: the type is not known",
       [](Report& r) {
         // A ctime move between the looks leaves the type unknown, so the change is offered as the
         // other explanation.
         r.source_after.ctime_nsec += 1;
         r.capture = {false, 22, false, 0};
       },
       "capture-refused",
       "the source is not a regular file, or it changed between lstat and open"},
      {"the store is a file",
       [](Report& r) { r.lock = r.active = Failed(20); }, "lock-inaccessible",
       "lstat of /data/.hollimar-ota-transactions/.reclaim.lock failed with ENOTDIR (20): the "
       "store /data/.hollimar-ota-transactions is not a directory"},
      {"a label of 1 byte", [](Report& r) { r.capture = {true, 0, true, 1}, r.probe = {0, 1, 0}; },
       "source-unlabelled",
       "the source's label is 1 byte: its terminating NUL alone, or one character, which no "
       "SELinux label is; so it has none"},
      {"0 links at the second look",
       [](Report& r) {
         // Links 1 → 0 and a moved ctime: the second look saw the name unlinked.
         r.source_after.links = 0;
         r.source_after.ctime_sec += 1;
       },
       "source-changed",
       "links 1 → 0, ctime changed during the run; 0 links at the second look: the file was "
       "unlinked as it was looked at, so it was being replaced or removed"},
      {"an empty source the capture took",
       [](Report& r) {
         // The capture took a regular file of size 0, so it is an empty file, not a special one.
         r.source_before.size = r.source_after.size = 0;
         r.source_hash = NotDigested(0);
       },
       "source-empty-or-special",
       "/system/bin/pellacor is an empty file: the capture found a regular file, and its size "
       "is 0"},
      {"a store with 1 link and mode 0700",
       [](Report& r) { r.store = Present(11, 0, 0700, 60, 1); }, "store-not-directory",
       "/data/.hollimar-ota-transactions has 1 link: on ext4 and f2fs, the filesystems of "
       "/data, a directory has at least 2 links, so it is not one there; with mode 0700, 1 link "
       "and 60 bytes it is no symbolic link either (a directory has 1 link only on filesystems "
       "such as btrfs)"},
      {"a store its group may write in", [](Report& r) { r.store.mode = 0770; },
       "store-unprotected",
       "/data/.hollimar-ota-transactions: its mode 0770 lets group 2000 write in it. Whoever "
       "may write there can plant, change or remove a transaction, its active marker or its "
       "lock, which a root process then acts on, or put a link in their place to steer root's "
       "writes"},
      {"a store that appeared",
       [](Report& r) {
         r.store = Failed(2);
         r.active = Failed(13);
       },
       "store-changed",
       "lstat of /data/.hollimar-ota-transactions gave ENOENT (2), then lstat of its active "
       "marker gave EACCES (13): the store appeared during the run"},
      {"a marker with a symbolic link's look",
       [](Report& r) { r.active = Present(18, 2000, 0777, 20); }, "active-symlink",
       "/data/.hollimar-ota-transactions/active has mode 0777, 1 link and 20 bytes: what a "
       "symbolic link looks like (its mode is always 0777, and its size is the length of the "
       "path it holds; a regular file of mode 0777 looks alike); the procedure keeps a "
       "regular file there"},
      {"a lock with 2 links", [](Report& r) { r.lock = Present(17, 0, 0700, 4096, 2); },
       "lock-not-regular",
       "/data/.hollimar-ota-transactions/.reclaim.lock has 2 links: a directory, or a file "
       "with hard links; the procedure keeps a single regular file there"},
      {"several expected digests, none matching", [](Report&) {}, "source-digest-mismatch",
       "SHA-256 " + kAbc + " differs from every expected digest (2 given)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Report r = Healthy();
    c.change(r);
    // Every case gets the same expectations: two digests for the source, neither its own, and none
    // for the payload. Only the last case's "2 given" depends on them.
    EXPECT_EQ(c.message, MessageOf(r, c.code, {{kOther, std::string(64, 'd')}, {}}));
  }
}

TEST(ExplainRender, WrappingKeepsANumberWithItsUnit) {
  for (uint32_t owner : {2000u, 4294967295u}) {
    SCOPED_TRACE(owner);
    Report r = Healthy();
    r.payload_before.uid = r.payload_after.uid = owner;
    r.payload_before.gid = r.payload_after.gid = owner;
    r.payload_before.size = r.payload_after.size = 41943041;
    r.payload_hash = NotDigested(0);
    const std::string text = Text(r);
    const std::vector<std::string> lines = text_checks::Split(text);
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
      const std::string& line = lines[i];
      const std::string last = line.substr(line.rfind(' ') + 1);
      const std::string next = lines[i + 1].substr(lines[i + 1].find_first_not_of(' '));
      const bool number = !last.empty() && last.find_first_not_of("0123456789") == std::string::npos;
      EXPECT_FALSE(number && (next.rfind("byte", 0) == 0 || next.rfind("link", 0) == 0))
          << line << "\n" << lines[i + 1];
    }
  }
  Report r = Healthy();
  r.payload_before.size = r.payload_after.size = 41943041;
  r.payload_hash = NotDigested(0);
  ExpectInOrder(Text(r), {"before   mode 0644, uid 2000, gid 2000, 41943041 bytes,\n"
                          "                               1 link\n"});
}

// ---------------------------------------------------------------- the tool

class ExplainTool : public ExplainFiles {
 protected:
  // One healthy line with its newline; most tool tests build their input from it.
  const std::string good_ = Line(Healthy()) + "\n";
};

TEST_F(ExplainTool, ExitStatuses) {
  // Two good lines.
  const std::string good = File("good", good_ + good_);
  // A "{}" line between two good ones: the good lines are still printed.
  const std::string bad = File("bad", good_ + "{}\n" + good_);
  // Named but never created.
  const std::string missing = dir_.Join("missing");
  Report r = Healthy();
  r.euid = 2000;
  // A runner with euid 2000 makes this report a note.
  const std::string notes = File("notes", Line(r) + "\n");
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
  // The table sets a precedence: a missing input's status wins over a malformed line's, which wins
  // over --fail-on's. Usage errors print nothing on standard output and two lines on standard
  // error. A share suffix on --fail-on is refused without --summary, above 100, with seven
  // decimals, or when empty.
  for (const auto& c : kCases) {
    std::string shown;
    for (const std::string& arg : c.args) shown += arg + " ";
    SCOPED_TRACE(shown);
    // No standard input is given, so only the named files are read.
    const Outcome outcome = Explain(c.args);
    EXPECT_EQ(c.status, outcome.status) << outcome.err;
    EXPECT_EQ(c.out_lines, Lines(outcome.out)) << outcome.out;
    // Line counts, not texts, keep the table short; the texts are printed when they differ.
    EXPECT_EQ(c.err_lines, Lines(outcome.err)) << outcome.err;
  }
}

// A reason that the code can never have is a usage error that lists the
// reasons it can have; members of *-changed match every reason listing them.
TEST_F(ExplainTool, WhereCannotSilentlyMiss) {
  // The payload's inode, size and ctime_nsec all move.
  Report moved = Healthy();
  moved.payload_after.inode = 99;
  moved.payload_after.size = 57;
  moved.payload_after.ctime_nsec += 1;
  // The lock fails with EACCES.
  Report locked = Healthy();
  locked.lock = Failed(13);
  // Three lines: the moved payload, the locked store and a healthy one.
  const std::string fleet = File("fleet", Line(moved) + "\n" + Line(locked) + "\n" + good_);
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
    // --where must keep only the matching lines of the fleet file.
    const Outcome outcome = Explain({"--json", "--where", c.where, fleet});
    EXPECT_EQ(c.status, outcome.status) << outcome.err;
    // A usage error's message starts with the program name.
    if (c.status == kExitUsage) {
      // When the expected text begins with "-", it is the --where option itself and must follow
      // the program name at once; otherwise only the prefix is checked at the start.
      EXPECT_EQ(0u, outcome.err.find("ota_backup_explain: " + (c.says[0] == '-' ? c.says : "")))
          << outcome.err;
      EXPECT_NE(std::string::npos, outcome.err.find(c.says)) << outcome.err;
      EXPECT_EQ("", outcome.out);
    } else {
      // A match prints exactly one line; an empty expectation means nothing matched. The listed
      // members match in any order, as a subset of what changed.
      EXPECT_EQ(c.says.empty() ? 0u : 1u, Lines(outcome.out)) << outcome.out;
      EXPECT_NE(std::string::npos, outcome.out.find(c.says)) << outcome.out;
    }
  }
}

// The short form: the verdict line and the root causes with their next
// steps; a healthy report is one line. It is a form of the text alone.
TEST_F(ExplainTool, BriefGivesTheAnswerAndWhatToDo) {
  // ELOOP from the payload digest makes payload-symlink a problem.
  Report r = Healthy();
  r.payload_hash = NotDigested(40);
  const std::string path = File("fleet", good_ + Line(r) + "\n");
  Outcome outcome = Explain({"--brief", path});
  EXPECT_EQ(0, outcome.status) << outcome.err;
  // The healthy line stays one line, while the problem gets its heading, its root cause and the
  // next step, each wrapped.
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
  // --brief is text alone, so combining it with --json or --summary is a usage error.
  for (const char* other : {"--json", "--summary"}) {
    outcome = Explain({"--brief", other, path});
    EXPECT_EQ(kExitUsage, outcome.status) << other;
    EXPECT_EQ("", outcome.out);
  }
}

// Nothing shows an inconclusive report healthy: --fail-on fails it at any
// severity.
TEST_F(ExplainTool, FailOnFailsInconclusiveReportsAtAnySeverity) {
  Report r = Healthy();
  // Uid 65534 with the whole store refused makes the verdict inconclusive.
  r.uid = r.euid = 65534;
  r.store = r.lock = r.active = Failed(13);
  const std::string path = File("inconclusive", Line(r) + "\n");
  for (const char* severity : {"note", "warning", "problem"}) {
    const Outcome outcome = Explain({"--fail-on", severity, "--json", path});
    // At any threshold, even problem, an inconclusive report fails the run.
    EXPECT_EQ(kExitFindings, outcome.status) << severity;
    EXPECT_NE(std::string::npos, outcome.out.find("\"verdict\":\"inconclusive\""));
  }
}

TEST_F(ExplainTool, MalformedLineMessageNamesFileAndLine) {
  const std::string path = File("fleet", good_ + "\n" + Replace(good_, "\"source_security_selinux\"", "\"capture\""));
  const Outcome outcome = Explain({"--json", path});
  EXPECT_EQ(kExitMalformed, outcome.status);
  EXPECT_EQ("ota_backup_explain: " + path +
                ":3: not a report: member 7 is \"capture\", expected \"source_security_selinux\"\n",
            outcome.err);
}

TEST_F(ExplainTool, StandardInputBlankLinesCrLfAndSeveralFiles) {
  const std::string first = File("first", "\n" + good_ + "  \r\n");
  const std::string crlf = Line(Healthy()) + "\r\n";
  const Outcome outcome = Explain({"--json", first, "-", first}, crlf + crlf);
  EXPECT_EQ(0, outcome.status) << outcome.err;
  const std::string findings = ",\"verdict\":\"healthy\",\"findings\":[]}\n";
  EXPECT_EQ("{\"file\":\"" + first + "\",\"line\":2" + findings +
                "{\"file\":\"-\",\"line\":1" + findings + "{\"file\":\"-\",\"line\":2" + findings +
                "{\"file\":\"" + first + "\",\"line\":2" + findings,
            outcome.out);
}

// A pipe hands lines over in pieces of any size; each report must still be
// read whole, whichever piece its newline arrives in.
TEST_F(ExplainTool, LinesSplitAcrossShortReadsFromAPipe) {
  std::string input;
  // Every seventh line from index 3 is "{}\r\n": 43 of the 300 lines, which leaves 257 reports.
  for (int i = 0; i < 300; ++i) input += i % 7 == 3 ? "{}\r\n" : good_;
  int fds[2];
  ASSERT_EQ(0, ::pipe(fds)) << ErrnoText();
  // A pipe blocks once full, so the writer runs beside the reader on its own thread.
  std::thread writer([&] {
    std::mt19937 random(7);
    for (size_t at = 0; at < input.size();) {
      // Pieces of 1 to 3000 bytes; a short write only advances by what was written.
      const size_t piece = std::min(input.size() - at, size_t{1} + random() % 3000);
      const ssize_t n = ::write(fds[1], input.data() + at, piece);
      // A failed write stops early, and the pipe is then closed, ending the input.
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::close(fds[1]);
  });
  char* out_text = nullptr;
  size_t out_size = 0;
  // open_memstream collects the output in memory; its pointer and size are valid after fflush or
  // fclose.
  FILE* out = open_memstream(&out_text, &out_size);
  FILE* err = tmpfile();
  ExplainIo io;
  io.stdin_fd = fds[0];
  io.out = out;
  io.err = err;
  // The run reads until end of file, which drains the pipe and lets the writer finish.
  const int status = explain_main({"--summary", "--json"}, io);
  writer.join();
  ::close(fds[0]);
  // Closing the stream fills in out_text and out_size.
  fclose(out);
  fclose(err);
  const std::string text(out_text, out_size);
  // The memory stream's buffer is the caller's to free.
  free(out_text);
  EXPECT_EQ(kExitMalformed, status);
  // The summary is one JSON object whose format and version come first.
  EXPECT_EQ(0u, text.find("{\"format\":\"ota-backup-explain-summary\",\"version\":3,"))
      << text;
  // 300 lines minus 43 malformed ones.
  EXPECT_NE(std::string::npos, text.find(",\"reports\":257,")) << text;
  EXPECT_NE(std::string::npos, text.find(",\"malformed\":43,")) << text;
}

TEST_F(ExplainTool, LastLineWithoutNewlineIsRead) {
  // The final line has no newline and must still be read.
  const Outcome outcome = Explain({"--json"}, good_ + Line(Healthy()));
  EXPECT_EQ(0, outcome.status) << outcome.err;
  EXPECT_EQ(2u, Lines(outcome.out));
}

TEST_F(ExplainTool, OverlongLinesAreRefusedAsTheyStreamPast) {
  // The second line is far longer than the limit and spans several reads;
  // the limit itself is a line of 65536 bytes, which is still read.
  const std::string at_limit(kMaxLineBytes, 'x');
  const std::string path = File("long", good_ + std::string(3 * 1024 * 1024, '{') + "\n" +
                                            good_ + at_limit + "\n" + at_limit + "y");
  const Outcome outcome = Explain({"--json", path});
  EXPECT_EQ(kExitMalformed, outcome.status);
  EXPECT_EQ(2u, Lines(outcome.out));
  EXPECT_NE(std::string::npos, outcome.err.find(":2: not a report: longer than 65536 bytes"))
      << outcome.err;
  // A line of exactly 65536 bytes is read and then refused for its content, not its length.
  EXPECT_NE(std::string::npos, outcome.err.find(":4: not a report: not a JSON object"))
      << outcome.err;
  EXPECT_NE(std::string::npos, outcome.err.find(":5: not a report: longer than 65536 bytes"))
      << outcome.err;
  EXPECT_EQ(3u, Lines(outcome.err));
}

TEST_F(ExplainTool, JsonFindingsCarryReasonOnlyWhenTheCodeHasOne) {
  Report r = Healthy();
  r.store = Failed(2);
  r.payload_hash = NotDigested(5);
  // A payload digest is expected in upper case on the command line, and the run still exits 0.
  const Outcome outcome = Explain({"--json", "--payload-sha256", std::string(64, 'A')},
                                  Line(r) + "\n");
  EXPECT_EQ(0, outcome.status) << outcome.err;
  rapidjson::Document document;
  document.Parse(outcome.out.c_str());
  ASSERT_FALSE(document.HasParseError()) << outcome.out;
  const rapidjson::Value& findings = document["findings"];
  // Three findings in this order: the digest warning, the unverified expectation it causes, then
  // the store's note.
  ASSERT_EQ(3u, findings.Size()) << outcome.out;
  EXPECT_STREQ("payload-digest-failed", findings[0]["code"].GetString());
  EXPECT_STREQ("warning", findings[0]["severity"].GetString());
  // A code that takes an errno carries it as reason.
  EXPECT_STREQ("EIO", findings[0]["reason"].GetString());
  EXPECT_STREQ("payload-digest-unverified", findings[1]["code"].GetString());
  // Codes without a reason write no reason member at all.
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
    // 64 hex digits plus the terminating NUL.
    char hex[65];
    // Each i becomes a distinct 64-digit lower-case hex digest.
    snprintf(hex, sizeof(hex), "%064x", i);
    r.payload_hash = Digested(hex);
    // Odd passes run with euid 1000, so 501 of the 1002 reports are not-root.
    r.euid = i % 2 == 0 ? 0 : 1000;
    fleet += Line(r) + "\n";
  }
  // 0x3e7 is 999: the value of the 1000th pass, written twice more below.
  const char* thrice = "00000000000000000000000000000000000000000000000000000000000003e7";
  r.payload_hash = Digested(thrice);
  // r keeps euid 1000 from the last pass (1001 is odd). The text line after it is the one
  // malformed line.
  fleet += Line(r) + "\n" + "not a report\n";
  r.source_hash = NotDigested(5);
  // The last report also has the thrice digest and euid 1000, and its source digest failed with
  // EIO.
  fleet += Line(r) + "\n";

  const Outcome json = Explain({"--summary", "--json"}, fleet);
  EXPECT_EQ(kExitMalformed, json.status);
  rapidjson::Document d;
  d.Parse(json.out.c_str());
  ASSERT_FALSE(d.HasParseError()) << json.out;
  // 1002 reports from the loop plus two more.
  EXPECT_EQ(1004u, d["reports"].GetUint64());
  EXPECT_EQ(1u, d["malformed"].GetUint64());
  // Every code is listed, even with a count of 0.
  EXPECT_EQ(kFindingCodeCount, static_cast<int>(d["findings"].MemberCount()));
  // 501 from the loop plus the last two reports: 503.
  EXPECT_EQ(503u, d["findings"]["not-root"]["count"].GetUint64());
  // 503 / 1004 = 0.5009960..., given to six decimals.
  EXPECT_DOUBLE_EQ(0.500996, d["findings"]["not-root"]["share"].GetDouble());
  EXPECT_EQ(1u, d["findings"]["source-digest-failed"]["count"].GetUint64());
  EXPECT_EQ(0u, d["findings"]["store-absent"]["count"].GetUint64());
  const rapidjson::Value& payload = d["payload_sha256"];
  // 1002 distinct values against 1000 held, so the distinct count is only a bound.
  EXPECT_FALSE(payload["distinct"]["exact"].GetBool());
  EXPECT_EQ(1000u, payload["distinct"]["more_than"].GetUint64());
  EXPECT_EQ(1000u, payload["values"].Size());
  EXPECT_EQ(1u, payload["unseen_at_most"].GetUint64());
  EXPECT_EQ(0u, payload["without_digest"].GetUint64());
  // thrice, seen 3 times, leads, and its count is exact: at least and at most 3.
  EXPECT_STREQ(thrice, payload["values"][0]["sha256"].GetString());
  EXPECT_EQ(3u, payload["values"][0]["at_least"].GetUint64());
  EXPECT_EQ(3u, payload["values"][0]["at_most"].GetUint64());
  // The healthy source digest appears in 1003 reports; the last one has none.
  EXPECT_EQ(1003u, d["source_sha256"]["values"][0]["at_least"].GetUint64());
  EXPECT_EQ(1u, d["source_sha256"]["without_digest"].GetUint64());

  const Outcome text = Explain({"--summary"}, fleet);
  // The text form opens with the counts.
  EXPECT_EQ(0u, text.out.find("reports: 1004, malformed lines: 1\n")) << text.out;
  const std::string top = "payload sha256: 1004 reports with a digest, more than 1000 distinct "
                          "values\n  the 10 most frequent values:\n    " + std::string(thrice) +
                          "          3\n";
  const size_t at = text.out.find(top);
  ASSERT_NE(std::string::npos, at) << text.out;
  // Ten digests of a member are shown, not more.
  const size_t end = text.out.find("  every value on more than 1 in 1000", at);
  // The payload heading, the "10 most frequent" line and ten values make twelve lines before the
  // next section.
  EXPECT_EQ(12u, Lines(text.out.substr(at, end - at))) << text.out;
}

}  // namespace

namespace {

TEST_F(ExplainTool, HelpAndVersionToAFullDeviceExit74) {
  for (const char* option : {"--help", "--version"}) {
    SCOPED_TRACE(option);
    // /dev/full opens, but writes to it fail with ENOSPC.
    FILE* full = fopen("/dev/full", "w");
    ASSERT_NE(nullptr, full) << ErrnoText();
    FILE* err = tmpfile();
    ExplainIo io;
    io.out = full;
    io.err = err;
    // Help and version must notice the failed write and exit with the output status.
    EXPECT_EQ(kExitOutput, explain_main({option}, io));
    fclose(full);
    // The error named on standard error is ENOSPC's text.
    EXPECT_NE(std::string::npos, ReadAll(err).find("No space left on device"));
  }
}

TEST_F(ExplainTool, TaggedLinesCarryTheirTagAndUntaggedOnesSayWhy) {
  Report r = Healthy();
  r.store = Failed(2);
  // The tag may hold a space; a TAB separates it from the report.
  const std::string tagged = "pixel-7a 0042\t" + Line(r) + "\n";
  // Three lines: tagged, an empty tag, and no tab at all.
  Outcome outcome = Explain({"--json", "--tagged"}, tagged + "\t" + good_ + good_);
  EXPECT_EQ(kExitMalformed, outcome.status);
  // The tag goes into the JSON between the line number and the verdict.
  EXPECT_EQ(0u, outcome.out.find("{\"file\":\"-\",\"line\":1,\"tag\":\"pixel-7a 0042\","
                                 "\"verdict\":\"note\",\"findings\":[{\"code\":\"store-absent\""))
      << outcome.out;
  // Only the tagged line is printed.
  EXPECT_EQ(1u, Lines(outcome.out));
  // An empty tag counts as no tag.
  EXPECT_NE(std::string::npos, outcome.err.find("-:2: not a report: no tag: with --tagged"));
  EXPECT_NE(std::string::npos, outcome.err.find("-:3: not a report: no tag"));

  // In text, the tag stands in brackets after the location.
  outcome = Explain({"--tagged"}, tagged);
  EXPECT_EQ(0u, outcome.out.find("-:1 [pixel-7a 0042]: note: store-absent: "
                                 "/data/.hollimar-ota-transactions does\n"))
      << outcome.out;

  // Without --tagged the same line is refused, and the message says why.
  outcome = Explain({"--json"}, tagged);
  // Without --tagged the line is refused, with a hint pointing to --tagged.
  EXPECT_EQ(kExitMalformed, outcome.status);
  EXPECT_NE(std::string::npos,
            outcome.err.find("(a tag before the report? read TAG<TAB>REPORT lines with "
                             "--tagged)\n"))
      << outcome.err;
  // A tag is at most 256 bytes.
  outcome = Explain({"--json", "--tagged"}, std::string(257, 't') + "\t" + good_);
  // A tag of 257 bytes is refused.
  EXPECT_EQ(kExitMalformed, outcome.status);
  // A tag of 256 bytes is accepted.
  EXPECT_EQ(0u, Explain({"--json", "--tagged"}, std::string(256, 't') + "\t" + good_).status);
}

TEST_F(ExplainTool, MalformedLinesNameTheLikelyCause) {
  std::string utf16;
  // Each of the first 40 bytes is followed by a NUL, as in UTF-16 text in little-endian order.
  for (char c : good_.substr(0, 40)) utf16 += std::string(1, c) + '\0';
  // A report spread over four lines, ending in a trailing comma.
  const std::string pretty =
      "{\n  \"schema\": \"brisvane-ota-backup-readonly-diagnostic-v1\",\n  \"uid\": 0,\n}\n";
  const struct {
    const char* name;
    std::string input;
    std::string message;  // the start of the first message, after the program's name
    size_t messages;
  } kCases[] = {
      // The lines of one pretty-printed report give one message.
      {"pretty-printed", pretty,
       "-:1-4: not a report: pretty-printed? reports are one line each, as jq -c writes them",
       1},
      {"two pretty-printed reports with a report between them", pretty + good_ + pretty,
       "-:1-4: not a report: pretty-printed?", 2},
      {"UTF-8 with a byte-order mark", "\xef\xbb\xbf" + good_,
       "-:1: not a report: not a JSON object (starts with byte 0xef) (a UTF-8 byte-order mark "
       "before the report?",
       1},
      {"UTF-16 with a byte-order mark", "\xff\xfe" + utf16 + "\n", "-:1: not a report:", 1},
      {"UTF-16 without one", utf16 + "\n", "-:1: not a report:", 1},
      {"a tag", "device-1\t" + good_, "-:1: not a report:", 1},
  };
  // One hint per case, in the same order.
  const char* const kHints[] = {"pretty-printed?", "pretty-printed?", "byte-order mark",
                                "UTF-16 text?", "UTF-16 text?", "a tag before the report?"};
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const auto& c = kCases[i];
    SCOPED_TRACE(c.name);
    const Outcome outcome = Explain({"--json"}, c.input);
    EXPECT_EQ(kExitMalformed, outcome.status);
    EXPECT_EQ(0u, outcome.err.find(std::string("ota_backup_explain: ") + c.message))
        << outcome.err;
    EXPECT_NE(std::string::npos, outcome.err.find(kHints[i])) << outcome.err;
    // One message per pretty-printed block, not one per line.
    EXPECT_EQ(c.messages, Lines(outcome.err)) << outcome.err;
  }
  // Each line is still counted.
  const Outcome summary = Explain({"--summary"}, pretty + good_ + pretty);
  // Both four-line blocks count line by line: 8 malformed lines beside one report.
  EXPECT_EQ(0u, summary.out.find("reports: 1, malformed lines: 8\n")) << summary.out;
  // No hint where none is clear.
  EXPECT_EQ("ota_backup_explain: -:1: not a report: member 1 is missing, expected \"schema\"\n",
            Explain({"--json"}, "{}\n").err);
}

TEST_F(ExplainTool, FileNamesOfAnyBytesStayOneLineAndValidJson) {
  // The name holds the byte 0xff and a newline.
  const std::string path = File(std::string("fleet\xff\n.json"), good_);
  Outcome outcome = Explain({"--json", path});
  EXPECT_EQ(0, outcome.status) << outcome.err;
  rapidjson::Document document;
  // Parsing with encoding validation fails on any byte that is not valid UTF-8.
  document.Parse<rapidjson::kParseValidateEncodingFlag>(outcome.out.c_str());
  ASSERT_FALSE(document.HasParseError()) << outcome.out;
  // 0xff becomes U+FFFD (EF BF BD), and the newline comes back as a newline once the JSON string
  // is read.
  EXPECT_EQ(dir_.Join("fleet\xef\xbf\xbd\n.json"), document["file"].GetString());

  // In text, both bytes are shown escaped, so the name stays on one line.
  outcome = Explain({path});
  // Every byte that is not UTF-8 text is shown as messages show it.
  EXPECT_EQ(0u, outcome.out.find(dir_.Join("fleet\\xff\\x0a.json") + ":1: healthy\n"))
      << outcome.out;
  outcome = Explain({"--json", path + "-missing"});
  // Naming the missing path keeps the error message to one line.
  EXPECT_EQ(1u, Lines(outcome.err)) << outcome.err;
}

// A reader that went away ends the run at once: the input is left unread.
TEST_F(ExplainTool, ClosedOutputStopsTheReading) {
  // With SIGPIPE ignored, a write to a pipe without a reader fails with EPIPE instead of ending
  // the test process.
  signal(SIGPIPE, SIG_IGN);
  int input[2];
  int output[2];
  ASSERT_EQ(0, ::pipe(input)) << ErrnoText();
  ASSERT_EQ(0, ::pipe(output)) << ErrnoText();
  ::close(output[0]);
  // Far more input than a quick stop would read.
  constexpr size_t kLines = 200000;  // about 300 MB
  size_t written = 0;
  std::thread writer([&] {
    for (size_t i = 0; i < kLines; ++i) {
      // The writer stops on the first short or failed write.
      if (::write(input[1], good_.data(), good_.size()) != static_cast<ssize_t>(good_.size())) {
        break;
      }
      // Counts only whole lines written.
      written += good_.size();
    }
    ::close(input[1]);
  });
  FILE* out = fdopen(output[1], "w");
  FILE* err = tmpfile();
  ExplainIo io;
  io.stdin_fd = input[0];
  io.out = out;
  io.err = err;
  // With no arguments the tool reads standard input and prints text.
  const int status = explain_main({}, io);
  ::close(input[0]);  // the writer now fails and stops
  writer.join();
  fclose(out);
  // A reader that went away on purpose (| head) is no news: status 74 alone.
  EXPECT_EQ("", ReadAll(err));
  // A failed output must give the output status, with nothing on standard error.
  EXPECT_EQ(kExitOutput, status);
  // Less than a twentieth of the input may have been written before the run stopped reading.
  EXPECT_LT(written, kLines * good_.size() / 20) << "read on after the output failed";
}

}  // namespace
