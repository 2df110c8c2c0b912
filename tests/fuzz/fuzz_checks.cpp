// SPDX-License-Identifier: Apache-2.0
#include "fuzz_checks.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include <rapidjson/document.h>

#include "findings.h"
#include "line_reader.h"
#include "malformed.h"
#include "read_hook.h"
#include "render.h"
#include "report.h"
#include "report_fast.h"
#include "report_lines.h"
#include "summary.h"
#include "tags.h"
#include "text_checks.h"

namespace fuzz_checks {
namespace {

using report_lines::Digested;
using report_lines::Failed;
using report_lines::Healthy;
using report_lines::NotDigested;
using report_lines::Present;

// Text for a message: printable, cut short, so that a failure reads well.
std::string Shown(std::string_view text) {
  // Keeps the first 300 bytes, passes them through escape_control and appends "..." only when the
  // input was longer. A 350-byte text shows its first 300 bytes escaped, then "...".
  return escape_control(text.substr(0, 300)) + (text.size() > 300 ? "..." : "");
}

using text_checks::RawControl;

// Text without its colour codes (ESC [ ... m).
std::string WithoutColour(const std::string& text) {
  std::string plain;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\033' && i + 1 < text.size() && text[i + 1] == '[') {
      // Jumps to the 'm' that closes the sequence, and the loop's ++i then steps past it, so
      // "\033[31mX" yields "X". An ESC that is not followed by '[' is kept as an ordinary byte.
      i = text.find('m', i);
      // A sequence with no closing 'm' drops everything from its ESC to the end of the text.
      if (i == std::string::npos) break;
      continue;
    }
    plain += text[i];
  }
  return plain;
}

// ------------------------------------------------------------ report line

std::string CheckText(const std::string& text, const std::string& coloured, const Source& source) {
  // The checks run in a fixed order and the first failure is returned. An empty result means the
  // rendering passed every check.
  if (text.empty() || text.back() != '\n') return "text does not end with a newline";
  // The text must begin with the bytes of source.file.
  if (text.compare(0, source.file.size(), source.file) != 0) {
    return "text does not start with the verdict line: " + Shown(text);
  }
  // RawControl gives the position of the first raw control byte, or npos when there is none.
  const size_t control = RawControl(text);
  if (control != std::string_view::npos) {
    return "a raw control byte in the text at " + std::to_string(control) + ": " + Shown(text);
  }
  const std::vector<std::string> wide = text_checks::WideLines(text);
  if (!wide.empty()) return "a line wider than 80 columns: " + Shown(wide.front());
  const std::vector<std::string> misleading = text_checks::MisleadingMarks(text);
  if (!misleading.empty()) return "a failure marked ok: " + Shown(misleading.front());
  // Stripping colour sequences from the coloured rendering must give exactly the plain rendering.
  // So colour may add escape sequences and nothing else.
  if (WithoutColour(coloured) != text) return "colour changed more than the marks";
  return "";
}

std::string CheckJson(const std::string& json, const Source& source, const Findings& findings) {
  // The output must hold exactly one newline, and it must be the last byte. "{}\n" passes; "{}"
  // and "{}\n\n" fail.
  if (json.empty() || json.find('\n') != json.size() - 1) return "JSON output is not one line";
  rapidjson::Document d;
  // Parses everything but the trailing newline, with UTF-8 validation, so an invalid byte sequence
  // in a string counts as a parse error.
  d.Parse<rapidjson::kParseValidateEncodingFlag>(json.data(), json.size() - 1);
  if (d.HasParseError()) return "JSON output does not parse: " + Shown(json);
  // The top level must be an object whose "findings" array has exactly findings.count entries.
  if (!d.IsObject() || !d.HasMember("findings") || !d["findings"].IsArray() ||
      d["findings"].Size() != static_cast<rapidjson::SizeType>(findings.count)) {
    return "JSON output lacks its findings: " + Shown(json);
  }
  // The "tag" member must be present exactly when source.tag is non-empty.
  if (d.HasMember("tag") != !source.tag.empty()) return "JSON output's tag: " + Shown(json);
  return "";
}

// A line read before its end is known (as LineReader's caller reads it):
// taken exactly when the fast reader takes the same line in place, with the
// same report and its newline found.
std::string ReadAheadDiffers(std::string_view line) {
  // A line that holds a newline can never be one line from LineReader, so this check has nothing
  // to compare.
  if (line.find('\n') != std::string_view::npos) return "";  // never one line
  // Builds the line, its newline, then 4096 + kLinePadding '{' bytes. The end passed to
  // read_report_at leaves off the last kLinePadding bytes, so any read past the newline meets
  // filler and not the end of the buffer.
  std::string ahead = std::string(line) + "\n" + std::string(4096 + kLinePadding, '{');
  Report early, in_place;
  // A null result means the line was not taken. Otherwise the result marks where reading stopped.
  const char* end =
      read_report_at(ahead.data(), ahead.data() + ahead.size() - kLinePadding, &early);
  // The fast parser is given only the line's bytes, but as a view into the same padded buffer, as
  // LineReader would hand it over.
  const bool fast = parse_report_fast(std::string_view(ahead.data(), line.size()), &in_place,
                                      LineEnd::kFromLineReader);
  // Both readers must agree on whether the line is accepted at all.
  if (fast != (end != nullptr)) {
    return std::string(fast ? "not taken" : "taken") + " before its end was known: " +
           Shown(line);
  }
  // When taken, reading must stop exactly at the newline (offset line.size()), and both reports
  // must render to the same line.
  if (end != nullptr && (static_cast<size_t>(end - ahead.data()) != line.size() ||
                         report_lines::Line(early) != report_lines::Line(in_place))) {
    return "read otherwise before its end was known: " + Shown(line);
  }
  return "";
}

// The same for a tagged line: split and read before its end is known,
// taken exactly when the one-pass reader takes it in place (but for a CR
// before the newline, left to the usual reader), with the same fields.
std::string TaggedReadAheadDiffers(std::string_view line) {
  if (line.find('\n') != std::string_view::npos) return "";
  // The same layout as the untagged check, with TAB bytes as the filler after the newline.
  const std::string ahead = std::string(line) + "\n" + std::string(4096 + kLinePadding, '\t');
  TagFields early_fields, fields;
  std::string_view early_text, text;
  Report early, in_place;
  const char* end = split_and_read_at(ahead.data(), ahead.data() + ahead.size() - kLinePadding,
                                      &early_fields, &early_text, &early);
  // A line that ends in CR is counted as not taken by the one-pass reader, whatever
  // split_and_read_fast returns.
  const bool fast =
      split_and_read_fast(std::string_view(ahead.data(), line.size()), LineEnd::kFromLineReader,
                          &fields, &text, &in_place) &&
      (line.empty() || line.back() != '\r');
  if (fast != (end != nullptr)) {
    return std::string(fast ? "not taken" : "taken") +
           " with its tags before its end was known: " + Shown(line);
  }
  // Neither reader took the line, so there are no fields to compare.
  if (end == nullptr) return "";
  // Compares the stop offset, the report text, the field count and the rendered reports, then each
  // field value in turn.
  bool same = static_cast<size_t>(end - ahead.data()) == line.size() && text == early_text &&
              fields.count == early_fields.count &&
              report_lines::Line(early) == report_lines::Line(in_place);
  for (size_t f = 0; same && f < fields.count; ++f) {
    same = fields.values[f] == early_fields.values[f];
  }
  return same ? "" : "split or read otherwise before its end was known: " + Shown(line);
}

}  // namespace

