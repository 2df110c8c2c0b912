// SPDX-License-Identifier: Apache-2.0
#include <cinttypes>
#include <cstdio>
#include <vector>

#include "errno_names.h"
#include "render.h"

namespace {

// "[problem]" and a space; facts start in the column after the area name.
constexpr size_t kMarkWidth = 11;
constexpr size_t kFactIndent = 22;
constexpr size_t kLabelWidth = 9;
// The digests stand nearer the margin, so that a digest fits on its line.
constexpr size_t kDigestIndent = 4;

std::string Number(const char* format, uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof(text), format, value);
  return text;
}
std::string Signed(int64_t value) { return std::to_string(value); }

// Columns a piece of UTF-8 text takes: one per character.
size_t Columns(std::string_view text) {
  size_t columns = 0;
  for (char c : text) columns += (static_cast<unsigned char>(c) & 0xc0) != 0x80 ? 1 : 0;
  return columns;
}

bool IsNumber(std::string_view word) {
  return !word.empty() &&
         word.find_first_not_of("0123456789") == std::string_view::npos;
}

// Appends text after a first line's head (of head_columns visible columns),
// broken at spaces so that no line passes kTextColumns; later lines start at
// indent. A head wider than the indent (a verdict, say) may stand alone on
// its line. A number is never parted from the word after it (its unit). A
// word too wide for any line (a long path) stands alone on one.
void Wrapped(std::string* out, const std::string& head, size_t head_columns, size_t indent,
             std::string_view text) {
  std::string line = head;
  size_t used = head_columns;
  bool empty = head_columns <= indent;  // no word, nor a head of its own, on this line yet
  size_t words = 0;                      // words on this line
  size_t last = 0;                       // where the last word on this line starts
  bool last_number = false;
  size_t at = 0;
  while (at <= text.size()) {
    size_t space = text.find(' ', at);
    if (space == std::string_view::npos) space = text.size();
    const std::string_view word = text.substr(at, space - at);
    at = space + 1;
    if (word.empty()) continue;
    const size_t width = Columns(word);
    if (!empty && used + 1 + width > kTextColumns) {
      std::string carried;
      if (last_number && words > 1) {
        carried = line.substr(last);
        line.resize(last);
      }
      while (!line.empty() && line.back() == ' ') line.pop_back();
      *out += line + "\n";
      line.assign(indent, ' ');
      used = indent;
      empty = true;
      words = 0;
      if (!carried.empty()) {
        last = line.size();
        line += carried;
        used += Columns(carried);
        empty = false;
        words = 1;
      }
    }
    if (!empty) {
      line += ' ';
      ++used;
    }
    last = line.size();
    last_number = IsNumber(word);
    line.append(word.data(), word.size());
    used += width;
    empty = false;
    ++words;
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  *out += line + "\n";
}

// The mark of an area: "ok", "unknown", or its worst finding's severity.
struct Mark {
  const char* text;
  const char* colour;
};
constexpr Mark kOkMark = {"ok", "\033[32m"};
constexpr Mark kUnknownMark = {"unknown", "\033[35m"};
Mark SeverityMark(Severity worst) {
  static const Mark kMarks[] = {
      {"note", "\033[36m"}, {"warning", "\033[33m"}, {"problem", "\033[1;31m"}};
  return kMarks[static_cast<int>(worst)];
}

std::string Plural(int count, const char* noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// " (reason)"; a list of members gets spaces, so that it can be wrapped.
std::string Reason(const Finding& f) {
  const std::string reason = finding_reason(f);
  if (reason.empty()) return "";
  std::string shown = " (";
  for (char c : reason) shown += c == ',' ? std::string(", ") : std::string(1, c);
  return shown + ")";
}

// "absent" or "lstat failed with EACCES (13)", for a failed lstat.
std::string Failure(const Snapshot& s) {
  return s.absent() ? "absent" : "lstat failed with " + errno_text(s.error);
}

class TextReport {
 public:
  TextReport(std::string* out, const Report& report, const Findings& findings,
             const Expectations& expected, bool colour)
      : out_(out), r_(report), findings_(findings), expected_(expected), colour_(colour) {}

  // "FILE:LINE: VERDICT: CODE (REASON): MESSAGE (and N more root causes)"
  // for the worst root cause, or "FILE:LINE: healthy". File, line, tag,
  // verdict and code are one unit that is never broken, so that grep finds
  // the code on the first line: it may pass 80 columns rather than be split.
  // Only a name and tag that fill a line alone stand on a line of their own.
  void Verdict(const Source& source) {
    std::string head = escape_control(source.file) + ":" + std::to_string(source.line);
    if (!source.tag.empty()) head += " [" + escape_control(tag_text(source)) + "]";
    const char* verdict = verdict_name(report_verdict(findings_));
    const Finding* roots[kFindingCodeCount];
    const int count = root_causes(findings_, roots);
    std::string unit = ": " + std::string(verdict);  // after the head
    std::string rest;                                // after the unit
    if (count > 0) {
      const std::string reason = Reason(*roots[0]);
      unit += std::string(": ") + finding_info(roots[0]->code).code + (reason.empty() ? ":" : "");
      rest = (reason.empty() ? "" : reason.substr(1) + ": ") +
             finding_message(*roots[0], r_, expected_);
      if (report_verdict(findings_) == ::Verdict::kInconclusive) rest += Unseen();
      if (count > 1) {
        rest += " (and " + Plural(count - 1, "more root cause") + ")";
      }
    }
    if (Columns(head) + 1 < kTextColumns) {
      Wrapped(out_, head + unit, Columns(head) + Columns(unit), 2, rest);
      return;
    }
    Wrapped(out_, "", 0, 2, head + ":");
    Wrapped(out_, "  " + unit.substr(2), 2 + Columns(unit) - 2, 4, rest);
  }

  // "; it could not see the payload and the store": the areas whose
  // findings go back to how the command was run.
  std::string Unseen() const {
    std::vector<std::string> areas;
    for (int a = 0; a < kAreaCount; ++a) {
      for (const Finding& f : findings_) {
        if (finding_info(f.code).area == static_cast<::Area>(a) && from_how_run(findings_, f)) {
          areas.push_back(std::string("the ") + area_name(static_cast<::Area>(a)));
          break;
        }
      }
    }
    std::string text;
    for (size_t i = 0; i < areas.size(); ++i) {
      text += (i == 0 ? "" : i + 1 == areas.size() ? " and " : ", ") + areas[i];
    }
    return "; it could not see " + text;
  }

  // Root causes, those whose consequences are most severe first; under
  // each, what to do next and, unless brief, the findings it accounts for.
  void RootCauses(bool brief) {
    const Finding* roots[kFindingCodeCount];
    const int count = root_causes(findings_, roots);
    if (count == 0) return;
    *out_ += "root causes:\n";
    for (int i = 0; i < count; ++i) {
      const Finding& root = *roots[i];
      const FindingInfo& info = finding_info(root.code);
      Wrapped(out_, "  ", 2, 4,
              std::string(severity_name(info.severity)) + ": " + info.code + Reason(root));
      Wrapped(out_, "    ", 4, 4, finding_message(root, r_, expected_));
      Wrapped(out_, "    next: ", 10, 10, next_step(root, r_));
      if (!brief && Accounts(root)) {
        *out_ += "    accounts for:\n";
        Consequences(root, 6);
      }
    }
  }

  // The area's head line: "  [warning]  source   " and its first fact.
  bool HasFindings(::Area area) const {
    for (const Finding& f : findings_) {
      if (finding_info(f.code).area == area) return true;
    }
    return false;
  }

  // unknown: facts of the area are missing through a failure that another
  // area reports; without a finding of its own, the area is not "ok" then.
  // A finding from how the command was run marks its area unknown.
  void Area(::Area area, const std::string& first_fact, bool unknown = false) {
    bool any = false;
    Severity worst = Severity::kNote;
    for (const Finding& f : findings_) {
      const FindingInfo& info = finding_info(f.code);
      if (info.area != area) continue;
      if (from_how_run(findings_, f)) {
        unknown = true;
        continue;
      }
      if (!any || info.severity > worst) worst = info.severity;
      any = true;
    }
    const Mark mark = any ? SeverityMark(worst) : unknown ? kUnknownMark : kOkMark;
    // Widths count the visible text only, colour codes aside.
    const std::string bracketed = std::string("[") + mark.text + "]";
    std::string head = "  ";
    head += colour_ ? mark.colour + bracketed + "\033[0m" : bracketed;
    head.append(kMarkWidth - bracketed.size(), ' ');
    head += area_name(area);
    head.append(kFactIndent - 2 - kMarkWidth - std::string(area_name(area)).size(), ' ');
    Wrapped(out_, head, kFactIndent, kFactIndent, first_fact);
  }

  // A further fact of an area, with a label of its own.
  void Fact(const std::string& label, const std::string& text, size_t indent = kFactIndent) {
    std::string head(indent, ' ');
    head += label;
    if (label.size() < kLabelWidth) head.append(kLabelWidth - label.size(), ' ');
    Wrapped(out_, head, indent + std::max(label.size(), kLabelWidth), indent + kLabelWidth,
            text);
  }

  void Snapshot(const ::Snapshot& s, const std::string& label) {
    if (!s.present()) {
      Fact(label, s.absent() ? "absent (ENOENT (2))" : Failure(s));
      return;
    }
    Fact(label, "mode " + octal_mode(s.mode) + ", uid " + Number("%" PRIu64, s.uid) +
                    ", gid " + Number("%" PRIu64, s.gid) + ", " + Signed(s.size) +
                    (s.size == 1 ? " byte, " : " bytes, ") + Number("%" PRIu64, s.links) +
                    (s.links == 1 ? " link" : " links"));
    Fact("", "inode " + Number("%" PRIu64, s.inode) + " on device " +
                 Number("%" PRIu64, s.dev));
    const std::string mtime = utc_time(s.mtime_sec, s.mtime_nsec);
    const std::string ctime = utc_time(s.ctime_sec, s.ctime_nsec);
    if (mtime == ctime) {
      Fact("", "mtime and ctime " + mtime);
    } else {
      Fact("", "mtime " + mtime);
      Fact("", "ctime " + ctime);
    }
  }

  void BeforeAfter(const ::Snapshot& before, const ::Snapshot& after) {
    Snapshot(before, "before");
    if (differing_members(before, after) == 0) {
      Fact("after", "unchanged");
    } else {
      Snapshot(after, "after");
    }
  }

  // A file's digest: the value, what it is measured against, and whose it
  // may be when another file stands at the path by now.
  void DigestFacts(const Digest& d, const ::Snapshot& before, const ::Snapshot& after,
                   const std::vector<std::string>& expected) {
    const char* label = "sha256";
    const size_t values = kDigestIndent + kLabelWidth;
    if (!d.ok) {
      Fact(label, d.error == 0 ? "not digested (refused)" : "not digested: " + errno_text(d.error),
           kDigestIndent);
    } else {
      Fact(label, std::string(d.hex()), kDigestIndent);
      if (d.error != 0) Fact("", "(errno " + errno_text(d.error) + " beside it)", kDigestIndent);
      if (!expected.empty()) {
        Fact("", digest_expected(d, expected)
                     ? "matches the expected digest"
                     : "differs from every expected digest (" +
                           std::to_string(expected.size()) + " given)",
             kDigestIndent);
      }
      // The digest was taken between the two snapshots; which of the files
      // that stood at the path meanwhile was opened, the report does not say.
      if (before.present() && (!after.present() || after.dev != before.dev ||
                               after.inode != before.inode)) {
        Fact("", "the path changed during the run (" +
                     (after.present() ? "inode " + Number("%" PRIu64, before.inode) + ", then " +
                                            Number("%" PRIu64, after.inode)
                                      : std::string("at the end: ") + Failure(after)) +
                     "): this is the digest of one of the files that stood there; the report "
                     "does not tell which",
             kDigestIndent);
      }
    }
    if (expected.empty() || (d.ok && digest_expected(d, expected))) return;
    *out_ += std::string(values, ' ') + "expected:\n";
    for (const std::string& value : expected) *out_ += std::string(values, ' ') + value + "\n";
  }

 private:
  bool Accounts(const Finding& root) const {
    for (const Finding& f : findings_) {
      if (f.has_cause && f.cause == root.code) return true;
    }
    return false;
  }

  void Consequences(const Finding& cause, size_t indent) {
    for (const Finding& f : findings_) {
      if (!f.has_cause || f.cause != cause.code) continue;
      const FindingInfo& info = finding_info(f.code);
      Wrapped(out_, std::string(indent, ' '), indent, indent + 2,
              std::string(severity_name(info.severity)) + ": " + info.code + Reason(f) + ": " +
                  finding_message(f, r_, expected_));
      Consequences(f, indent + 2);
    }
  }

  std::string* out_;
  const Report& r_;
  const Findings& findings_;
  const Expectations& expected_;
  bool colour_;
};

std::string CaptureText(const CaptureOutcome& c) {
  std::string text;
  if (c.ok && c.error == 2) return "nothing to capture: the source is absent";
  if (c.ok) {
    text = "captured";
  } else {
    text = "failed with " + errno_text(c.error);
  }
  if (c.has_security_context) {
    text += ", label of " + Number("%" PRIu64, c.security_context_bytes) + " bytes";
    if (!c.ok) text += " kept";
  } else if (c.ok) {
    text += ", no label";
  }
  if (c.ok && c.error != 0) text += " (errno " + errno_text(c.error) + ")";
  return text;
}

std::string ProbeText(const LabelProbe& p) {
  if (p.open_errno != 0) return "open failed with " + errno_text(p.open_errno);
  if (p.size >= 0) return Signed(p.size) + " bytes";
  return "query failed with " + errno_text(p.error);
}

}  // namespace

std::string utc_time(int64_t seconds, int64_t nanoseconds) {
  // Days since 1970-01-01 to a civil date (Howard Hinnant's algorithm),
  // in 64-bit arithmetic throughout.
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char text[96];
  const bool plain = nanoseconds >= 0 && nanoseconds < 1000000000;
  std::snprintf(text, sizeof(text), "%04" PRId64 "-%02" PRId64 "-%02" PRId64 "T%02" PRId64
                ":%02" PRId64 ":%02" PRId64, year, month, day, rest / 3600, rest / 60 % 60,
                rest % 60);
  std::string result = text;
  if (plain) {
    std::snprintf(text, sizeof(text), ".%09" PRId64 "Z", nanoseconds);
    result += text;
  } else {
    // Not a valid nanosecond count: shown as it stands rather than folded in.
    result += "Z (nanoseconds " + std::to_string(nanoseconds) + ")";
  }
  return result;
}

void render_report_text(std::string* out, const Source& source, const Report& r,
                        const Findings& findings, const Expectations& expected, bool colour) {
  TextReport text(out, r, findings, expected, colour);
  text.Verdict(source);
  text.RootCauses(false);
  *out += "areas:\n";
  text.Area(Area::kRunner, "uid " + Number("%" PRIu64, r.uid) + ", euid " +
                               Number("%" PRIu64, r.euid));
  text.Area(Area::kSource, kSourcePath);
  text.BeforeAfter(r.source_before, r.source_after);
  text.Fact("capture", CaptureText(r.capture));
  text.Fact("label", ProbeText(r.probe));
  text.DigestFacts(r.source_hash, r.source_before, r.source_after, expected.source_sha256);
  text.Area(Area::kPayload, kPayloadPath);
  text.BeforeAfter(r.payload_before, r.payload_after);
  text.DigestFacts(r.payload_hash, r.payload_before, r.payload_after, expected.payload_sha256);
  text.Area(Area::kStore, kStorePath);
  text.Snapshot(r.store, "");
  // The lock and the active entry cannot be known when the store itself
  // could not be read.
  const std::string hidden = "not known: the store could not be read";
  const struct {
    ::Area area;
    const char* path;
    const Snapshot& snapshot;
  } kEntries[] = {{Area::kLock, kLockPath, r.lock}, {Area::kActive, kActivePath, r.active}};
  // Entries looked up through a link at the store, or through a store that
  // is no directory, stand elsewhere: what they show is not the store's.
  const bool through_link = findings.find(FindingCode::kStoreSymlink) != nullptr;
  const bool elsewhere =
      through_link || findings.find(FindingCode::kStoreNotDirectory) != nullptr;
  for (const auto& entry : kEntries) {
    const bool unknown_entry = entry.snapshot.inaccessible() || elsewhere;
    text.Area(entry.area, entry.path, unknown_entry);
    if (entry.snapshot.inaccessible() && !text.HasFindings(entry.area)) {
      text.Fact("", hidden + " (" + Failure(entry.snapshot) + " here too)");
    } else {
      if (through_link) text.Fact("", "looked up through the link at the store:");
      text.Snapshot(entry.snapshot, "");
    }
  }
}

std::string tag_text(const Source& source) {
  if (!source.named_fields()) return std::string(source.tag);
  std::string text;
  for (size_t i = 0; i < source.fields->count; ++i) {
    if (i != 0) text += ' ';
    text += source.field_label(i) + "=" + std::string(source.fields->values[i]);
  }
  return text;
}

void render_report_brief(std::string* out, const Source& source, const Report& r,
                         const Findings& findings, const Expectations& expected) {
  TextReport text(out, r, findings, expected, false);
  text.Verdict(source);
  text.RootCauses(true);
}
