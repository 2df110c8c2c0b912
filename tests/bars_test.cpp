// SPDX-License-Identifier: Apache-2.0
// Bars in the terminal: widths proportional to the shares to a mark, in
// both character sets; a bar under each cohort row; colour only where it
// is wanted (a terminal without NO_COLOR, or --color=always).

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bars.h"
#include "explain_run.h"
#include "report_lines.h"
#include "terminal_run.h"

namespace {

using report_lines::Failed;
using report_lines::Healthy;
using report_lines::Line;
using report_lines::Present;

TEST(Bars, EverySegmentWithinOneMarkOfItsShareAndTheMarksAddUp) {
  const std::vector<std::vector<uint64_t>> kCounts = {
      {1, 1, 1},          {1, 0, 0, 0, 0},       {0, 0},
      {999, 1},           {1, 2, 3, 4, 5},       {17, 17, 17, 17, 17, 17, 17},
      {UINT64_MAX / 2, UINT64_MAX / 4, 1},     {5186, 225, 2586, 2011, 0},
  };
  for (const size_t width : {1u, 7u, 50u}) {
    for (const auto& counts : kCounts) {
      const std::vector<size_t> widths = bar_widths(counts, width);
      // The exact share is count * width / total in long double; for {1, 1, 1} at width 7 it is
      // 2.33 each, so widths of 2 or 3 pass as long as they add up to 7.
      long double total = 0;
      for (uint64_t c : counts) total += c;
      size_t sum = 0;
      for (size_t i = 0; i < counts.size(); ++i) {
        const long double exact =
            total == 0 ? 0 : static_cast<long double>(counts[i]) * width / total;
        EXPECT_LT(std::fabs(static_cast<double>(static_cast<long double>(widths[i]) - exact)), 1.0)
            << "segment " << i << " of width " << width;
        sum += widths[i];
      }
      // All-zero counts such as {0, 0} get no marks at all.
      EXPECT_EQ(total == 0 ? 0 : width, sum);
    }
  }
}

TEST(Bars, DrawnInEitherCharacterSetWithColourOnlyWhenAsked) {
  // Each part gives its mark count, its Unicode glyph, its ASCII glyph and a colour escape; the
  // option pair chooses Unicode and colour.
  const std::vector<BarPart> parts = {{3, "\u2588", "#", "\033[31m"}, {1, "\u00b7", ".", ""}};
  EXPECT_EQ("###.", stacked_bar(parts, 4, {false, false}));
  EXPECT_EQ("\u2588\u2588\u2588\u00b7", stacked_bar(parts, 4, {true, false}));
  // With colour the coloured run is wrapped in its escape and a reset, while the part with an
  // empty escape is drawn bare.
  EXPECT_EQ("\033[31m###\033[0m.", stacked_bar(parts, 4, {false, true}));
  // A single part with a zero count leaves the whole width as spaces.
  EXPECT_EQ("    ", stacked_bar({{0, "#", "#", ""}}, 4, {false, true}));
}

class CohortBars : public ExplainFiles {
 protected:
  // Two builds: 30 reports of AP1A, 10 of them with a problem; 10 of AP2A,
  // all healthy.
  void SetUp() override {
    std::string lines;
    for (int i = 0; i < 40; ++i) {
      Report r = Healthy();
      // The first ten reports, all of build AP1A, fail both lock and active.
      if (i < 10) r.lock = r.active = Failed(20);
      // Each line is device, build and the report, tab-separated, the shape the --tagged --fields
      // device,build arguments below read.
      lines += "dev-" + std::to_string(i) + "\t" + (i < 30 ? "AP1A" : "AP2A") + "\t" + Line(r) +
               "\n";
    }
    fleet_ = File("fleet", lines);
  }
  std::string fleet_;
};

TEST_F(CohortBars, EachRowHasABarOfItsReportsByVerdict) {
  const Outcome outcome =
      Explain({"--summary", "--tagged", "--fields", "device,build", "--by", "build", fleet_});
  ASSERT_EQ(0, outcome.status) << outcome.err;
  // 20 healthy and 10 with a problem of 30: 33 and 17 of 50 marks.
  const size_t ap1a = outcome.out.find("\n  AP1A ");
  ASSERT_NE(std::string::npos, ap1a) << outcome.out;
  // The bar must be the very next line after the AP1A row: the first newline after the row is
  // where the bar line starts.
  EXPECT_EQ(outcome.out.find("\n", ap1a + 1),
            outcome.out.find("\n    " + std::string(33, '.') + std::string(17, '#') + "\n"))
      << outcome.out;
  // AP2A has only healthy reports, so its bar is 50 dots.
  EXPECT_NE(std::string::npos, outcome.out.find("\n    " + std::string(50, '.') + "\n"))
      << outcome.out;
  EXPECT_NE(std::string::npos, outcome.out.find("bars of reports: . healthy, - note, "))
      << outcome.out;
  EXPECT_EQ(std::string::npos, outcome.out.find('\033'));  // no terminal: no colour
}

TEST_F(CohortBars, ColourOnATerminalUnlessNoColorOrNever) {
  const std::vector<std::string> summary = {"--summary", "--tagged", "--fields", "device,build",
                                            "--by",      "build",    fleet_};
  // Each case adds arguments and environment entries, and colour says whether the red escape must
  // appear; an empty NO_COLOR keeps colour on, and --color=always wins over NO_COLOR.
  const struct {
    const char* name;
    std::vector<std::string> extra;
    std::vector<std::string> environment;
    bool colour;
  } kCases[] = {
      {"a terminal", {}, {"NO_COLOR"}, true},
      {"NO_COLOR", {}, {"NO_COLOR=1"}, false},
      {"an empty NO_COLOR", {}, {"NO_COLOR="}, true},
      {"--color=never", {"--color=never"}, {"NO_COLOR"}, false},
      {"--color=always under NO_COLOR", {"--color=always"}, {"NO_COLOR=1"}, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = summary;
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const TerminalOutcome outcome = RunOnTerminal(OTA_EXPLAIN_BINARY, args, c.environment);
    EXPECT_EQ(0, outcome.status) << outcome.terminal;
    EXPECT_EQ(c.colour, outcome.terminal.find("\033[31m") != std::string::npos)
        << outcome.terminal;
    // AP2A shows the summary was printed in every case, colour or not.
    EXPECT_NE(std::string::npos, outcome.terminal.find("AP2A")) << outcome.terminal;
  }
  // Into a file, --color=always colours too; --color=sometimes is refused.
  std::vector<std::string> args = summary;
  args.push_back("--color=always");
  EXPECT_NE(std::string::npos, Explain(args).out.find("\033[31m"));
  // An unknown --color value is refused with exit status 64.
  EXPECT_EQ(64, Explain({"--color=sometimes"}).status);
}

}  // namespace

namespace {

// Every row's plot under a comparison: the dot at its difference and the
// line from one interval end to the other, on the scale the text states.
TEST_F(CohortBars, ComparisonPlotsStandWhereTheirNumbersSay) {
  std::string lines;
  // 400 candidate reports: every fourth gets a lock from Present(7, 0, 0600, 0), every fifth fails
  // lock and active; multiples of 20 end up failed since that assignment comes last.
  for (int i = 0; i < 400; ++i) {
    Report r = Healthy();
    if (i % 4 == 0) r.lock = Present(7, 0, 0600, 0);
    if (i % 5 == 0) r.lock = r.active = Failed(20);
    lines += "dev-" + std::to_string(i) + "\tAP2A\t" + Line(r) + "\n";
  }
  const std::vector<std::string> shape = {"--summary", "--json", "--tagged", "--fields",
                                          "device,build"};
  std::vector<std::string> args = shape;
  args.push_back(fleet_);
  // The baseline is the fixture's fleet summarised as JSON, the candidate the reports above;
  // --compare reads both files.
  const std::string baseline = File("baseline.sum", Explain(args).out);
  args.back() = File("candidate", lines);
  const std::string candidate = File("candidate.sum", Explain(args).out);
  const Outcome outcome = Explain({"--compare", baseline, candidate});
  const std::string& text = outcome.out;
  const size_t on = text.find(" interval (-) on\n  -");
  ASSERT_NE(std::string::npos, on) << text;
  // The 20 characters skip the phrase, the newline, two spaces and the minus sign, so stod reads
  // the scale's magnitude.
  const double scale = std::stod(text.substr(on + 20));
  ASSERT_GT(scale, 0);
  auto mark = [&](double points) {
    // Column of a value: 4 of indent, 20 for the left half, then value / scale times 20, clamped
    // to the ends; half the scale lands at 34, minus the whole scale or beyond at 4.
    return 4 + std::lround(std::clamp(points / scale, -1.0, 1.0) * 20) + 20;
  };
  size_t rows = 0;
  std::istringstream in(text);
  std::string line;
  std::string row;
  while (std::getline(in, line)) {
    // A row has the two-space indent and an arrow; the line after it is its plot.
    if (line.rfind("  ", 0) == 0 && line.find(" \u2192 ") != std::string::npos) {
      row = line;
      continue;
    }
    if (row.empty()) continue;
    // "  NAME   B % -> C %   POINTS  LOW to HIGH", then the plot.
    SCOPED_TRACE(row + "\n" + line);
    std::istringstream numbers(row.substr(row.rfind('%') + 1));
    double points = 0, low = 0, high = 0;
    std::string to;
    numbers >> points >> low >> to >> high;
    EXPECT_EQ(mark(points), static_cast<long>(line.find('o')));
    // The interval's ends are the outermost dash or dot characters.
    EXPECT_EQ(mark(low), static_cast<long>(line.find_first_of("-o")));
    EXPECT_EQ(mark(high), static_cast<long>(line.find_last_of("-o")));
    ++rows;
    row.clear();
  }
  EXPECT_GT(rows, 5u) << text;
}

}  // namespace
