// SPDX-License-Identifier: Apache-2.0
// The reader of the common case: a line exactly as the command writes it.
// Between two values a report holds only fixed text (the closing of one
// member, the name of the next, often the opening of an object and a
// constant path as well), so each such run is compared as one block of
// words, and each integer is read eight digits at a time. Anything it is
// not sure of (a long integer, a leading zero, a missing member) it leaves
// to the reader that names the first thing wrong, which decides.

#include "report_fast.h"

#include <cstddef>
#include <limits>

#include "word_scan.h"

namespace {

using word_scan::Load;

// The fixed text between two values, joined at compile time from its pieces
// (names, paths), without a terminator.
template <size_t N>
struct Run {
  char bytes[N];
};

template <size_t... N>
constexpr Run<(0 + ... + (N - 1))> Join(const char (&... parts)[N]) {
  Run<(0 + ... + (N - 1))> run{};
  size_t at = 0;
  auto add = [&](const char* part, size_t length) {
    for (size_t i = 0; i < length; ++i) run.bytes[at++] = part[i];
  };
  (add(parts, N - 1), ...);
  return run;
}

// A snapshot from its "path" on: what differs between the five is the
// member's name and the path.
template <size_t M, size_t P>
constexpr auto SnapshotStart(const char (&member)[M], const char (&path)[P]) {
  return Join(",\"", member, "\":{\"path\":\"", path, "\",\"result\":");
}

constexpr auto kHead = Join("{\"schema\":\"", kReportSchema, "\",\"uid\":");
constexpr auto kEuid = Join(",\"euid\":");
constexpr auto kSourceBefore = SnapshotStart("source_before", kSourcePath);
constexpr auto kPayloadBefore = SnapshotStart("payload_before", kPayloadPath);
constexpr auto kSourceAfter = SnapshotStart("source_after", kSourcePath);
constexpr auto kPayloadAfter = SnapshotStart("payload_after", kPayloadPath);
constexpr auto kStore = SnapshotStart("store", kStorePath);
constexpr auto kLock = SnapshotStart("lock", kLockPath);
constexpr auto kActive = SnapshotStart("active", kActivePath);
constexpr auto kCapture = Join(",\"capture\":{\"ok\":");
constexpr auto kProbe = Join("},\"source_security_selinux\":{\"open_errno\":");
constexpr auto kSourceHash = Join("},\"source_hash\":{\"path\":\"", kSourcePath, "\",\"ok\":");
constexpr auto kPayloadHash = Join(",\"payload_hash\":{\"path\":\"", kPayloadPath, "\",\"ok\":");
// Members that several objects have.
constexpr auto kErrno = Join(",\"errno\":");
constexpr auto kSize = Join(",\"size\":");
constexpr auto kTail = Join(",\"filesystem_writes\":0,\"store_open_or_begin_called\":false}");

// Every integer of a report is followed by more than this: the tail alone
// is longer. Three words of digits may be read from an integer's start.
constexpr size_t kIntegerRoom = 24;
static_assert(sizeof(kTail.bytes) > kIntegerRoom, "an integer's words stay inside the line");

#define ALWAYS_INLINE __attribute__((always_inline)) inline

constexpr uint64_t kPowers[] = {1,      10,      100,      1000,     10000,
                                100000, 1000000, 10000000, 100000000};

class Fast {
 public:
  Fast(const char* begin, const char* end) : p_(begin), end_(end) {}

  bool Parse(Report* r);

