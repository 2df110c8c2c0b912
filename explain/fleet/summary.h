#ifndef OTA_EXPLAIN_SUMMARY_H
#define OTA_EXPLAIN_SUMMARY_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "findings.h"
#include "heavy_hitters.h"
#include "malformed.h"
#include "report.h"

// The longest line --summary --json writes, whatever was summed up: the
// digest counters with their filters and every reason key a summary can
// hold (see the bounds below). A reader of such lines needs this much.
constexpr size_t kMaxSummaryLineBytes = size_t{4} << 20;

// Counts by a small key, only for the keys seen, in key order. Every use
// has a fixed key space, which bounds it.
class KeyCounts {
 public:
  using Item = std::pair<uint32_t, uint64_t>;
  void Add(uint32_t key, uint64_t count = 1);
  void Merge(const KeyCounts& other);
  const std::vector<Item>& items() const { return items_; }
  uint64_t total() const;
  // Most frequent first, ties by key.
  std::vector<Item> ByCount() const;

 private:
  std::vector<Item> items_;
};

// How a code's reason is counted. Keys: a word's place in its code's list;
// an errno value from 0 to 4095 (kErrnoAbove for any larger one,
// kErrnoNegative below 0); the set of differing snapshot members (1 to
// 8191). So a code has at most 8191 reason keys, and one of the errno codes
// at most 4098.
enum class ReasonKind { kNone, kWord, kErrno, kMembers };
constexpr uint32_t kMaxErrnoKey = 4095;
constexpr uint32_t kErrnoAbove = 4096;
constexpr uint32_t kErrnoNegative = 4097;
ReasonKind reason_kind(FindingCode code);
uint32_t reason_key(const Finding& finding);
// The reason as a finding's "reason" says it ("symlink", "EACCES",
// "size,mtime_sec", "4000"), or "above-4095" and "negative" for the two
// errno buckets; "" for a code without reasons.
std::string reason_text(FindingCode code, uint32_t key);
// The key of a reason text; false for a text that reason_text does not
// write for this code.
bool reason_from_text(FindingCode code, std::string_view text, uint32_t* key);

class Summary;
class SummaryReader;

// One digest member over all reports: exact counts of the expected values,
// the others in a heavy-hitters counter, and the reports without a digest
// by the finding that says why.
class DigestTotals {
 public:
  // Keys of no_digest(): the code's number times kWhyCode plus the reason
  // key; kUnexplained when no finding says why.
  static constexpr uint32_t kWhyCode = 1u << 16;
  static constexpr uint32_t kUnexplained = UINT32_MAX;

  explicit DigestTotals(std::vector<std::string> expected);

  void AddDigest(const Digest& digest);
  void AddNone(uint32_t why) { no_digest_.Add(why); }
  void Merge(const DigestTotals& other);

  // Lower-case, sorted, each once.
  const std::vector<std::string>& expected() const { return expected_; }
  const std::vector<uint64_t>& expected_counts() const { return expected_counts_; }
  uint64_t with_digest() const { return with_digest_; }
  uint64_t without_digest() const { return no_digest_.total(); }
  const HeavyHitters& others() const { return others_; }
  const KeyCounts& no_digest() const { return no_digest_; }
  // Distinct values seen; exact while distinct_exact().
  uint64_t distinct() const;
  bool distinct_exact() const { return others_.exact(); }

 private:
  friend class SummaryReader;  // parse_summary's
  std::vector<std::string> expected_;
  std::vector<uint64_t> expected_counts_;
  uint64_t with_digest_ = 0;
  HeavyHitters others_;
  KeyCounts no_digest_;
};

// Lines that were not reports, of one kind.
struct MalformedTally {
  // The longest file name kept: no path that opens is longer.
  static constexpr size_t kMaxFileBytes = 4096;
  uint64_t count = 0;
  std::string first_file;  // the earliest by file, then line, after a merge
  uint64_t first_line = 0;
};