std::string ReportLine(std::string_view input) {
  TagFields fields;
  std::string_view text = input;
  // When the split fails, the whole input is treated as the report text.
  if (!split_fields(input, &fields, &text)) text = input;
  const std::string_view tag = fields.device();
  // The untagged read-ahead check runs first. The tagged one runs only when the untagged check
  // passed.
  std::string ahead = ReadAheadDiffers(text);
  if (ahead.empty()) ahead = TaggedReadAheadDiffers(input);
  if (!ahead.empty()) return ahead;
  Report report;
  std::string error;
  ReportFault fault = ReportFault::kStructure;
  // A refused line passes, provided its error message is non-empty and is one printable line.
  if (!parse_report(text, &report, &error, &fault)) {
    if (error.empty()) return "refused without a message";
    if (RawControl(error) != std::string::npos || error.find('\n') != std::string::npos) {
      return "the message is not one printable line: " + Shown(error);
    }
    return "";
  }
  std::string bare(text);
  // One trailing CR is dropped before the comparison. An accepted "X\r" must therefore render back
  // as "X".
  if (!bare.empty() && bare.back() == '\r') bare.pop_back();
  // Every accepted line must be exactly what report_lines::Line renders from its parsed report.
  if (report_lines::Line(report) != bare) {
    return "accepted a line the command does not write: " + Shown(bare);
  }

  const std::string other(64, 'e');
  // Uses the report's own source digest when its hash is ok, and 64 'e' characters otherwise.
  const std::string source_digest(report.source_hash.ok ? report.source_hash.hex() : other);
  // Three expectation sets: empty; one whose first list holds the report's source digest; and one
  // whose first list holds only two other digests. Each set leads derive_findings down different
  // paths.
  const Expectations kExpectations[] = {
      {}, {{source_digest}, {other}}, {{other, std::string(64, 'f')}, {other}}};
  // The file name and the 7 are fixed. Only the tag comes from the input.
  const Source source{"fleet.txt", 7, tag};
  for (const Expectations& expected : kExpectations) {
    Findings findings;
    derive_findings(report, expected, &findings);
    std::string plain;
    std::string coloured;
    std::string json;
    // Each set renders plain text, coloured text and JSON from the same findings. The text checks
    // run before the JSON check, and the first failure ends the loop.
    render_report_text(&plain, source, report, findings, expected, false);
    render_report_text(&coloured, source, report, findings, expected, true);
    render_report_json(&json, source, report, findings, expected);
    std::string wrong = CheckText(plain, coloured, source);
    if (wrong.empty()) wrong = CheckJson(json, source, findings);
    if (!wrong.empty()) return wrong;
  }
  return "";
}

