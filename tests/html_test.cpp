// SPDX-License-Identifier: Apache-2.0
// --html: what goes to standard output and what to the file, the file's
// creation and every way writing it fails, what the option goes with, a
// page that holds hostile tag values as text only, and the size of a
// summary by a thousand cohorts. The pages in a real browser are checked by
// tests/browser/.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "explain_run.h"
#include "forest_plot.h"
#include "report_lines.h"

namespace {

using report_lines::Failed;
using report_lines::Healthy;
using report_lines::Line;
using report_lines::Present;

const std::vector<std::string> kShape = {"--summary", "--tagged", "--fields", "device,build"};

std::vector<std::string> With(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

class HtmlFleet : public ExplainFiles {
 protected:
  // Two builds; the newer one leaves the active transaction behind more
  // often, so that a comparison finds it worse.
  void SetUp() override {
    std::string old_build, new_build;
    for (int device = 0; device < 400; ++device) {
      Report r = Healthy();
      const bool newer = device % 2 == 1;
      if (device % (newer ? 3 : 20) == 0) r.active = Present(8, 0, 0644, 9);
      if (device % 50 == 7) r.lock = r.active = Failed(20);
      const std::string line = "dev-" + std::to_string(device) + "\t" +
                               (newer ? "AP2A" : "AP1A") + "\t" + Line(r) + "\n";
      (newer ? new_build : old_build) += line;
    }
    old_ = File("old.tsv", old_build);
    new_ = File("new.tsv", new_build);
    fleet_ = File("fleet.tsv", old_build + new_build);
    old_sum_ = File("old.sum", Explain(With(kShape, {"--json", old_})).out);
    new_sum_ = File("new.sum", Explain(With(kShape, {"--json", new_})).out);
  }
  std::string old_, new_, fleet_, old_sum_, new_sum_;
};

std::string Read(const std::string& path) {
  FILE* file = fopen(path.c_str(), "rb");
  if (file == nullptr) {
    ADD_FAILURE() << path << ": " << ErrnoText();
    return "";
  }
  return ReadAll(file);
}

// Every kind of page: standard output is what it is without --html, the
// page goes to the file, and "--html -" puts that same page on standard
// output in place of the text, with the same status.
TEST_F(HtmlFleet, PageToTheFileTheUsualOutputToStandardOutput) {
  const struct {
    const char* kind;
    std::vector<std::string> args;
  } kCases[] = {
      {"summary", With(kShape, {fleet_})},
      {"cohorts", With(kShape, {"--by", "build", fleet_})},
      {"merge", {"--merge", old_sum_, new_sum_}},
      {"compare", {"--compare", old_sum_, new_sum_}},
      {"baseline", With(kShape, {"--by", "build", "--baseline", "AP1A", fleet_})},
      {"trend", {"--trend", "--fail-on", "warning", old_sum_, new_sum_, old_sum_, new_sum_}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.kind);
    const Outcome plain = Explain(c.args);
    const std::string page_file = dir_.Join(std::string(c.kind) + ".html");
    const Outcome paged = Explain(With({"--html", page_file}, c.args));
    EXPECT_EQ(plain.status, paged.status) << paged.err;
    EXPECT_EQ(plain.out, paged.out);
    EXPECT_EQ(plain.err, paged.err);
    const std::string page = Read(page_file);
    EXPECT_EQ(0u, page.find("<!DOCTYPE html>")) << page.substr(0, 80);
    EXPECT_NE(std::string::npos, page.find(std::string("data-page=\"") + c.kind + "\""));
    // The banner is the text's first line.
    const std::string first = plain.out.substr(0, plain.out.find('\n'));
    EXPECT_NE(std::string::npos, page.find("<h1 id=\"verdict\">" + first + "</h1>")) << first;

    const Outcome to_stdout = Explain(With({"--html", "-"}, c.args));
    EXPECT_EQ(plain.status, to_stdout.status) << to_stdout.err;
    EXPECT_EQ(page, to_stdout.out);
    struct stat st;
    ASSERT_EQ(0, stat(page_file.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0u, st.st_mode & 0133) << std::oct << st.st_mode;  // rw for its owner, no more
    EXPECT_EQ(0600u, st.st_mode & 0600) << std::oct << st.st_mode;
  }
}

TEST_F(HtmlFleet, WithJsonTheLineOnStandardOutputAndThePageInTheFile) {
  const Outcome json = Explain({"--compare", "--json", old_sum_, new_sum_});
  const std::string page_file = dir_.Join("c.html");
  const Outcome paged = Explain({"--compare", "--json", "--html", page_file, old_sum_, new_sum_});
  EXPECT_NE(std::string::npos, json.out.find("\"verdict\":\"worse\"")) << json.out;
  EXPECT_EQ(json.status, paged.status);
  EXPECT_EQ(json.out, paged.out);
  const std::string page = Read(page_file);
  // Worse rows are drawn; the others are folded below them.
  const size_t worse = page.find("data-word=\"worse\"");
  const size_t folded = page.find("<details");
  ASSERT_NE(std::string::npos, worse);
  ASSERT_NE(std::string::npos, folded);
  EXPECT_LT(worse, folded);
  EXPECT_EQ(std::string::npos, page.find("data-word=\"worse\"", folded));
  EXPECT_NE(std::string::npos, page.find("data-word=\"no clear difference\"", folded));
}

// A page that cannot be written ends the run with 74 and says why, after
// standard output was written in full; what stood at the name is left.
TEST_F(HtmlFleet, AFailureToWriteThePageIs74) {
  const std::string target = File("target", "kept");
  const std::string link = dir_.Join("link.html");
  ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
  ASSERT_EQ(0, mkdir(dir_.Join("a-directory").c_str(), 0755));
  const struct {
    const char* what;
    std::string file;
    const char* cause;
  } kCases[] = {
      {"no such directory", dir_.Join("missing/page.html"), "No such file or directory"},
      {"a directory", dir_.Join("a-directory"), "Is a directory"},
      {"a symbolic link, not followed", link, "Too many levels of symbolic links"},
      {"a full device", "/dev/full", "No space left on device"},
  };
  const Outcome plain = Explain(With(kShape, {fleet_}));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const Outcome run = Explain(With(kShape, {"--html", c.file, fleet_}));
    EXPECT_EQ(74, run.status);
    EXPECT_EQ(plain.out, run.out);
    EXPECT_NE(std::string::npos,
              run.err.find("ota_backup_explain: --html " + c.file + ": cannot write: " + c.cause))
        << run.err;
  }
  EXPECT_EQ("kept", Read(target));
  const Outcome compare = Explain({"--compare", "--html", dir_.Join("missing/c.html"), old_sum_,
                                   new_sum_});
  EXPECT_EQ(74, compare.status) << compare.err;
  const Outcome trend = Explain({"--trend", "--html", dir_.Join("missing/t.html"), old_sum_,
                                 new_sum_});
  EXPECT_EQ(74, trend.status) << trend.err;
  EXPECT_EQ(Explain({"--trend", old_sum_, new_sum_}).out, trend.out);
}

TEST(Html, GoesWithASummaryAMergeAComparisonOrATrend) {
  const struct {
    std::vector<std::string> args;
    const char* says;
  } kCases[] = {
      {{"--html", "page.html"},
       "--html makes a page of a --summary, a --merge, a --compare or a --trend"},
      {{"--brief", "--html", "page.html"}, "--html makes a page"},
      {{"--json", "--html", "page.html"}, "--html makes a page"},
      {{"--summary", "--json", "--html", "-"}, "--html - writes the page to standard output"},
      {{"--summary", "--openmetrics", "--html", "-"}, "--html - writes the page"},
      {{"--summary", "--html", ""}, "--html takes a file name"},
      {{"--summary", "--html"}, "--html needs a value"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args.back());
    const Outcome run = Explain(c.args, Line(Healthy()) + "\n");
    EXPECT_EQ(64, run.status);
    EXPECT_EQ("", run.out);
    EXPECT_NE(std::string::npos, run.err.find(c.says)) << run.err;
  }
}

// Tag values are whatever a collector wrote: markup, quotes, right-to-left
// overrides and control bytes must stay text, and nothing on the page may
// make the browser fetch or run anything.
TEST(Html, HostileValuesStayText) {
  const std::vector<std::string> kValues = {
      "<script>alert(1)</script>", "\"><img src=x onerror=alert(1)>", "a'b&c",
      "AP\xe2\x80\xae" "1A", "\x1b[31mred", "caf\xc3\xa9"};
  std::string lines;
  for (size_t i = 0; i < kValues.size(); ++i) {
    lines += "dev-" + std::to_string(i) + "\t" + kValues[i] + "\t" + Line(Healthy()) + "\n";
  }
  const Outcome run = Explain(With(kShape, {"--by", "build", "--html", "-"}), lines);
  ASSERT_EQ(0, run.status) << run.err;
  const std::string& page = run.out;
  EXPECT_EQ(std::string::npos, page.find("<script"));
  EXPECT_EQ(std::string::npos, page.find("<img"));
  EXPECT_EQ(std::string::npos, page.find("://"));
  // Raw, they stand only in data- attributes, as --json has them, where
  // nothing shows them.
  for (const char* raw : {"\xe2\x80\xae", "\x1b"}) {
    for (size_t at = 0; (at = page.find(raw, at)) != std::string::npos; ++at) {
      const size_t attribute = page.rfind(" data-v=\"", at);
      EXPECT_TRUE(attribute != std::string::npos && page.rfind('>', at) < attribute)
          << page.substr(at - std::min<size_t>(at, 40), 80);
    }
  }
  EXPECT_NE(std::string::npos,
            page.find("<meta http-equiv=\"Content-Security-Policy\" content=\"default-src "
                      "'none'; style-src 'unsafe-inline'"));
  for (const char* shown : {"&lt;script&gt;alert(1)&lt;/script&gt;",
                            "&quot;&gt;&lt;img src=x onerror=alert(1)&gt;", "a&#39;b&amp;c",
                            "AP\\xe2\\x80\\xae1A", "\\x1b[31mred", "caf\xc3\xa9"}) {
    EXPECT_NE(std::string::npos, page.find("<th>" + std::string(shown) + "<td"))
        << shown;
  }
}

// A summary by a thousand cohorts (more values than rows, so "other" too)
// stays a page that mails and opens quickly.
TEST(Html, ASummaryByAThousandCohortsIsAtMost300KB) {
  std::string lines;
  for (int device = 0; device < 1100; ++device) {
    Report r = Healthy();
    if (device % 3 == 0) r.active = Present(8, 0, 0644, 9);
    if (device % 7 == 0) r.lock = r.active = Failed(20);
    const std::string line = Line(r);
    for (int copy = 0; copy < 1 + device % 2; ++copy) {
      lines += "device-" + std::to_string(device) + "\tAP1A.240805.0" + std::to_string(device % 30) +
               "\t" + line + "\n";
    }
  }
  const Outcome run = Explain(With(kShape, {"--by", "device", "--html", "-"}), lines);
  ASSERT_EQ(0, run.status) << run.err;
  size_t rows = 0;
  for (size_t at = 0; (at = run.out.find("<tr data-v=", at)) != std::string::npos; ++at) ++rows;
  EXPECT_EQ(1000u, rows);
  EXPECT_NE(std::string::npos, run.out.find("<tr data-other"));
  EXPECT_LE(run.out.size(), 300u * 1024) << run.out.size();
}

// The scale holds every interval end, with round ticks (1, 2 or 5 times a
// power of ten) that are not too many to read.
TEST(ForestPlot, ScaleHoldsEveryEndOnRoundTicks) {
  const struct {
    double low, high;
  } kCases[] = {{-0.001, 0.002}, {0.5, 11.4}, {-30, -2}, {-0.3, 0.3}, {-100, 100}, {0, 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.low) + " to " + std::to_string(c.high));
    std::vector<ForestRow> rows(1);
    rows[0].low = c.low;
    rows[0].high = c.high;
    rows[0].points = (c.low + c.high) / 2;
    const ForestScale scale = forest_scale({&rows});
    EXPECT_GE(scale.limit, std::max(std::fabs(c.low), std::fabs(c.high)));
    const double ticks = scale.limit / scale.step;
    EXPECT_NEAR(std::round(ticks), ticks, 1e-9);
    EXPECT_LE(ticks, 4);
    const double mantissa = scale.step / std::pow(10, std::floor(std::log10(scale.step)));
    EXPECT_TRUE(std::fabs(mantissa - 1) < 1e-9 || std::fabs(mantissa - 2) < 1e-9 ||
                std::fabs(mantissa - 5) < 1e-9)
        << scale.step;
    // Its widest end fills more than a third of the half it is on.
    EXPECT_GT(std::max(std::fabs(c.low), std::max(std::fabs(c.high), 0.01)), scale.limit / 3);
  }
}

}  // namespace
