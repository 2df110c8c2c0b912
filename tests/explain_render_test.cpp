// SPDX-License-Identifier: Apache-2.0
// The text of one report: the verdict first, then root causes and areas,
// within 80 columns, with digests and times as a reader takes them in.

#include <stdint.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "explain_cases.h"
#include "findings.h"
#include "render.h"
#include "report.h"
#include "report_lines.h"
#include "text_checks.h"

namespace {

using namespace explain_cases;

// The table covers the epoch; a negative second whose fraction falls on the day before; a leap day
// in a century year; the largest signed 32-bit second; a non-leap century year before the epoch;
// and the last second a four-digit year reaches. A nanosecond count out of range is shown after a
// whole-second time, not as a fraction.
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
  // Each pair must give its text exactly.
  for (const auto& t : kTimes) EXPECT_EQ(t.text, utc_time(t.seconds, t.nanoseconds));
  // Anything at all gives some text, without overflow (the sanitizers watch).
  EXPECT_FALSE(utc_time(INT64_MIN, INT64_MIN).empty());
  // Both extremes must give some text. The assertion only needs utc_time to return, while the
  // sanitizers catch any overflow on the way.
  EXPECT_FALSE(utc_time(INT64_MAX, INT64_MAX).empty());
}

// Each piece must stand in the text, in this order.
void ExpectInOrder(const std::string& text, const std::vector<std::string>& pieces) {
  // The search resumes after the end of each match. So pieces must appear in order without
  // overlapping, and a piece listed twice must occur twice.
  size_t from = 0;
  for (const std::string& piece : pieces) {
    const size_t at = text.find(piece, from);
    // An ASSERT inside a void helper returns only from the helper: the calling test keeps running,
    // with the failure recorded.
    ASSERT_NE(std::string::npos, at) << "missing after offset " << from << ": " << piece
                                     << "\n" << text;
    from = at + piece.size();
  }
}

// A non-root runner whose payload and store lstats all gave EACCES. The verdict is inconclusive,
// and not-root is the root cause that accounts for both problems. Lock and active are unknown
// because the store could not be read.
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
  // With colour off, the text holds no escape byte.
  EXPECT_EQ(std::string::npos, text.find('\033'));
  // A failure of the runner's own beside one of the device's: the payload's
  // mark is the device's, the store's what the runner could not see.
  r.payload_before = r.payload_after = Present(16, 0, 0644, 0);
  // A present payload of size 0 whose digest was refused without errno is a problem of the device
  // itself. So the payload is marked problem, while the store is still unknown.
  r.payload_hash = NotDigested(0);
  ExpectInOrder(Text(r), {"  [problem]  payload", "  [unknown]  store"});

  // The severest consequences lead: a capture refusal before a note.
  r = Healthy();
  // The capture refuses mode 0644, and a present lock adds a note. The heading names the capture
  // refusal and counts the note as one more root cause.
  r.source_before.mode = r.source_after.mode = 0644;
  r.capture = {false, 22, false, 0};
  r.lock = Present(17, 0, 0600, 0);
  ExpectInOrder(Text(r), {"fleet.txt:7: problem: capture-refused (mode): mode 0644 is not "
                          "one of 0700,\n  0750, 0755 (and 1 more root cause)\n",
                          "  problem: capture-refused (mode)\n",
                          "    mode 0644 is not one of 0700, 0750, 0755\n",
                          "  note: lock-present\n", "areas:\n"});
  EXPECT_NE(std::string::npos,
            Text(r, {}, {"-", 1, {}}, true).find("\033[1;31m[problem]\033[0m  source"));

  // A healthy report is the heading line with its verdict, directly followed by the areas.
  EXPECT_EQ(0u, Text(Healthy()).find("fleet.txt:7: healthy\nareas:\n"));
}

// Expectations list source digests first and payload digests second. Here the source matches its
// single expected digest, while the payload matches neither of its two.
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
  // A new inode and a moved ctime show that the path was replaced, so the digest cannot be tied to
  // either snapshot.
  r.payload_after.ctime_sec += 1;
  ExpectInOrder(Text(r), {"  [problem]  payload",
                          "    sha256   " + std::string(report_lines::kMessage448),
                          "             the path changed during the run (inode 16, then 99): "
                          "this is the\n             digest of one of the files that stood "
                          "there; the report does not\n             tell which\n"});
  // A payload gone at the second look is described as absent at the end.
  r.payload_after = Failed(2);
  ExpectInOrder(Text(r), {"the path changed during the run (at the end: absent): this is the"});
}
// Every catalogue case is rendered for three sources. The first is a short file name. The second
// is a long path with a nine-digit line number and a tag. The third is standard input with a
// 200-byte tag, longer than any line may be.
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
      // WideLines lists the lines that are too wide; the list must be empty.
      EXPECT_EQ(std::vector<std::string>{}, text_checks::WideLines(text)) << text;
      // As the test's name says, no area may be marked ok beside a failure; MisleadingMarks must
      // return nothing.
      EXPECT_EQ(std::vector<std::string>{}, text_checks::MisleadingMarks(text)) << text;
      // The heading starts with the file name, at offset 0.
      EXPECT_EQ(0u, text.find(source.file)) << "the verdict line comes first\n" << text;
      // The verdict and the first root cause's code stand together, on the
      // first line unless the name and tag alone fill it.
      const std::string verdict = VerdictLine(text);
      // No control byte from a tag or file name may reach the verdict line raw.
      EXPECT_EQ(std::string::npos, verdict.find_first_of("\x01\x1b\x7f")) << verdict;
      // The expected piece is "verdict: first root code", or the verdict alone when there is no
      // root cause.
      EXPECT_NE(std::string::npos, verdict.find(VerdictAndCode(r, c.expected))) << text;
    }
  }
}

// The owner 4294967295 is the longest uid in decimal, which pushes the byte count toward the wrap
// point.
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
      // With no space in the line, rfind gives npos, and npos plus one wraps to 0, so the whole
      // line is taken.
      const std::string last = line.substr(line.rfind(' ') + 1);
      const std::string next = lines[i + 1].substr(lines[i + 1].find_first_not_of(' '));
      // A last word made only of digits must not leave its unit at the start of the next line.
      const bool number = !last.empty() && last.find_first_not_of("0123456789") == std::string::npos;
      EXPECT_FALSE(number && (next.rfind("byte", 0) == 0 || next.rfind("link", 0) == 0))
          << line << "\n" << lines[i + 1];
    }
  }
  // With the healthy owner, the size 41943041 ends the first line, and "1 link" wraps, indented
  // under the values.
  Report r = Healthy();
  r.payload_before.size = r.payload_after.size = 41943041;
  r.payload_hash = NotDigested(0);
  ExpectInOrder(Text(r), {"before   mode 0644, uid 2000, gid 2000, 41943041 bytes,\n"
                          "                               1 link\n"});
}

}  // namespace
