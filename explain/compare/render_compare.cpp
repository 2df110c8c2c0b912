// SPDX-License-Identifier: Apache-2.0
// A comparison in words and as one JSON line. The text's first line is the
// verdict, so that a rollout log shows the answer first.

#include <algorithm>
#include <cmath>
#include <vector>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "compare.h"
#include "text_format.h"

namespace {

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// The text lists at most this many new digests; the JSON lists all of them.
constexpr size_t kShownDigests = 10;

// Decimals enough to show `significant` digits of a magnitude, at least one.
int Decimals(double magnitude, int significant) {
  // Zero, negative or NaN magnitudes fail the test and, like magnitudes of 1 or more, get one
  // decimal.
  if (!(magnitude > 0) || magnitude >= 1) return 1;
  // Otherwise the decimals are significant minus floor(log10): 0.52 with one significant digit
  // gives 1 - (-1) = 2 decimals, and 0.0034 gives 4. The clamp caps the count at nine.
  return std::clamp(significant - static_cast<int>(std::floor(std::log10(magnitude))), 1, 9);
}

// Two significant digits, and at least one decimal: "19.8 %", "0.52 %".
std::string Percent(double share) {
  // The share is scaled to a percentage before the decimals are chosen, so 0.0052 shows as 0.52
  // and 0.198 as 19.8.
  return text_format("%.*f %%", Decimals(100 * share, 1), 100 * share);
}

// A row's points to the precision its interval allows: one significant
// digit of the interval's half-width, at least one decimal.
struct PointsOf {
  // Fifty times the interval's width is its half-width in points. Zero significant digits leave
  // one digit of it, so a half-width of 0.2 points gives 1 decimal and 0.03 points gives 2.
  explicit PointsOf(const JudgedRow& j)
      : decimals(Decimals(50 * (j.interval.high - j.interval.low), 0)) {}
  std::string operator()(double share) const {
    // The plus flag signs every figure, so a rise reads +1.2 and a fall -1.2.
    return text_format("%+.*f", decimals, 100 * share);
  }
  int decimals;
};

// A row's name in its table, where the heading names the unit.
std::string ShortName(const JudgedRow& j) {
  // Verdict rows other than healthy and inconclusive get a leading worst; every other row keeps
  // its bare name.
  return j.row.kind == RowKind::kVerdict && j.row.name != "healthy" &&
                 j.row.name != "inconclusive"
             ? "worst " + j.row.name
             : j.row.name;
}

// The cast picks std::to_string's unsigned long long overload.
std::string Number(uint64_t n) { return std::to_string(static_cast<unsigned long long>(n)); }

// "the candidate has 12 devices", or both sides.
std::string TooFewSides(const Comparison& c) {
  // The first side takes the has, and later sides are joined by a comma without it, as in: the
  // candidate has 12 devices, the baseline 8 devices. An empty too_few gives an empty string.
  std::string sides;
  for (const TooFewSide& side : c.too_few) {
    sides += sides.empty() ? "the " + side.side + " has " : ", the " + side.side + " ";
    sides += Number(side.count) + " " + side.unit;
  }
  return sides;
}

}  // namespace

// Unreadable rows put the unit straight after the name. Rows counted in reports keep the bare
// name, and other rows add their unit in parentheses.
std::string comparison_row_name(const JudgedRow& j) {
  if (j.row.kind == RowKind::kUnreadable) return j.row.name + " " + j.unit;
  return j.unit == "reports" ? ShortName(j) : ShortName(j) + " (" + j.unit + ")";
}

// Turns a share into points kept to four decimals: 0.123456789 becomes round(123456.789) / 1e4 =
// 12.3457.
double rounded_points(double share) { return std::round(share * 1e6) / 1e4; }

// Shares go through Percent, while the difference and the interval ends use the decimals that the
// row's interval allows.
std::string comparison_row_figures(const JudgedRow& j) {
  const PointsOf Points(j);
  return Percent(j.baseline_share) + " \u2192 " + Percent(j.candidate_share) + ", " +
         Points(j.difference) + " points, 95 % interval " + Points(j.interval.low) + " to " +
         Points(j.interval.high);
}

