/*
 * Counts reports, their findings and their digests: AddReport raises the report total and a
 * counter per finding code, then passes the source and payload digests to two DigestTally members,
 * which count each distinct 64-byte digest in a capped hash map.
 */
#include "summary.h"

#include <algorithm>
#include <cstring>

size_t DigestTally::KeyHash::operator()(const Key& key) const {
  // The digits are already uniformly spread: a few of them make the hash.
  uint64_t h;
  // Reads the first and last eight of the 64 key bytes; memcpy avoids an unaligned load.
  std::memcpy(&h, key.data(), sizeof(h));
  uint64_t g;
  std::memcpy(&g, key.data() + 56, sizeof(g));
  return static_cast<size_t>(h * 0x9e3779b97f4a7c15ULL ^ g);
}

void DigestTally::Add(const Digest& digest) {
  if (!digest.ok) {
    ++none_;
    return;
  }
  Key key;
  std::memcpy(key.data(), digest.sha256, key.size());
  const auto found = counts_.find(key);
  if (found != counts_.end()) {
    ++found->second;
  } else if (counts_.size() < kMaxDistinctDigests) {
    counts_.emplace(key, 1);
  } else {
    ++other_;
  }
}

std::vector<std::pair<std::string, uint64_t>> DigestTally::Sorted() const {
  std::vector<std::pair<std::string, uint64_t>> values;
  values.reserve(counts_.size());
  for (const auto& entry : counts_) {
    values.emplace_back(std::string(entry.first.data(), entry.first.size()), entry.second);
  }
  // Highest count first, then by string: counts {c:5, b:3, a:3} sort as c, a, b.
  std::sort(values.begin(), values.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  return values;
}

void Summary::AddReport(const Report& report, const Findings& findings) {
  ++reports_;
  for (const Finding& finding : findings) ++counts_[static_cast<int>(finding.code)];
  source_.Add(report.source_hash);
  payload_.Add(report.payload_hash);
}

double Summary::share(FindingCode code) const {
  // Zero reports give 0, not NaN.
  return reports_ == 0 ? 0.0 : static_cast<double>(count(code)) / static_cast<double>(reports_);
}

void Summary::AddMalformed(MalformedKind, std::string_view, uint64_t) { ++malformed_; }

bool Summary::Merge(const Summary&, std::string* error) {
  *error = "merging is not built yet";
  return false;
}

bool parse_summary(std::string_view, Summary*, std::string* error) {
  *error = "not a summary";
  return false;
}