// ------------------------------------------------------------ summary merge

namespace {

// Every count that a merge adds up, in a fixed order.
std::vector<uint64_t> Counts(const Summary& s) {
  // The order is fixed so that two summaries' vectors can be compared index by index. Each finding
  // code adds three entries: its count, its roots and its reasons total.
  std::vector<uint64_t> counts = {s.reports(), s.malformed(), s.healthy()};
  for (Severity severity : {Severity::kNote, Severity::kWarning, Severity::kProblem}) {
    counts.push_back(s.worst(severity));
  }
  for (int i = 0; i < kFindingCodeCount; ++i) {
    const FindingCode code = static_cast<FindingCode>(i);
    counts.insert(counts.end(), {s.count(code), s.root(code), s.reasons(code).total()});
  }
  for (int i = 0; i < kMalformedKindCount; ++i) {
    counts.push_back(s.malformed(static_cast<MalformedKind>(i)).count);
  }
  for (const DigestTotals* d : {&s.source(), &s.payload()}) {
    counts.insert(counts.end(), {d->with_digest(), d->without_digest()});
    // The number of expected counts varies with the expectations a summary was made against.
    // CheckMerge compares only up to the shorter vector.
    counts.insert(counts.end(), d->expected_counts().begin(), d->expected_counts().end());
  }
  return counts;
}

// A sum of counts that cannot wrap: 64 bits and a carry count (there is no
// 128-bit integer on 32-bit ARM).
struct Exact {
  uint64_t low = 0;
  uint64_t carries = 0;
  Exact& operator+=(uint64_t value) {
    // __builtin_add_overflow stores the wrapped sum in low and returns true on a wrap. Adding 1 to
    // a low of UINT64_MAX leaves low 0 and carries 1.
    carries += __builtin_add_overflow(low, value, &low) ? 1 : 0;
    return *this;
  }
  // Equal only when nothing wrapped, so a true sum above 2^64 - 1 never equals any uint64_t.
  bool operator==(uint64_t value) const { return carries == 0 && low == value; }
  bool operator!=(uint64_t value) const { return !(*this == value); }
};

Exact Sum(const KeyCounts& counts) {
  Exact total;
  // Adds the count of each item (item.second), carrying on a wrap.
  for (const KeyCounts::Item& item : counts.items()) total += item.second;
  return total;
}

// The totals agree with each other exactly, summed without wrapping: what
// parse_summary promises of a line it reads, and a merge must keep.
std::string Contradiction(const Summary& s) {
  Exact worst;
  // healthy plus the worst count for each of the three severities must equal reports exactly.
  worst += s.healthy();
  for (Severity severity : {Severity::kNote, Severity::kWarning, Severity::kProblem}) {
    worst += s.worst(severity);
  }
  if (worst != s.reports()) return "the severities do not add up to the reports";
  for (int i = 0; i < kFindingCodeCount; ++i) {
    const FindingCode code = static_cast<FindingCode>(i);
    // For each code: count is at most reports, root is at most count, and for codes with a reason
    // kind the reasons must sum to count.
    if (s.count(code) > s.reports() || s.root(code) > s.count(code) ||
        (reason_kind(code) != ReasonKind::kNone && Sum(s.reasons(code)) != s.count(code))) {
      return std::string(finding_info(code).code) + ": count, roots and reasons disagree";
    }
  }
  Exact malformed;
  // The per-kind malformed counts must sum to the malformed total.
  for (int i = 0; i < kMalformedKindCount; ++i) {
    malformed += s.malformed(static_cast<MalformedKind>(i)).count;
  }
  if (malformed != s.malformed()) return "the malformed kinds do not add up";
  // For both source and payload: others plus the expected counts must give with_digest, and
  // no_digest plus with_digest must give reports.
  for (const DigestTotals* d : {&s.source(), &s.payload()}) {
    Exact with;
    with += d->others().total();
    for (uint64_t count : d->expected_counts()) with += count;
    Exact all = Sum(d->no_digest());
    all += d->with_digest();
    if (with != d->with_digest() || all != s.reports()) {
      return "the digests do not add up to the reports";
    }
  }
  return "";
}

std::string Json(const Summary& s) {
  std::string json;
  render_summary_json(&json, s);
  return json;
}

// The summary's own line reads back into the same line.
std::string RoundTrip(const Summary& s, const char* what) {
  const std::string json = Json(s);
  // The size bound is checked before any attempt to parse the line back.
  if (json.size() > kMaxSummaryLineBytes) return std::string(what) + ": a line over the bound";
  Summary back;
  std::string error;
  if (!parse_summary(json, &back, &error)) {
    return std::string(what) + ": its line is refused: " + Shown(error);
  }
  // Re-rendering the parsed summary must give a byte-identical line.
  if (Json(back) != json) return std::string(what) + ": its line reads back otherwise";
  return "";
}

// Valid summaries to merge with: a few reports of each kind and malformed
// lines, made without and with expected digests, each a pass of its own.
Summary Made(const Expectations& expected, const std::string& identity) {
  // Builds three altered reports from Healthy(): one with uid and euid 2000 and Failed results on
  // its payload and store fields, one with a changed source size, a digest of 'a's and a lock, and
  // one with Failed source fields.
  Report not_root = Healthy();
  not_root.uid = not_root.euid = 2000;
  not_root.payload_before = not_root.payload_after = Failed(13);
  not_root.payload_hash = NotDigested(13);
  not_root.store = not_root.lock = not_root.active = Failed(13);
  Report changed = Healthy();
  changed.source_after.size = 4;
  changed.source_hash = Digested(std::string(64, 'a').c_str());
  changed.lock = Present(17, 0, 0600, 0);
  Report absent = Healthy();
  absent.source_before = absent.source_after = Failed(2);
  absent.capture = {false, 2, false, 0};
  absent.probe = {2, -1, 0};
  absent.source_hash = NotDigested(2);
  Summary summary(expected);
  summary.Identify(identity);
  // Adds five reports, two of them plain Healthy(), each with findings derived against the same
  // expectations the summary holds.
  for (const Report& r : {Healthy(), not_root, changed, absent, Healthy()}) {
    Findings findings;
    derive_findings(r, expected, &findings);
    summary.AddReport(r, findings);
  }
  // Adds two malformed lines of different kinds, so more than one malformed kind has a non-zero
  // count.
  summary.AddMalformed(MalformedKind::kNotJson, "fleet/part-1.txt", 3);
  summary.AddMalformed(MalformedKind::kUtf16, "fleet/part-2.txt", 1);
  return summary;
}

std::string CheckMerge(const Summary& first, const Summary& second) {
  Summary merged = first;
  std::string error;
  // A refused merge must give a reason and leave the summary as it was, judged both by every count
  // and by its JSON line.
  if (!merged.Merge(second, &error)) {
    if (error.empty()) return "merge refused without a reason";
    if (Counts(merged) != Counts(first) || Json(merged) != Json(first)) {
      return "a refused merge changed the summary";
    }
    return "";
  }
  // When the merge is accepted, each count shared by both inputs must be their exact sum.
  const std::vector<uint64_t> a = Counts(first);
  const std::vector<uint64_t> b = Counts(second);
  const std::vector<uint64_t> sum = Counts(merged);
  for (size_t i = 0; i < sum.size(); ++i) {
    // Expected counts are only added when both were made against them.
    if (i >= a.size() || i >= b.size()) break;
    uint64_t expected;
    // A sum of shared counts that wraps 64 bits means the merge should not have been accepted.
    if (__builtin_add_overflow(a[i], b[i], &expected)) {
      return "merged count " + std::to_string(i) + " wrapped: " + std::to_string(a[i]) + " + " +
             std::to_string(b[i]) + " accepted";
    }
    if (sum[i] != expected) {
      return "merged count " + std::to_string(i) + " is " + std::to_string(sum[i]) + ", not " +
             std::to_string(a[i]) + " + " + std::to_string(b[i]);
    }
  }
  // The merged summary must also be self-consistent and round-trip through its own line.
  const std::string wrong = Contradiction(merged);
  if (!wrong.empty()) return "a merge that contradicts itself: " + wrong;
  return RoundTrip(merged, "the merge");
}

}  // namespace

