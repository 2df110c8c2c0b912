// SPDX-License-Identifier: Apache-2.0
// Reads a --summary --json line back. The members are read in the order
// they are written, one token at a time from the line itself, so a line of
// any size costs no memory beyond the summary it fills; then every total is
// checked against the others, because a merge must not claim more than the
// summaries it was given.

#include <algorithm>
#include <optional>
#include <cctype>
#include <cstring>
#include <initializer_list>

#include "base64.h"
#include "summary.h"

namespace {

// A forward-only reader over the line's own bytes. Each method skips whitespace, reads one JSON
// token in place and advances, so nothing is copied but the strings asked for. Every reading
// method returns false on failure, and the first failure's message is the one left in *error. A
// chain of && calls therefore stops at the earliest problem and reports it.
class Cursor {
 public:
  // error must outlive the cursor. It is written only by Fail, and only once.
  Cursor(std::string_view text, std::string* error)
      : p_(text.data()), end_(text.data() + text.size()), error_(error) {}

  // Failure is sticky: once failed, later calls return false and keep the first message. So a loop
  // that stops on a bad comma, followed by a caller that fails again, still reports the first
  // cause.
  bool Fail(const std::string& what) {
    if (!failed_) *error_ = what;
    failed_ = true;
    return false;
  }
  bool failed() const { return failed_; }

  // Peeks at the next non-space byte without consuming it. It is false at the end of the line,
  // which callers treat as "not this token" rather than as an error.
  bool At(char c) {
    Space();
    return p_ < end_ && *p_ == c;
  }
  // Consumes c or fails with what was found instead, for example "expected ':' after \"count\",
  // found 'x'".
  bool Char(char c) {
    Space();
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return Fail(std::string("expected '") + c + "' " + Where() + ", found " + Here());
  }
  // The next member: a comma unless it is the first, then its name.
  bool Key(const char* name, bool first = false) {
    std::string found;
    // Members must come in the writer's order. The name read is compared with the one expected, so
    // a reordered or renamed member fails here instead of being skipped.
    if ((!first && !Char(',')) || !String(&found) || !Char(':')) return false;
    if (found != name) {
      return Fail("member \"" + found + "\" " + Where() + ", expected \"" + name + "\"");
    }
    // where_ now names the last member matched, so errors further on say where in the line they
    // arose.
    where_ = name;
    return true;
  }
  // A name of a member whose names vary; false at the closing brace.
  bool NextKey(bool first, std::string* name) {
    // At('}') ends the object. A missing comma or a bad string also returns false, so callers
    // check failed() after their loop to tell the two cases apart.
    if (At('}')) return false;
    return (first || Char(',')) && String(name) && Char(':');
  }
  // The same for arrays: false both at ']' and when the separating comma is missing.
  bool NextItem(bool first) { return !At(']') && (first || Char(',')); }
  // True when the next member, after its comma, is this one; reads nothing.
  bool NextKeyIs(const char* name) const {
    // Works on a local copy of the position and is const, so an optional member can be tested for
    // before Key consumes it. The bytes after the opening quote must be exactly name followed by
    // the closing quote.
    const char* p = p_;
    const auto space = [&] {
      while (p < end_ && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')) ++p;
    };
    space();
    if (p == end_ || *p++ != ',') return false;
    space();
    const size_t n = std::strlen(name);
    return static_cast<size_t>(end_ - p) >= n + 2 && p[0] == '"' &&
           std::memcmp(p + 1, name, n) == 0 && p[n + 1] == '"';
  }

  bool Uint(uint64_t* value) {
    Space();
    const char* start = p_;
    uint64_t n = 0;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
      // The multiply and add are checked. "18446744073709551616", one past the largest 64-bit
      // value, fails here instead of wrapping.
      if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, *p_ - '0', &n)) {
        return Fail("\"" + where_ + "\" is out of range for unsigned 64-bit");
      }
      ++p_;
    }
    // Rejects an empty digit run (so a sign, as in "-1"), a leading zero as in "007", and a
    // fraction or exponent as in "3.0" or "1e3". Counts are read only as plain integers.
    if (p_ == start || (*start == '0' && p_ - start > 1) ||
        (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E'))) {
      return Fail("\"" + where_ + "\" is not a count");
    }
    *value = n;
    return true;
  }
  // Any JSON number, read and left aside (a share is derived from counts).
  bool Number() {
    Space();
    const char* start = p_;
    while (p_ < end_ && std::strchr("+-.0123456789eE", *p_) != nullptr) ++p_;
    // At least one such byte is needed. The text is skipped and never turned into a value.
    return p_ != start || Fail("\"" + where_ + "\" is not a number");
  }
  bool Bool(bool* value) {
    Space();
    for (const bool b : {true, false}) {
      const char* word = b ? "true" : "false";
      const size_t n = std::strlen(word);
      // Matches only the literal words, so "True" or "1" fail.
      if (static_cast<size_t>(end_ - p_) >= n && std::memcmp(p_, word, n) == 0) {
        p_ += n;
        *value = b;
        return true;
      }
    }
    return Fail("\"" + where_ + "\" is not true or false");
  }
  bool String(std::string* out) {
    if (!Char('"')) return false;
    out->clear();
    while (p_ < end_ && *p_ != '"') {
      // Raw bytes below 0x20 cannot appear inside a JSON string and fail here.
      if (static_cast<unsigned char>(*p_) < 0x20) return Fail("a control byte in a string");
      if (*p_ != '\\') {
        *out += *p_++;
        continue;
      }
      // A backslash as the line's last byte leaves the loop, which then reports the string as
      // unterminated.
      if (++p_ >= end_) break;
      const char escape = *p_++;
      // The two tables line up place by place: the escape letter's index in kFrom picks the byte
      // at the same index in kTo, so 'n' gives a newline.
      static const char kFrom[] = "\"\\/bfnrt";
      static const char kTo[] = "\"\\/\b\f\n\r\t";
      // escape != '\0' is needed because strchr would otherwise match the terminator of kFrom.
      if (const char* at = std::strchr(kFrom, escape); at != nullptr && escape != '\0') {
        *out += kTo[at - kFrom];
      } else if (escape != 'u' || !Unicode(out)) {
        return Fail(std::string("a bad escape in a string ") + Where());
      }
    }
    if (p_ >= end_) return Fail("a string without its end " + Where());
    ++p_;
    return true;
  }
  bool End() {
    Space();
    // Only whitespace may follow the closing brace of the summary.
    return p_ == end_ || Fail("more after the summary object: " + Here());
  }
  std::string Where() const { return where_.empty() ? "at the start" : "after \"" + where_ + "\""; }

