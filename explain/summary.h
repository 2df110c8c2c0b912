#ifndef OTA_EXPLAIN_SUMMARY_H
#define OTA_EXPLAIN_SUMMARY_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "findings.h"
#include "malformed.h"
#include "report.h"

// How often each digest value was seen, for one member. At most
// kMaxDistinctDigests values are tracked; later new values are only counted
// as "other", so no input grows the table without bound.
class DigestTally {
 public:
  static constexpr size_t kMaxDistinctDigests = 1000;

  void Add(const Digest& digest);

  // Tracked values, most frequent first (ties by value).
  std::vector<std::pair<std::string, uint64_t>> Sorted() const;
  uint64_t other() const { return other_; }  // values beyond the tracked ones
  uint64_t none() const { return none_; }    // reports without a digest

 private:
  using Key = std::array<char, 64>;
  struct KeyHash {
    size_t operator()(const Key& key) const;
  };
  std::unordered_map<Key, uint64_t, KeyHash> counts_;
  uint64_t other_ = 0;
  uint64_t none_ = 0;
};

// Totals over any number of reports, in constant memory.
class Summary {
 public:
  explicit Summary(const Expectations& expected = {}) : expected_(expected) {}
  void AddReport(const Report& report, const Findings& findings);
  // A line that was not a report, with where it was read.
  void AddMalformed(MalformedKind kind, std::string_view file, uint64_t line);
  // Adds another summary's totals; false with *error when they cannot be
  // combined.
  bool Merge(const Summary& other, std::string* error);

  uint64_t reports() const { return reports_; }
  uint64_t malformed() const { return malformed_; }
  uint64_t count(FindingCode code) const { return counts_[static_cast<int>(code)]; }
  // count / reports, 0 without reports.
  double share(FindingCode code) const;
  const DigestTally& source() const { return source_; }
  const DigestTally& payload() const { return payload_; }

 private:
  Expectations expected_;
  uint64_t reports_ = 0;
  uint64_t malformed_ = 0;
  uint64_t counts_[kFindingCodeCount] = {};
  DigestTally source_;
  DigestTally payload_;
};

// Reads one line of --summary --json output back into *summary; false with
// the first thing wrong in *error for anything else, another format or
// version included.
bool parse_summary(std::string_view line, Summary* summary, std::string* error);

#endif  // OTA_EXPLAIN_SUMMARY_H
