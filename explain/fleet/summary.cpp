// SPDX-License-Identifier: Apache-2.0
#include "summary.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <random>
#include <tuple>

#include "errno_names.h"

namespace {

// Each refusal word list is indexed by a word's key, and both lists hold kWordsPerCode words, so
// keys 0 to kWordsPerCode - 1 name a listed word.
constexpr const char* const* kCaptureWords = kCaptureRefusedWords;
constexpr const char* const* kDigestWords = kDigestRefusedWords;
constexpr size_t kWordsPerCode = kRefusalWordCount;
// A word that the list above does not know yet: counted, never dropped.
constexpr uint32_t kOtherWord = kWordsPerCode;
// The text written for kOtherWord; reason_from_text accepts this exact text back as kOtherWord,
// and no other unlisted word.
constexpr char kOtherWordText[] = "other";
// The low 13 bits, one per member name that reason_from_text tries; reason_key masks a members
// reason to these bits.
constexpr uint32_t kAllMembers = (1u << 13) - 1;

// Says what kind of reason key a code's findings carry; words is set only for kWord rules and
// indexes that code's word list.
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

// A linear search of the table; a null result means the code has no reason, which callers turn
// into kNone, key 0 or empty text.
const ReasonRule* RuleOf(FindingCode code) {
  for (const ReasonRule& rule : kReasonRules) {
    if (rule.code == code) return &rule;
  }
  return nullptr;
}

// The findings that say why a member has no digest, the first present one
// counted: the digest's own refusal or failure, else the path's lstat.
struct Side {
  // Tried in this order, so a digest refusal or failure is counted ahead of an absent or
  // inaccessible path when several are present.
  FindingCode why[4];
};
constexpr Side kSourceSide = {{C::kSourceDigestRefused, C::kSourceDigestFailed,
                               C::kSourceAbsent, C::kSourceInaccessible}};
constexpr Side kPayloadSide = {{C::kPayloadDigestRefused, C::kPayloadDigestFailed,
                                C::kPayloadAbsent, C::kPayloadInaccessible}};

// The key is the first present code times kWhyCode plus that finding's reason key; when none of
// the four is present, kUnexplained is counted.
uint32_t WhyNoDigest(const Side& side, const Findings& findings) {
  for (FindingCode code : side.why) {
    if (const Finding* f = findings.find(code)) {
      return static_cast<uint32_t>(code) * DigestTotals::kWhyCode + reason_key(*f);
    }
  }
  return DigestTotals::kUnexplained;
}

// Lowercases only the letters A to F, then sorts and drops duplicates: {"AB", "ab", "01"} becomes
// {"01", "ab"}, which the lower_bound lookups in DigestTotals rely on.
std::vector<std::string> SortedLower(std::vector<std::string> values) {
  for (std::string& value : values) {
    for (char& c : value) c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
  }
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

// The earlier of two places, by file name, then line.
bool Earlier(const MalformedTally& a, const MalformedTally& b) {
  // A count of zero means no place was recorded, so an empty tally is never earlier and any
  // recorded tally beats an empty one.
  if (a.count == 0) return false;
  if (b.count == 0) return true;
  return a.first_file != b.first_file ? a.first_file < b.first_file
                                      : a.first_line < b.first_line;
}

// Values are joined with commas; an empty list gives "none".
std::string Listed(const std::vector<std::string>& values) {
  std::string text;
  for (const std::string& value : values) text += (text.empty() ? "" : ",") + value;
  return text.empty() ? "none" : text;
}

// Renders latest as "no", "yes", or "by " followed by latest_by.
std::string Latest(const SummaryShape& shape) {
  if (!shape.latest) return "no";
  return shape.latest_by.empty() ? "yes" : "by " + shape.latest_by;
}

// The first option in which two shapes differ, both ways, in words.
std::string ShapeDifference(const SummaryShape& a, const SummaryShape& b) {
  // Listed in option order, so the first differing option is the one reported, for example "--by
  // region, not none as in the summaries before it", with b's value first.
  const struct {
    const char* option;
    std::string mine;
    std::string theirs;
  } kParts[] = {
      {"--source-sha256", Listed(a.expected.source_sha256), Listed(b.expected.source_sha256)},
      {"--payload-sha256", Listed(a.expected.payload_sha256), Listed(b.expected.payload_sha256)},
      {"--where", Listed(a.where), Listed(b.where)},
      {"--tagged", a.tagged ? "yes" : "no", b.tagged ? "yes" : "no"},
      {"--fields", Listed(a.fields), Listed(b.fields)},
      {"--by", a.by.empty() ? "none" : a.by, b.by.empty() ? "none" : b.by},
      {"--latest", Latest(a), Latest(b)},
  };
  for (const auto& part : kParts) {
    if (part.mine != part.theirs) {
      return std::string(part.option) + " " + part.theirs + ", not " + part.mine +
             " as in the summaries before it";
    }
  }
  // Reached when every part renders the same text though the shapes differ, as with an empty where
  // list and a list whose only value is empty, since both render as none.
  return "the options differ";
}

// An order of shapes, so that merging summaries that hold nothing gives one
// shape whichever came first.
bool ShapeBefore(const SummaryShape& a, const SummaryShape& b) {
  // Compares the same fields as operator==, so equal shapes are never before one another and the
  // order is strict.
  return std::tie(a.expected.source_sha256, a.expected.payload_sha256, a.where, a.tagged,
                  a.fields, a.by, a.latest, a.latest_by) <
         std::tie(b.expected.source_sha256, b.expected.payload_sha256, b.where, b.tagged,
                  b.fields, b.by, b.latest, b.latest_by);
}

}  // namespace

// items_ stays sorted by key with each key once: a binary search finds the key, then its count is
// added to, or a new item is inserted in place at linear cost.
void KeyCounts::Add(uint32_t key, uint64_t count) {
  const auto at = std::lower_bound(items_.begin(), items_.end(), Item{key, 0},
                                   [](const Item& a, const Item& b) { return a.first < b.first; });
  if (at != items_.end() && at->first == key) {
    at->second += count;
  } else {
    items_.insert(at, Item{key, count});
  }
}

// The result is the same as adding each of other's items one at a time.
void KeyCounts::Merge(const KeyCounts& other) {
  for (const Item& item : other.items_) Add(item.first, item.second);
}

uint64_t KeyCounts::total() const {
  uint64_t sum = 0;
  for (const Item& item : items_) sum += item.second;
  return sum;
}

// Sorts by count, highest first; the sort is stable and items_ is sorted by key, so ties keep
// ascending key order.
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

// Words become their list index, or kOtherWord when the word is unmatched or null, since the loop
// stops at once on null. An errno below zero becomes kErrnoNegative, one above kMaxErrnoKey
// becomes kErrnoAbove, and any other errno is its own key.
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

// Builds a finding that reason_key maps back to key; a word key at or beyond kWordsPerCode leaves
// the word null, which reason_key counts as kOtherWord.
Finding finding_with_reason(FindingCode code, uint32_t key) {
  Finding f;
  f.code = code;
  switch (reason_kind(code)) {
    case ReasonKind::kWord:
      // No word at all is counted as an unknown one.
      f.word = key < kWordsPerCode ? RuleOf(code)->words[key] : nullptr;
      break;
    case ReasonKind::kErrno:
      f.error = key == kErrnoNegative ? -1 : static_cast<int32_t>(key);
      break;
    case ReasonKind::kMembers:
      f.members = key;
      break;
    case ReasonKind::kNone:
      break;
  }
  return f;
}

// An errno with no Linux name is written as its decimal number; kErrnoAbove and kErrnoNegative
// have fixed words.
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

// Finds a candidate key, then accepts it only if reason_text gives back exactly this text, so each
// key has one spelling: "0012" parses to 12 but is refused, since 12 is written as its name or as
// "12".
bool reason_from_text(FindingCode code, std::string_view text, uint32_t* key) {
  const ReasonRule* rule = RuleOf(code);
  if (rule == nullptr || text.empty()) return false;
  uint32_t candidate = 0;
  switch (rule->kind) {
    case ReasonKind::kWord:
      candidate = kOtherWord;
      // An unlisted word leaves kOtherWord as the candidate, and the round trip then refuses every
      // text except "other".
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
      // Splits on commas, with begin allowed to equal size so that a trailing empty part is read;
      // a missing comma yields npos, which is clamped to the end, and begin then moves past it to
      // stop the loop.
      for (size_t begin = 0; begin <= text.size();) {
        const size_t comma = std::min(text.find(',', begin), text.size());
        const std::string_view name = text.substr(begin, comma - begin);
        // Each part sets the bit whose single name it matches; parts matching no name set nothing,
        // and the round trip then refuses the text.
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

// The expected digests are lowercased, sorted and unique, with one zeroed count each in the same
// order.
DigestTotals::DigestTotals(std::vector<std::string> expected)
    : expected_(SortedLower(std::move(expected))), expected_counts_(expected_.size(), 0) {}

// Every digest adds to with_digest_. An expected digest adds to its own count; any other goes to
// others_ by its binary key. A digest with an empty key whose hex does not parse is counted in
// with_digest_ only.
void DigestTotals::AddDigest(const Digest& digest) {
  ++with_digest_;
  const std::string_view hex = digest.hex();
  const auto at = std::lower_bound(expected_.begin(), expected_.end(), hex);
  if (at != expected_.end() && *at == hex) {
    ++expected_counts_[static_cast<size_t>(at - expected_.begin())];
    return;
  }
  // The parser made the key; a digest made by hand may not have.
  DigestKey key = digest.key;
  if (key == DigestKey{} && !digest_key_from_hex(hex, &key)) return;
  others_.Add(key);
}

void DigestTotals::Merge(const DigestTotals& other) {
  with_digest_ += other.with_digest_;
  // Counts are added index by index, up to the shorter of the two lists.
  for (size_t i = 0; i < expected_counts_.size() && i < other.expected_counts_.size(); ++i) {
    expected_counts_[i] += other.expected_counts_[i];
  }
  others_.Merge(other.others_);
  no_digest_.Merge(other.no_digest_);
}

// Each expected digest counts once if it was seen at all, on top of others_.size().
uint64_t DigestTotals::distinct() const {
  uint64_t seen = others_.size();
  for (uint64_t count : expected_counts_) seen += count != 0 ? 1 : 0;
  return seen;
}

// Digest lists are lowercased, sorted and unique, and where is sorted and unique, so shapes given
// in another order compare equal; fields and by keep their order.
SummaryShape SummaryShape::Normalised() const {
  SummaryShape shape = *this;
  shape.expected.source_sha256 = SortedLower(expected.source_sha256);
  shape.expected.payload_sha256 = SortedLower(expected.payload_sha256);
  std::sort(shape.where.begin(), shape.where.end());
  shape.where.erase(std::unique(shape.where.begin(), shape.where.end()), shape.where.end());
  return shape;
}

// Origin, identities and counts are not part of a shape.
bool SummaryShape::operator==(const SummaryShape& other) const {
  return expected.source_sha256 == other.expected.source_sha256 &&
         expected.payload_sha256 == other.expected.payload_sha256 && where == other.where &&
         tagged == other.tagged && fields == other.fields && by == other.by &&
         latest == other.latest && latest_by == other.latest_by;
}

// Four 32-bit draws, each written as eight lowercase hex digits starting from its top nibble, give
// 32 characters.
std::string new_summary_identity() {
  std::random_device random;
  static const char kDigits[] = "0123456789abcdef";
  std::string identity;
  for (int word = 0; word < 4; ++word) {
    const uint32_t bits = random();
    for (int i = 7; i >= 0; --i) identity += kDigits[bits >> (4 * i) & 15];
  }
  return identity;
}

Summary::Summary(const Expectations& expected, Origin origin)
    : Summary(SummaryShape{expected, {}, false, {}, {}, false, {}}) {
  origin_ = origin;
}

Summary::Summary(const SummaryShape& shape)
    : shape_(shape.Normalised()),
      source_(shape_.expected.source_sha256),
      payload_(shape_.expected.payload_sha256) {
  // If the by fields cannot be resolved to indices, cohorts are keyed by field 0.
  if (!shape_.by.empty() && !by_indices(shape_.by, shape_.fields, &by_indices_)) {
    by_indices_ = {0};
  }
}

void Summary::Identify(const std::string& identity) { identities_ = {identity}; }

// A refused part still becomes a merge and is counted as refused.
void Summary::Refuse() {
  BecomeMerge();
  ++refused_;
}

void Summary::BecomeMerge() {
  // parts_ takes the value parts() has while origin_ still holds its old origin.
  parts_ = parts();
  origin_ = Origin::kMerge;
}

uint64_t Summary::worst(Severity severity) const {
  // The verdict ordinal is the severity's plus one; kProblem also counts inconclusive reports.
  const uint64_t count = fleet_.verdict(static_cast<Verdict>(static_cast<int>(severity) + 1));
  return severity == Severity::kProblem ? count + fleet_.verdict(Verdict::kInconclusive) : count;
}

const DistinctCounter* Summary::reason_devices(FindingCode code, uint32_t key) const {
  // A linear search of the short list kept for code; null when the key was never seen or was
  // dropped for lack of room.
  for (const auto& item : reason_devices_[static_cast<int>(code)]) {
    if (item.first == key) return &item.second;
  }
  return nullptr;
}

// Keeps the list sorted by key and at most kReasonDevices long, so the lowest keys are kept: if
// the list is full with keys {2, 5} and holds at most two, key 3 goes in and 5 is dropped, while
// key 7 is skipped.
void Summary::MergeReasonDevices(ReasonDevices* mine, const ReasonDevices& theirs) {
  for (const auto& item : theirs) {
    const auto at = std::lower_bound(
        mine->begin(), mine->end(), item.first,
        [](const std::pair<uint32_t, DistinctCounter>& a, uint32_t key) { return a.first < key; });
    if (at != mine->end() && at->first == item.first) {
      at->second.Merge(item.second);
    } else if (mine->size() < kReasonDevices || at != mine->end()) {
      mine->insert(at, item);
      if (mine->size() > kReasonDevices) mine->pop_back();
    }
  }
}

// With one by field, the view points into fields; with several, it points into scratch and holds
// only until scratch is next written.
std::string_view Summary::CohortOf(const TagFields& fields, std::string* scratch) const {
  if (shape_.by.empty()) return {};
  if (by_indices_.size() == 1) {
    return by_indices_[0] < fields.count ? fields.values[by_indices_[0]] : std::string_view();
  }
  cohort_value(fields, by_indices_, scratch);
  return *scratch;
}

void Summary::AddReport(const Report& report, const Findings& findings, const TagFields* fields) {
  // A device is hashed only for a tagged shape and a report with tag fields; the cohort is read
  // whenever fields are given.
  const bool tagged = shape_.tagged && fields != nullptr && fields->count != 0;
  const uint64_t device = tagged ? device_hash(fields->device()) : 0;
  const std::string_view cohort = fields != nullptr ? CohortOf(*fields, &cohort_) : "";
  Add(report_verdict(findings), report, findings, tagged ? &device : nullptr, cohort);
}

void Summary::AddReport(Verdict verdict, const Report& report, const Findings& findings,
                        std::string_view device, std::string_view cohort) {
  // The device is always hashed, but the hash is used only for a tagged shape.
  const uint64_t hash = device_hash(device);
  Add(verdict, report, findings, shape_.tagged ? &hash : nullptr, cohort);
}

void Summary::Add(Verdict verdict, const Report& report, const Findings& findings,
                  const uint64_t* hash, std::string_view cohort) {
  const bool tagged = hash != nullptr;
  const uint64_t device = tagged ? *hash : 0;
  // Reason counts are kept for every finding; the device tallies below only for tagged reports,
  // and root_devices_ only for findings without a cause.
  fleet_.Add(verdict, findings, hash);
  for (const Finding& f : findings) {
    const int code = static_cast<int>(f.code);
    const bool has_reason = reason_kind(f.code) != ReasonKind::kNone;
    const uint32_t key = has_reason ? reason_key(f) : 0;
    if (has_reason) reasons_[code].Add(key);
    if (!tagged) continue;
    code_devices_[code].Add(device);
    if (!f.has_cause) root_devices_[code].Add(device);
    if (!has_reason) continue;
    ReasonDevices& devices = reason_devices_[code];
    // Same bounded, key-sorted insertion as MergeReasonDevices.
    const auto at = std::lower_bound(
        devices.begin(), devices.end(), key,
        [](const std::pair<uint32_t, DistinctCounter>& a, uint32_t k) { return a.first < k; });
    if (at != devices.end() && at->first == key) {
      at->second.Add(device);
    } else if (devices.size() < kReasonDevices || at != devices.end()) {
      devices.insert(at, {key, DistinctCounter()})->second.Add(device);
      if (devices.size() > kReasonDevices) devices.pop_back();
    }
  }
  if (!shape_.by.empty()) cohorts_.Add(cohort, verdict, findings, hash);
  const struct {
    const Digest& digest;
    const Side& side;
    DigestTotals* totals;
  } kMembers[] = {{report.source_hash, kSourceSide, &source_},
                  {report.payload_hash, kPayloadSide, &payload_}};
  // Each report adds to both the source and payload totals, either its digest or the key of why it
  // has none.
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
  // Only the first line of each kind records its place, with the file name cut to kMaxFileBytes.
  if (tally.count++ == 0) {
    tally.first_file = std::string(file.substr(0, MalformedTally::kMaxFileBytes));
    tally.first_line = line;
  }
}

void Summary::AddUnreadable(const TagFields& fields) {
  if (!shape_.by.empty()) cohorts_.AddUnreadable(CohortOf(fields, &cohort_));
}

// Merges a copy, so other is left as it was.
bool Summary::Merge(const Summary& other, std::string* error) {
  Summary copy = other;
  return Merge(std::move(copy), error);
}

bool Summary::Merge(Summary&& other, std::string* error) {
  // Read first: other is moved from below.
  const uint64_t parts = other.parts();
  const uint64_t refused = other.refused_;
  if (!Disjoint(other, error) || !Absorb(std::move(other), error)) return false;
  BecomeMerge();
  parts_ += parts;
  refused_ += refused;
  return true;
}

bool Summary::Disjoint(const Summary& other, std::string* error) const {
  // Each device is one report here, so the reports are the devices exactly
  // and only the union is an estimate: |A| + |B| - |A u B| is the overlap,
  // 0 but for the union's error when the parts were split by device.
  if (!shape_.latest || shape_ != other.shape_ || reports() == 0 || other.reports() == 0) {
    return true;
  }
  DistinctCounter all = fleet_.devices();
  all.Merge(other.fleet_.devices());
  const uint64_t both = reports() + other.reports();
  const uint64_t union_count = all.Count();
  // Exact example: 3 and 4 reports with an exact union of 6 give an overlap of 1 and a margin of
  // 0, so the merge is refused.
  const uint64_t overlap = both > union_count ? both - union_count : 0;
  // Three standard deviations of the union's estimate; none while exact.
  const uint64_t margin =
      all.exact() ? 0
                  : static_cast<uint64_t>(std::ceil(3 * DistinctCounter::kRelativeError *
                                                    static_cast<double>(union_count)));
  if (overlap <= margin) return true;
  *error = "both hold the latest reports of about " + std::to_string(overlap) +
           " of the same devices (" + std::to_string(reports()) + " + " +
           std::to_string(other.reports()) + " devices, " + (all.exact() ? "" : "about ") +
           std::to_string(union_count) + " together" +
           (margin == 0 ? "" : ", beyond the counters' error of " + std::to_string(margin)) +
           "): a device's latest report is one, so split the reports by device before "
           "summing the parts up";
  return false;
}

bool Summary::Absorb(const Summary& piece, std::string* error) {
  Summary copy = piece;
  return Absorb(std::move(copy), error);
}

bool Summary::Absorb(Summary&& other, std::string* error) {
  // Every other count is bounded by these two, in a summary that one pass
  // made or parse_summary read: when they add up, all do.
  uint64_t sum;
  // Checks run in this order, each before anything changes: the count overflow, then a repeated
  // identity, then the shape.
  if (__builtin_add_overflow(reports(), other.reports(), &sum) ||
      __builtin_add_overflow(malformed_, other.malformed_, &sum)) {
    *error = "together the summaries count more lines than 64 bits hold";
    return false;
  }
  for (const std::string& identity : other.identities_) {
    // identities_ is kept sorted, so a binary search finds a part given twice.
    if (std::binary_search(identities_.begin(), identities_.end(), identity)) {
      *error = "it holds the one-pass summary " + identity +
               " that is merged already (the same shard given twice?)";
      return false;
    }
  }
  if (shape_ != other.shape_) {
    // The same report counts differently under other options: only a
    // summary that holds nothing yet may take another's shape.
    const bool fresh = Empty() && identities_.empty();
    const bool other_fresh = other.Empty() && other.identities_.empty();
    if (!fresh && !other_fresh) {
      *error = "it was made with other options: " + ShapeDifference(shape_, other.shape_);
      return false;
    }
    // If this summary is fresh, it takes other's shape when other is not fresh, or when both are
    // fresh and other's shape orders first, so the result does not depend on merge order; origin,
    // identities, parts and refusals are kept.
    if (fresh && (!other_fresh || ShapeBefore(other.shape_, shape_))) {
      Summary taken(other.shape_);
      taken.origin_ = origin_;
      taken.identities_ = std::move(identities_);
      taken.parts_ = parts_;
      taken.refused_ = refused_;
      *this = std::move(taken);
    }
  }
  std::vector<std::string> identities;
  // Merging two sorted lists keeps identities_ sorted, and repeated identities were refused above.
  std::merge(identities_.begin(), identities_.end(), other.identities_.begin(),
             other.identities_.end(), std::back_inserter(identities));
  identities_ = std::move(identities);
  malformed_ += other.malformed_;
  fleet_.Merge(other.fleet_);
  for (int i = 0; i < kFindingCodeCount; ++i) {
    reasons_[i].Merge(other.reasons_[i]);
    code_devices_[i].Merge(other.code_devices_[i]);
    root_devices_[i].Merge(other.root_devices_[i]);
    MergeReasonDevices(&reason_devices_[i], other.reason_devices_[i]);
  }
  // other's cohorts are moved out, which is why Merge reads parts and refusals beforehand.
  cohorts_.Merge(std::move(other.cohorts_));
  for (int i = 0; i < kMalformedKindCount; ++i) {
    MalformedTally& mine = malformed_kinds_[i];
    const MalformedTally& theirs = other.malformed_kinds_[i];
    // The earlier first place of the two is kept, and the counts are added.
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
