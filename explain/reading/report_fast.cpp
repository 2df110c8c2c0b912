// SPDX-License-Identifier: Apache-2.0
// The reader of the common case: a line exactly as the command writes it.
// Between two values a report holds only fixed text (the closing of one
// member, the name of the next, often the opening of an object and a
// constant path as well), so each such run is compared as one block of
// words, and each integer is read eight digits at a time. Anything it is
// not sure of (a leading zero, a missing member, a result other than 0 or
// -1) it leaves to the reader that names the first thing wrong, which
// decides.
//
// No read needs a check of the line's end: the byte after the line is a
// newline, a carriage return or (in a copy of the line) a zero byte, none of
// which is a digit or in any fixed text, so the reader never moves past the
// end, and every read from a place up to the end stays inside the padding
// that follows: LineReader's, or the copy's.

#include "report_fast.h"

#include <cstddef>
#include <cstring>
#include <limits>

#include "word_scan.h"

namespace {

using word_scan::Load;

#define ALWAYS_INLINE __attribute__((always_inline)) inline
#define NOINLINE __attribute__((noinline))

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

// A snapshot up to its result: what differs between the seven is the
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

// No report is longer: seven snapshots of thirteen integers of at most 20
// characters, the digests and the fixed text come to less than 4,000.
constexpr size_t kLongestLine = 4096;
// Past any place up to the line's end, the reader looks at most this far:
// the longest fixed run, or a key and two words of digits.
constexpr size_t kPadding = kLinePadding;
static_assert(sizeof(kLock.bytes) + 24 <= kPadding, "a run's words stay in the padding");
static_assert(sizeof(kTail.bytes) + 24 <= kPadding, "a run's words stay in the padding");

constexpr uint64_t kPowers[] = {1,      10,      100,      1000,     10000,
                                100000, 1000000, 10000000, 100000000};

template <typename T>
ALWAYS_INLINE T Word(const char* p) {
  T word;
  std::memcpy(&word, p, sizeof(word));
  return word;
}

// N bytes equal, compared a word (or less) at a time; the last piece
// overlaps the one before rather than going byte by byte.
template <size_t N>
ALWAYS_INLINE bool Same(const char* a, const char* b) {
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

// Each reader below takes the place to read from and gives the place after
// what it read, or nullptr when it is not sure.
template <size_t N>
ALWAYS_INLINE const char* Text(const char* p, const Run<N>& run) {
  return Same<N>(p, run.bytes) ? p + N : nullptr;
}

ALWAYS_INLINE const char* Byte(const char* p, char c) { return *p == c ? p + 1 : nullptr; }

// Any integer of the grammar: an optional '-', then "0" or up to 19 digits
// without a leading zero, at most max (max_negative below zero; "-0" never).
// The uncommon integers come here, out of the way of the common ones.
NOINLINE const char* AnyInteger(const char* p, uint64_t max, uint64_t max_negative,
                                uint64_t* out) {
  const bool negative = *p == '-';
  p += negative;
  const uint64_t first = word_scan::Unzoned(Load(p));
  const unsigned count = word_scan::LeadingDigits(first);
  if (count == 0 || (*p == '0' && count > 1)) return nullptr;
  uint64_t value = word_scan::DigitsValue(first, count);
  p += count;
  if (count == 8) {
    // Up to 8 more digits, then up to 3: 19 in all, which cannot overflow.
    for (const unsigned most : {8u, 3u}) {
      const uint64_t next = word_scan::Unzoned(Load(p));
      const unsigned more = word_scan::LeadingDigits(next);
      if (more > most) return nullptr;
      if (more == 0) break;
      value = value * kPowers[more] + word_scan::DigitsValue(next, more);
      p += more;
      if (more < 8) break;
    }
  }
  if (value > (negative ? max_negative : max) || (negative && value == 0)) return nullptr;
  *out = negative ? 0 - value : value;
  return p;
}

// The integer kinds: the largest value and the largest below zero.
template <typename T>
constexpr uint64_t kMax = std::numeric_limits<T>::max();
template <typename T>
constexpr uint64_t kMaxNegative =
    std::numeric_limits<T>::is_signed ? uint64_t{std::numeric_limits<T>::max()} + 1 : 0;

// An integer that is nearly always short (ids, modes, errno values, counts):
// one to seven digits are read here, anything else by AnyInteger.
template <uint64_t Max, uint64_t MaxNegative, typename T>
ALWAYS_INLINE const char* Small(const char* p, T* out) {
  const uint64_t word = word_scan::Unzoned(Load(p));
  const unsigned count = word_scan::LeadingDigits(word);
  // A first byte of 0 after Unzoned is a '0': alone it is zero, before more
  // digits it is a leading zero, which AnyInteger refuses.
  if (count - 1 < 7 && ((word & 0xff) != 0 || count == 1)) {
    const uint32_t value = word_scan::DigitsValue(word, count);
    if (Max >= 9999999 || value <= Max) {
      *out = static_cast<T>(value);
      return p + count;
    }
  }
  uint64_t value = 0;
  p = AnyInteger(p, Max, MaxNegative, &value);
  *out = static_cast<T>(value);
  return p;
}
template <typename T>
ALWAYS_INLINE const char* Small(const char* p, T* out) {
  return Small<kMax<T>, kMaxNegative<T>>(p, out);
}
ALWAYS_INLINE const char* Errno(const char* p, int32_t* out) {
  return Small<kMax<int32_t>, 0>(p, out);
}

// A 64-bit integer that is often long (devices, inodes, sizes, times): up
// to fifteen digits are read here in two words, anything else by AnyInteger.
template <typename T>
ALWAYS_INLINE const char* Wide(const char* p, T* out) {
  static_assert(sizeof(T) == 8, "fifteen digits fit any 64-bit kind");
  const uint64_t word = word_scan::Unzoned(Load(p));
  const unsigned count = word_scan::LeadingDigits(word);
  if ((word & 0xff) != 0 || count == 1) {
    if (count - 1 < 7) {
      *out = static_cast<T>(word_scan::DigitsValue(word, count));
      return p + count;
    }
    if (count == 8) {
      const uint64_t next = word_scan::Unzoned(Load(p + 8));
      const unsigned more = word_scan::LeadingDigits(next);
      if (more < 8) {
        *out = static_cast<T>(uint64_t{word_scan::DigitsValue(word, 8)} * kPowers[more] +
                              word_scan::DigitsValueOrZero(next, more));
        return p + 8 + more;
      }
    }
  }
  uint64_t value = 0;
  p = AnyInteger(p, kMax<T>, kMaxNegative<T>, &value);
  *out = static_cast<T>(value);
  return p;
}

ALWAYS_INLINE const char* Bool(const char* p, bool* out) {
  static constexpr Run<4> kTrue = Join("true");
  static constexpr Run<5> kFalse = Join("false");
  *out = *p == 't';
  return *out ? Text(p, kTrue) : Text(p, kFalse);
}

// A snapshot from the text before its result to its closing brace. Out of
// line: seven copies of it would crowd the instruction cache.
NOINLINE const char* ReadSnapshot(const char* p, const char* start, size_t length,
                                  Snapshot* s) {
  static constexpr auto kPresent = Join("0,\"errno\":0,\"dev\":");
  static constexpr auto kFailed = Join("-1,\"errno\":");
  static constexpr auto kInode = Join(",\"inode\":");
  static constexpr auto kUid = Join(",\"uid\":");
  static constexpr auto kGid = Join(",\"gid\":");
  static constexpr auto kMode = Join(",\"mode\":");
  static constexpr auto kLinks = Join(",\"links\":");
  static constexpr auto kMtimeSec = Join(",\"mtime_sec\":");
  static constexpr auto kMtimeNsec = Join(",\"mtime_nsec\":");
  static constexpr auto kCtimeSec = Join(",\"ctime_sec\":");
  static constexpr auto kCtimeNsec = Join(",\"ctime_nsec\":");
  // The start is one of seven runs of 40 bytes or more: whole words, the
  // last overlapping the one before.
  uint64_t diff = Word<uint64_t>(p + length - 8) ^ Word<uint64_t>(start + length - 8);
  for (size_t i = 0; i + 8 <= length; i += 8) {
    diff |= Word<uint64_t>(p + i) ^ Word<uint64_t>(start + i);
  }
  if (diff != 0) return nullptr;
  p += length;
  if (*p == '-') {
    // A failed lstat: its result and errno, nothing else.
    *s = Snapshot{-1, 0};
    if (!(p = Text(p, kFailed)) || !(p = Errno(p, &s->error))) return nullptr;
    return Byte(p, '}');
  }
  s->result = 0;
  s->error = 0;
  if (!(p = Text(p, kPresent)) || !(p = Wide(p, &s->dev)) || !(p = Text(p, kInode)) ||
      !(p = Wide(p, &s->inode)) || !(p = Text(p, kUid)) || !(p = Small(p, &s->uid)) ||
      !(p = Text(p, kGid)) || !(p = Small(p, &s->gid)) || !(p = Text(p, kMode)) ||
      !(p = Small<07777, 0>(p, &s->mode)) || !(p = Text(p, kLinks)) ||
      !(p = Small(p, &s->links)) || !(p = Text(p, kSize)) || !(p = Wide(p, &s->size)) ||
      !(p = Text(p, kMtimeSec)) || !(p = Wide(p, &s->mtime_sec)) ||
      !(p = Text(p, kMtimeNsec)) || !(p = Wide(p, &s->mtime_nsec)) ||
      !(p = Text(p, kCtimeSec)) || !(p = Wide(p, &s->ctime_sec)) ||
      !(p = Text(p, kCtimeNsec)) || !(p = Wide(p, &s->ctime_nsec))) {
    return nullptr;
  }
  return Byte(p, '}');
}

template <size_t N>
ALWAYS_INLINE const char* ReadSnapshot(const char* p, const Run<N>& start, Snapshot* s) {
  static_assert(N >= 8, "a snapshot's start is compared in whole words");
  return ReadSnapshot(p, start.bytes, N, s);
}

// A snapshot and the text it was read from, result to closing brace.
struct Read {
  const Snapshot* snapshot;
  const char* text;
  size_t length;
};

// The same, remembering the text for ReadAgain.
template <size_t N>
ALWAYS_INLINE const char* ReadSnapshot(const char* p, const Run<N>& start, Snapshot* s,
                                       Read* read) {
  const char* end = ReadSnapshot(p, start, s);
  *read = {s, p + N, static_cast<size_t>(end - (p + N))};
  return end;
}

// The second snapshot of a path: when the file held still, its text from
// the result on is the first one's byte for byte, and so is what it says.
// line_end bounds the comparison, which is longer than the padding.
template <size_t N>
ALWAYS_INLINE const char* ReadAgain(const char* p, const char* line_end, const Run<N>& start,
                                    const Read& before, Snapshot* s) {
  if (static_cast<size_t>(line_end - p) >= N + before.length &&
      std::memcmp(p + N, before.text, before.length) == 0 && Same<N>(p, start.bytes)) {
    *s = *before.snapshot;
    return p + N + before.length;
  }
  return ReadSnapshot(p, start, s);
}

const char* ReadCapture(const char* p, CaptureOutcome* c) {
  static constexpr auto kHas = Join(",\"has_security_context\":");
  static constexpr auto kBytes = Join(",\"security_context_bytes\":");
  if (!(p = Text(p, kCapture)) || !(p = Bool(p, &c->ok)) || !(p = Text(p, kErrno)) ||
      !(p = Errno(p, &c->error)) || !(p = Text(p, kHas)) ||
      !(p = Bool(p, &c->has_security_context)) || !(p = Text(p, kBytes)) ||
      !(p = Small<kMaxLabelBytes, 0>(p, &c->security_context_bytes))) {
    return nullptr;
  }
  return c->has_security_context == (c->security_context_bytes != 0) ? p : nullptr;
}

const char* ReadProbe(const char* p, LabelProbe* probe) {
  if (!(p = Text(p, kProbe)) || !(p = Errno(p, &probe->open_errno)) || !(p = Text(p, kSize)) ||
      !(p = Small(p, &probe->size)) || probe->size < -1 ||
      (probe->open_errno != 0 && probe->size != -1) || !(p = Text(p, kErrno)) ||
      !(p = Errno(p, &probe->error)) || (probe->open_errno != 0 && probe->error != 0)) {
    return nullptr;
  }
  return p;
}

template <size_t N>
const char* ReadDigest(const char* p, const Run<N>& start, Digest* d) {
  static constexpr auto kDigits = Join(",\"sha256\":\"");
  static constexpr auto kEmpty = Join(",\"sha256\":\"\"}");
  static constexpr size_t kHexDigits = sizeof(d->sha256);
  if (!(p = Text(p, start)) || !(p = Bool(p, &d->ok)) || !(p = Text(p, kErrno)) ||
      !(p = Errno(p, &d->error))) {
    return nullptr;
  }
  if (!d->ok) {
    std::memset(d->sha256, 0, sizeof(d->sha256));
    d->key = {};
    return Text(p, kEmpty);
  }
  if (!(p = Text(p, kDigits))) return nullptr;
  for (size_t i = 0; i < kHexDigits; i += 16) {
    if (!word_scan::HexBytes16(p + i, &d->key[i / 2])) return nullptr;
  }
  std::memcpy(d->sha256, p, kHexDigits);
  p += kHexDigits;
  if (!(p = Byte(p, '"'))) return nullptr;
  return Byte(p, '}');
}

const char* ReadReport(const char* p, const char* line_end, Report* r) {
  Read source, payload;
  if (!(p = Text(p, kHead)) || !(p = Small(p, &r->uid)) || !(p = Text(p, kEuid)) ||
      !(p = Small(p, &r->euid)) ||
      !(p = ReadSnapshot(p, kSourceBefore, &r->source_before, &source)) ||
      !(p = ReadSnapshot(p, kPayloadBefore, &r->payload_before, &payload)) ||
      !(p = ReadCapture(p, &r->capture)) || !(p = ReadProbe(p, &r->probe)) ||
      !(p = ReadDigest(p, kSourceHash, &r->source_hash)) ||
      !(p = ReadDigest(p, kPayloadHash, &r->payload_hash)) ||
      !(p = ReadAgain(p, line_end, kSourceAfter, source, &r->source_after)) ||
      !(p = ReadAgain(p, line_end, kPayloadAfter, payload, &r->payload_after)) ||
      !(p = ReadSnapshot(p, kStore, &r->store)) || !(p = ReadSnapshot(p, kLock, &r->lock)) ||
      !(p = ReadSnapshot(p, kActive, &r->active))) {
    return nullptr;
  }
  return Text(p, kTail);
}

}  // namespace

const char* read_report_at(const char* begin, const char* limit, Report* report) {
  // Within the longest line the reader stops at a mismatch or at the line's
  // newline, and looks at most kPadding further: all before limit plus its
  // padding. Past the newline, ReadAgain's comparison fails at the newline.
  if (static_cast<size_t>(limit - begin) < kLongestLine) return nullptr;
  const char* end = ReadReport(begin, limit, report);
  if (end == nullptr || end >= limit || *end != '\n' ||
      static_cast<size_t>(end - begin) > kLongestLine) {
    return nullptr;
  }
  return end;
}

bool parse_report_fast(std::string_view line, Report* report, LineEnd end) {
  if (line.size() > kLongestLine) return false;
  if (end == LineEnd::kFromLineReader) {
    const char* line_end = line.data() + line.size();
    return ReadReport(line.data(), line_end, report) == line_end;
  }
  char buffer[kLongestLine + kPadding];
  std::memcpy(buffer, line.data(), line.size());
  std::memset(buffer + line.size(), 0, kPadding);
  const char* line_end = buffer + line.size();
  return ReadReport(buffer, line_end, report) == line_end;
}
