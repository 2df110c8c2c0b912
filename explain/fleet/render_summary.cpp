// SPDX-License-Identifier: Apache-2.0
// The summary in words and as one JSON line. The text puts the answer
// first (how many reports are healthy, what the root causes are); the JSON
// carries every count and the counters' state, so that summaries of shards
// merge into the summary of the whole.

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include <rapidjson/writer.h>

#include "base64.h"
#include "render.h"
#include "summary.h"
#include "text_format.h"

namespace {

// Where a JSON line goes: onto a string, or to a stream in pieces, so that
// a line of many megabytes is never held whole (nor twice, as a buffer and
// its copy would).
class JsonOut {
 public:
  using Ch = char;
  // With a file, the buffer is written out each time it reaches 64 KiB, so no more than about that
  // is held at once.
  static constexpr size_t kPiece = 1 << 16;
  // A null file keeps the whole line in text; Flush then does nothing.
  JsonOut(std::string* text, std::FILE* file) : text_(text), file_(file) {}
  // Put and Flush, together with Ch, are what rapidjson's Writer needs of its output stream.
  void Put(char c) {
    text_->push_back(c);
    if (file_ != nullptr && text_->size() >= kPiece) Flush();
  }
  void Flush() {
    if (file_ == nullptr || text_->empty()) return;
    // A short write marks the output failed and is still cleared, so later pieces keep going out;
    // write_summary_json reports the failure at the end.
    if (std::fwrite(text_->data(), 1, text_->size(), file_) != text_->size()) failed_ = true;
    text_->clear();
  }
  bool failed() const { return failed_; }