std::string SummaryMerge(std::string_view input) {
  Summary parsed;
  std::string error;
  if (!parse_summary(input, &parsed, &error)) {
    // A refused line passes, as long as it is refused with a message.
    return error.empty() ? "refused without a reason" : "";
  }
  // Any accepted line must satisfy the same totals that a merge keeps, and must read back into the
  // same line.
  std::string wrong = Contradiction(parsed);
  if (!wrong.empty()) return "read a line that contradicts itself: " + wrong;
  wrong = RoundTrip(parsed, "the line");
  if (!wrong.empty()) return wrong;
  std::string text;
  render_summary_text(&text, parsed);
  if (RawControl(text) != std::string::npos) return "a raw control byte in the text summary";

  // Static, so both summaries are built once per process and reused for every input. The two
  // identities differ only in their last character.
  static const Summary kPlain = Made({}, std::string(32, '0'));
  static const Summary kExpected =
      Made({{std::string(report_lines::kAbc)}, {}}, std::string(31, '0') + "1");
  // Merges the parsed summary with each built summary, in both orders.
  for (const Summary* valid : {&kPlain, &kExpected}) {
    wrong = CheckMerge(*valid, parsed);
    if (wrong.empty()) wrong = CheckMerge(parsed, *valid);
    if (!wrong.empty()) return wrong;
  }
  // Merging with itself doubles every count, so a line with counts above half of 2^64 must be
  // refused and not wrapped.
  return CheckMerge(parsed, parsed);
}