// Only the first row can give a verdict. When it is neither worse nor better, the wording is
// decided by too few devices first, then untellable counts, then the detectable change.
std::string comparison_headline(const Comparison& c) {
  if (!c.rows.empty() &&
      (c.rows.front().word == Word::kWorse || c.rows.front().word == Word::kBetter)) {
    const JudgedRow& j = c.rows.front();
    return std::string("candidate ") + word_name(j.word) + ": " + comparison_row_name(j) + " " +
           comparison_row_figures(j);
  }
  if (!c.too_few.empty()) {
    return "too few to compare: " + TooFewSides(c) + ", fewer than --min-devices " +
           Number(c.min_devices);
  }
  if (!c.tellable) {
    // Rows that cannot get worse (at 0 or 100 %) or counts too few for any
    // change: a smallest telling change would be a number without meaning.
    return "no clear difference; with these counts no row could show a change";
  }
  return "no clear difference; with these counts a change smaller than about " +
         text_format("%.*f", Decimals(100 * c.detectable, 1), 100 * c.detectable) +
         " points cannot be told";
}

namespace {

// Makes the same choice as comparison_headline, so the JSON verdict agrees with the headline.
// Untellable counts also come out as no clear difference.
const char* VerdictWord(const Comparison& c) {
  if (!c.rows.empty() &&
      (c.rows.front().word == Word::kWorse || c.rows.front().word == Word::kBetter)) {
    return word_name(c.rows.front().word);
  }
  return word_name(c.too_few.empty() ? Word::kNoClearDifference : Word::kTooFew);
}

// The scale of the rows' plots: the largest interval end in points,
// rounded up to 1, 2 or 5 times a power of ten.
double PlotScale(const Comparison& c) {
  // With no rows, or only intervals at zero, the loop below never runs and the scale stays at its
  // smallest.
  double largest = 0;
  for (const JudgedRow& j : c.rows) {
    largest = std::max({largest, std::fabs(j.interval.low), std::fabs(j.interval.high)});
  }
  double scale = 0.0001;  // a hundredth of a point
  // Steps through 1, 2 and 5 times powers of ten until the largest end is covered. For 0.034 it
  // goes 0.0001, 0.0002, 0.0005 and on up to 0.05, drawn as -5 to +5 points. Thirty steps, which
  // is ten decades, cap the scale at 1e6.
  for (int i = 0; scale < largest && i < 30; ++i) {
    scale *= (i % 3 == 1) ? 2.5 : 2;  // 1, 2, 5, 10, 20, 50, ...
  }
  return scale;
}

// A plot is 41 marks wide, and index 20 is zero.
constexpr int kHalfWidth = 20;  // marks on each side of 0

// A row's difference and interval on [-scale, +scale], 0 in the middle:
// the interval as a line, the difference as a dot, 0 as an axis.
std::string Plot(const JudgedRow& j, double scale, const TextStyle& style) {
  // Maps a share to a mark index: with scale 0.05, a share of 0.012 gives round(4.8) = 5, which is
  // index 25. Values past the scale are clamped to an edge.
  auto at = [&](double share) {
    const long mark = std::lround(share / scale * kHalfWidth);
    return static_cast<int>(std::clamp<long>(mark, -kHalfWidth, kHalfWidth)) + kHalfWidth;
  };
  // Holds one entry per column, each a string literal, so a single mark may take several UTF-8
  // bytes.
  std::vector<const char*> marks(2 * kHalfWidth + 1, " ");
  for (int i = at(j.interval.low); i <= at(j.interval.high); ++i) {
    marks[i] = style.utf8 ? "\u2500" : "-";
  }
  // The axis is drawn only where the interval does not cross zero. Testing the first byte works
  // because no line mark starts with a space.
  if (marks[kHalfWidth][0] == ' ') marks[kHalfWidth] = style.utf8 ? "\u2502" : "|";
  // The dot goes last, over the line or the axis.
  marks[at(j.difference)] = style.utf8 ? "\u25cf" : "o";
  while (marks.back()[0] == ' ') marks.pop_back();  // no blanks at the end of a line
  // The trim above stops at the dot at the latest, so the plot is never empty.
  std::string plot;
  for (const char* mark : marks) plot += mark;
  // Worse rows are red and better rows green; other words get no colour, and so no reset.
  const char* colour = j.word == Word::kWorse ? "\033[31m" : j.word == Word::kBetter ? "\033[32m" : "";
  if (style.colour && *colour != '\0') plot = colour + plot + "\033[0m";
  return "    " + plot + "\n";
}

// All plots share one scale, so rows can be compared by eye; the legend states that scale in
// points.
void Rows(std::string* out, const Comparison& c, const TextStyle& style) {
  const double scale = PlotScale(c);
  *out += text_format("  under each row: its difference (%s) and 95 %% interval (%s) on\n"
                      "  %s to %s points, 0 at %s\n",
                      style.utf8 ? "\u25cf" : "o", style.utf8 ? "\u2500" : "-",
                      text_format("%g", -100 * scale).c_str(),
                      text_format("%+g", 100 * scale).c_str(), style.utf8 ? "\u2502" : "|");
  *out += text_format("  %-26s %9s   %-9s %7s  %s\n", "", "baseline", "candidate", "points",
                      "95 % interval");
  // Rows are printed by word in this order, then by unit in the order of c.units, then in the
  // order of c.rows. A row with any other word is not printed.
  const Word words[] = {Word::kWorse, Word::kBetter, Word::kNoClearDifference, Word::kTooFew};
  for (Word word : words) {
    for (const CountedRows& unit : c.units) {
      // A heading is written only for a word and unit that have a row, and it names the unit only
      // when there are several units.
      bool first = true;
      for (const JudgedRow& j : c.rows) {
        if (j.word != word || j.unit != unit.unit) continue;
        if (first) {
          *out += std::string(word_name(word)) + (word == Word::kTooFew ? " to judge" : "") +
                  (c.units.size() > 1 ? ", of " + unit.unit : std::string()) + ":\n";
        }
        first = false;
        // Each row takes its own decimals from its own interval.
        const PointsOf Points(j);
        *out += text_format("  %-26s %9s \u2192 %-9s %7s  %s to %s\n", ShortName(j).c_str(),
                          Percent(j.baseline_share).c_str(), Percent(j.candidate_share).c_str(),
                          Points(j.difference).c_str(), Points(j.interval.low).c_str(),
                            Points(j.interval.high).c_str());
        *out += Plot(j, scale, style);
      }
    }
  }
}

// kNewDigestShare is shown as the N in "1 in N".
void NewDigests(std::string* out, const Comparison& c) {
  if (c.new_digests.empty()) {
    *out += text_format("no digest value on more than 1 in %llu of the candidate's reports is\n"
                        "missing from the baseline\n",
                        static_cast<unsigned long long>(kNewDigestShare));
    return;
  }
  *out += text_format("digest values on more than 1 in %llu of the candidate's reports that\n"
                      "the baseline does not list:\n",
                      static_cast<unsigned long long>(kNewDigestShare));
  for (size_t i = 0; i < c.new_digests.size() && i < kShownDigests; ++i) {
    const NewDigest& d = c.new_digests[i];
    *out += "  " + d.member + " " + d.sha256 + (d.expected ? " (expected)" : "") + "\n";
    // One count is shown when the bounds agree and a range otherwise; a baseline bound of 0 reads
    // none.
    std::string counts =
        d.at_least == d.at_most
            ? text_format("    candidate: %llu reports", static_cast<unsigned long long>(d.at_most))
            : text_format("    candidate: at least %llu, at most %llu reports",
                          static_cast<unsigned long long>(d.at_least),
                          static_cast<unsigned long long>(d.at_most));
    counts += d.baseline_at_most == 0
                  ? "; baseline: none\n"
                  : text_format("; baseline: at most %llu\n",
                                static_cast<unsigned long long>(d.baseline_at_most));
    *out += counts;
  }
  // The subtraction runs only when the list is longer than kShownDigests, so it cannot wrap.
  if (c.new_digests.size() > kShownDigests) {
    *out += text_format("  and %zu more (--json lists them all)\n",
                        c.new_digests.size() - kShownDigests);
  }
}

void Count(JsonWriter* w, const char* key, uint64_t value) {
  w->Key(key);
  w->Uint64(value);
}

void Real(JsonWriter* w, const char* key, double value) {
  w->Key(key);
  w->Double(value);
}

// Shares and points go through rounded_points, while p values are written unrounded.
void JsonRow(JsonWriter* w, const JudgedRow& j) {
  w->StartObject();
  w->Key("unit");
  w->String(j.unit.c_str());
  w->Key("kind");
  const char* const kKinds[] = {"verdict", "code", "unreadable"};
  // The array is indexed by RowKind's integer value, so these names must follow that enum's order.
  w->String(kKinds[static_cast<int>(j.row.kind)]);
  w->Key("name");
  w->String(j.row.name.c_str());
  w->Key("fails_at");
  // A row that always fails has no severity, so it is written as any.
  w->String(j.row.always_fails ? "any" : severity_name(j.row.severity));
  for (const bool baseline : {true, false}) {
    w->Key(baseline ? "baseline" : "candidate");
    w->StartObject();
    Count(w, "count", baseline ? j.row.baseline : j.row.candidate);
    Count(w, "of", baseline ? j.baseline_total : j.candidate_total);
    Real(w, "percent", rounded_points(baseline ? j.baseline_share : j.candidate_share));
    w->EndObject();
  }
  Real(w, "points", rounded_points(j.difference));
  w->Key("interval_points");
  w->StartArray();
  w->Double(rounded_points(j.interval.low));
  w->Double(rounded_points(j.interval.high));
  w->EndArray();
  Real(w, "p", j.p);
  Real(w, "p_holm", j.p_holm);
  w->Key("detectable_points");
  // The key is always written; its value is null when the row could show no change.
  if (j.tellable) {
    w->Double(rounded_points(j.detectable));
  } else {
    w->Null();
  }
  w->Key("word");
  w->String(word_name(j.word));
  w->EndObject();
}

}  // namespace