 private:
  void Space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\r' || *p_ == '\n')) ++p_;
  }
  std::string Here() const {
    if (p_ >= end_) return "the end of the line";
    const unsigned char byte = static_cast<unsigned char>(*p_);
    // Printable bytes are quoted as themselves. Space and all other bytes show in hex, so a tab
    // appears as "byte 0x09".
    if (byte > 0x20 && byte < 0x7f) return std::string("'") + *p_ + "'";
    static const char kHex[] = "0123456789abcdef";
    return std::string("byte 0x") + kHex[byte >> 4] + kHex[byte & 15];
  }
  bool Hex4(uint32_t* value) {
    *value = 0;
    for (int i = 0; i < 4; ++i, ++p_) {
      // Exactly four hex digits in either case are needed. Reaching the end of the line first
      // fails.
      if (p_ >= end_ || !std::isxdigit(static_cast<unsigned char>(*p_))) return false;
      const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(*p_)));
      *value = *value << 4 | static_cast<uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    return true;
  }
  // \uXXXX, with a surrogate pair for what lies beyond the first plane.
  bool Unicode(std::string* out) {
    uint32_t point;
    if (!Hex4(&point)) return false;
    if (point >= 0xd800 && point < 0xdc00) {
      uint32_t low;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      if (!Hex4(&low) || low < 0xdc00 || low >= 0xe000) return false;
      point = 0x10000 + ((point - 0xd800) << 10) + (low - 0xdc00);
    } else if (point >= 0xdc00 && point < 0xe000) {
      // A low surrogate on its own is rejected.
      return false;
    }
    // Encodes the code point as UTF-8 in one to four bytes, chosen by range. For example, 0xe9 is
    // below 0x800 and becomes 0xc3 0xa9.
    if (point < 0x80) {
      *out += static_cast<char>(point);
    } else if (point < 0x800) {
      *out += static_cast<char>(0xc0 | point >> 6);
      *out += static_cast<char>(0x80 | (point & 0x3f));
    } else if (point < 0x10000) {
      *out += static_cast<char>(0xe0 | point >> 12);
      *out += static_cast<char>(0x80 | (point >> 6 & 0x3f));
      *out += static_cast<char>(0x80 | (point & 0x3f));
    } else {
      *out += static_cast<char>(0xf0 | point >> 18);
      *out += static_cast<char>(0x80 | (point >> 12 & 0x3f));
      *out += static_cast<char>(0x80 | (point >> 6 & 0x3f));
      *out += static_cast<char>(0x80 | (point & 0x3f));
    }
    return true;
  }

  const char* p_;
  const char* end_;
  std::string* error_;
  // The last member name Key matched, empty before the first one. It is used only in messages.
  std::string where_;
  // Set by the first Fail and never cleared.
  bool failed_ = false;
};

}  // namespace

// Fills a summary's members from the line; parse_summary's only helper.
class SummaryReader {
 public:
  // The line must outlive the reader, whose cursor points into it.
  SummaryReader(std::string_view line, std::string* error) : in_(line, error) {}

  // The summary read, once Parse() has succeeded.
  Summary Take() { return std::move(*summary_); }

