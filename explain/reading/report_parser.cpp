// SPDX-License-Identifier: Apache-2.0
// A validating reader for exactly the text the command writes. The report's
// grammar is fixed down to the byte (member names and order, compact
// integers, constant strings), so the reader walks it directly instead of
// building a general JSON tree: every byte is looked at once, nothing is
// allocated on the way, and the first difference is named precisely.
// Most lines are reports: report_fast.cpp takes those in blocks of words,
// and only a line it is not sure of comes to the member-by-member reader
// here, which decides and names what is wrong.

#include "report.h"
#include "text_format.h"

#include <cstring>

#include "report_fast.h"
#include "word_scan.h"

namespace {

constexpr uint32_t kMaxMode = 07777;

enum class Kind { kUint32, kInt32, kUint64, kInt64 };

struct Range {
  const char* name;
  bool negative_allowed;
  uint64_t max_positive;
  uint64_t max_negative;  // magnitude
};

constexpr Range kRanges[] = {
    {"unsigned 32-bit", false, UINT32_MAX, 0},
    {"signed 32-bit", true, INT32_MAX, uint64_t{INT32_MAX} + 1},
    {"unsigned 64-bit", false, UINT64_MAX, 0},
    {"signed 64-bit", true, INT64_MAX, uint64_t{INT64_MAX} + 1},
};

// Shows a piece of the line in a message as all outside text is shown, cut
// after a few dozen bytes.
std::string Shown(const char* begin, const char* end) {
  constexpr long kMaxShown = 64;
  if (end - begin <= kMaxShown) return escape_control(std::string_view(begin, end - begin));
  return escape_control(std::string_view(begin, kMaxShown)) + "...";
}

class Parser {
 public:
  Parser(std::string_view line, std::string* error)
      : p_(line.data()), end_(line.data() + line.size()), error_(error) {}

  bool Parse(Report* r);
  // A line cut short is that, whatever else its last piece breaks.
  ReportFault fault() const { return ended_ ? ReportFault::kCutShort : fault_; }

 private:
  bool Fail(std::string message) {
    if (error_ != nullptr) *error_ = std::move(message);
    return false;
  }
  // A value the command could not have written: out of its kind's range or
  // against the report's own rules.
  bool FailValue(std::string message) {
    fault_ = ReportFault::kValue;
    return Fail(std::move(message));
  }

  // What stands at p: "the end of the line", "'x'" or "byte 0x00".
  std::string Here(const char* p) const {
    if (p >= end_) {
      ended_ = true;  // only a failure asks what stands there
      return "the end of the line";
    }
    const unsigned char byte = static_cast<unsigned char>(*p);
    if (byte > 0x20 && byte < 0x7f) return std::string("'") + *p + "'";
    static const char kHex[] = "0123456789abcdef";
    return std::string("byte 0x") + kHex[byte >> 4] + kHex[byte & 15];
  }

  // True when the line ends at or after p with what it has from p being the
  // start of text: a line cut short inside text.
  bool EndsInside(const char* p, std::string_view text) const {
    const size_t have = static_cast<size_t>(end_ - p);
    return have < text.size() && text.substr(0, have) == std::string_view(p, have);
  }

  bool Literal(const char* text, size_t length) {
    if (static_cast<size_t>(end_ - p_) < length || std::memcmp(p_, text, length) != 0) {
      return false;
    }
    p_ += length;
    return true;
  }

  // The member whose value is being read, for messages: "uid" or
  // "source_before.mode".
  std::string Where() const {
    return "\"" + (object_ != nullptr ? std::string(object_) + "." : std::string()) + member_ +
           "\"";
  }
  std::string Prefix() const {
    return object_ != nullptr ? "\"" + std::string(object_) + "\" " : std::string();
  }

  bool Open(const char* object) {
    if (p_ >= end_ || *p_ != '{') {
      return Fail(Where() + " is not an object (found " + Here(p_) + ")");
    }
    ++p_;
    object_ = object;
    index_ = 0;
    return true;
  }

  // The next member's name: ',' unless it is the first, then "name":. The
  // length is known where the name is written: measuring every name on
  // every line cost a fifth of a summary's time.
  template <size_t N>
  bool Key(const char (&name)[N]) {
    return Key(name, N - 1);
  }
  __attribute__((always_inline)) bool Key(const char* name, size_t length) {
    if (index_ > 0) {
      if (p_ < end_ && *p_ == ',') {
        ++p_;
      } else {
        return MissingComma(name);
      }
    }
    ++index_;
    member_ = name;
    if (static_cast<size_t>(end_ - p_) >= length + 3 && *p_ == '"' &&
        std::memcmp(p_ + 1, name, length) == 0 && p_[length + 1] == '"' &&
        p_[length + 2] == ':') {
      p_ += length + 3;
      return true;
    }
    return BadKey(name);
  }