// Totals over any number of reports, in constant memory: fixed arrays per
// code, severity and malformed kind, reason counts bounded by their key
// spaces, and two heavy-hitters counters of fixed size. Summaries of parts
// of a fleet merge into the summary of the whole: every count exactly, the
// digest counters with the same guarantee as one pass.
class Summary {
 public:
  // How a summary came to be: one pass over report lines, or a merge of
  // other summaries (which then says how many it took in and refused).
  enum class Origin { kOnePass, kMerge };
  explicit Summary(const Expectations& expected = {}, Origin origin = Origin::kOnePass);
  void AddReport(const Report& report, const Findings& findings);
  // A line that was not a report, with where it was read.
  void AddMalformed(MalformedKind kind, std::string_view file, uint64_t line);
  // Adds another summary's totals; false with *error, and nothing changed,
  // when they cannot be combined (they were made against other expected
  // digests).
  bool Merge(const Summary& other, std::string* error);
  // Adds the totals of a piece of this same pass (a part of a file read on
  // a thread of its own), as Merge does, without counting it as a summary
  // merged.
  bool Absorb(const Summary& piece, std::string* error);
  // Counts a part that a merge could not take in (not a summary, one that
  // cannot be combined, an empty or unreadable file): every refusal ends
  // here, so that the merge's "refused" count and status see it.
  void Refuse();

  bool merged() const { return origin_ == Origin::kMerge; }
  // The one-pass summaries this one stands for, however deep the merges
  // that made it: 1 for a one-pass summary. Refusals too add up through
  // merges, so the last merge of a tree says what was lost anywhere in it.
  uint64_t parts() const { return merged() ? parts_ : 1; }
  uint64_t refused() const { return refused_; }

  uint64_t reports() const { return reports_; }
  uint64_t malformed() const { return malformed_; }
  uint64_t healthy() const { return healthy_; }
  // Reports whose worst finding has this severity, the inconclusive ones
  // aside.
  uint64_t worst(Severity severity) const { return worst_[static_cast<int>(severity)]; }
  // Reports whose worst findings all go back to how the command was run.
  uint64_t inconclusive() const { return inconclusive_; }
  uint64_t count(FindingCode code) const { return counts_[static_cast<int>(code)]; }
  // Findings of this code that nothing else in their report accounts for.
  uint64_t root(FindingCode code) const { return roots_[static_cast<int>(code)]; }
  const KeyCounts& reasons(FindingCode code) const { return reasons_[static_cast<int>(code)]; }
  const MalformedTally& malformed(MalformedKind kind) const {
    return malformed_kinds_[static_cast<int>(kind)];
  }
  const DigestTotals& source() const { return source_; }
  const DigestTotals& payload() const { return payload_; }

 private:
  friend class SummaryReader;  // parse_summary's
  bool Empty() const { return reports_ == 0 && malformed_ == 0; }
  // A one-pass summary that takes in another stands for both from then on.
  void BecomeMerge();

  Origin origin_;
  uint64_t parts_ = 0;
  uint64_t refused_ = 0;
  uint64_t reports_ = 0;
  uint64_t malformed_ = 0;
  uint64_t healthy_ = 0;
  uint64_t worst_[3] = {};
  uint64_t inconclusive_ = 0;
  uint64_t counts_[kFindingCodeCount] = {};
  uint64_t roots_[kFindingCodeCount] = {};
  KeyCounts reasons_[kFindingCodeCount];
  MalformedTally malformed_kinds_[kMalformedKindCount];
  DigestTotals source_;
  DigestTotals payload_;
};

// Reads one line of --summary --json output back into *summary, replacing
// what it held; false with the first thing wrong in *error for anything
// else: another format or version, and totals that contradict each other.
bool parse_summary(std::string_view line, Summary* summary, std::string* error);

// The totals in words, the answer first: reports by worst severity, root
// causes, every code with its reasons, the digests of each member (expected
// ones first, the ten most frequent others), malformed lines by kind.
void render_summary_text(std::string* out, const Summary& summary);
// Everything a merge needs as one compact JSON line ("format"
// kSummaryFormat, "version" kSummaryVersion), at most kMaxSummaryLineBytes
// long; parse_summary reads it back.
void render_summary_json(std::string* out, const Summary& summary);

// The format name and version that --summary --json writes.
inline constexpr char kSummaryFormat[] = "ota-backup-explain-summary";
constexpr int kSummaryVersion = 2;

#endif  // OTA_EXPLAIN_SUMMARY_H