  bool Parse() {
    // At is tried before Char because At does not fail, so the message names the real problem
    // instead of a missing brace.
    if (!in_.At('{')) return in_.Fail("not a JSON object");
    in_.Char('{');
    std::string first;
    if (!in_.At('"')) return in_.Fail("no \"format\" member first");
    if (!in_.String(&first) || !in_.Char(':')) return false;
    // Known starts of other lines get their own message, so the user learns what they passed
    // instead of a summary.
    if (first == "schema") {
      return in_.Fail("a report line: --merge reads the lines that --summary --json writes");
    }
    if (first == "reports") {
      return in_.Fail("a summary without \"format\", from an older --summary --json: make "
                      "it again with this version");
    }
    if (first != "format") {
      return in_.Fail("it starts with \"" + first + "\", not \"format\"");
    }
    std::string format;
    uint64_t version = 0;
    if (!in_.String(&format)) return false;
    if (format != kSummaryFormat) {
      return in_.Fail("format \"" + format + "\", not \"" + kSummaryFormat + "\"");
    }
    if (!in_.Key("version") || !in_.Uint(&version)) return false;
    // Version 2 gets a specific message. Any version other than kSummaryVersion is refused just
    // below.
    if (version == 2) {
      return in_.Fail("version 2 of the summary format, which records neither the options "
                      "that shaped it nor its identity, so a merge cannot tell unlike or "
                      "repeated summaries: make it again with this version (--summary --json "
                      "with the options it was made with)");
    }
    if (version != kSummaryVersion) {
      return in_.Fail("version " + std::to_string(version) + " of the summary format; this " +
                      "tool reads version " + std::to_string(kSummaryVersion));
    }
    // Only a merge says how many summaries it took in and refused.
    uint64_t parts = 0;
    uint64_t refused = 0;
    // "merged" is written only by merges. Its presence alone decides the origin, and without it
    // Shape requires exactly one identity.
    const bool merged = in_.NextKeyIs("merged");
    if (merged && !(in_.Key("merged") && in_.Uint(&parts) && in_.Key("refused") &&
                    in_.Uint(&refused))) {
      return false;
    }
    if (!Shape(merged ? parts : 1)) return false;
    // The origin and counts are set after Shape, because Shape is what creates the summary from
    // the options.
    if (merged) {
      s_->origin_ = Summary::Origin::kMerge;
      s_->parts_ = parts;
      s_->refused_ = refused;
    }
    // The remaining members follow in the fixed order they are written. Cohorts are read only when
    // the shape has --by.
    if (!Group(&s_->fleet_) || !in_.Key("malformed") || !in_.Uint(&s_->malformed_) ||
        !FindingCounts() || (!s_->shape_.by.empty() && !Cohorts()) || !Malformed() ||
        !Digests("source_sha256", &s_->source_) || !Digests("payload_sha256", &s_->payload_) ||
        !in_.Char('}') || !in_.End()) {
      return false;
    }
    // The cross-checks run only once every member has been read.
    return Consistent();
  }

 private:
  bool Strings(const char* key, std::vector<std::string>* values, bool first_member = false) {
    if (!in_.Key(key, first_member) || !in_.Char('[')) return false;
    values->clear();
    // After the loop, failed() tells a bad comma or string apart from a proper closing bracket.
    for (bool first = true; in_.NextItem(first); first = false) {
      std::string value;
      if (!in_.String(&value)) return false;
      values->push_back(value);
    }
    return !in_.failed() && in_.Char(']');
  }