  bool MissingComma(const char* name) {
    if (p_ < end_ && *p_ == '}') {
      return Fail(Prefix() + "ends after member " + std::to_string(index_) + ", expected \"" +
                  name + "\"");
    }
    return Fail(Prefix() + "expected ',' after member " + std::to_string(index_) +
                ", found " + Here(p_));
  }

  bool BadKey(const char* name) {
    const std::string member = Prefix() + "member " + std::to_string(index_);
    if (p_ >= end_) {
      ended_ = true;
      return Fail(member + " is missing: the line ends, expected \"" + name + "\"");
    }
    if (*p_ == '}') return Fail(member + " is missing, expected \"" + name + "\"");
    if (*p_ != '"') {
      return Fail(member + " is not a name (found " + Here(p_) + "), expected \"" + name + "\"");
    }
    const char* begin = p_ + 1;
    const char* c = begin;
    while (c < end_ && *c != '"') c += *c == '\\' ? 2 : 1;
    if (c >= end_) {
      ended_ = EndsInside(p_, "\"" + std::string(name) + "\"");
      return Fail(member + "'s name is not closed, expected \"" + name + "\"");
    }
    const std::string found(begin, c);
    if (found != name) {
      return Fail(member + " is \"" + Shown(begin, c) + "\", expected \"" + name + "\"");
    }
    return Fail(member + " (\"" + found + "\") is not followed by ':' (found " + Here(c + 1) +
                ")");
  }

  bool Close() {
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      object_ = nullptr;
      return true;
    }
    if (p_ < end_ && *p_ == ',') {
      return Fail(Prefix() + "has a member after member " + std::to_string(index_) +
                  ", expected '}'");
    }
    return Fail(Prefix() + "expected '}' after member " + std::to_string(index_) + ", found " +
                Here(p_));
  }

  // An integer as the command writes it: an optional '-', then "0" or digits
  // without a leading zero; no fraction, exponent or "-0".
  bool Integer(Kind kind, bool* negative, uint64_t* magnitude) {
    const char* begin = p_;
    *negative = p_ < end_ && *p_ == '-';
    if (*negative) ++p_;
    if (p_ >= end_ || *p_ < '0' || *p_ > '9') {
      if (p_ >= end_) ended_ = true;  // after a '-'
      return Fail(Where() + " is not an integer (found " + Here(begin) + ")");
    }
    const char* digits = p_;
    uint64_t value = 0;
    bool overflow = false;
    // A local cursor and the flags of the multiply and add: a division per
    // digit and a store of the cursor were a quarter of a summary's time.
    const char* p = p_;
    while (p < end_ && *p >= '0' && *p <= '9') {
      overflow |= __builtin_mul_overflow(value, uint64_t{10}, &value);
      overflow |= __builtin_add_overflow(value, static_cast<uint64_t>(*p - '0'), &value);
      ++p;
    }
    p_ = p;
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) {
      return Fail(Where() + " is not an integer (" + Shown(begin, p_ + 1) + ")");
    }
    if (*digits == '0' && p_ - digits > 1) {
      return Fail(Where() + " has a leading zero (" + Shown(begin, p_) + ")");
    }
    if (*negative && value == 0 && !overflow) return FailValue(Where() + " is -0");
    const Range& range = kRanges[static_cast<int>(kind)];
    const uint64_t limit = *negative ? range.max_negative : range.max_positive;
    if (overflow || (*negative && !range.negative_allowed) || value > limit) {
      return FailValue(Where() + " is " + Shown(begin, p_) + ", out of range for " + range.name);
    }
    *magnitude = value;
    return true;
  }

  template <typename T>
  bool Unsigned(Kind kind, T* out) {
    bool negative;
    uint64_t magnitude;
    if (!Integer(kind, &negative, &magnitude)) return false;
    *out = static_cast<T>(magnitude);
    return true;
  }

  template <typename T>
  bool Signed(Kind kind, T* out) {
    bool negative;
    uint64_t magnitude;
    if (!Integer(kind, &negative, &magnitude)) return false;
    // Two's complement negation of the magnitude, defined for the minimum.
    *out = static_cast<T>(negative ? 0 - magnitude : magnitude);
    return true;
  }

  // An errno sample: signed 32-bit and never negative.
  bool Errno(int32_t* out) {
    if (!Signed(Kind::kInt32, out)) return false;
    if (*out < 0) return FailValue(Where() + " is " + std::to_string(*out) + ", below 0");
    return true;
  }

  bool Bool(bool* out) {
    if (Literal("true", 4)) {
      *out = true;
    } else if (Literal("false", 5)) {
      *out = false;
    } else {
      ended_ = EndsInside(p_, "true") || EndsInside(p_, "false");
      return Fail(Where() + " is not true or false (found " + Here(p_) + ")");
    }
    return true;
  }

  // A string that must be exactly expected, escapes and all: the constants
  // hold no byte the command would escape.
  bool Constant(const char* expected) {
    const size_t length = std::strlen(expected);
    if (p_ < end_ && *p_ == '"' && static_cast<size_t>(end_ - p_) >= length + 2 &&
        std::memcmp(p_ + 1, expected, length) == 0 && p_[length + 1] == '"') {
      p_ += length + 2;
      return true;
    }
    if (p_ >= end_ || *p_ != '"') {
      return Fail(Where() + " is not a string (found " + Here(p_) + ")");
    }
    const char* begin = p_ + 1;
    const char* c = begin;
    while (c < end_ && *c != '"') c += *c == '\\' ? 2 : 1;
    if (c >= end_) ended_ = EndsInside(p_, "\"" + std::string(expected) + "\"");
    if (expected == kReportSchema) fault_ = ReportFault::kSchema;
    return Fail(Where() + " is \"" + Shown(begin, c < end_ ? c : end_) + "\", expected \"" +
                expected + "\"");
  }

  bool Snapshot(const char* object, const char* path, ::Snapshot* s);
  bool Capture(::CaptureOutcome* c);
  bool Probe(::LabelProbe* probe);
  bool Digest(const char* object, const char* path, ::Digest* d);

  const char* p_;
  const char* end_;
  std::string* error_;
  ReportFault fault_ = ReportFault::kStructure;
  mutable bool ended_ = false;  // the line ended where more of a report was due
  const char* object_ = nullptr;  // the nested object being read, or null
  int index_ = 0;                 // members read so far in that object
  const char* member_ = "";       // the member whose value is being read
};

