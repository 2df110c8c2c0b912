// SPDX-License-Identifier: Apache-2.0
#ifndef OTA_EXPLAIN_SUMMARY_H
#define OTA_EXPLAIN_SUMMARY_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bars.h"
#include "cohorts.h"
#include "distinct_counter.h"
#include "findings.h"
#include "heavy_hitters.h"
#include "malformed.h"
#include "report.h"
#include "tags.h"

// The longest line --summary --json writes, whatever was summed up: the
// digest counters with their filters, every reason key a summary can hold
// (see the bounds below), and with --by a thousand cohorts whose device
// counters all hold registers. A reader of such lines needs this much.
constexpr size_t kMaxSummaryLineBytes = size_t{32} << 20;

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
// A finding of this code whose reason_key() is key: what a summary keeps of
// a finding, made a finding again.
Finding finding_with_reason(FindingCode code, uint32_t key);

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

// What shaped a summary: only summaries of the same shape merge, since the
// same report counts differently under other expected digests, filters or
// fields.
struct SummaryShape {
  Expectations expected;
  // --where filters as given ("lock-present", "capture-refused:symlink").
  std::vector<std::string> where;
  bool tagged = false;
  std::vector<std::string> fields;  // --fields names
  std::string by;                   // the --by fields, named or numbered; "" for none
  // Each device counted once, by its latest report (--latest): the last
  // line, or with latest_by the greatest value of that field.
  bool latest = false;
  std::string latest_by;
  // Digests lower-case, sorted and each once; filters sorted and each once.
  SummaryShape Normalised() const;
  bool operator==(const SummaryShape& other) const;
  bool operator!=(const SummaryShape& other) const { return !(*this == other); }
};

// A one-pass summary's identity: 32 lower-case hexadecimal digits, drawn at
// random when the pass starts.
std::string new_summary_identity();

// Totals over any number of reports, in bounded memory: fixed arrays per
// code, verdict and malformed kind, reason counts bounded by their key
// spaces, two heavy-hitters counters of fixed size, with tagged lines a
// distinct-device counter per count (see devices below), and with --by a
// cohort table of fixed size. Summaries of parts of a fleet merge into the
// summary of the whole: every count exactly, the digest counters and the
// cohorts with the same guarantee as one pass, the device counters as if
// counted in one pass.
class Summary {
 public:
  // Reason keys per code that carry device counts: the smallest ones, so
  // that which ones do does not depend on the order of lines or merges.
  static constexpr size_t kReasonDevices = 16;
  // How a summary came to be: one pass over report lines, or a merge of
  // other summaries (which then says how many it took in and refused).
  enum class Origin { kOnePass, kMerge };

  explicit Summary(const Expectations& expected = {}, Origin origin = Origin::kOnePass);
  explicit Summary(const SummaryShape& shape);
  // Marks this as one pass with this identity (new_summary_identity()).
  void Identify(const std::string& identity);
  // fields: the line's tag fields when the summary is tagged (the first is
  // the device; the --by field picks the cohort), else nullptr.
  void AddReport(const Report& report, const Findings& findings,
                 const TagFields* fields = nullptr);
  // The same for a report whose verdict, device and cohort value are
  // known: a tagged summary's device's latest report.
  void AddReport(Verdict verdict, const Report& report, const Findings& findings,
                 std::string_view device, std::string_view cohort);
  // The cohort value of a line with these fields ("" without --by);
  // scratch holds it when it is not one field's value.
  std::string_view CohortOf(const TagFields& fields, std::string* scratch) const;
  // A line that was not a report, with where it was read.
  void AddMalformed(MalformedKind kind, std::string_view file, uint64_t line);
  // Of such a line whose tag fields read (a --tagged line cut short or
  // garbled after them): the line in its cohort too, with --by. Only the
  // cohort: AddMalformed counts it in the fleet.
  void AddUnreadable(const TagFields& fields);
  // Adds another summary's totals; false with *error, and nothing changed,
  // when they cannot be combined: made with other options (shape), holding
  // a one-pass summary that this one holds already, or, of latest reports,
  // sharing more devices than the device counters' error explains.
  bool Merge(const Summary& other, std::string* error);
  // The same for a summary given up by its owner: its cohorts are moved in.
  bool Merge(Summary&& other, std::string* error);
  // Adds the totals of a piece of this same pass (a part of a file read on
  // a thread of its own), as Merge does, without counting it as a summary
  // merged.
  bool Absorb(const Summary& piece, std::string* error);
  bool Absorb(Summary&& piece, std::string* error);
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

  const SummaryShape& shape() const { return shape_; }
  bool tagged() const { return shape_.tagged; }
  // The identities of the one-pass summaries merged into this one, sorted.
  const std::vector<std::string>& identities() const { return identities_; }

