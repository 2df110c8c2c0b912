/*
 * Renders a report for a person. A "file:line" header comes first. Then, for each area,
 * TextReport::Area writes a marked line whose mark is the worst severity among that area's
 * findings, and Fact lines below it align their text at a fixed column. Small helpers turn
 * capture, probe and digest outcomes into phrases. The findings follow, problems first. utc_time
 * formats timestamps arithmetically, without time_t.
 */
#include <cinttypes>
#include <cstdio>

#include "errno_names.h"
#include "render.h"

namespace {

// "[problem]" and a space; facts start in the column after the area name.
constexpr size_t kMarkWidth = 11;
// Fact text starts at column 22. "[warning]" (9) is padded to 11, "source" (6) follows, and then
// 22 - 2 - 11 - 6 = 3 spaces.
constexpr size_t kFactIndent = 22;

// 32 bytes hold the 20 digits of any uint64.
std::string Number(const char* format, uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof(text), format, value);
  return text;
}
std::string Signed(int64_t value) { return std::to_string(value); }

// The mark of an area: "ok", or the name of its worst finding's severity.
struct Mark {
  const char* text;
  const char* colour;
};
Mark MarkOf(bool any, Severity worst) {
  if (!any) return {"ok", "\033[32m"};
  static const Mark kMarks[] = {
      {"note", "\033[36m"}, {"warning", "\033[33m"}, {"problem", "\033[1;31m"}};
  // The array is indexed by the severity's value, so its order must follow Severity's.
  return kMarks[static_cast<int>(worst)];
}

class TextReport {
 public:
  TextReport(std::string* out, const Findings& findings, bool colour)
      : out_(out), findings_(findings), colour_(colour) {}

  // "  [warning]  source   " and the first fact.
  void Area(Area area, const std::string& first_fact) {
    bool any = false;
    Severity worst = Severity::kNote;
    for (const Finding& f : findings_) {
      const FindingInfo& info = finding_info(f.code);
      if (info.area != area) continue;
      // Testing !any lets the first matching finding set worst whatever its severity.
      if (!any || info.severity > worst) worst = info.severity;
      any = true;
    }
    const Mark mark = MarkOf(any, worst);
    // Widths count the visible text only, colour codes aside.
    const std::string bracketed = std::string("[") + mark.text + "]";
    std::string head = "  ";
    head += colour_ ? mark.colour + bracketed + "\033[0m" : bracketed;
    // Padding is measured on the bracketed text without colour codes, so coloured and plain output
    // keep the same columns.
    head.append(kMarkWidth - bracketed.size(), ' ');
    head += area_name(area);
    head.append(kFactIndent - 2 - kMarkWidth - std::string(area_name(area)).size(), ' ');
    *out_ += head + first_fact + "\n";
  }

  // A further fact of the same area, with a label of its own.
  void Fact(const std::string& label, const std::string& text) {
    std::string line(kFactIndent, ' ');
    line += label;
    // Labels are padded to 9 columns, so "before" gets 3 spaces. A longer label gets none.
    if (label.size() < 9) line.append(9 - label.size(), ' ');
    *out_ += line + text + "\n";
  }

  void Snapshot(const ::Snapshot& s, const std::string& label) {
    if (!s.present()) {
      Fact(label, s.absent() ? "absent (ENOENT (2))" : "lstat failed with " + errno_text(s.error));
      return;
    }
    Fact(label, "inode " + Number("%" PRIu64, s.inode) + " on device " +
                    Number("%" PRIu64, s.dev) + ", owner " + Number("%" PRIu64, s.uid) +
                    ", group " + Number("%" PRIu64, s.gid) + ", mode " + octal_mode(s.mode) +
                    ", " + Number("%" PRIu64, s.links) + (s.links == 1 ? " link, " : " links, ") +
                    Signed(s.size) + (s.size == 1 ? " byte" : " bytes"));
    Fact("", "mtime " + utc_time(s.mtime_sec, s.mtime_nsec) + ", ctime " +
                 utc_time(s.ctime_sec, s.ctime_nsec));
  }

  void BeforeAfter(const ::Snapshot& before, const ::Snapshot& after) {
    Snapshot(before, "before");
    // The after snapshot is printed in full only when differing_members reports a difference.
    if (differing_members(before, after) == 0) {
      Fact("after", "unchanged");
    } else {
      Snapshot(after, "after");
    }
  }

 private:
  std::string* out_;
  const Findings& findings_;
  bool colour_;
};

std::string PathState(const char* path, const Snapshot& s) {
  if (s.present()) return path;
  return std::string(path) + ": " +
         (s.absent() ? "absent" : "lstat failed with " + errno_text(s.error));
}