bool Parser::Snapshot(const char* object, const char* path, ::Snapshot* s) {
  if (!Open(object) || !Key("path") || !Constant(path) || !Key("result") ||
      !Signed(Kind::kInt32, &s->result) || !Key("errno") || !Errno(&s->error)) {
    return false;
  }
  if (s->result == -1) {
    *s = ::Snapshot{-1, s->error};
    if (p_ < end_ && *p_ == ',') {
      return Fail(Prefix() + "has a member after \"errno\", but a failed lstat (\"result\" -1) "
                  "has three");
    }
    return Close();
  }
  if (s->result != 0) {
    member_ = "result";
    return FailValue(Where() + " is " + std::to_string(s->result) + ", expected 0 or -1");
  }
  if (s->error != 0) {
    member_ = "errno";
    return FailValue(Where() + " is " + std::to_string(s->error) + " after a successful lstat");
  }
  if (!Key("dev") || !Unsigned(Kind::kUint64, &s->dev) || !Key("inode") ||
      !Unsigned(Kind::kUint64, &s->inode) || !Key("uid") || !Unsigned(Kind::kUint32, &s->uid) ||
      !Key("gid") || !Unsigned(Kind::kUint32, &s->gid) || !Key("mode") ||
      !Unsigned(Kind::kUint32, &s->mode)) {
    return false;
  }
  if (s->mode > kMaxMode) {
    return FailValue(Where() + " is " + std::to_string(s->mode) + ", above 07777 (4095)");
  }
  return Key("links") && Unsigned(Kind::kUint64, &s->links) && Key("size") &&
         Signed(Kind::kInt64, &s->size) && Key("mtime_sec") &&
         Signed(Kind::kInt64, &s->mtime_sec) && Key("mtime_nsec") &&
         Signed(Kind::kInt64, &s->mtime_nsec) && Key("ctime_sec") &&
         Signed(Kind::kInt64, &s->ctime_sec) && Key("ctime_nsec") &&
         Signed(Kind::kInt64, &s->ctime_nsec) && Close();
}

bool Parser::Capture(::CaptureOutcome* c) {
  if (!Open("capture") || !Key("ok") || !Bool(&c->ok) || !Key("errno") || !Errno(&c->error) ||
      !Key("has_security_context") || !Bool(&c->has_security_context) ||
      !Key("security_context_bytes") || !Unsigned(Kind::kUint64, &c->security_context_bytes)) {
    return false;
  }
  if (c->security_context_bytes > kMaxLabelBytes) {
    return FailValue(Where() + " is " + std::to_string(c->security_context_bytes) +
                ", above 4096");
  }
  if (c->has_security_context != (c->security_context_bytes != 0)) {
    return FailValue(Where() + " is " + std::to_string(c->security_context_bytes) +
                (c->has_security_context ? " with a label kept" : " without a label kept"));
  }
  return Close();
}