  // The whole fleet by verdict and code, with devices when tagged.
  const GroupCounts& fleet() const { return fleet_; }
  uint64_t reports() const { return fleet_.reports(); }
  uint64_t malformed() const { return malformed_; }
  uint64_t healthy() const { return fleet_.verdict(Verdict::kHealthy); }
  uint64_t verdict(Verdict verdict) const { return fleet_.verdict(verdict); }
  // Reports whose worst finding has this severity (inconclusive ones are
  // among the problems here).
  uint64_t worst(Severity severity) const;
  uint64_t count(FindingCode code) const { return fleet_.count(code); }
  // Findings of this code that nothing else in their report accounts for.
  uint64_t root(FindingCode code) const { return fleet_.root(code); }
  const KeyCounts& reasons(FindingCode code) const { return reasons_[static_cast<int>(code)]; }

  // Devices, when tagged (empty counters otherwise): with any report, with
  // a finding of a code, with it as a root cause, and with a reason of it
  // (nullptr for a reason key beyond the kReasonDevices smallest).
  DistinctCounter devices() const { return fleet_.devices(); }
  const DistinctCounter& code_devices(FindingCode code) const {
    return code_devices_[static_cast<int>(code)];
  }
  const DistinctCounter& root_devices(FindingCode code) const {
    return root_devices_[static_cast<int>(code)];
  }
  const DistinctCounter* reason_devices(FindingCode code, uint32_t key) const;

  // With --by: a row per value of the field. Empty otherwise.
  const CohortTable& cohorts() const { return cohorts_; }
  const MalformedTally& malformed(MalformedKind kind) const {
    return malformed_kinds_[static_cast<int>(kind)];
  }
  const DigestTotals& source() const { return source_; }
  const DigestTotals& payload() const { return payload_; }

 private:
  friend class SummaryReader;  // parse_summary's
  using ReasonDevices = std::vector<std::pair<uint32_t, DistinctCounter>>;
  bool Empty() const { return reports() == 0 && malformed_ == 0; }
  static void MergeReasonDevices(ReasonDevices* mine, const ReasonDevices& theirs);
  // A one-pass summary that takes in another stands for both from then on.
  void BecomeMerge();
  void Add(Verdict verdict, const Report& report, const Findings& findings,
           const uint64_t* device, std::string_view cohort);
  // Of two summaries of latest reports: false with *error when they share
  // devices beyond what their counters' error explains.
  bool Disjoint(const Summary& other, std::string* error) const;

  SummaryShape shape_;
  Origin origin_ = Origin::kOnePass;
  uint64_t parts_ = 0;
  uint64_t refused_ = 0;
  std::vector<size_t> by_indices_;  // the --by fields' places, when shape_.by is set
  std::string cohort_;              // a cohort value over several fields, reused
  std::vector<std::string> identities_;
  uint64_t malformed_ = 0;
  GroupCounts fleet_;
  KeyCounts reasons_[kFindingCodeCount];
  DistinctCounter code_devices_[kFindingCodeCount];
  DistinctCounter root_devices_[kFindingCodeCount];
  ReasonDevices reason_devices_[kFindingCodeCount];  // by key, at most kReasonDevices
  CohortTable cohorts_;
  MalformedTally malformed_kinds_[kMalformedKindCount];
  DigestTotals source_;
  DigestTotals payload_;
};

// Reads one line of --summary --json output back into *summary, replacing
// what it held; false with the first thing wrong in *error for anything
// else: another format or version, and totals that contradict each other.
bool parse_summary(std::string_view line, Summary* summary, std::string* error);

// The totals in words, the answer first: reports (and devices) by verdict,
// root causes, every code with its reasons, with --by the cohorts, the
// digests of each member (expected ones first, the ten most frequent
// others), malformed lines by kind.
// With --by, each cohort's row has a bar of its reports by verdict, drawn
// as style allows.
void render_summary_text(std::string* out, const Summary& summary, const TextStyle& style = {});
// Everything a merge needs as one compact JSON line ("format"
// kSummaryFormat, "version" kSummaryVersion), at most kMaxSummaryLineBytes
// long; parse_summary reads it back.
void render_summary_json(std::string* out, const Summary& summary);
// The same line written to a stream in pieces of 64 KiB, so that memory
// does not grow by a line's length; false when a write failed.
bool write_summary_json(std::FILE* file, const Summary& summary);

// The format name and version that --summary --json writes.
inline constexpr char kSummaryFormat[] = "ota-backup-explain-summary";
constexpr int kSummaryVersion = 3;

#endif  // OTA_EXPLAIN_SUMMARY_H
