#include "summary.h"

#include <algorithm>

#include "errno_names.h"

namespace {

constexpr const char* const* kCaptureWords = kCaptureRefusedWords;
constexpr const char* const* kDigestWords = kDigestRefusedWords;
constexpr size_t kWordsPerCode = kRefusalWordCount;
// A word that the list above does not know yet: counted, never dropped.
constexpr uint32_t kOtherWord = kWordsPerCode;
constexpr char kOtherWordText[] = "other";
constexpr uint32_t kAllMembers = (1u << 13) - 1;

struct ReasonRule {
  FindingCode code;
  ReasonKind kind;
  const char* const* words;
};

using C = FindingCode;
using K = ReasonKind;
// Every code with a reason; the others have none.
constexpr ReasonRule kReasonRules[] = {
    {C::kSourceInaccessible, K::kErrno, nullptr},
    {C::kSourceChanged, K::kMembers, nullptr},
    {C::kCaptureCloseFailed, K::kErrno, nullptr},
    {C::kCaptureRefused, K::kWord, kCaptureWords},
    {C::kCaptureFailed, K::kErrno, nullptr},
    {C::kLabelProbeFailed, K::kErrno, nullptr},
    {C::kSourceDigestRefused, K::kWord, kDigestWords},
    {C::kSourceDigestFailed, K::kErrno, nullptr},
    {C::kPayloadInaccessible, K::kErrno, nullptr},
    {C::kPayloadChanged, K::kMembers, nullptr},
    {C::kPayloadDigestRefused, K::kWord, kDigestWords},
    {C::kPayloadDigestFailed, K::kErrno, nullptr},
    {C::kStoreInaccessible, K::kErrno, nullptr},
    {C::kLockInaccessible, K::kErrno, nullptr},
    {C::kActiveInaccessible, K::kErrno, nullptr},
};

const ReasonRule* RuleOf(FindingCode code) {
  for (const ReasonRule& rule : kReasonRules) {
    if (rule.code == code) return &rule;
  }
  return nullptr;
}

// The findings that say why a member has no digest, the first present one
// counted: the digest's own refusal or failure, else the path's lstat.
struct Side {
  FindingCode why[4];
};
constexpr Side kSourceSide = {{C::kSourceDigestRefused, C::kSourceDigestFailed,
                               C::kSourceAbsent, C::kSourceInaccessible}};
constexpr Side kPayloadSide = {{C::kPayloadDigestRefused, C::kPayloadDigestFailed,
                                C::kPayloadAbsent, C::kPayloadInaccessible}};

uint32_t WhyNoDigest(const Side& side, const Findings& findings) {
  for (FindingCode code : side.why) {
    if (const Finding* f = findings.find(code)) {
      return static_cast<uint32_t>(code) * DigestTotals::kWhyCode + reason_key(*f);
    }
  }
  return DigestTotals::kUnexplained;
}

std::vector<std::string> Normalised(std::vector<std::string> values) {
  for (std::string& value : values) {
    for (char& c : value) c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
  }
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

// The earlier of two places, by file name, then line.
bool Earlier(const MalformedTally& a, const MalformedTally& b) {
  if (a.count == 0) return false;
  if (b.count == 0) return true;
  return a.first_file != b.first_file ? a.first_file < b.first_file
                                      : a.first_line < b.first_line;
}

}  // namespace

void KeyCounts::Add(uint32_t key, uint64_t count) {
  const auto at = std::lower_bound(items_.begin(), items_.end(), Item{key, 0},
                                   [](const Item& a, const Item& b) { return a.first < b.first; });
  if (at != items_.end() && at->first == key) {
    at->second += count;
  } else {
    items_.insert(at, Item{key, count});
  }
}

void KeyCounts::Merge(const KeyCounts& other) {
  for (const Item& item : other.items_) Add(item.first, item.second);
}

uint64_t KeyCounts::total() const {
  uint64_t sum = 0;
  for (const Item& item : items_) sum += item.second;
  return sum;
}

std::vector<KeyCounts::Item> KeyCounts::ByCount() const {
  std::vector<Item> sorted = items_;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Item& a, const Item& b) { return a.second > b.second; });
  return sorted;
}

ReasonKind reason_kind(FindingCode code) {
  const ReasonRule* rule = RuleOf(code);
  return rule == nullptr ? ReasonKind::kNone : rule->kind;
}

