// SPDX-License-Identifier: Apache-2.0
// A summary read in parts on several threads (--jobs): where a file splits
// into parts of whole lines, a reader confined to one part, and the whole
// tool's output, messages and exit status against one thread's on fleets
// whose broken lines fall at the parts' boundaries.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "explain.h"
#include "explain_run.h"
#include "file_helpers.h"
#include "line_reader.h"
#include "report.h"
#include "report_lines.h"
#include "temp_dir.h"

namespace {

using report_lines::Digested;
using report_lines::Failed;
using report_lines::Healthy;
using report_lines::Line;
using report_lines::NotDigested;

// A descriptor of a fresh file with the given bytes, closed at the end.
class OpenFile {
 public:
  explicit OpenFile(const std::string& content) {
    const std::string path = dir_.Join("file");
    EXPECT_TRUE(WriteFile(path, content)) << ErrnoText();
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_LE(0, fd_) << ErrnoText();
  }
  ~OpenFile() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  TempDir dir_;
  int fd_ = -1;
};

TEST(SplitAtLines, BoundariesMoveOnToJustAfterANewline) {
  const struct {
    const char* name;
    std::string content;
    size_t parts;
    std::vector<uint64_t> starts;
  } kCases[] = {
      {"empty file", "", 4, {}},
      {"one part", "a\nb\n", 1, {0}},
      {"nominal boundary just after a newline", "ab\ncd\n", 2, {0, 3}},
      {"nominal boundary on a newline", "abc\nd\n", 2, {0, 4}},
      {"nominal boundary just before a newline", "a\nbc\nd\n", 2, {0, 5}},
      {"nominal boundary inside the last line", "a\nbcd\n", 2, {0}},
      {"no newline at all", "abcdef", 3, {0}},
      {"last line without a newline", "ab\ncdef", 2, {0, 3}},
      {"CRLF lines keep their CR", "a\r\nb\r\n", 2, {0, 3}},
      {"blank lines are lines", "\n\n\n\n", 4, {0, 1, 2, 3}},
      {"shorter than the parts", "a\nb\n", 8, {0, 2}},
      {"a long line over several boundaries", std::string(10, 'x') + "\ny\nz\n", 5, {0, 11, 13}},
      {"even parts", "1\n2\n3\n4\n5\n6\n", 3, {0, 4, 8}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    OpenFile file(c.content);
    std::vector<uint64_t> starts = {99};
    ASSERT_TRUE(split_at_lines(file.fd(), c.content.size(), c.parts, &starts)) << ErrnoText();
    EXPECT_EQ(c.starts, starts);
  }
}

// A reader of a byte range sees the lines of that range alone, a last one
// without its newline included, and too-long ones skipped as in a whole file.
TEST(LineReader, ReadsOnlyItsRange) {
  const std::string content = "ab\ncd\r\n" + std::string(20, 'x') + "\nef";
  OpenFile file(content);
  const struct {
    uint64_t begin;
    uint64_t end;
    std::vector<std::string> lines;  // "!" for a line that was too long
  } kCases[] = {
      {0, 3, {"ab"}},
      {3, 7, {"cd\r"}},
      {7, 28, {"!"}},
      {28, 30, {"ef"}},
      {3, 30, {"cd\r", "!", "ef"}},
      {5, 5, {}},
      {28, 100, {"ef"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.begin) + ".." + std::to_string(c.end));
    LineReader reader(file.fd(), c.begin, c.end, 10);
    std::vector<std::string> lines;
    for (;;) {
      std::string_view line;
      const LineReader::Status status = reader.Next(&line);
      if (status == LineReader::Status::kEnd) break;
      ASSERT_NE(LineReader::Status::kError, status) << ErrnoText();
      lines.push_back(status == LineReader::Status::kTooLong ? "!" : std::string(line));
    }
    EXPECT_EQ(c.lines, lines);
  }
}

// A line's end found by the caller is taken only when it is a newline among
// the bytes read, and the line no longer than the longest; anything else is
// searched for as usual. Either way the lines are those of a plain reader.
TEST(LineReader, TakesAFoundEndOnlyWhenItIsTheLinesNewline) {
  const std::string content = "report one\nab\r\n" + std::string(12, 'x') + "\n\nlast";
  OpenFile file(content);
  const struct {
    const char* name;
    // Where find_end points, from the line's start and the bytes read.
    std::function<const char*(const char*, const char*)> find_end;
  } kCases[] = {
      {"nothing found", [](const char*, const char*) { return nullptr; }},
      {"the newline itself",
       [](const char* begin, const char* limit) {
         return static_cast<const char*>(std::memchr(begin, '\n', limit - begin));
       }},
      {"a byte that is no newline", [](const char* begin, const char*) { return begin; }},
      {"the end of what was read", [](const char*, const char* limit) { return limit; }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LineReader reader(file.fd(), 0, content.size(), 10);
    std::vector<std::string> lines;  // "!" for a line that was too long
    for (;;) {
      std::string_view line;
      const LineReader::Status status = reader.Next(&line, c.find_end);
      if (status == LineReader::Status::kEnd) break;
      ASSERT_NE(LineReader::Status::kError, status) << ErrnoText();
      lines.push_back(status == LineReader::Status::kTooLong ? "!" : std::string(line));
    }
    EXPECT_EQ((std::vector<std::string>{"report one", "ab\r", "!", "", "last"}), lines);
  }
}

// Reports of a few kinds, each a line without its newline.
std::string Report0() { return Line(Healthy()); }

std::string Report1() {
  Report r = Healthy();
  r.payload_before = r.payload_after = Failed(2);
  r.payload_hash = NotDigested(2);
  return Line(r);
}

std::string Report2() {
  Report r = Healthy();
  r.uid = r.euid = 65534;
  r.lock = r.active = Failed(13);
  return Line(r);
}

std::string Report3() {
  Report r = Healthy();
  r.source_before.mode = r.source_after.mode = 0777;
  r.capture = {false, 22, false, 0};
  r.probe = {40, -1, 0};
  r.source_hash = NotDigested(40);
  return Line(r);
}

const std::string kTooLong(kMaxLineBytes + 10, 'x');

// before + after + tail, with blank lines in front of it or between after
// and tail so that two parts of the file split, before any move to a
// newline, at offset shift from the end of before.
std::string Placed(const std::string& before, const std::string& after, const std::string& tail,
                   int shift) {
  const int64_t b = static_cast<int64_t>(before.size());
  const int64_t a = static_cast<int64_t>(after.size() + tail.size());
  const int64_t back = b + 2 * shift - a;  // blank lines to put after `after`
  const std::string front_pad(back < 0 ? static_cast<size_t>(-back) : 0, '\n');
  const std::string back_pad(back > 0 ? static_cast<size_t>(back) : 0, '\n');
  return front_pad + before + after + back_pad + tail;
}

class Jobs : public ExplainFiles {
 protected:
  // Every way of asking for a summary gives one thread's answer on jobs
  // threads: stdout, stderr and status alike.
  void ExpectAsOneThread(const std::vector<std::string>& files,
                         const std::vector<std::string>& jobs,
                         const std::vector<std::vector<std::string>>& ways = {
                             {"--summary"}, {"--summary", "--json"}}) {
    for (const auto& way : ways) {
      std::vector<std::string> args = way;
      args.insert(args.end(), {"--jobs", "1"});
      args.insert(args.end(), files.begin(), files.end());
      const Outcome one = Explain(args);
      for (const std::string& n : jobs) {
        args[way.size() + 1] = n;
        SCOPED_TRACE(testing::PrintToString(args));
        const Outcome many = Explain(args);
        EXPECT_EQ(one.status, many.status);
        EXPECT_EQ(Unidentified(one.out), Unidentified(many.out));
        EXPECT_EQ(one.err, many.err);
      }
    }
  }
};

TEST_F(Jobs, BrokenLinesAtPartBoundariesAsOnOneThread) {
  const std::string r0 = Report0() + "\n";
  const std::string r1 = Report1() + "\n";
  const std::string r2 = Report2() + "\n";
  std::string many_broken;  // more than a summary tells one by one
  for (int i = 0; i < 7; ++i) many_broken += "not a report " + std::to_string(i) + "\n{}\n";
  // The lines of one pretty-printed report give one message.
  std::string many_pretty;
  for (int i = 0; i < 7; ++i) many_pretty += "{\n  \"uid\": " + std::to_string(i) + "\n}\nbroken\n";
  const struct {
    const char* name;
    std::string before;  // the nominal boundary is near its end
    std::string after;
    std::string tail = "";
  } kCases[] = {
      {"a report, then a line of no JSON", r0, "garbage\n" + r1},
      {"no JSON, then a report", r0 + "garbage\n", r1 + r2},
      {"a too-long line before", r0 + kTooLong + "\n", r1},
      {"a too-long line after", r0, kTooLong + "\n" + r1},
      {"blank lines on both sides", r0 + " \t \n", "\n" + r2},
      {"CRLF lines", Report0() + "\r\n", Report1() + "\r\n{\"schema\":1}\r\n"},
      {"a tagged line without --tagged", r1 + "dev-7\t" + r0, "\t" + r2},
      {"a cut report", r0 + Report3().substr(0, 200) + "\n", Report3().substr(200) + "\n" + r0},
      {"a last report without a newline", r0 + r1, "", Report2()},
      {"a last broken line without a newline", r0, r1, "not json"},
      {"a last too-long line without a newline", r0, r2, kTooLong},
      {"broken lines in every part, more than are told", many_broken + r0, many_broken + r2},
      {"a pretty-printed report across the boundary", r0 + "{\n  \"schema\": \"x\",\n",
       "  \"uid\": 0\n}\n" + r1},
      {"pretty-printed reports in every part, more than are told", many_pretty + r0,
       many_pretty + r2},
  };
  const std::vector<std::vector<std::string>> kWays = {
      {"--summary"},
      {"--summary", "--json"},
      {"--summary", "--fail-on", "warning", "--where", "payload-absent", "--where", "not-root"},
  };
  for (const auto& c : kCases) {
    // Just before a newline, on it, just after it, one byte into the next
    // line; more parts land elsewhere.
    for (int shift : {-2, -1, 0, 1}) {
      SCOPED_TRACE(std::string(c.name) + ", shift " + std::to_string(shift));
      const std::string path = File("fleet", Placed(c.before, c.after, c.tail, shift));
      ExpectAsOneThread({path}, {"2", "3", "5", "8", "64"}, kWays);
    }
  }
}

// Every boundary a small mixed fleet can have, with several files in turn
// (standard input among them, read on one thread) whose broken lines of one
// kind are first met in a file whose name sorts after the later one's.
TEST_F(Jobs, EveryBoundaryOfSeveralFilesAsOnOneThread) {
  const std::string lines[] = {Report0(), Report1(), "", "oops", Report2(), Report3(),
                               "{}", Report3().substr(0, 90), "t\t" + Report0(), "  "};
  std::string fleet;
  for (int i = 0; i < 30; ++i) fleet += lines[i * 7 % 10] + (i % 4 == 3 ? "\r\n" : "\n");
  const std::string b = File("b", fleet);
  const std::string a = File("a", "\n" + Report1() + "\nbroken\n" + kTooLong);
  std::vector<std::string> all;
  for (size_t n = 2; n <= 48; ++n) all.push_back(std::to_string(n));
  ExpectAsOneThread({b}, all, {{"--summary"}, {"--summary", "--json", "--tagged"}});
  ExpectAsOneThread({b, a, b}, {"2", "3", "7", "0"});

  const std::string input = Report2() + "\nnot a report\n" + Report0() + "\n";
  for (const std::string jobs : {"1", "4", "0"}) {
    SCOPED_TRACE("--jobs " + jobs);
    const Outcome one = Explain({"--summary", b, "-", a}, input);
    const Outcome many = Explain({"--summary", "--jobs", jobs, b, "-", a}, input);
    EXPECT_EQ(kExitMalformed, many.status);
    EXPECT_EQ(one.out, many.out);
    EXPECT_EQ(one.err, many.err);
  }
}

// Tagged lines cut short or garbled after their tags count in their
// cohorts on every thread as on one, of every report and of latest ones.
TEST_F(Jobs, CohortsUnreadableLinesAsOnOneThread) {
  const std::string reports[] = {Report0(), Report1(), Report2(), Report3()};
  std::string fleet;
  for (int i = 0; i < 90; ++i) {
    const std::string tags = "dev-" + std::to_string(i % 31) + "\tring-" + std::to_string(i % 3) + "\t";
    const std::string& report = reports[i % 4];
    const std::string kLines[] = {tags + report, tags + report.substr(0, 70), tags + "{}",
                                  "untagged", tags + report};
    fleet += kLines[i * 7 % 5] + "\n";
  }
  const std::string path = File("fleet", fleet);
  ExpectAsOneThread({path}, {"2", "3", "4", "7", "16"},
                    {{"--summary", "--tagged", "--by", "2"},
                     {"--summary", "--json", "--tagged", "--by", "2"},
                     {"--summary", "--json", "--tagged", "--by", "2", "--latest"},
                     {"--summary", "--tagged", "--by", "2", "--baseline", "ring-0"}});
  const Outcome json = Explain({"--summary", "--json", "--tagged", "--by", "2", path});
  EXPECT_NE(std::string::npos, json.out.find("\"unreadable\":36,")) << json.out;
}

TEST_F(Jobs, SmallAndEmptyFilesAsOnOneThread) {
  const struct {
    const char* name;
    std::string content;
  } kCases[] = {
      {"empty", ""},
      {"a newline", "\n"},
      {"one byte", "x"},
      {"shorter than the jobs", "x\ny\n"},
      {"one report", Report0() + "\n"},
      {"one report without a newline", Report1()},
      {"only a too-long line", kTooLong + "\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ExpectAsOneThread({File("small", c.content)}, {"2", "8", "0"});
  }
}

// Beyond the digest counters' capacity a merge of parts is as sure as one
// pass but not always alike in the ranges of the values it lists; every
// count besides them is the same.
TEST_F(Jobs, BeyondTheDigestCountersOnlyTheRangesMayDiffer) {
  std::string fleet;
  for (uint64_t i = 0; i < 1500; ++i) {
    Report r = Healthy();
    char hex[65];
    snprintf(hex, sizeof(hex), "%064llx", static_cast<unsigned long long>(i % 1200 + i / 1200));
    r.payload_hash = Digested(hex);
    fleet += Line(r) + (i % 97 == 0 ? "\nbroken\n" : "\n");
  }
  const std::string path = File("fleet", fleet);
  const Outcome one = Explain({"--summary", "--json", path});
  const Outcome many = Explain({"--summary", "--json", "--jobs", "7", path});
  EXPECT_EQ(one.status, many.status);
  EXPECT_EQ(one.err, many.err);
  rapidjson::Document docs[2];
  docs[0].Parse(one.out.c_str());
  docs[1].Parse(many.out.c_str());
  for (rapidjson::Document& d : docs) {
    ASSERT_FALSE(d.HasParseError());
    ASSERT_FALSE(d["payload_sha256"]["distinct"]["exact"].GetBool());
    for (const char* member : {"values", "unseen_at_most", "dropped"}) {
      d["payload_sha256"].RemoveMember(member);
    }
    d.RemoveMember("identities");  // drawn at random for each pass
  }
  EXPECT_TRUE(docs[0] == docs[1]);
}

TEST(JobsOption, TakesACountWithSummaryOnly) {
  const std::string input = Report0() + "\n";
  const struct {
    std::vector<std::string> args;
    int status;
  } kCases[] = {
      {{"--summary", "--jobs", "0"}, 0},
      {{"--summary", "--jobs", "256"}, 0},
      {{"--summary", "--json", "--jobs=3"}, 0},
      {{"--summary", "--jobs", "257"}, kExitUsage},
      {{"--summary", "--jobs", "-1"}, kExitUsage},
      {{"--summary", "--jobs", ""}, kExitUsage},
      {{"--summary", "--jobs", "2k"}, kExitUsage},
      {{"--summary", "--jobs"}, kExitUsage},
      {{"--jobs", "2"}, kExitUsage},
      {{"--json", "--jobs", "2"}, kExitUsage},
      {{"--merge", "--jobs", "2"}, kExitUsage},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Outcome outcome = Explain(c.args, input);
    EXPECT_EQ(c.status, outcome.status) << outcome.err;
    if (c.status == kExitUsage) {
      EXPECT_NE(std::string::npos, outcome.err.find("--jobs")) << outcome.err;
      EXPECT_EQ("", outcome.out);
    }
  }
}

}  // namespace
