// SPDX-License-Identifier: Apache-2.0
// A trend in words and as one JSON line. The first line is the answer for
// the whole span: the last summary against the first.

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cmath>

#include "render.h"
#include "text_format.h"
#include "trend.h"

namespace {

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// Longer sparklines wrap after this many marks.
constexpr size_t kSparkWidth = 72;  // a sparkline's characters on one line

// An empty total gives a share of 0 instead of dividing by zero.
double Share(uint64_t count, uint64_t of) {
  return of == 0 ? 0.0 : static_cast<double>(count) / static_cast<double>(of);
}

// Unlike --compare, shares and points here keep a fixed one decimal.
std::string Percent(double share) { return text_format("%.1f %%", 100 * share); }

std::string Points(double share) { return text_format("%+.1f", 100 * share); }

// Verdict rows other than healthy and inconclusive get a leading worst, as in --compare.
std::string RowName(const TrendRow& row) {
  const bool worst =
      row.kind == RowKind::kVerdict && row.name != "healthy" && row.name != "inconclusive";
  return worst ? "worst " + row.name : row.name;
}

std::string GroupName(const Trend& t, const TrendGroup& g) {
  if (t.by.empty()) return "";
  // An empty value reads (no field); any other value passes through escape_control before it is
  // printed.
  return t.by + " " + (g.value.empty() ? "(no field)" : escape_control(g.value));
}

// Rows by word as --compare lists them, each with its sparkline below,
// a mark per summary (a long trend wraps, each line indented alike).
void Group(std::string* out, const Trend& t, const TrendGroup& g, bool utf8) {
  // With no by, the name is empty and the group gets no heading.
  const std::string group = GroupName(t, g);
  if (!group.empty()) *out += group + ":\n";
  *out +=
      text_format("  %-26s %8s   %-8s %7s  %s\n", "", "first", "last", "points", "95 % interval");
  // Uses the same order as --compare, minus too few. A row with another word, or whose unit is not
  // among the last summary's units, is not printed.
  const Word words[] = {Word::kWorse, Word::kBetter, Word::kNoClearDifference};
  for (Word word : words) {
    for (const CountedRows& unit : g.last.units) {
      bool first = true;
      for (const TrendRow& row : g.rows) {
        const JudgedRow& j = row.change;
        if (j.word != word || row.unit != unit.unit) continue;
        if (first) {
          *out += std::string(word_name(word)) + " from first to last, of " + unit.unit + ":\n";
          first = false;
        }
        *out += text_format("  %-26s %8s \u2192 %-8s %7s  %s to %s\n", RowName(row).c_str(),
                            Percent(j.baseline_share).c_str(), Percent(j.candidate_share).c_str(),
                            Points(j.difference).c_str(), Points(j.interval.low).c_str(),
                            Points(j.interval.high).c_str());
        // Scaled over the whole row, then cut into lines of kSparkWidth marks.
        const std::string spark = sparkline(trend_shares(row), row.present, utf8);
        // Counts the marks on the current line, not its bytes.
        size_t marks = 0;
        std::string line;
        for (char c : spark) {
          // A UTF-8 continuation byte is 10xxxxxx and any other byte starts a mark, so a
          // multi-byte mark is counted once.
          const bool starts_mark = (static_cast<unsigned char>(c) & 0xc0) != 0x80;
          // The mark that would be the 73rd flushes the 72 before it and becomes the first of the
          // next line, so 150 marks print as lines of 72, 72 and 6.
          if (starts_mark && marks++ == kSparkWidth) {
            *out += "    " + line + "\n";
            line.clear();
            marks = 1;
          }
          line += c;
        }
        *out += "    " + line + "\n";
      }
    }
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

// Every string goes through valid_utf8 and passes its length explicitly.
void String(JsonWriter* w, const char* key, const std::string& value) {
  w->Key(key);
  const std::string valid = valid_utf8(value);
  w->String(valid.c_str(), static_cast<rapidjson::SizeType>(valid.size()));
}

// The counts, totals and shares arrays have one entry per summary, null where the row is absent.
// The difference and interval are raw shares, not rounded points as in --compare.
void JsonRow(JsonWriter* w, const TrendRow& row) {
  w->StartObject();
  String(w, "unit", row.unit);
  String(w, "kind", row.kind == RowKind::kVerdict ? "verdict" : "code");
  String(w, "name", row.name);
  w->Key("counts");
  w->StartArray();
  for (size_t i = 0; i < row.counts.size(); ++i) {
    if (row.present[i]) {
      w->Uint64(row.counts[i]);
    } else {
      w->Null();
    }
  }
  w->EndArray();
  w->Key("totals");
  w->StartArray();
  for (size_t i = 0; i < row.totals.size(); ++i) {
    if (row.present[i]) {
      w->Uint64(row.totals[i]);
    } else {
      w->Null();
    }
  }
  w->EndArray();
  w->Key("shares");
  w->StartArray();
  for (size_t i = 0; i < row.counts.size(); ++i) {
    if (row.present[i]) {
      w->Double(Share(row.counts[i], row.totals[i]));
    } else {
      w->Null();
    }
  }
  w->EndArray();
  const JudgedRow& j = row.change;
  Real(w, "difference", j.difference);
  w->Key("interval");
  w->StartArray();
  w->Double(j.interval.low);
  w->Double(j.interval.high);
  w->EndArray();
  Real(w, "p_holm", j.p_holm);
  String(w, "word", word_name(j.word));
  w->EndObject();
}

}  // namespace

// Rows counted in reports keep the bare name; other units are added in parentheses.
std::string trend_row_name(const TrendRow& row) {
  return RowName(row) + (row.unit == "reports" ? "" : " (" + row.unit + ")");
}

// Uses the same wording as comparison_row_figures, but with this file's one-decimal Percent and
// Points.
std::string trend_row_figures(const TrendRow& row) {
  const JudgedRow& j = row.change;
  return Percent(j.baseline_share) + " \u2192 " + Percent(j.candidate_share) + ", " +
         Points(j.difference) + " points, 95 % interval " + Points(j.interval.low) + " to " +
         Points(j.interval.high);
}

// Gives one share per summary, absent ones included; the sparkline is given row.present to tell
// them apart.
std::vector<double> trend_shares(const TrendRow& row) {
  std::vector<double> shares;
  for (size_t i = 0; i < row.counts.size(); ++i) {
    shares.push_back(Share(row.counts[i], row.totals[i]));
  }
  return shares;
}

// Counts the worse rows over all groups and names the one with the smallest p_holm, together with
// its group.
std::string trend_headline(const Trend& t) {
  size_t worse = 0;
  const TrendGroup* where = nullptr;
  const TrendRow* first_worse = nullptr;
  for (const TrendGroup& g : t.groups) {
    for (const TrendRow& row : g.rows) {
      if (row.change.word != Word::kWorse) continue;
      // Strict less-than keeps the first row found when p values tie.
      if (first_worse == nullptr || row.change.p_holm < first_worse->change.p_holm) {
        first_worse = &row;
        where = &g;
      }
      ++worse;
    }
  }
  // front and back need at least one label.
  std::string head = text_format("trend of %zu summaries, ", t.labels.size()) +
                     escape_control(t.labels.front()) + " to " + escape_control(t.labels.back()) +
                     ": ";
  if (first_worse == nullptr) {
    return head + "no clear difference from the first to the last";
  }
  const std::string group = GroupName(t, *where);
  return head + text_format("the last worse on %zu %s; ", worse, worse == 1 ? "row" : "rows") +
         (group.empty() ? "" : group + ": ") + trend_row_name(*first_worse) + " " +
         trend_row_figures(*first_worse);
}

void render_trend_text(std::string* out, const Trend& t, bool utf8) {
  *out += trend_headline(t) + "\n";
  *out += "summaries in order (first to last):";
  // Labels are written one by one, wrapping before any label that would take the current line past
  // 80 characters.
  for (size_t i = 0; i < t.labels.size(); ++i) {
    const std::string item = " " + escape_control(t.labels[i]) +
                             text_format(" (%llu)", static_cast<unsigned long long>(t.reports[i])) +
                             (i + 1 < t.labels.size() ? "," : "");
    // Finds the length of the last line. With no newline, rfind gives npos, npos + 1 wraps to 0,
    // and the whole output counts; otherwise only the characters after the last newline count.
    const size_t line = out->size() - std::min(out->size(), out->rfind('\n') + 1);
    // A continuation line starts with one space, to which the item adds its own leading space.
    if (line + item.size() > 80) *out += "\n ";
    *out += item;
  }
  *out += "\n  (reports in each; each row's sparkline has a mark per summary, in order)\n";
  for (const TrendGroup& g : t.groups) Group(out, t, g, utf8);
  // Lists, escaped, the values of by that have no row in the first summary.
  if (!t.unjudged.empty()) {
    *out += text_format(
        "%zu %s of %s without a row in the first summary, not judged:", t.unjudged.size(),
        t.unjudged.size() == 1 ? "value" : "values", t.by.c_str());
    for (const std::string& value : t.unjudged) *out += " " + escape_control(value);
    *out += "\n";
  }
}

// Writes one JSON object on one line: the summaries with their labels and report counts, then by
// and each group's value only when by is set, each group's rows, and finally the unjudged values.
void render_trend_json(std::string* out, const Trend& t) {
  rapidjson::StringBuffer buffer;
  JsonWriter w(buffer);
  w.StartObject();
  String(&w, "format", kTrendFormat);
  w.Key("version");
  w.Int(1);
  w.Key("summaries");
  w.StartArray();
  for (size_t i = 0; i < t.labels.size(); ++i) {
    w.StartObject();
    String(&w, "label", t.labels[i]);
    Count(&w, "reports", t.reports[i]);
    w.EndObject();
  }
  w.EndArray();
  if (!t.by.empty()) String(&w, "by", t.by);
  w.Key("groups");
  w.StartArray();
  for (const TrendGroup& g : t.groups) {
    w.StartObject();
    if (!t.by.empty()) String(&w, "value", g.value);
    w.Key("rows");
    w.StartArray();
    for (const TrendRow& row : g.rows) JsonRow(&w, row);
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  w.Key("unjudged");
  w.StartArray();
  // Unjudged values get the same valid_utf8 pass as the keyed strings.
  for (const std::string& value : t.unjudged) {
    const std::string valid = valid_utf8(value);
    w.String(valid.c_str(), static_cast<rapidjson::SizeType>(valid.size()));
  }
  w.EndArray();
  w.EndObject();
  *out += buffer.GetString();
  *out += "\n";
}