  // The identities and the options, which make the summary's shape: a
  // summary is rebuilt for them before its counts are read.
  // passes: the one-pass summaries the line stands for, each of which has
  // its identity in it.
  bool Shape(uint64_t passes) {
    std::vector<std::string> identities;
    SummaryShape shape;
    // The identities come first, then the options object with its members in fixed order.
    if (!Strings("identities", &identities) || !in_.Key("options") || !in_.Char('{') ||
        !Strings("source_sha256", &shape.expected.source_sha256, true) ||
        !Strings("payload_sha256", &shape.expected.payload_sha256) ||
        !Strings("where", &shape.where) || !in_.Key("tagged") || !in_.Bool(&shape.tagged) ||
        !Strings("fields", &shape.fields) || !in_.Key("by") || !in_.String(&shape.by)) {
      return false;
    }
    // Members added within version 3: a summary without them counts every
    // report.
    if (in_.NextKeyIs("latest") && !(in_.Key("latest") && in_.Bool(&shape.latest))) return false;
    if (in_.NextKeyIs("latest_by") && !(in_.Key("latest_by") && in_.String(&shape.latest_by))) {
      return false;
    }
    if (!in_.Char('}')) return false;
    // Without them, the same pass could be merged twice unseen.
    if (identities.size() != passes) {
      return in_.Fail(passes == 1 && identities.empty()
                          ? "a summary of one pass without its one identity"
                          : "a summary of " + std::to_string(passes) + " passes with " +
                                std::to_string(identities.size()) + " identities");
    }
    for (size_t i = 0; i < identities.size(); ++i) {
      const std::string& id = identities[i];
      // Each identity is checked for form and for strict order against the one before. This also
      // rules out repeats, since an identity equal to the previous one meets >=.
      if (id.size() != 32 || !std::all_of(id.begin(), id.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
          }) || (i > 0 && identities[i - 1] >= id)) {
        return in_.Fail("identities must be 32 lower-case hexadecimal digits, in order, each "
                        "once");
      }
    }
    // Only the canonical form is accepted, so two summaries made with the same options compare
    // equal in a merge.
    if (shape.Normalised() != shape) {
      return in_.Fail("options out of order, repeated or in upper case");
    }
    std::vector<std::string> names;
    std::string why;
    // Field names are checked by the same parser the command line uses, passed here as one
    // comma-joined list.
    if (!shape.fields.empty() && !parse_field_names(Joined(shape.fields), &names, &why)) {
      return in_.Fail("\"fields\": " + why);
    }
    std::vector<size_t> indices;
    // by_indices resolves the --by value against the fields. The number of indices becomes
    // by_fields_, which later bounds each cohort value's length.
    if (!shape.by.empty() && !by_indices(shape.by, shape.fields, &indices)) {
      return in_.Fail("\"by\" names no field: \"" + shape.by + "\"");
    }
    // --by and --latest both rely on tag fields, so a line that claims them without "tagged"
    // contradicts itself.
    if (!shape.by.empty() && !shape.tagged) return in_.Fail("\"by\" without \"tagged\"");
    size_t index = 0;
    if (shape.latest && !shape.tagged) return in_.Fail("\"latest\" without \"tagged\"");
    // latest_by must name one of the fields, and only a latest summary may carry it.
    if (!shape.latest_by.empty() &&
        (!shape.latest || !field_index(shape.latest_by, shape.fields, &index))) {
      return in_.Fail("\"latest_by\" names no field of a \"latest\" summary: \"" +
                      shape.latest_by + "\"");
    }
    by_fields_ = indices.size();
    // Only now are the summary's tables made: a line that is no summary
    // costs no more than reading its start.
    summary_.emplace(shape);
    // s_ stays valid while summary_ holds its value. Every member read from here on is written
    // through it.
    s_ = &*summary_;
    s_->identities_ = std::move(identities);
    return true;
  }

  // Joins with commas; {"a", "b"} gives "a,b".
  static std::string Joined(const std::vector<std::string>& values) {
    std::string text;
    for (const std::string& value : values) text += (text.empty() ? "" : ",") + value;
    return text;
  }

  // A device counter's object: its state, and what it says, which must
  // agree.
  // reports: the reports behind the devices, which a count shown never
  // passes (summaries written before that rule show the raw estimate, and
  // still read).
  bool Devices(const char* key, DistinctCounter* devices, uint64_t reports) {
    // Reads the member name, then the counter object.
    return in_.Key(key) && DevicesValue(key, devices, reports);
  }

  bool DevicesValue(const std::string& key, DistinctCounter* devices, uint64_t reports) {
    uint64_t count = 0;
    bool exact = false;
    std::string state;
    std::string why;
    // The counter object has count, exact and state, in that order. The state is decoded into the
    // counter, and the other two must then agree with it.
    if (!in_.Char('{') || !in_.Key("count", true) || !in_.Uint(&count) ||
        !in_.Key("exact") || !in_.Bool(&exact) ||
        !in_.Key("state") || !in_.String(&state) || !in_.Char('}')) {
      return false;
    }
    if (!devices->Decode(state, &why)) return in_.Fail(key + ": " + why);
    // The written count may be either the counter's raw Count() or Shown(reports). Either passes,
    // so lines written before counts were capped by reports still read.
    if ((devices->Count() != count && devices->Shown(reports) != count) ||
        devices->exact() != exact) {
      return in_.Fail(key + ": the device count disagrees with its counter");
    }
    return true;
  }

  bool Group(GroupCounts* g, bool first = false) {
    // Reads straight into GroupCounts' fields. first is true when this group opens the enclosing
    // object.
    if (!in_.Key("reports", first) || !in_.Uint(&g->reports_) || !in_.Key("verdicts") || !in_.Char('{')) {
      return false;
    }
    for (int i = 0; i < kVerdictCount; ++i) {
      // Verdicts appear in enum order, each under its verdict_name.
      if (!in_.Key(verdict_name(static_cast<Verdict>(i)), i == 0) || !in_.Uint(&g->verdicts_[i])) {
        return false;
      }
    }
    if (!in_.Char('}')) return false;
    // Sum flags overflow, so verdict counts that wrap around cannot be made to match the reports
    // total.
    if (Sum({g->verdicts_[0], g->verdicts_[1], g->verdicts_[2], g->verdicts_[3],
             g->verdicts_[4]}) != g->reports_) {
      return in_.Fail("the verdicts do not add up to the reports");
    }
    // Untagged groups end here. Tagged ones go on to add devices by verdict.
    if (!s_->tagged()) return true;
    if (!in_.Key("devices") || !in_.Char('{')) return false;
    uint64_t count = 0;
    bool exact = false;
    // "all" carries no state of its own. Its count and exactness are compared below with the
    // counter that devices() gives from the verdicts' counters.
    if (!in_.Key("all", true) || !in_.Char('{') || !in_.Key("count", true) || !in_.Uint(&count) ||
        !in_.Key("exact") || !in_.Bool(&exact) || !in_.Char('}')) {
      return false;
    }
    for (int i = 0; i < kVerdictCount; ++i) {
      // Each verdict's device counter is bounded by that verdict's reports.
      if (!Devices(verdict_name(static_cast<Verdict>(i)), &g->verdict_devices_[i],
                   g->verdicts_[i])) {
        return false;
      }
    }
    const DistinctCounter all = g->devices();
    if ((all.Count() != count && all.Shown(g->reports_) != count) || all.exact() != exact) {
      return in_.Fail("\"all\" devices disagree with the verdicts' devices");
    }
    return in_.Char('}');
  }

  bool CohortFindings(GroupCounts* g) {
    if (!in_.Key("findings") || !in_.Char('{')) return false;
    std::string name;
    for (bool first = true; in_.NextKey(first, &name); first = false) {
      FindingCode code;
      if (!finding_code_by_name(name, &code)) return in_.Fail("\"" + name + "\" is no finding code");
      const int i = static_cast<int>(code);
      // Codes may come in any order. A written count must be above 0, so a count already nonzero
      // means the code was named before.
      if (g->counts_[i] != 0) return in_.Fail("\"" + name + "\" is counted twice");
      if (!in_.Char('{') || !in_.Key("count", true) || !in_.Uint(&g->counts_[i]) ||
          !in_.Key("root") || !in_.Uint(&g->roots_[i]) || !in_.Char('}')) {
        return false;
      }
      // A cohort lists only codes it saw, with root ≤ count ≤ the cohort's reports.
      if (g->counts_[i] == 0 || g->roots_[i] > g->counts_[i] || g->counts_[i] > g->reports_) {
        return in_.Fail("cohort counts of " + name + " do not fit");
      }
    }
    return !in_.failed() && in_.Char('}');
  }

  // A cohort's lines that were no report: a member written only when there
  // are any, and only in a summary that counts them by cohort.
  bool CohortUnreadable(GroupCounts* g, bool counted_by_cohort) {
    // An absent member means no unreadable lines in this cohort.
    if (!in_.NextKeyIs("unreadable")) return true;
    if (!counted_by_cohort) {
      return in_.Fail("cohorts: a cohort's unreadable lines in a summary that does not count "
                      "them by cohort");
    }
    if (!in_.Key("unreadable") || !in_.Uint(&g->unreadable_)) return false;
    // A written 0 is refused, so absence is the only way to say none.
    return g->unreadable_ != 0 || in_.Fail("cohorts: \"unreadable\" written as 0");
  }

  bool Cohorts() {
    std::string field;
    uint64_t capacity = 0;
    uint64_t counted = 0;
    uint64_t unseen = 0;
    std::vector<Cohort> rows;
    GroupCounts other;
    std::string dropped;
    if (!in_.Key("cohorts") || !in_.Char('{') || !in_.Key("field", true) || !in_.String(&field) ||
        !in_.Key("capacity") || !in_.Uint(&capacity) || !in_.Key("counted") ||
        !in_.Uint(&counted)) {
      return false;
    }
    // Added within version 3: the lines that were no report, counted by
    // cohort, and whether some part merged in did not count them so. A
    // summary without it was made before they were: its cohorts' unreadable
    // lines are not known (never taken as none).
    const bool by_cohort = in_.NextKeyIs("unreadable");
    uint64_t unreadable = 0;
    // Without "unreadable", the table is marked partial, so its unreadable lines stay unknown
    // rather than zero.
    bool partial = !by_cohort;
    if (by_cohort && !(in_.Key("unreadable") && in_.Uint(&unreadable))) return false;
    // "unreadable_partial" may appear only as true; false is expressed by leaving it out.
    if (by_cohort && in_.NextKeyIs("unreadable_partial")) {
      if (!in_.Key("unreadable_partial") || !in_.Bool(&partial)) return false;
      if (!partial) return in_.Fail("cohorts: \"unreadable_partial\" written as false");
    }
    if (!in_.Key("unseen_at_most") || !in_.Uint(&unseen) || !in_.Key("rows") || !in_.Char('[')) {
      return false;
    }
    // The field and the capacity must match the shape and this tool's table, or the rows would
    // count something else.
    if (field != s_->shape_.by || capacity != CohortTable::kCapacity) {
      return in_.Fail("cohorts by another field or of another size than the options say");
    }
    for (bool first = true; in_.NextItem(first); first = false) {
      // Checked before each row is read, so at most kCapacity rows are taken.
      if (rows.size() == CohortTable::kCapacity) return in_.Fail("more cohorts than rows");
      Cohort row;
      if (!in_.Char('{') || !in_.Key("value", true) || !in_.String(&row.value) ||
          !in_.Key("at_most") || !in_.Uint(&row.at_most) || !in_.Key("counter") ||
          !in_.Uint(&row.counter) || !Group(&row.counts) || !CohortFindings(&row.counts) ||
          !CohortUnreadable(&row.counts, by_cohort) || !in_.Char('}')) {
        return false;
      }
      // A value may be at most max_cohort_bytes long for the number of --by fields.
      if (row.value.size() > max_cohort_bytes(by_fields_)) {
        return in_.Fail("a cohort value too long for its fields");
      }
      rows.push_back(std::move(row));
    }
    // After the rows come the "other" group, with its own findings and unreadable count, and the
    // "dropped" filter.
    if (in_.failed() || !in_.Char(']') || !in_.Key("other") || !in_.Char('{') ||
        !Group(&other, true) || !CohortFindings(&other) || !CohortUnreadable(&other, by_cohort) ||
        !in_.Char('}') || !in_.Key("dropped") ||
        !in_.String(&dropped) || !in_.Char('}')) {
      return false;
    }
    // The filter is sized for the table. Only a non-empty "dropped" is decoded into it.
    std::vector<uint8_t> filter(CohortTable::kFilterBytes, 0);
    if (!dropped.empty() && !base64_decode(dropped, &filter)) {
      return in_.Fail("cohorts: \"dropped\" is not base64");
    }
    std::string why;
    // Restore takes the rows, the other group, the unseen bound and the filter together, and gives
    // a reason when they do not fit.
    if (!s_->cohorts_.Restore(unseen, std::move(rows), std::move(other), std::move(filter), &why)) {
      return in_.Fail("cohorts: " + why);
    }
    // The partial mark is applied after Restore has filled the table.
    if (partial) s_->cohorts_.set_unreadable_partial();
    // "counted" and "unreadable" are totals written beside the rows, and each must equal what the
    // restored table adds up to.
    if (s_->cohorts_.reports() != counted || s_->cohorts_.unreadable() != unreadable) {
      return in_.Fail("cohorts: \"counted\" or \"unreadable\" disagrees with the rows");
    }
    return true;
  }

  bool FindingCounts() {
    if (!in_.Key("findings") || !in_.Char('{')) return false;
    // Every code is written, in catalogue order, under its catalogue name.
    for (int i = 0; i < kFindingCodeCount; ++i) {
      const FindingCode code = static_cast<FindingCode>(i);
      // Codes join at the end of the catalogue: a summary that ends before
      // them was counted by rules that could not give them.
      if (i > 0 && in_.At('}')) {
        return in_.Fail(std::string("made by an earlier version, whose findings end before ") +
                        finding_info(code).code + ": its reports were read by other rules; " +
                        "make it again with this version (--summary --json with the options " +
                        "it was made with)");
      }
      std::string severity;
      if (!in_.Key(finding_info(code).code, i == 0) || !in_.Char('{') ||
          !in_.Key("severity", true) || !in_.String(&severity)) {
        return false;
      }
      // The written severity must equal the one this tool's catalogue gives the code.
      if (severity != severity_name(finding_info(code).severity)) {
        return in_.Fail(std::string(finding_info(code).code) + " has severity \"" + severity +
                        "\", not " + severity_name(finding_info(code).severity));
      }
      // share is read with Number and dropped. Only count and root are kept.
      if (!in_.Key("count") || !in_.Uint(&s_->fleet_.counts_[i]) || !in_.Key("share") ||
          !in_.Number() || !in_.Key("root") || !in_.Uint(&s_->fleet_.roots_[i])) {
        return false;
      }
      // Tagged lines add two device counters per code, bounded by the code's count and by its root
      // count.
      if (s_->tagged() && (!Devices("devices", &s_->code_devices_[i], s_->fleet_.counts_[i]) ||
                           !Devices("root_devices", &s_->root_devices_[i],
                                    s_->fleet_.roots_[i]))) {
        return false;
      }
      // A code without reasons has neither "reasons" nor "reason_devices".
      if (reason_kind(code) != ReasonKind::kNone && !Reasons(code, &s_->reasons_[i])) return false;
      if (reason_kind(code) != ReasonKind::kNone && s_->tagged() && !ReasonDevices(code)) {
        return false;
      }
      if (!in_.Char('}')) return false;
    }
    return in_.Char('}');
  }

  bool Reasons(FindingCode code, KeyCounts* reasons) {
    if (!in_.Key("reasons") || !in_.Char('{')) return false;
    std::string text;
    for (bool first = true; in_.NextKey(first, &text); first = false) {
      uint32_t key = 0;
      uint64_t count = 0;
      // Only texts that reason_text writes for this code are accepted, so each text maps to
      // exactly one key.
      if (!reason_from_text(code, text, &key)) {
        return in_.Fail("\"" + text + "\" is not a reason of " + finding_info(code).code);
      }
      // The count must be a plain integer, above zero, and given once per key.
      if (!in_.Uint(&count) || !AddOnce(reasons, key, count, text)) return false;
    }
    return !in_.failed() && in_.Char('}');
  }

  // Devices of the smallest reason keys, in key order, each a reason counted.
  bool ReasonDevices(FindingCode code) {
    auto& devices = s_->reason_devices_[static_cast<int>(code)];
    if (!in_.Key("reason_devices") || !in_.Char('{')) return false;
    std::string text;
    // Like NextKey, but the name is checked apart from the colon, so an unknown reason is reported
    // by its text.
    for (bool first = true; !in_.At('}') && (first || in_.Char(',')); first = false) {
      uint32_t key = 0;
      if (!in_.String(&text) || !reason_from_text(code, text, &key)) {
        return in_.Fail("\"" + text + "\" is not a reason of " + finding_info(code).code);
      }
      // The key must be among the reasons just read for this code. Its count bounds the counter's
      // shown value.
      const auto& counted = s_->reasons_[static_cast<int>(code)].items();
      const auto item = std::find_if(counted.begin(), counted.end(),
                                     [&](const KeyCounts::Item& i) { return i.first == key; });
      const bool is_counted = item != counted.end();
      // Keys must rise strictly, and no more than kReasonDevices may be listed.
      if (!is_counted || (!devices.empty() && devices.back().first >= key) ||
          devices.size() == Summary::kReasonDevices) {
        return in_.Fail("devices of reasons of " + std::string(finding_info(code).code) +
                        " that are not the smallest counted ones, in order");
      }
      devices.emplace_back(key, DistinctCounter());
      if (!in_.Char(':') || !DevicesValue(text, &devices.back().second, item->second)) return false;
    }
    const auto& counted = s_->reasons_[static_cast<int>(code)].items();
    // The list must be exactly as long as the smaller of the counted reasons and kReasonDevices.
    // With 20 counted reasons, 16 counters are needed; with 3, all 3.
    if (!in_.failed() && devices.size() != std::min(counted.size(), Summary::kReasonDevices)) {
      return in_.Fail("devices of reasons of " + std::string(finding_info(code).code) +
                      " missing for some of the smallest counted ones");
    }
    return !in_.failed() && in_.Char('}');
  }

  bool AddOnce(KeyCounts* counts, uint32_t key, uint64_t count, const std::string& what) {
    // A zero count is refused: a listed key must have been seen.
    if (count == 0) return in_.Fail("\"" + what + "\" has a count of 0");
    const size_t before = counts->items().size();
    counts->Add(key, count);
    // KeyCounts::Add adds an item only for a new key. An unchanged size means the key was already
    // there and its counts were summed, which is reported as a repeat.
    return counts->items().size() > before || in_.Fail("\"" + what + "\" is counted twice");
  }

  bool Malformed() {
    if (!in_.Key("malformed_kinds") || !in_.Char('{')) return false;
    // Kinds come in enum order under their malformed_kind_name.
    for (int i = 0; i < kMalformedKindCount; ++i) {
      MalformedTally& tally = s_->malformed_kinds_[i];
      const char* name = malformed_kind_name(static_cast<MalformedKind>(i));
      // A summary written before a kind was added does not name it.
      if (i >= kMalformedKindsAlwaysNamed && !in_.NextKeyIs(name)) continue;
      if (!in_.Key(name, i == 0) ||
          !in_.Char('{') || !in_.Key("count", true) || !in_.Uint(&tally.count)) {
        return false;
      }
      // first_file and first_line appear only for a kind with lines. A kind never seen is written
      // as its count of 0 alone.
      if (tally.count != 0 && (!in_.Key("first_file") || !in_.String(&tally.first_file) ||
                               !in_.Key("first_line") || !in_.Uint(&tally.first_line))) {
        return false;
      }
      // File names are bounded by kMaxFileBytes, the longest a tally keeps.
      if (tally.first_file.size() > MalformedTally::kMaxFileBytes) {
        return in_.Fail("a file name longer than " +
                        std::to_string(MalformedTally::kMaxFileBytes) + " bytes");
      }
      if (!in_.Char('}')) return false;
    }
    return in_.Char('}');
  }

  bool Digests(const char* name, DigestTotals* d) {
    uint64_t without = 0;
    bool exact = false;
    uint64_t distinct = 0;
    // The distinct member's inner name depends on exact: "count" when exact, "more_than"
    // otherwise.
    if (!in_.Key(name) || !in_.Char('{') || !in_.Key("with_digest", true) ||
        !in_.Uint(&d->with_digest_) || !in_.Key("without_digest") || !in_.Uint(&without) ||
        !in_.Key("distinct") || !in_.Char('{') || !in_.Key("exact", true) ||
        !in_.Bool(&exact) || !in_.Key(exact ? "count" : "more_than") || !in_.Uint(&distinct) ||
        !in_.Char('}') || !Expected(d)) {
      return false;
    }
    uint64_t counted = 0;
    uint64_t unseen = 0;
    std::vector<HeavyHitters::Entry> values;
    std::string dropped;
    if (!in_.Key("counted") || !in_.Uint(&counted) || !in_.Key("unseen_at_most") ||
        !in_.Uint(&unseen) || !Values(&values) || !in_.Key("dropped") ||
        !in_.String(&dropped) || !NoDigest(name, d) || !in_.Char('}')) {
      return false;
    }
    // As with cohorts, only a non-empty "dropped" is decoded into the sized filter.
    std::vector<uint8_t> filter(HeavyHitters::kFilterBytes, 0);
    if (!dropped.empty() && !base64_decode(dropped, &filter)) {
      return in_.Fail(std::string(name) + ": \"dropped\" is not base64");
    }
    std::string why;
    // Restore rebuilds the heavy-hitters counter from the entries and bounds, and refuses a set
    // that does not fit.
    if (!d->others_.Restore(counted, unseen, std::move(values), std::move(filter), &why)) {
      return in_.Fail(std::string(name) + ": " + why);
    }
    // Exactness must match the restored counter. An exact distinct must equal distinct(), an
    // inexact one the counter's capacity, and without_digest must equal the no_digest counts' sum.
    const bool consistent = exact == d->distinct_exact() &&
                            distinct == (exact ? d->distinct() : d->others().capacity()) &&
                            without == Total(d->no_digest());
    return consistent || in_.Fail(std::string(name) + ": \"distinct\" or \"without_digest\" " +
                                  "disagrees with the values and reasons listed");
  }

  bool Expected(DigestTotals* d) {
    if (!in_.Key("expected") || !in_.Char('[')) return false;
    d->expected_.clear();
    d->expected_counts_.clear();
    for (bool first = true; in_.NextItem(first); first = false) {
      std::string hex;
      uint64_t count = 0;
      DigestKey key;
      if (!in_.Char('{') || !in_.Key("sha256", true) || !in_.String(&hex) ||
          !in_.Key("count") || !in_.Uint(&count) || !in_.Char('}')) {
        return false;
      }
      // digest_key_from_hex checks the form. Comparing with the previous string enforces strictly
      // ascending order, which means sorted with no repeats.
      if (!digest_key_from_hex(hex, &key) || (!d->expected_.empty() && d->expected_.back() >= hex)) {
        return in_.Fail("expected digests must be 64 lower-case hexadecimal digits, in order, "
                        "each once");
      }
      d->expected_.push_back(hex);
      d->expected_counts_.push_back(count);
    }
    return !in_.failed() && in_.Char(']');
  }

  bool Values(std::vector<HeavyHitters::Entry>* values) {
    if (!in_.Key("values") || !in_.Char('[')) return false;
    for (bool first = true; in_.NextItem(first); first = false) {
      HeavyHitters::Entry entry;
      std::string hex;
      if (!in_.Char('{') || !in_.Key("sha256", true) || !in_.String(&hex) ||
          !in_.Key("at_least") || !in_.Uint(&entry.at_least) || !in_.Key("at_most") ||
          !in_.Uint(&entry.at_most) || !in_.Key("counter") || !in_.Uint(&entry.counter) ||
          !in_.Char('}')) {
        return false;
      }
      if (!digest_key_from_hex(hex, &entry.key)) {
        return in_.Fail("\"" + hex + "\" is not 64 lower-case hexadecimal digits");
      }
      // Checked after an entry is read, so it is the entry past kCapacity that fails.
      if (values->size() >= HeavyHitters::kCapacity) {
        return in_.Fail("more values than the " + std::to_string(HeavyHitters::kCapacity) +
                        " counters");
      }
      values->push_back(entry);
    }
    return !in_.failed() && in_.Char(']');
  }

  bool NoDigest(const char* name, DigestTotals* d) {
    if (!in_.Key("no_digest") || !in_.Char('[')) return false;
    // The side decides which four codes may explain a missing digest.
    const bool source = std::strcmp(name, "source_sha256") == 0;
    for (bool first = true; in_.NextItem(first); first = false) {
      std::string code_name;
      std::string reason;
      uint64_t count = 0;
      if (!in_.Char('{') || !in_.Key("code", true) || !in_.String(&code_name)) return false;
      FindingCode code;
      // "unexplained" stands for kUnexplained and carries no reason.
      uint32_t why = DigestTotals::kUnexplained;
      if (code_name != "unexplained") {
        uint32_t key = 0;
        if (!finding_code_by_name(code_name, &code) || !WhySide(code, source)) {
          return in_.Fail("\"" + code_name + "\" does not say why " + name + " is missing");
        }
        // A "reason" member is required exactly when the code has reasons. Otherwise key stays 0.
        if (reason_kind(code) != ReasonKind::kNone &&
            (!in_.Key("reason") || !in_.String(&reason) ||
             !reason_from_text(code, reason, &key))) {
          return in_.Fail("no reason of " + code_name + " " + in_.Where());
        }
        // For example, a code numbered 7 with reason key 3 gives 7 × 65536 + 3 = 458755. Reason
        // keys stay below kWhyCode (at most 8191), so keys of different codes never collide.
        why = static_cast<uint32_t>(code) * DigestTotals::kWhyCode + key;
      }
      if (!in_.Key("count") || !in_.Uint(&count) || !in_.Char('}') ||
          !AddOnce(&d->no_digest_, why, count, code_name + " " + reason)) {
        return false;
      }
    }
    return !in_.failed() && in_.Char(']');
  }

  static bool WhySide(FindingCode code, bool source) {
    static const FindingCode kSource[] = {FindingCode::kSourceDigestRefused,
                                          FindingCode::kSourceDigestFailed,
                                          FindingCode::kSourceAbsent,
                                          FindingCode::kSourceInaccessible};
    static const FindingCode kPayload[] = {FindingCode::kPayloadDigestRefused,
                                           FindingCode::kPayloadDigestFailed,
                                           FindingCode::kPayloadAbsent,
                                           FindingCode::kPayloadInaccessible};
    const FindingCode* codes = source ? kSource : kPayload;
    // Each list has four codes: refused, failed, absent, inaccessible.
    return std::find(codes, codes + 4, code) != codes + 4;
  }

  // The totals must agree with each other as one pass makes them.
  bool Consistent() {
    const Summary& s = *s_;
    // Every failed check is collected, but only the first is reported.
    std::vector<std::string> wrong;
    for (int i = 0; i < kFindingCodeCount; ++i) {
      const FindingCode code = static_cast<FindingCode>(i);
      // For codes with reasons, the reasons' counts must add up to the code's count.
      const bool reasons_add_up = reason_kind(code) == ReasonKind::kNone ||
                                  Total(s.reasons_[i]) == s.count(code);
      if (s.count(code) > s.reports() || s.root(code) > s.count(code) || !reasons_add_up) {
        wrong.push_back(std::string(finding_info(code).code) +
                        ": its count, root count or reasons do not fit");
      }
    }
    uint64_t malformed = 0;
    for (const MalformedTally& tally : s.malformed_kinds_) {
      malformed = Sum({malformed, tally.count});
      // A kind with lines must say where the first was, and lines are numbered from 1.
      if (tally.count != 0 && tally.first_line == 0) wrong.push_back("a first line 0");
    }
    if (malformed != s.malformed_) wrong.push_back("the malformed kinds do not add up");
    // A merge that took in no summaries must hold no reports or malformed lines.
    if (s.parts() == 0 && !s.Empty()) wrong.push_back("a merge of no summaries holds reports");
    for (const DigestTotals* d : {&s.source_, &s.payload_}) {
      // On each side, the heavy hitters' total plus the expected digests' counts must give
      // with_digest, and with plus without must give all reports.
      uint64_t with = d->others().total();
      for (uint64_t count : d->expected_counts()) with = Sum({with, count});
      if (with != d->with_digest() || Sum({d->with_digest(), d->without_digest()}) != s.reports()) {
        wrong.push_back("the digests do not add up to the reports");
      }
    }
    // With --by, the cohort table's reports must equal the fleet's.
    if (!s.shape_.by.empty() && s.cohorts_.reports() != s.reports()) {
      wrong.push_back("the cohorts do not add up to the reports");
    }
    // Only lines whose tag fields read have a cohort: some of the
    // unreadable lines at most.
    if (!s.shape_.by.empty() && s.cohorts_.unreadable() > s.malformed_) {
      wrong.push_back("the cohorts count more unreadable lines than the summary");
    }
    // Any Sum that passed 64 bits anywhere in the read refuses the line, even if the wrapped
    // numbers matched.
    if (overflow_) wrong.push_back("totals that pass 64 bits");
    return wrong.empty() || in_.Fail(wrong.front());
  }

  // Notes a sum past 64 bits, so that counts made to overflow cannot add up
  // by wrapping (nor by saturating at the largest count).
  uint64_t Sum(std::initializer_list<uint64_t> values) {
    uint64_t sum = 0;
    // __builtin_add_overflow still stores the wrapped sum. The flag, not the value, is what
    // Consistent checks.
    for (uint64_t value : values) overflow_ |= __builtin_add_overflow(sum, value, &sum);
    return sum;
  }
  uint64_t Total(const KeyCounts& counts) {
    uint64_t sum = 0;
    // Adds through Sum, so a reason total that wraps also sets overflow_.
    for (const KeyCounts::Item& item : counts.items()) sum = Sum({sum, item.second});
    return sum;
  }

  Cursor in_;
  // Empty until Shape succeeds; Take moves it out.
  std::optional<Summary> summary_;
  Summary* s_ = nullptr;  // summary_'s, from its shape on
  // Set by Shape from the resolved --by indices.
  size_t by_fields_ = 0;  // how many fields the --by value names
  // Set by any overflowing Sum, and read only by Consistent.
  bool overflow_ = false;
};

bool parse_summary(std::string_view line, Summary* summary, std::string* error) {
  SummaryReader parser(line, error);
  // *summary is assigned only on success, so a failed read leaves it as it was.
  if (!parser.Parse()) return false;
  *summary = parser.Take();
  return true;
}