uint32_t reason_key(const Finding& f) {
  const ReasonRule* rule = RuleOf(f.code);
  if (rule == nullptr) return 0;
  switch (rule->kind) {
    case ReasonKind::kWord:
      for (uint32_t i = 0; i < kWordsPerCode && f.word != nullptr; ++i) {
        if (std::string_view(rule->words[i]) == f.word) return i;
      }
      return kOtherWord;
    case ReasonKind::kErrno:
      if (f.error < 0) return kErrnoNegative;
      return f.error > static_cast<int32_t>(kMaxErrnoKey) ? kErrnoAbove
                                                          : static_cast<uint32_t>(f.error);
    case ReasonKind::kMembers:
      return f.members & kAllMembers;
    case ReasonKind::kNone:
      break;
  }
  return 0;
}

std::string reason_text(FindingCode code, uint32_t key) {
  const ReasonRule* rule = RuleOf(code);
  if (rule == nullptr) return "";
  switch (rule->kind) {
    case ReasonKind::kWord:
      return key < kWordsPerCode ? rule->words[key] : kOtherWordText;
    case ReasonKind::kErrno: {
      if (key == kErrnoAbove) return "above-4095";
      if (key == kErrnoNegative) return "negative";
      const char* name = linux_errno_name(key);
      return name != nullptr ? name : std::to_string(key);
    }
    case ReasonKind::kMembers:
      return differing_member_names(key);
    case ReasonKind::kNone:
      break;
  }
  return "";
}

bool reason_from_text(FindingCode code, std::string_view text, uint32_t* key) {
  const ReasonRule* rule = RuleOf(code);
  if (rule == nullptr || text.empty()) return false;
  uint32_t candidate = 0;
  switch (rule->kind) {
    case ReasonKind::kWord:
      candidate = kOtherWord;
      for (uint32_t i = 0; i < kWordsPerCode; ++i) {
        if (text == rule->words[i]) candidate = i;
      }
      break;
    case ReasonKind::kErrno:
      if (text == "above-4095") {
        candidate = kErrnoAbove;
      } else if (text == "negative") {
        candidate = kErrnoNegative;
      } else if (text.size() <= 4 && std::all_of(text.begin(), text.end(),
                                                 [](char c) { return c >= '0' && c <= '9'; })) {
        candidate = static_cast<uint32_t>(std::stoul(std::string(text)));
      } else {
        for (uint32_t value = 0; value <= kMaxErrnoKey; ++value) {
          const char* name = linux_errno_name(value);
          if (name != nullptr && text == name) candidate = value;
        }
      }
      break;
    case ReasonKind::kMembers:
      for (size_t begin = 0; begin <= text.size();) {
        const size_t comma = std::min(text.find(',', begin), text.size());
        const std::string_view name = text.substr(begin, comma - begin);
        for (uint32_t bit = 0; bit < 13; ++bit) {
          if (name == differing_member_names(1u << bit)) candidate |= 1u << bit;
        }
        begin = comma + 1;
      }
      if (candidate == 0) return false;
      break;
    case ReasonKind::kNone:
      return false;
  }
  // Only the text that would be written for the key is that key's text.
  if (candidate > kErrnoNegative && rule->kind != ReasonKind::kMembers) return false;
  if (reason_text(code, candidate) != text) return false;
  *key = candidate;
  return true;
}

DigestTotals::DigestTotals(std::vector<std::string> expected)
    : expected_(Normalised(std::move(expected))), expected_counts_(expected_.size(), 0) {}

void DigestTotals::AddDigest(const Digest& digest) {
  ++with_digest_;
  const std::string_view hex = digest.hex();
  const auto at = std::lower_bound(expected_.begin(), expected_.end(), hex);
  if (at != expected_.end() && *at == hex) {
    ++expected_counts_[static_cast<size_t>(at - expected_.begin())];
    return;
  }
  DigestKey key;
  if (digest_key_from_hex(hex, &key)) others_.Add(key);
}

void DigestTotals::Merge(const DigestTotals& other) {
  with_digest_ += other.with_digest_;
  for (size_t i = 0; i < expected_counts_.size() && i < other.expected_counts_.size(); ++i) {
    expected_counts_[i] += other.expected_counts_[i];
  }
  others_.Merge(other.others_);
  no_digest_.Merge(other.no_digest_);
}