 private:
  template <size_t N>
  ALWAYS_INLINE bool Text(const Run<N>& run) {
    if (static_cast<size_t>(end_ - p_) < N || !Same<N>(p_, run.bytes)) return false;
    p_ += N;
    return true;
  }
  // The same for a run chosen at run time (one snapshot reader for all
  // five): whole words, the last overlapping the one before.
  bool Text(const char* bytes, size_t n) {
    if (static_cast<size_t>(end_ - p_) < n || n < 8) return false;
    uint64_t diff = Word<uint64_t>(p_ + n - 8) ^ Word<uint64_t>(bytes + n - 8);
    for (size_t i = 0; i + 8 <= n; i += 8) {
      diff |= Word<uint64_t>(p_ + i) ^ Word<uint64_t>(bytes + i);
    }
    if (diff != 0) return false;
    p_ += n;
    return true;
  }
  ALWAYS_INLINE bool Byte(char c) {
    if (p_ >= end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  // n bytes equal, compared a word (or less) at a time; the last piece
  // overlaps the one before rather than going byte by byte.
  template <size_t N>
  static bool Same(const char* a, const char* b) {
    if constexpr (N >= 8) {
      uint64_t diff = 0;
      for (size_t i = 0; i + 8 <= N; i += 8) diff |= Word<uint64_t>(a + i) ^ Word<uint64_t>(b + i);
      if constexpr (N % 8 != 0) diff |= Word<uint64_t>(a + N - 8) ^ Word<uint64_t>(b + N - 8);
      return diff == 0;
    } else if constexpr (N >= 4) {
      return ((Word<uint32_t>(a) ^ Word<uint32_t>(b)) |
              (Word<uint32_t>(a + N - 4) ^ Word<uint32_t>(b + N - 4))) == 0;
    } else {
      for (size_t i = 0; i < N; ++i) {
        if (a[i] != b[i]) return false;
      }
      return true;
    }
  }
  template <typename T>
  static T Word(const char* p) {
    T word;
    std::memcpy(&word, p, sizeof(word));
    return word;
  }

  // Digits without a sign, up to 19 (no overflow): "0", or no leading zero.
  ALWAYS_INLINE bool Magnitude(uint64_t* out) {
    if (static_cast<size_t>(end_ - p_) < kIntegerRoom) return false;
    const uint64_t first = word_scan::Unzoned(Load(p_));
    const unsigned count = word_scan::LeadingDigits(first);
    if (count == 0 || (*p_ == '0' && count > 1)) return false;
    uint64_t value = word_scan::DigitsValue(first, count);
    p_ += count;
    if (count < 8) {
      *out = value;
      return true;
    }
    // Up to 8 more digits, then up to 3: 19 in all.
    for (const unsigned most : {8u, 3u}) {
      const uint64_t next = word_scan::Unzoned(Load(p_));
      const unsigned more = word_scan::LeadingDigits(next);
      if (more > most) return false;
      if (more == 0) break;
      value = value * kPowers[more] + word_scan::DigitsValue(next, more);
      p_ += more;
      if (more < 8) break;
    }
    *out = value;
    return true;
  }

  ALWAYS_INLINE bool Unsigned(uint64_t max, uint64_t* out) { return Magnitude(out) && *out <= max; }
  template <typename T>
  ALWAYS_INLINE bool Unsigned(T* out) {
    uint64_t value;
    if (!Unsigned(std::numeric_limits<T>::max(), &value)) return false;
    *out = static_cast<T>(value);
    return true;
  }
  // Signed: never "-0", the negative range one further than the positive.
  template <typename T>
  ALWAYS_INLINE bool Signed(T* out) {
    constexpr uint64_t kMax = std::numeric_limits<T>::max();
    const bool negative = p_ < end_ && *p_ == '-';
    p_ += negative;
    uint64_t value;
    if (!Magnitude(&value) || value > kMax + negative || (negative && value == 0)) return false;
    *out = static_cast<T>(negative ? 0 - value : value);
    return true;
  }
  ALWAYS_INLINE bool Errno(int32_t* out) { return Unsigned(uint64_t{INT32_MAX}, out); }
  ALWAYS_INLINE bool Unsigned(uint64_t max, int32_t* out) {
    uint64_t value;
    if (!Unsigned(max, &value)) return false;
    *out = static_cast<int32_t>(value);
    return true;
  }
  ALWAYS_INLINE bool Bool(bool* out) {
    static constexpr Run<4> kTrue = Join("true");
    static constexpr Run<5> kFalse = Join("false");
    *out = p_ < end_ && *p_ == 't';
    return *out ? Text(kTrue) : Text(kFalse);
  }

  template <size_t N>
  bool Snapshot(const Run<N>& start, ::Snapshot* s) {
    return Snapshot(start.bytes, N, s);
  }
  bool Snapshot(const char* start, size_t length, ::Snapshot* s);
  bool Capture(CaptureOutcome* c);
  bool Probe(LabelProbe* probe);
  template <size_t N>
  bool Digest(const Run<N>& start, ::Digest* d);

  const char* p_;
  const char* end_;
};

bool Fast::Snapshot(const char* start, size_t length, ::Snapshot* s) {
  static constexpr auto kDev = Join(",\"dev\":");
  static constexpr auto kInode = Join(",\"inode\":");
  static constexpr auto kUid = Join(",\"uid\":");
  static constexpr auto kGid = Join(",\"gid\":");
  static constexpr auto kMode = Join(",\"mode\":");
  static constexpr auto kLinks = Join(",\"links\":");
  static constexpr auto kMtimeSec = Join(",\"mtime_sec\":");
  static constexpr auto kMtimeNsec = Join(",\"mtime_nsec\":");
  static constexpr auto kCtimeSec = Join(",\"ctime_sec\":");
  static constexpr auto kCtimeNsec = Join(",\"ctime_nsec\":");
  if (!Text(start, length) || !Signed(&s->result) || !Text(kErrno) || !Errno(&s->error)) {
    return false;
  }
  if (s->result == -1) {
    *s = ::Snapshot{-1, s->error};
    return Byte('}');
  }
  return s->result == 0 && s->error == 0 && Text(kDev) && Unsigned(&s->dev) && Text(kInode) &&
         Unsigned(&s->inode) && Text(kUid) && Unsigned(&s->uid) && Text(kGid) &&
         Unsigned(&s->gid) && Text(kMode) && Unsigned(&s->mode) && s->mode <= 07777 &&
         Text(kLinks) && Unsigned(&s->links) && Text(kSize) && Signed(&s->size) &&
         Text(kMtimeSec) && Signed(&s->mtime_sec) && Text(kMtimeNsec) &&
         Signed(&s->mtime_nsec) && Text(kCtimeSec) && Signed(&s->ctime_sec) &&
         Text(kCtimeNsec) && Signed(&s->ctime_nsec) && Byte('}');
}

bool Fast::Capture(CaptureOutcome* c) {
  static constexpr auto kHas = Join(",\"has_security_context\":");
  static constexpr auto kBytes = Join(",\"security_context_bytes\":");
  return Text(kCapture) && Bool(&c->ok) && Text(kErrno) && Errno(&c->error) && Text(kHas) &&
         Bool(&c->has_security_context) && Text(kBytes) &&
         Unsigned(kMaxLabelBytes, &c->security_context_bytes) &&
         c->has_security_context == (c->security_context_bytes != 0);
}

bool Fast::Probe(LabelProbe* probe) {
  return Text(kProbe) && Errno(&probe->open_errno) && Text(kSize) && Signed(&probe->size) &&
         probe->size >= -1 && (probe->open_errno == 0 || probe->size == -1) && Text(kErrno) &&
         Errno(&probe->error) && (probe->open_errno == 0 || probe->error == 0);
}

template <size_t N>
bool Fast::Digest(const Run<N>& start, ::Digest* d) {
  static constexpr auto kDigits = Join(",\"sha256\":\"");
  static constexpr auto kEmpty = Join(",\"sha256\":\"\"}");
  static constexpr size_t kHexDigits = sizeof(d->sha256);
  if (!Text(start) || !Bool(&d->ok) || !Text(kErrno) || !Errno(&d->error)) return false;
  if (!d->ok) {
    std::memset(d->sha256, 0, sizeof(d->sha256));
    d->key = {};
    return Text(kEmpty);
  }
  if (!Text(kDigits) || static_cast<size_t>(end_ - p_) < kHexDigits + 2) return false;
  for (size_t i = 0; i < kHexDigits; i += 8) {
    if (!word_scan::HexBytes(Load(p_ + i), &d->key[i / 2])) return false;
  }
  std::memcpy(d->sha256, p_, kHexDigits);
  p_ += kHexDigits;
  return Byte('"') && Byte('}');
}

bool Fast::Parse(Report* r) {
  return Text(kHead) && Unsigned(&r->uid) && Text(kEuid) && Unsigned(&r->euid) &&
         Snapshot(kSourceBefore, &r->source_before) &&
         Snapshot(kPayloadBefore, &r->payload_before) && Capture(&r->capture) &&
         Probe(&r->probe) && Digest(kSourceHash, &r->source_hash) &&
         Digest(kPayloadHash, &r->payload_hash) && Snapshot(kSourceAfter, &r->source_after) &&
         Snapshot(kPayloadAfter, &r->payload_after) && Snapshot(kStore, &r->store) &&
         Snapshot(kLock, &r->lock) && Snapshot(kActive, &r->active) && Text(kTail) &&
         p_ == end_;
}

}  // namespace

bool parse_report_fast(std::string_view line, Report* report) {
  Fast fast(line.data(), line.data() + line.size());
  return fast.Parse(report);
}