std::string CaptureText(const CaptureOutcome& c) {
  std::string text;
  // Success with errno 2 is the case where the source did not exist, reported instead of
  // "captured".
  if (c.ok && c.error == 2) return "nothing to capture: the source is absent";
  if (c.ok) {
    text = "captured";
  } else {
    text = "failed with " + errno_text(c.error);
  }
  if (c.has_security_context) {
    text += ", label of " + Number("%" PRIu64, c.security_context_bytes) + " bytes";
    // A label that was read before the capture failed is marked as kept.
    if (!c.ok) text += " kept";
  } else if (c.ok) {
    text += ", no label";
  }
  if (c.ok && c.error != 0) text += " (errno " + errno_text(c.error) + ")";
  return text;
}

std::string ProbeText(const LabelProbe& p) {
  // An open failure takes precedence. A size of 0 or more means the query answered.
  if (p.open_errno != 0) return "open failed with " + errno_text(p.open_errno);
  if (p.size >= 0) return Signed(p.size) + " bytes";
  return "query failed with " + errno_text(p.error);
}

std::string DigestText(const Digest& d) {
  if (d.ok) {
    std::string text(d.hex());
    if (d.error != 0) text += " (errno " + errno_text(d.error) + ")";
    return text;
  }
  // A failure with no errno was a refusal rather than an error.
  return d.error == 0 ? "not digested (refused)" : "not digested: " + errno_text(d.error);
}

}  // namespace

std::string utc_time(int64_t seconds, int64_t nanoseconds) {
  // Days since 1970-01-01 to a civil date (Howard Hinnant's algorithm),
  // in 64-bit arithmetic throughout.
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  // Division truncates toward zero, so negative times are floored by hand. For seconds -1, days is
  // 0 and rest is -1, which become 86399 and -1, giving 1969-12-31T23:59:59.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  const int64_t z = days + 719468;
  // Subtracting before dividing floors the division for negative z, so earlier eras stay correct.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char text[96];
  // Only a count in [0, 1e9) is printed as a fraction.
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

void render_report_text(std::string* out, std::string_view file, uint64_t line,
                        const Report& r, const Findings& findings,
                        const Expectations& expected, bool colour) {
  out->append(file.data(), file.size());
  *out += ":" + std::to_string(line) + "\n";
  TextReport text(out, findings, colour);

  text.Area(Area::kRunner, "uid " + Number("%" PRIu64, r.uid) + ", euid " +
                               Number("%" PRIu64, r.euid));
  text.Area(Area::kSource, kSourcePath);
  text.BeforeAfter(r.source_before, r.source_after);
  text.Fact("capture", CaptureText(r.capture));
  text.Fact("label", ProbeText(r.probe));
  text.Area(Area::kDigests, "source   " + DigestText(r.source_hash));
  for (const std::string& e : expected.source_sha256) text.Fact("", "expected " + e);
  text.Fact("payload", DigestText(r.payload_hash));
  for (const std::string& e : expected.payload_sha256) text.Fact("", "expected " + e);
  text.Area(Area::kPayload, kPayloadPath);
  text.BeforeAfter(r.payload_before, r.payload_after);
  // The store, lock and active paths render alike. Details follow only when present, since
  // PathState already says absent or failed.
  const struct {
    ::Area area;
    const char* path;
    const Snapshot& snapshot;
  } kStorePaths[] = {{Area::kStore, kStorePath, r.store},
                     {Area::kLock, kLockPath, r.lock},
                     {Area::kActive, kActivePath, r.active}};
  for (const auto& entry : kStorePaths) {
    text.Area(entry.area, PathState(entry.path, entry.snapshot));
    if (entry.snapshot.present()) text.Snapshot(entry.snapshot, "");
  }

  if (findings.count == 0) {
    *out += "  no findings\n";
    return;
  }
  *out += "  findings:\n";
  // Findings are scanned once per severity from kProblem down to 0, so problems come first and
  // each severity keeps the findings' own order.
  for (int severity = static_cast<int>(Severity::kProblem); severity >= 0; --severity) {
    for (const Finding& f : findings) {
      const FindingInfo& info = finding_info(f.code);
      if (static_cast<int>(info.severity) != severity) continue;
      std::string line_text = "    ";
      line_text += severity_name(info.severity);
      // The severity name is padded to 9 columns, so the codes line up.
      line_text.append(9 - std::string(severity_name(info.severity)).size(), ' ');
      line_text += info.code;
      const std::string reason = finding_reason(f);
      if (!reason.empty()) line_text += " (" + reason + ")";
      *out += line_text + ": " + finding_message(f, r, expected) + "\n";
    }
  }
}