// ------------------------------------------------------------ malformed line

std::string MalformedLine(std::string_view input) {
  // A plain reading of FIELD<TAB>...<TAB>REPORT: the report after the last
  // TAB, before it 1 to kMaxTagFields fields of 1 to kMaxTagBytes bytes
  // without NUL or newline.
  const size_t tab = input.rfind('\t');
  // Reference split, computed here without split_fields, to check split_fields against.
  std::vector<std::string_view> expected;
  bool tagged = tab != std::string_view::npos;
  // Walks the fields up to the last TAB. A field that is empty, longer than kMaxTagBytes, holds a
  // NUL or newline, or would exceed kMaxTagFields makes the line untagged. "a\tb\tR" gives fields
  // "a" and "b".
  for (size_t begin = 0; tagged && begin <= tab;) {
    const size_t end = input.find('\t', begin);
    const std::string_view field = input.substr(begin, end - begin);
    tagged = !field.empty() && field.size() <= kMaxTagBytes &&
             field.find_first_of(std::string_view("\0\n", 2)) == std::string_view::npos &&
             expected.size() < kMaxTagFields;
    expected.push_back(field);
    begin = end + 1;
  }
  TagFields fields;
  std::string_view rest;
  // split_fields must agree on whether there is a tag at all.
  if (split_fields(input, &fields, &rest) != tagged) return "split_fields disagrees on the tag";
  if (tagged) {
    // The rest must be everything after the last TAB, split into the same number of fields.
    if (rest != input.substr(tab + 1) || fields.count != expected.size()) {
      return "split_fields split elsewhere";
    }
    for (size_t i = 0; i < fields.count; ++i) {
      if (fields.values[i] != expected[i]) return "split_fields split a field elsewhere";
    }
  }

  Report report;
  std::string error;
  ReportFault real = ReportFault::kStructure;
  // The parser's verdict and its own fault are kept for the checks after the loop.
  const bool is_report = parse_report(input, &report, &error, &real);
  // A UTF-8 byte-order mark is a look of its own, told as not JSON.
  const bool bom = input.substr(0, 3) == "\xef\xbb\xbf";
  // Indexed by each fault's enum value. The check after the loop reads all four entries.
  MalformedKind seen[4];
  for (ReportFault fault : {ReportFault::kStructure, ReportFault::kValue, ReportFault::kSchema,
                            ReportFault::kCutShort}) {
    const char* hint = nullptr;
    // The line is classified under each of the four faults, whatever fault the parser actually
    // gave it.
    const MalformedKind kind = classify_malformed(input, fault, &hint);
    const int index = static_cast<int>(kind);
    if (index < 0 || index >= kMalformedKindCount) return "a kind out of range";
    const char* name = malformed_kind_name(kind);
    if (name == nullptr || *name == '\0') return "a kind without a name";
    seen[static_cast<int>(fault)] = kind;
    // Only what the line looks like earns a hint; the fault itself none.
    const bool looks = kind == MalformedKind::kUtf16 || kind == MalformedKind::kTagged ||
                       kind == MalformedKind::kPrettyPrinted ||
                       kind == MalformedKind::kReEncoded ||
                       (kind == MalformedKind::kNotJson && bom);
    // A line cut short earns its hint from the fault.
    const bool hinted = looks || kind == MalformedKind::kCutShort;
    // A hint must appear exactly when the kind comes from the line's look or is cut short.
    if ((hint != nullptr) != hinted) return std::string("a hint for ") + name + " or none";
    if (hint != nullptr && RawControl(hint) != std::string::npos) return "a hint not printable";
    if (!looks) {
      // Kinds that do not come from the look must match the fault. Schema maps to other-schema,
      // value to value, cut short to cut short, and structure to either not-JSON or structure.
      const bool fits = fault == ReportFault::kSchema     ? kind == MalformedKind::kOtherSchema
                        : fault == ReportFault::kValue    ? kind == MalformedKind::kValue
                        : fault == ReportFault::kCutShort ? kind == MalformedKind::kCutShort
                                                          : kind == MalformedKind::kNotJson ||
                                                                kind == MalformedKind::kStructure;
      if (!fits) return std::string("kind ") + name + " for another fault";
    }
    // Re-encoded is JSON that is a report written again; a report is never it.
    if (kind == MalformedKind::kReEncoded) {
      // Parsed without the encoding-validation flag; only well-formedness is required.
      rapidjson::Document d;
      d.Parse(input.data(), input.size());
      if (d.HasParseError()) return "re-encoded but not JSON";
    }
    // Tagged is only a valid kind when the reference split found a tag.
    if (kind == MalformedKind::kTagged && !tagged) return "called tagged without a tag";
  }
  // What the line looks like is judged before the fault.
  const auto looks = [bom](MalformedKind k) {
    return k == MalformedKind::kUtf16 || k == MalformedKind::kTagged ||
           k == MalformedKind::kPrettyPrinted || k == MalformedKind::kReEncoded ||
           (k == MalformedKind::kNotJson && bom);
  };
  // A kind taken from the line's look must be the same under all four faults.
  if (looks(seen[0]) && (seen[1] != seen[0] || seen[2] != seen[0] || seen[3] != seen[0])) {
    return "a look that depends on the fault";
  }
  // A line the parser refuses must come with a message.
  if (!is_report && error.empty()) return "refused without a message";
  // A line cut short is no complete JSON text.
  if (!is_report && real == ReportFault::kCutShort) {
    rapidjson::Document d;
    // When the parser's own fault is cut short, the whole input must fail to parse as JSON.
    d.Parse(input.data(), input.size());
    if (!d.HasParseError()) return "complete JSON called cut short";
  }
  return "";
}