uint64_t DigestTotals::distinct() const {
  uint64_t seen = others_.size();
  for (uint64_t count : expected_counts_) seen += count != 0 ? 1 : 0;
  return seen;
}

Summary::Summary(const Expectations& expected, Origin origin)
    : origin_(origin), source_(expected.source_sha256), payload_(expected.payload_sha256) {}

void Summary::Refuse() {
  BecomeMerge();
  ++refused_;
}

void Summary::BecomeMerge() {
  parts_ = parts();
  origin_ = Origin::kMerge;
}

void Summary::AddReport(const Report& report, const Findings& findings) {
  ++reports_;
  Severity worst;
  if (report_verdict(findings) == Verdict::kInconclusive) {
    ++inconclusive_;
  } else if (findings.worst(&worst)) {
    ++worst_[static_cast<int>(worst)];
  } else {
    ++healthy_;
  }
  for (const Finding& f : findings) {
    const int code = static_cast<int>(f.code);
    ++counts_[code];
    if (!f.has_cause) ++roots_[code];
    if (reason_kind(f.code) != ReasonKind::kNone) reasons_[code].Add(reason_key(f));
  }
  const struct {
    const Digest& digest;
    const Side& side;
    DigestTotals* totals;
  } kMembers[] = {{report.source_hash, kSourceSide, &source_},
                  {report.payload_hash, kPayloadSide, &payload_}};
  for (const auto& member : kMembers) {
    if (member.digest.ok) {
      member.totals->AddDigest(member.digest);
    } else {
      member.totals->AddNone(WhyNoDigest(member.side, findings));
    }
  }
}

void Summary::AddMalformed(MalformedKind kind, std::string_view file, uint64_t line) {
  ++malformed_;
  MalformedTally& tally = malformed_kinds_[static_cast<int>(kind)];
  if (tally.count++ == 0) {
    tally.first_file = std::string(file.substr(0, MalformedTally::kMaxFileBytes));
    tally.first_line = line;
  }
}

bool Summary::Merge(const Summary& other, std::string* error) {
  // Read first: other may be this summary itself.
  const uint64_t parts = other.parts();
  const uint64_t refused = other.refused_;
  if (!Absorb(other, error)) return false;
  BecomeMerge();
  parts_ += parts;
  refused_ += refused;
  return true;
}

bool Summary::Absorb(const Summary& other, std::string* error) {
  if (&other == this) {
    const Summary copy = other;
    return Absorb(copy, error);
  }
  // Every other count is bounded by these two, in a summary that one pass
  // made or parse_summary read: when they add up, all do.
  uint64_t sum;
  if (__builtin_add_overflow(reports_, other.reports_, &sum) ||
      __builtin_add_overflow(malformed_, other.malformed_, &sum)) {
    *error = "together the summaries count more lines than 64 bits hold";
    return false;
  }
  const auto expected = [](const Summary& s) {
    return std::make_pair(s.source_.expected(), s.payload_.expected());
  };
  if (expected(*this) != expected(other)) {
    // Mismatches and the expected counts depend on the expected digests:
    // only a summary that holds nothing yet may take another's.
    if (!Empty() && !other.Empty()) {
      *error = "the summaries were made against other expected digests "
               "(--source-sha256, --payload-sha256)";
      return false;
    }
    const bool take = Empty() && (!other.Empty() || expected(other) < expected(*this));
    if (take) {
      source_ = DigestTotals(other.source_.expected());
      payload_ = DigestTotals(other.payload_.expected());
    }
  }
  reports_ += other.reports_;
  malformed_ += other.malformed_;
  healthy_ += other.healthy_;
  for (int i = 0; i < 3; ++i) worst_[i] += other.worst_[i];
  inconclusive_ += other.inconclusive_;
  for (int i = 0; i < kFindingCodeCount; ++i) {
    counts_[i] += other.counts_[i];
    roots_[i] += other.roots_[i];
    reasons_[i].Merge(other.reasons_[i]);
  }
  for (int i = 0; i < kMalformedKindCount; ++i) {
    MalformedTally& mine = malformed_kinds_[i];
    const MalformedTally& theirs = other.malformed_kinds_[i];
    if (Earlier(theirs, mine)) {
      mine.first_file = theirs.first_file;
      mine.first_line = theirs.first_line;
    }
    mine.count += theirs.count;
  }
  source_.Merge(other.source_);
  payload_.Merge(other.payload_);
  return true;
}