// Writes the headline first, then the cohorts, totals and caveats, then the rows, and the new
// digests last.
void render_comparison_text(std::string* out, const Comparison& c, const TextStyle& style) {
  *out += comparison_headline(c) + "\n";
  if (!c.by.empty()) {
    *out += "candidate " + c.by + " " + c.candidate_value + ", baseline " + c.by + " " +
            c.baseline_value + "\n";
  }
  // Set by any counted unit on either side, and read after both lines to add the note on
  // estimates.
  bool estimated = false;
  for (const bool baseline : {true, false}) {
    std::string line = baseline ? "baseline: " : "candidate: ";
    bool first = true;
    for (const CountedRows& unit : c.units) {
      if (unit.unit == "lines") continue;  // told as the unreadable ones
      estimated = estimated || unit.estimated;
      if (!first) line += ", ";
      line += text_format("%s%llu %s", unit.estimated ? "about " : "",
                          static_cast<unsigned long long>(baseline ? unit.baseline_total
                                                                   : unit.candidate_total),
                          unit.unit.c_str());
      // Unreadable lines are added once per side, after the first unit shown.
      if (first && c.unreadable_known) {
        line += ", " + Number(baseline ? c.baseline_unreadable : c.candidate_unreadable) +
                " unreadable lines";
      }
      first = false;
    }
    *out += line + "\n";
  }
  if (c.unreadable_untold) {
    *out += "(unreadable lines by cohort not known: a summary merged in was made\n"
            "before they were counted so, so their row cannot be given)\n";
  }
  for (const TooFewSide& side : c.too_few) {
    if (side.count == 0) continue;  // the header said it
    *out += text_format("the %s's %llu %s: %llu at %s or worse, %s,\n"
                        "95 %% interval %s to %s\n",
                        side.side.c_str(), static_cast<unsigned long long>(side.count),
                        side.unit.c_str(), static_cast<unsigned long long>(side.failing),
                        severity_name(c.fail_on), Percent(side.share).c_str(),
                        Percent(side.interval.low).c_str(), Percent(side.interval.high).c_str());
  }
  // Only the first side's unit is named.
  if (!c.too_few.empty()) {
    *out += text_format("(fewer %s than --min-devices %llu:\n%s)\n",
                        c.too_few.front().unit.c_str(),
                        static_cast<unsigned long long>(c.min_devices),
                        c.unreadable_known ? "only the share of unreadable lines is judged"
                                           : "no row is judged");
  }
  if (estimated) {
    *out += text_format("device counts are estimates (%.1f %% at one standard deviation);\n"
                        "their intervals and words allow for it\n",
                        100 * DistinctCounter::kRelativeError);
  }
  // The two notes differ only in whether the words hold over repeated looks.
  if (c.sequential) {
    *out += text_format("%zu rows compared; each word holds at %g %% for all of them at once\n"
                        "(Holm's correction) and over every look, however often asked again\n"
                        "(--sequential); a row's 95 %% interval is its own, over every look\n",
                        c.compared, 100 * c.alpha);
  } else {
    *out += text_format("%zu rows compared; each word holds at %g %% for all of them at once\n"
                        "(Holm's correction) for one look: asked again as reports come in,\n"
                        "use --sequential; a row's 95 %% interval is its own\n",
                        c.compared, 100 * c.alpha);
  }
  Rows(out, c, style);
  if (c.by.empty()) NewDigests(out, c);  // cohorts carry no digests of their own
}