bool Parser::Probe(::LabelProbe* probe) {
  if (!Open("source_security_selinux") || !Key("open_errno") || !Errno(&probe->open_errno) ||
      !Key("size") || !Signed(Kind::kInt64, &probe->size)) {
    return false;
  }
  if (probe->size < -1) return FailValue(Where() + " is " + std::to_string(probe->size) + ", below -1");
  if (probe->open_errno != 0 && probe->size != -1) {
    return FailValue(Where() + " is " + std::to_string(probe->size) + " after a failed open");
  }
  if (!Key("errno") || !Errno(&probe->error)) return false;
  if (probe->open_errno != 0 && probe->error != 0) {
    return FailValue(Where() + " is " + std::to_string(probe->error) + " after a failed open");
  }
  return Close();
}

bool Parser::Digest(const char* object, const char* path, ::Digest* d) {
  if (!Open(object) || !Key("path") || !Constant(path) || !Key("ok") || !Bool(&d->ok) ||
      !Key("errno") || !Errno(&d->error) || !Key("sha256")) {
    return false;
  }
  const size_t digits = d->ok ? 64 : 0;
  bool good = static_cast<size_t>(end_ - p_) >= digits + 2 && p_[0] == '"' &&
              p_[digits + 1] == '"';
  for (size_t i = 0; good && i < digits; ++i) {
    const char c = p_[1 + i];
    good = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  }
  if (!good) {
    // Cut inside the digits: what there is could start a digest.
    const size_t have = static_cast<size_t>(end_ - p_);
    bool prefix = have < digits + 2;
    for (size_t i = 0; prefix && i < have; ++i) {
      const char c = p_[i];
      prefix = i == 0 ? c == '"' : (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    }
    ended_ = prefix;
    return FailValue(Where() + (d->ok ? " is not 64 lower-case hexadecimal digits"
                                 : " is not empty although \"ok\" is false"));
  }
  std::memcpy(d->sha256, p_ + 1, digits);
  d->key = {};
  for (size_t i = 0; i < digits; i += 8) {
    word_scan::HexBytes(word_scan::Load(p_ + 1 + i), &d->key[i / 2]);
  }
  if (digits == 0) std::memset(d->sha256, 0, sizeof(d->sha256));
  p_ += digits + 2;
  return Close();
}

bool Parser::Parse(Report* r) {
  if (p_ >= end_ || *p_ != '{') return Fail("not a JSON object (starts with " + Here(p_) + ")");
  ++p_;
  index_ = 0;
  // Each nested object resets the member count; the top level's is kept.
  int top = 0;
  auto next = [&](const auto& name) {
    index_ = top;
    object_ = nullptr;
    if (!Key(name)) return false;
    top = index_;
    return true;
  };
  if (!next("schema") || !Constant(kReportSchema) || !next("uid") ||
      !Unsigned(Kind::kUint32, &r->uid) || !next("euid") || !Unsigned(Kind::kUint32, &r->euid) ||
      !next("source_before") || !Snapshot("source_before", kSourcePath, &r->source_before) ||
      !next("payload_before") || !Snapshot("payload_before", kPayloadPath, &r->payload_before) ||
      !next("capture") || !Capture(&r->capture) || !next("source_security_selinux") ||
      !Probe(&r->probe) || !next("source_hash") ||
      !Digest("source_hash", kSourcePath, &r->source_hash) || !next("payload_hash") ||
      !Digest("payload_hash", kPayloadPath, &r->payload_hash) || !next("source_after") ||
      !Snapshot("source_after", kSourcePath, &r->source_after) || !next("payload_after") ||
      !Snapshot("payload_after", kPayloadPath, &r->payload_after) || !next("store") ||
      !Snapshot("store", kStorePath, &r->store) || !next("lock") ||
      !Snapshot("lock", kLockPath, &r->lock) || !next("active") ||
      !Snapshot("active", kActivePath, &r->active) || !next("filesystem_writes")) {
    return false;
  }
  if (!Literal("0", 1) || (p_ < end_ && *p_ >= '0' && *p_ <= '9')) {
    ended_ = p_ >= end_;
    return FailValue("\"filesystem_writes\" is not 0");
  }
  if (!next("store_open_or_begin_called")) return false;
  if (!Literal("false", 5)) {
    ended_ = EndsInside(p_, "false");
    return FailValue("\"store_open_or_begin_called\" is not false");
  }
  index_ = top;
  if (!Close()) return false;
  if (p_ != end_) return Fail("bytes after the object: " + Shown(p_, end_));
  return true;
}

}  // namespace

bool parse_report(std::string_view line, Report* report, std::string* error,
                  ReportFault* fault, LineEnd end) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (parse_report_fast(line, report, end)) return true;
  Parser parser(line, error);
  if (parser.Parse(report)) return true;
  if (fault != nullptr) *fault = parser.fault();
  return false;
}