 private:
  // Not owned; with a file it is only a reusable buffer for one piece.
  std::string* text_;
  std::FILE* file_;
  bool failed_ = false;
};

using JsonWriter = rapidjson::Writer<JsonOut>;

// At most this many digest values are listed for each digest kind in the text.
constexpr size_t kShownDigests = 10;
// Lines that list several items wrap before this many columns.
constexpr size_t kWidth = 80;

constexpr Verdict kVerdicts[] = {Verdict::kHealthy, Verdict::kNote, Verdict::kWarning,
                                 Verdict::kProblem, Verdict::kInconclusive};

// A device count as a column: "~" before an estimate, never above the
// reports it counts; exact where each device has one report (latest).
std::string DeviceText(const DistinctCounter& devices, uint64_t reports, bool latest) {
  // An exact count prints as "5", and an estimate of 1234 as "~1234".
  const DeviceCount shown = device_count(devices, reports, latest);
  return (shown.exact ? "" : "~") + std::to_string(shown.count);
}

uint64_t DevicesShown(const DistinctCounter& devices, uint64_t reports, bool latest) {
  return device_count(devices, reports, latest).count;
}

// Zero when there is nothing to share, so an empty summary prints 0.00% rather than dividing by
// zero.
double Share(uint64_t count, uint64_t of) {
  return of == 0 ? 0.0 : static_cast<double>(count) / static_cast<double>(of);
}

// "code (reason)", or the code alone when reason_text is empty for the key.
std::string CodeWithReason(FindingCode code, uint32_t key) {
  const std::string reason = reason_text(code, key);
  return std::string(finding_info(code).code) + (reason.empty() ? "" : " (" + reason + ")");
}

// A why value packs a finding code and a reason key as code * kWhyCode + key, and is unpacked here
// by division and remainder; kUnexplained stands apart from that packing.
std::string WhyText(uint32_t why) {
  if (why == DigestTotals::kUnexplained) return "no finding says why";
  return CodeWithReason(static_cast<FindingCode>(why / DigestTotals::kWhyCode),
                        why % DigestTotals::kWhyCode);
}

// Codes by count, most frequent first, ties in catalogue order; zero
// counts left out.
template <typename CountOf>
std::vector<FindingCode> ByCount(CountOf count_of) {
  std::vector<FindingCode> codes;
  for (int i = 0; i < kFindingCodeCount; ++i) {
    if (count_of(static_cast<FindingCode>(i)) != 0) codes.push_back(static_cast<FindingCode>(i));
  }
  // stable_sort keeps catalogue order among equal counts. count_of is called on every comparison,
  // so it should only read a count.
  std::stable_sort(codes.begin(), codes.end(), [&](FindingCode a, FindingCode b) {
    return count_of(a) > count_of(b);
  });
  return codes;
}

// "symlink 367, mode 334", wrapped under the code; with tagged lines the
// devices of the reasons that carry them: "symlink 367 (120 devices)".
void ReasonLines(std::string* out, const Summary& s, FindingCode code) {
  // Reason lines are indented by 13 spaces so they sit under the code column of the line above.
  const std::string indent(13, ' ');
  std::string line = indent;
  for (const KeyCounts::Item& item : s.reasons(code).ByCount()) {
    std::string part = reason_text(code, item.first) + " " + std::to_string(item.second);
    // Only some reason keys carry a device counter; for the others reason_devices gives null and
    // the part shows no devices.
    if (const DistinctCounter* devices = s.tagged() ? s.reason_devices(code, item.first) : nullptr) {
      part += " (" + DeviceText(*devices, item.second, s.shape().latest) + " devices)";
    }
    // A new line starts only when the line already holds a part and ", " plus the next part would
    // pass 80 columns. With 70 columns used and a 10-byte part, 70 + 2 + 10 = 82, so it wraps. A
    // part longer than the width still goes alone on its own line.
    if (line.size() > indent.size() && line.size() + 2 + part.size() > kWidth) {
      *out += line + ",\n";
      line = indent;
    }
    line += (line.size() > indent.size() ? ", " : "") + part;
  }
  // A code without reasons writes nothing here.
  if (line.size() > indent.size()) *out += line + "\n";
}


std::string ErrorText() {
  // A relative error of 0.016 reads "1.6 %".
  return text_format("%.1f %%", 100.0 * DistinctCounter::kRelativeError);
}

void Headline(std::string* out, const Summary& s) {
  // A merge says first what it stands for: a lost or refused part shows
  // before any count it would have changed.
  if (s.merged()) {
    *out += "merged " + std::to_string(s.parts()) + (s.parts() == 1 ? " summary" : " summaries") +
            ", refused " + std::to_string(s.refused()) + "\n";
  }
  const bool latest = s.shape().latest;
  const DistinctCounter all = s.devices();
  // The fleet's device count is the denominator of every device share in the verdict table below.
  const DeviceCount shown = device_count(all, s.reports(), latest);
  *out += "reports: " + std::to_string(s.reports()) +
          ", malformed lines: " + std::to_string(s.malformed());
  if (s.tagged()) {
    *out += ", devices: " + (shown.exact ? std::to_string(shown.count)
                                         : "about " + std::to_string(shown.count));
  }
  *out += "\n";
  if (s.tagged()) {
    if (!shown.exact) {
      *out += "(~: devices estimated, within " + ErrorText() + " at one standard deviation)\n";
    }
    *out += "by worst finding (reports, devices):\n";
  } else {
    *out += "by worst finding:\n";
  }
  // Each row gives the verdict's reports, their share of all reports, and with tags its devices as
  // a share of all devices. Without latest a device counts under every verdict it had, so the
  // device shares can add up to more than 100 %.
  for (Verdict verdict : kVerdicts) {
    *out += text_format("  %-12s %9" PRIu64 " %7.2f%%", verdict_name(verdict), s.verdict(verdict),
                        100.0 * Share(s.verdict(verdict), s.reports()));
    if (s.tagged()) {
      const DistinctCounter& devices = s.fleet().devices(verdict);
      *out += text_format(" %12s %7.2f%%", DeviceText(devices, s.verdict(verdict), latest).c_str(),
                          100.0 * Share(DevicesShown(devices, s.verdict(verdict), latest),
                                        shown.count));
    }
    *out += "\n";
  }
  if (s.shape().latest) {
    *out += "  (each device once, by its latest report" +
            (s.shape().latest_by.empty() ? std::string(" in input order")
                                         : " by " + s.shape().latest_by) +
            ")\n";
  } else if (s.tagged()) {
    *out += "  (a device is counted under every verdict its reports have)\n";
  }
}

// One code's line: reports and their share, and with tagged lines devices.
void CodeLine(std::string* out, const Summary& s, FindingCode code, uint64_t count,
              const DistinctCounter& devices, uint64_t all_devices) {
  *out += text_format("  %-9s %-26s %10" PRIu64 " %7.2f%%",
                      severity_name(finding_info(code).severity), finding_info(code).code, count,
                      100.0 * Share(count, s.reports()));
  if (s.tagged()) {
    *out += text_format(" %8s %7.2f%%", DeviceText(devices, count, s.shape().latest).c_str(),
                        100.0 * Share(DevicesShown(devices, count, s.shape().latest), all_devices));
  }
  *out += "\n";
}

void FindingLines(std::string* out, const Summary& s) {
  // Every code's device share is taken of the fleet's devices, not of the devices that had the
  // code.
  const uint64_t all_devices = DevicesShown(s.devices(), s.reports(), s.shape().latest);
  *out += std::string("root causes (findings that nothing else in their report accounts for)") +
          (s.tagged() ? ",\n  reports and devices:\n" : ":\n");
  // Only codes with at least one root report are listed, most frequent first.
  const auto roots = ByCount([&](FindingCode code) { return s.root(code); });
  for (FindingCode code : roots) CodeLine(out, s, code, s.root(code), s.root_devices(code), all_devices);
  if (roots.empty()) *out += "  none\n";
  *out += std::string("findings, most frequent first") +
          (s.tagged() ? " (reports, devices):\n" : ":\n");
  const auto codes = ByCount([&](FindingCode code) { return s.count(code); });
  for (FindingCode code : codes) {
    CodeLine(out, s, code, s.count(code), s.code_devices(code), all_devices);
    // Each code's line is followed by its reasons, wrapped under it.
    ReasonLines(out, s, code);
  }
  if (codes.empty()) *out += "  none\n";
}

// The cohort value as shown: "(no field)" for reports without one.
std::string CohortName(const std::string& value) {
  // Reports without the field share the empty value; it is named here so that its row has a
  // visible label.
  return value.empty() ? "(no field)" : escape_control(value);
}

// A cohort's reports by verdict as marks that grow denser as the verdict
// worsens, so that the trouble in a row shows at a glance.
constexpr size_t kBarWidth = 50;
std::string VerdictBar(const GroupCounts& g, const TextStyle& style) {
  // Indexed alongside kVerdicts, so their order must stay the same. The count starts at 0 and is
  // filled per row; the ASCII marks are those that BarLegend names.
  static const BarPart kMarks[] = {
      {0, "\u00b7", ".", "\033[32m"},  // healthy
      {0, "\u2591", "-", "\033[36m"},  // note
      {0, "\u2592", "+", "\033[33m"},  // warning
      {0, "\u2593", "#", "\033[31m"},  // problem
      {0, "\u2588", "?", "\033[35m"},  // inconclusive
  };
  std::vector<BarPart> parts;
  for (size_t i = 0; i < std::size(kVerdicts); ++i) {
    BarPart part = kMarks[i];
    part.count = g.verdict(kVerdicts[i]);
    parts.push_back(part);
  }
  return "    " + stacked_bar(parts, kBarWidth, style) + "\n";
}

std::string BarLegend(const TextStyle& style) {
  return style.utf8 ? "  bars of reports: \u00b7 healthy, \u2591 note, \u2592 warning, "
                      "\u2593 problem, \u2588 inconclusive\n"
                    : "  bars of reports: . healthy, - note, + warning, # problem, "
                      "? inconclusive\n";
}

void CohortRow(std::string* out, const std::string& name, const GroupCounts& g, const Summary& s,
               const TextStyle& style) {
  const bool latest = s.shape().latest;
  std::string line = "  " + name;
  // A name over 18 bytes gets a line of its own, and the counts then start on a fresh line, padded
  // to column 20.
  if (name.size() > 18) {
    *out += line + "\n";
    line = "  ";
  }
  line.resize(20, ' ');
  *out += line + text_format(" %9" PRIu64, g.reports());
  // Verdict shares of the row's own reports, not the fleet's.
  for (Verdict verdict : kVerdicts) {
    *out += text_format(" %7.2f%%", 100.0 * Share(g.verdict(verdict), g.reports()));
  }
  // A row of unreadable lines alone has no reports to draw.
  *out += "\n" + (g.reports() != 0 ? VerdictBar(g, style) : std::string());
  // Written only for a row with unreadable lines; its share is of the row's lines, reports and
  // unreadable lines together.
  if (g.unreadable() != 0) {
    *out += text_format("    %-16s %9" PRIu64 " %7.2f%% of its %" PRIu64 " lines\n",
                        "unreadable lines", g.unreadable(),
                        100.0 * Share(g.unreadable(), g.lines()), g.lines());
  }
  if (s.tagged()) {
    // Device shares in the row are of the row's devices.
    const DeviceCount all = device_count(g.devices(), g.reports(), latest);
    *out += text_format("    %-16s %9s", "devices", DeviceText(g.devices(), g.reports(), latest).c_str());
    for (Verdict verdict : kVerdicts) {
      *out += text_format(" %7.2f%%",
                          100.0 * Share(DevicesShown(g.devices(verdict), g.verdict(verdict), latest),
                                        all.count));
    }
    *out += "\n";
  }
  const std::vector<FindingCode> roots = ByCount([&](FindingCode code) { return g.root(code); });
  line = "    root causes:";
  // At most three root causes per row. A comma follows each part except the last one shown: with
  // five codes, commas come after the first and second, none after the third. Wrapped lines
  // continue indented by five spaces.
  for (size_t i = 0; i < roots.size() && i < 3; ++i) {
    const std::string part = text_format(" %s %.2f%%%s", finding_info(roots[i]).code,
                                         100.0 * Share(g.root(roots[i]), g.reports()),
                                         i + 1 < roots.size() && i < 2 ? "," : "");
    if (line.size() + part.size() > kWidth) {
      *out += line + "\n";
      line = "     ";
    }
    line += part;
  }
  *out += line + (roots.empty() ? " none\n" : "\n");
}

void Cohorts(std::string* out, const Summary& s, const TextStyle& style) {
  const CohortTable& t = s.cohorts();
  const auto rows = t.Rows();
  // The table counts lines: reports, and the unreadable lines of a cohort.
  // Without any of those, lines are reports and say so as they always did.
  const bool unreadable = t.unreadable() != 0;
  const char* unit = unreadable ? "lines" : "reports";
  *out += "by " + s.shape().by + ": " + std::to_string(rows.size()) +
          (rows.size() == 1 ? " value with a row" : " values with a row each") + ", " +
          std::to_string(t.other().reports()) + " reports" +
          (t.other().unreadable() != 0
               ? " and " + std::to_string(t.other().unreadable()) + " unreadable lines"
               : std::string()) +
          " of values without one (\"other\")\n";
  *out += text_format("  every value on more than 1 in %zu %s has its row; shares are of the\n"
                      "  row's reports%s; under each row, its most frequent root causes\n",
                      t.capacity(), unit, s.tagged() ? " and devices" : "");
  if (unreadable) {
    *out += text_format("  %" PRIu64 " of the %" PRIu64 " unreadable lines had tags that read, "
                        "each counted\n  in its row%s\n",
                        t.unreadable(), s.malformed(),
                        t.unreadable_partial() ? " (not those of summaries merged in that were "
                                                 "made before)"
                                               : "");
  } else if (t.unreadable_partial()) {
    *out += "  unreadable lines by value: not known (a summary merged in was made before\n"
            "  they were counted so)\n";
  }
  *out += BarLegend(style);
  *out += text_format("  %-18s %9s %8s %8s %8s %8s %8s\n", s.shape().by.substr(0, 18).c_str(),
                      "reports", "healthy", "note", "warning", "problem", "inconcl.");
  for (const Cohort* row : rows) {
    CohortRow(out, CohortName(row->value), row->counts, s, style);
    // A row that is not exact may have missed lines before it got its row; its count is a lower
    // bound and at_most the upper, and its shares are of what was counted.
    if (!row->exact()) {
      *out += text_format("    bounded: %" PRIu64 " to %" PRIu64
                          " %s; shares are of the %" PRIu64 " counted\n",
                          row->counts.lines(), row->at_most, unit, row->counts.reports());
    }
  }
  // The "other" row appears only when some value without a row had lines.
  if (t.other().lines() != 0) CohortRow(out, "other", t.other(), s, style);
}

void DigestValue(std::string* out, const std::string& hex, uint64_t at_least, uint64_t at_most) {
  // One line when the count is exact; otherwise the digest on its own line and the bounds below
  // it.
  if (at_least == at_most) {
    *out += text_format("    %s %10" PRIu64 "\n", hex.c_str(), at_least);
  } else {
    *out += "    " + hex + "\n" +
            text_format("        at least %" PRIu64 ", at most %" PRIu64 "\n", at_least, at_most);
  }
}

void Digests(std::string* out, const char* name, const char* option, const DigestTotals& d) {
  *out += std::string(name) + " sha256: " + std::to_string(d.with_digest()) +
          " reports with a digest, " +
          (d.distinct_exact() ? std::to_string(d.distinct())
                              : "more than " + std::to_string(d.others().capacity())) +
          (d.distinct() == 1 && d.distinct_exact() ? " distinct value\n" : " distinct values\n");
  // Expected digests are counted apart from the others, each exactly.
  if (!d.expected().empty()) {
    *out += std::string("  expected (") + option + "), counted exactly:\n";
    for (size_t i = 0; i < d.expected().size(); ++i) {
      DigestValue(out, d.expected()[i], d.expected_counts()[i], d.expected_counts()[i]);
    }
  }
  const auto values = d.others().Sorted();
  if (!values.empty()) {
    const char* others = d.expected().empty() ? "" : " other";
    const size_t shown = std::min(values.size(), kShownDigests);
    // A value is among the most frequent only when its least count reaches
    // the most that any value not shown can have; the list is by least
    // count, so those come first.
    uint64_t unshown_at_most = d.others().unseen_at_most();
    for (size_t i = shown; i < values.size(); ++i) {
      unshown_at_most = std::max(unshown_at_most, values[i].at_most);
    }
    size_t proven = 0;
    while (proven < shown && values[proven].at_least >= unshown_at_most) ++proven;
    // Reached only when every kept value is shown and proven.
    if (proven == values.size()) {
      *out += text_format("  the%s values, most frequent first:\n", others);
    } else if (proven == 1) {
      *out += text_format("  the most frequent%s value:\n", others);
    } else if (proven > 1) {
      *out += text_format("  the %zu most frequent%s values:\n", proven, others);
    }
    for (size_t i = 0; i < shown; ++i) {
      // The caveat is written once, just before the first value that is not proven; with proven 0
      // it heads the whole list.
      if (i == proven) {
        *out += text_format(proven == 0 ? "  the %zu%s values counted most often"
                                        : "  then %zu%s values",
                            shown - proven, others) +
                text_format(", though a value not shown may outnumber them\n"
                            "  (it may have been seen up to %" PRIu64 " times):\n",
                            unshown_at_most);
      }
      DigestValue(out, digest_key_hex(values[i].key), values[i].at_least, values[i].at_most);
    }
    if (!d.others().exact()) {
      *out += text_format("  every value on more than 1 in %zu of these reports is kept;\n"
                     "  any value not kept was seen at most %" PRIu64 " times\n",
                     d.others().capacity(), d.others().unseen_at_most());
    }
  }
  // Nothing more for a kind whose every report had a digest.
  if (d.without_digest() == 0) return;
  *out += "  without a digest: " + std::to_string(d.without_digest()) + "\n";
  // Why the reports without a digest had none, most frequent first, decoded as in WhyText.
  for (const KeyCounts::Item& item : d.no_digest().ByCount()) {
    *out += text_format("    %-44s %10" PRIu64 "\n", WhyText(item.first).c_str(), item.second);
  }
}

void MalformedKinds(std::string* out, const Summary& s) {
  if (s.malformed() == 0) return;
  std::vector<MalformedKind> kinds;
  for (int i = 0; i < kMalformedKindCount; ++i) {
    if (s.malformed(static_cast<MalformedKind>(i)).count != 0) {
      kinds.push_back(static_cast<MalformedKind>(i));
    }
  }
  // Most frequent kind first, ties in catalogue order, each with the file and line where it first
  // occurred.
  std::stable_sort(kinds.begin(), kinds.end(), [&](MalformedKind a, MalformedKind b) {
    return s.malformed(a).count > s.malformed(b).count;
  });
  *out += "malformed lines by kind:\n";
  for (MalformedKind kind : kinds) {
    const MalformedTally& tally = s.malformed(kind);
    *out += text_format("  %-20s %10" PRIu64 "  first at ", malformed_kind_name(kind), tally.count) +
            escape_control(tally.first_file) + ":" + std::to_string(tally.first_line) + "\n";
  }
}

void String(JsonWriter* w, std::string_view text) {
  // The explicit length lets a string_view that is not null-terminated be written.
  w->String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

void Count(JsonWriter* w, const char* key, uint64_t value) {
  w->Key(key);
  w->Uint64(value);
}


// A device counter: what it says, and its state for a merge (without state
// for a count derived from others).
// reports: the reports the devices are behind, which their count is never
// shown above.
void JsonDevices(JsonWriter* w, const char* key, const DistinctCounter& devices,
                 uint64_t reports, bool with_state = true) {
  w->Key(key);
  w->StartObject();
  // Shown(reports) keeps the count at or below the reports behind it. The state from Encode lets a
  // merge combine this counter with another summary's.
  Count(w, "count", devices.Shown(reports));
  w->Key("exact");
  w->Bool(devices.exact());
  if (with_state) {
    w->Key("state");
    String(w, devices.Encode());
  }
  w->EndObject();
}

// Reports by verdict, and with tagged lines their devices.
void JsonGroup(JsonWriter* w, const GroupCounts& g, bool tagged) {
  Count(w, "reports", g.reports());
  w->Key("verdicts");
  w->StartObject();
  for (Verdict verdict : kVerdicts) Count(w, verdict_name(verdict), g.verdict(verdict));
  w->EndObject();
  if (!tagged) return;
  w->Key("devices");
  w->StartObject();
  // "all" carries no state because it is derived from other counters.
  JsonDevices(w, "all", g.devices(), g.reports(), false);
  for (Verdict verdict : kVerdicts) {
    JsonDevices(w, verdict_name(verdict), g.devices(verdict), g.verdict(verdict));
  }
  w->EndObject();
}

void JsonShape(JsonWriter* w, const Summary& s) {
  const auto list = [&](const char* key, const std::vector<std::string>& values) {
    w->Key(key);
    w->StartArray();
    for (const std::string& value : values) String(w, value);
    w->EndArray();
  };
  // The identities are written ahead of the options, which hold what a merge compares: expected
  // digests, --where, fields and --by.
  w->Key("identities");
  w->StartArray();
  for (const std::string& identity : s.identities()) String(w, identity);
  w->EndArray();
  const SummaryShape& shape = s.shape();
  w->Key("options");
  w->StartObject();
  list("source_sha256", shape.expected.source_sha256);
  list("payload_sha256", shape.expected.payload_sha256);
  list("where", shape.where);
  w->Key("tagged");
  w->Bool(shape.tagged);
  list("fields", shape.fields);
  w->Key("by");
  String(w, shape.by);
  // Written only when set, so that other summaries read as they always did.
  if (shape.latest) {
    w->Key("latest");
    w->Bool(true);
  }
  if (!shape.latest_by.empty()) {
    w->Key("latest_by");
    String(w, shape.latest_by);
  }
  w->EndObject();
}

void JsonCohort(JsonWriter* w, const GroupCounts& g, bool tagged) {
  JsonGroup(w, g, tagged);
  w->Key("findings");
  w->StartObject();
  for (int i = 0; i < kFindingCodeCount; ++i) {
    const FindingCode code = static_cast<FindingCode>(i);
    // Only codes present in the row are written, which keeps rows short.
    if (g.count(code) == 0) continue;
    w->Key(finding_info(code).code);
    w->StartObject();
    Count(w, "count", g.count(code));
    Count(w, "root", g.root(code));
    w->EndObject();
  }
  w->EndObject();
  // Only when there are any: a row without them reads as it always did.
  if (g.unreadable() != 0) Count(w, "unreadable", g.unreadable());
}

void JsonCohorts(JsonWriter* w, const Summary& s) {
  const CohortTable& t = s.cohorts();
  w->Key("cohorts");
  w->StartObject();
  w->Key("field");
  // The --by text is written as given, commas included, under "field".
  String(w, s.shape().by);
  Count(w, "capacity", t.capacity());
  Count(w, "counted", t.reports());
  // Always written: its absence marks a summary made before unreadable
  // lines were counted by cohort.
  Count(w, "unreadable", t.unreadable());
  if (t.unreadable_partial()) {
    w->Key("unreadable_partial");
    w->Bool(true);
  }
  Count(w, "unseen_at_most", t.unseen_at_most());
  w->Key("rows");
  w->StartArray();
  for (const Cohort* row : t.Rows()) {
    w->StartObject();
    w->Key("value");
    // The row value is passed through valid_utf8 so the JSON string stays UTF-8 whatever bytes the
    // tag held.
    String(w, valid_utf8(row->value));
    // at_most and counter are the row's bounds and counter state, which a merge needs to combine
    // rows.
    Count(w, "at_most", row->at_most);
    Count(w, "counter", row->counter);
    JsonCohort(w, row->counts, s.tagged());
    w->EndObject();
  }
  w->EndArray();
  w->Key("other");
  w->StartObject();
  JsonCohort(w, t.other(), s.tagged());
  w->EndObject();
  w->Key("dropped");
  // An empty string when the table is exact, else its filter of dropped values in base64 for a
  // merge.
  String(w, t.exact() ? std::string() : base64_encode(t.filter()));
  w->EndObject();
}

void JsonFindings(JsonWriter* w, const Summary& s) {
  w->Key("findings");
  w->StartObject();
  // Every code is written, zeros included, so a reader finds every key in every summary.
  for (int i = 0; i < kFindingCodeCount; ++i) {
    const FindingCode code = static_cast<FindingCode>(i);
    w->Key(finding_info(code).code);
    w->StartObject();
    w->Key("severity");
    w->String(severity_name(finding_info(code).severity));
    Count(w, "count", s.count(code));
    w->Key("share");
    // Six decimals are plenty for a share and keep the text short.
    w->Double(std::round(Share(s.count(code), s.reports()) * 1e6) / 1e6);
    Count(w, "root", s.root(code));
    if (s.tagged()) {
      JsonDevices(w, "devices", s.code_devices(code), s.count(code));
      JsonDevices(w, "root_devices", s.root_devices(code), s.root(code));
    }
    // Reasons only for codes that have a reason kind, keyed by their text in ByCount order.
    if (reason_kind(code) != ReasonKind::kNone) {
      w->Key("reasons");
      w->StartObject();
      for (const KeyCounts::Item& item : s.reasons(code).ByCount()) {
        String(w, reason_text(code, item.first));
        w->Uint64(item.second);
      }
      w->EndObject();
      if (s.tagged()) {
        // The smallest reason keys carry devices, in key order.
        w->Key("reason_devices");
        w->StartObject();
        // items() goes in key order, and only keys with a device counter are written.
        for (const KeyCounts::Item& item : s.reasons(code).items()) {
          if (const DistinctCounter* devices = s.reason_devices(code, item.first)) {
            JsonDevices(w, reason_text(code, item.first).c_str(), *devices, item.second);
          }
        }
        w->EndObject();
      }
    }
    w->EndObject();
  }
  w->EndObject();
}

void JsonMalformed(JsonWriter* w, const Summary& s) {
  w->Key("malformed_kinds");
  w->StartObject();
  for (int i = 0; i < kMalformedKindCount; ++i) {
    const MalformedTally& tally = s.malformed(static_cast<MalformedKind>(i));
    w->Key(malformed_kind_name(static_cast<MalformedKind>(i)));
    w->StartObject();
    Count(w, "count", tally.count);
    // A kind that never occurred has no first file or line.
    if (tally.count != 0) {
      w->Key("first_file");
      String(w, valid_utf8(tally.first_file));
      Count(w, "first_line", tally.first_line);
    }
    w->EndObject();
  }
  w->EndObject();
}

void JsonDigests(JsonWriter* w, const char* name, const DigestTotals& d) {
  w->Key(name);
  w->StartObject();
  Count(w, "with_digest", d.with_digest());
  Count(w, "without_digest", d.without_digest());
  w->Key("distinct");
  w->StartObject();
  w->Key("exact");
  w->Bool(d.distinct_exact());
  // Either an exact count or the capacity it exceeded; a reader tells which by "exact".
  if (d.distinct_exact()) {
    Count(w, "count", d.distinct());
  } else {
    Count(w, "more_than", d.others().capacity());
  }
  w->EndObject();
  w->Key("expected");
  w->StartArray();
  for (size_t i = 0; i < d.expected().size(); ++i) {
    w->StartObject();
    w->Key("sha256");
    String(w, d.expected()[i]);
    Count(w, "count", d.expected_counts()[i]);
    w->EndObject();
  }
  w->EndArray();
  Count(w, "counted", d.others().total());
  Count(w, "unseen_at_most", d.others().unseen_at_most());
  w->Key("values");
  w->StartArray();
  // Each kept value with its bounds and counter state, so a merge can add shards' counters.
  for (const HeavyHitters::Entry& entry : d.others().Sorted()) {
    w->StartObject();
    w->Key("sha256");
    String(w, digest_key_hex(entry.key));
    Count(w, "at_least", entry.at_least);
    Count(w, "at_most", entry.at_most);
    Count(w, "counter", entry.counter);
    w->EndObject();
  }
  w->EndArray();
  w->Key("dropped");
  // Empty when the counter is exact, else its filter in base64.
  String(w, d.others().exact() ? std::string() : base64_encode(d.others().filter()));
  w->Key("no_digest");
  w->StartArray();
  for (const KeyCounts::Item& item : d.no_digest().ByCount()) {
    w->StartObject();
    w->Key("code");
    // The same packing as in WhyText: the code by division, the reason key by remainder.
    if (item.first == DigestTotals::kUnexplained) {
      w->String("unexplained");
    } else {
      const FindingCode code = static_cast<FindingCode>(item.first / DigestTotals::kWhyCode);
      w->String(finding_info(code).code);
      const std::string reason = reason_text(code, item.first % DigestTotals::kWhyCode);
      if (!reason.empty()) {
        w->Key("reason");
        String(w, reason);
      }
    }
    Count(w, "count", item.second);
    w->EndObject();
  }
  w->EndArray();
  w->EndObject();
}

}  // namespace

// The order of the text: headline, findings, cohorts when --by was given, source and payload
// digests, malformed kinds last.
void render_summary_text(std::string* out, const Summary& summary, const TextStyle& style) {
  Headline(out, summary);
  FindingLines(out, summary);
  if (!summary.shape().by.empty()) Cohorts(out, summary, style);
  Digests(out, "source", "--source-sha256", summary.source());
  Digests(out, "payload", "--payload-sha256", summary.payload());
  MalformedKinds(out, summary);
}

namespace {

void SummaryJson(JsonOut* out, const Summary& summary) {
  // The writer produces into JsonOut directly, so nothing builds a whole DOM or a second copy of
  // the line.
  JsonWriter w(*out);
  w.StartObject();
  w.Key("format");
  w.String(kSummaryFormat);
  w.Key("version");
  w.Int(kSummaryVersion);
  if (summary.merged()) {
    Count(&w, "merged", summary.parts());
    Count(&w, "refused", summary.refused());
  }
  JsonShape(&w, summary);
  JsonGroup(&w, summary.fleet(), summary.tagged());
  Count(&w, "malformed", summary.malformed());
  JsonFindings(&w, summary);
  if (!summary.shape().by.empty()) JsonCohorts(&w, summary);
  JsonMalformed(&w, summary);
  JsonDigests(&w, "source_sha256", summary.source());
  JsonDigests(&w, "payload_sha256", summary.payload());
  w.EndObject();
  out->Put('\n');
  // Writes the last piece, which is under 64 KiB and would otherwise stay in the buffer; with no
  // file this does nothing.
  out->Flush();
}

}  // namespace

void render_summary_json(std::string* out, const Summary& summary) {
  // No file, so the whole line stays in out.
  JsonOut text(out, nullptr);
  SummaryJson(&text, summary);
}

bool write_summary_json(std::FILE* file, const Summary& summary) {
  // Holds one piece at a time, cleared after each write.
  std::string piece;
  JsonOut out(&piece, file);
  SummaryJson(&out, summary);
  // False when any piece was written short.
  return !out.failed();
}