// Writes one JSON object on one line, followed by a newline. The cohort keys appear only when by
// is set, and unreadable appears only when it is known or untold. The array keys are always
// written, possibly empty, and new_digests is not cut at kShownDigests.
void render_comparison_json(std::string* out, const Comparison& c) {
  rapidjson::StringBuffer buffer;
  JsonWriter w(buffer);
  w.StartObject();
  w.Key("format");
  w.String(kComparisonFormat);
  w.Key("version");
  w.Int(1);
  if (!c.by.empty()) {
    w.Key("by");
    // These strings pass their length explicitly; the others end at their first NUL.
    w.String(c.by.c_str(), static_cast<rapidjson::SizeType>(c.by.size()));
    w.Key("baseline_value");
    w.String(c.baseline_value.c_str(), static_cast<rapidjson::SizeType>(c.baseline_value.size()));
    w.Key("candidate_value");
    w.String(c.candidate_value.c_str(),
             static_cast<rapidjson::SizeType>(c.candidate_value.size()));
  }
  w.Key("verdict");
  w.String(VerdictWord(c));
  w.Key("headline");
  // This is the same headline as the first line of the text output.
  const std::string headline = comparison_headline(c);
  w.String(headline.c_str(), static_cast<rapidjson::SizeType>(headline.size()));
  Real(&w, "alpha", c.alpha);
  w.Key("correction");
  w.String("holm");
  w.Key("sequential");
  w.Bool(c.sequential);
  Count(&w, "compared", c.compared);
  // null when no row could show a change (see the headline).
  w.Key("detectable_points");
  if (c.tellable) {
    w.Double(rounded_points(c.detectable));
  } else {
    w.Null();
  }
  if (c.unreadable_known) {
    w.Key("unreadable");
    w.StartObject();
    Count(&w, "baseline", c.baseline_unreadable);
    Count(&w, "candidate", c.candidate_unreadable);
    w.EndObject();
  } else if (c.unreadable_untold) {
    w.Key("unreadable");  // counted, but not by cohort: not known
    w.Null();
  }
  Count(&w, "min_devices", c.min_devices);
  w.Key("too_few");
  w.StartArray();
  for (const TooFewSide& side : c.too_few) {
    w.StartObject();
    w.Key("side");
    w.String(side.side.c_str());
    w.Key("unit");
    w.String(side.unit.c_str());
    Count(&w, "count", side.count);
    w.Key("at");
    w.String(severity_name(c.fail_on));
    Count(&w, "failing", side.failing);
    // The share and the interval ends are written in percent to four decimals, like the rows'.
    Real(&w, "percent", rounded_points(side.share));
    w.Key("interval_percent");
    w.StartArray();
    w.Double(rounded_points(side.interval.low));
    w.Double(rounded_points(side.interval.high));
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  w.Key("units");
  w.StartArray();
  for (const CountedRows& unit : c.units) {
    w.StartObject();
    w.Key("unit");
    w.String(unit.unit.c_str());
    Count(&w, "baseline", unit.baseline_total);
    Count(&w, "candidate", unit.candidate_total);
    w.Key("estimated");
    w.Bool(unit.estimated);
    w.EndObject();
  }
  w.EndArray();
  w.Key("rows");
  w.StartArray();
  for (const JudgedRow& j : c.rows) JsonRow(&w, j);
  w.EndArray();
  w.Key("new_digests");
  w.StartArray();
  for (const NewDigest& d : c.new_digests) {
    w.StartObject();
    w.Key("member");
    w.String(d.member.c_str());
    w.Key("sha256");
    w.String(d.sha256.c_str());
    w.Key("expected");
    w.Bool(d.expected);
    Count(&w, "candidate_at_least", d.at_least);
    Count(&w, "candidate_at_most", d.at_most);
    Count(&w, "baseline_at_most", d.baseline_at_most);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  // GetSize gives the exact length to copy.
  out->append(buffer.GetString(), buffer.GetSize());
  *out += '\n';
}