// ------------------------------------------------------------ line reader

namespace {

struct Piece {
  LineReader::Status status;
  std::string line;
  bool operator==(const Piece& other) const {
    return status == other.status && line == other.line;
  }
};

// Lines of the stream split at newlines, a last one without its newline
// included, those longer than max_line as kTooLong. Only complete lines
// (newline seen) unless at_end.
std::vector<Piece> Split(std::string_view stream, size_t max_line, bool at_end) {
  // A plain split to compare the reader against, with the same max_line limit.
  std::vector<Piece> pieces;
  size_t start = 0;
  while (start < stream.size()) {
    size_t stop = stream.find('\n', start);
    if (stop == std::string_view::npos) {
      if (!at_end) break;
      stop = stream.size();
    }
    const std::string_view line = stream.substr(start, stop - start);
    if (line.size() > max_line) {
      pieces.push_back({LineReader::Status::kTooLong, ""});
    } else {
      pieces.push_back({LineReader::Status::kLine, std::string(line)});
    }
    // Moves past the newline. When stop is the end of the stream, the loop ends. "a\n\nb" at the
    // end gives "a", "" and "b"; before the end it gives "a" and "".
    start = stop + 1;
  }
  return pieces;
}

}  // namespace

std::string LineReaderChunks(std::string_view input) {
  // Byte 0 sets the line limit, byte 1 the plan length, then come the plan bytes and the stream.
  if (input.size() < 2) return "";
  const unsigned char limit = static_cast<unsigned char>(input[0]);
  // Short limits make long lines; 0 keeps the tool's own.
  const size_t max_line = limit == 0 ? kMaxLineBytes : limit % 64;
  // The plan byte is taken mod 32, capped by the bytes left after the two header bytes.
  const size_t plan_size = std::min<size_t>(static_cast<unsigned char>(input[1]) % 32,
                                            input.size() - 2);
  const std::string_view plan = input.substr(2, plan_size);
  const std::string_view stream = input.substr(2 + plan_size);

  int fds[2];
  // Closing the write end makes a read that bypasses the hook see the end of the stream at once.
  if (::pipe(fds) != 0) return "no pipe";
  ::close(fds[1]);  // a read that misses the hook ends the stream at once
  const int fd = fds[0];
  size_t delivered = 0;
  size_t step = 0;
  bool interrupted = false;
  bool ended = false;
  bool failed = false;
  bool read_after_end = false;
  std::vector<Piece> got;
  LineReader::Status status;
  int read_errno = 0;
  bool unpadded = false;
  {
    // Intercepts reads on this fd only. Plan bytes, used in a cycle, set each read: 0 gives EINTR,
    // 255 gives EIO, and any other value caps the bytes returned. An empty plan returns up to 254
    // bytes each time.
    ScopedIoHooks hooks([&](int read_fd, void* buf, size_t count) -> ssize_t {
      if (read_fd != fd) return __real_read(read_fd, buf, count);
      if (ended || failed) read_after_end = true;
      unsigned char size = plan.empty() ? 254 : static_cast<unsigned char>(plan[step]);
      if (!plan.empty()) step = (step + 1) % plan.size();
      // An interrupted read is retried; the retry goes through.
      if (size == 0 && interrupted) size = 254;
      interrupted = size == 0;
      if (size == 0) {
        errno = EINTR;
        return -1;
      }
      if (size == 255) {
        failed = true;
        errno = EIO;
        return -1;
      }
      // Bounded by the caller's buffer, the planned size and the bytes not yet delivered. Zero
      // bytes means the stream has ended.
      const size_t n = std::min({count, static_cast<size_t>(size), stream.size() - delivered});
      std::memcpy(buf, stream.data() + delivered, n);
      delivered += n;
      ended = n == 0;
      return static_cast<ssize_t>(n);
    });
    LineReader reader(fd, max_line);
    for (;;) {
      std::string_view line;
      status = reader.Next(&line);
      // errno is captured at once, before any later call can change it.
      read_errno = errno;
      if (status == LineReader::Status::kEnd || status == LineReader::Status::kError) break;
      if (status == LineReader::Status::kLine) {
        // What a reader may look at past the line: a newline, then the
        // padding (a read past the buffer is the sanitizer's to catch).
        if (line.data()[line.size()] != '\n') {
          unpadded = true;
          break;
        }
        // Touches the last padding byte. volatile keeps the read from being optimised away.
        volatile char last = line.data()[line.size() + kLinePadding];
        (void)last;
      }
      got.push_back({status, status == LineReader::Status::kLine ? std::string(line) : ""});
      // A working reader never returns more pieces than the stream has bytes plus one. This bound
      // stops a reader that loops.
      if (got.size() > stream.size() + 1) break;
    }
  }
  ::close(fd);
  if (unpadded) return "no newline after a line";
  if (read_after_end) return "read again after the end or a failure";
  // The reader must report kError exactly when the hook failed a read.
  if (failed != (status == LineReader::Status::kError)) return "a failed read not told, or told";
  if (failed && read_errno != EIO) return "a failed read without its errno";
  // Built only from the delivered bytes. After a failure, a last line without its newline is not
  // expected.
  const std::vector<Piece> expected = Split(stream.substr(0, delivered), max_line, !failed);
  // Reports both piece counts and the first index where the pieces differ.
  if (got != expected) {
    std::string what = "lines differ from a plain split (" + std::to_string(got.size()) +
                       " against " + std::to_string(expected.size()) + ")";
    for (size_t i = 0; i < std::min(got.size(), expected.size()); ++i) {
      if (!(got[i] == expected[i])) {
        what += "; first at " + std::to_string(i) + ": " + Shown(got[i].line) + " against " +
                Shown(expected[i].line);
        break;
      }
    }
    return what;
  }
  return "";
}

}  // namespace fuzz_checks
