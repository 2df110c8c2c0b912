// SPDX-License-Identifier: Apache-2.0
// The heavy-hitters counter of digests: its guarantee in one pass and
// through merges in any order, alone and within a summary, and the counters
// it refuses to restore.

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "findings.h"
#include "dropped_filter.h"
#include "heavy_hitters.h"
#include "report.h"
#include "report_lines.h"
#include "summary.h"
#include "summary_cases.h"

namespace {

using namespace summary_cases;

DigestKey Key(uint64_t n) {
  DigestKey key;
  EXPECT_TRUE(digest_key_from_hex(Hex(n), &key));
  return key;
}

// Exact counts beside a counter, to check what it claims.
void ExpectGuarantee(const HeavyHitters& hh, const std::map<uint64_t, uint64_t>& truth,
                     uint64_t total) {
  ASSERT_EQ(total, hh.total());
  EXPECT_LE(hh.unseen_at_most() * hh.capacity(), total);
  std::map<DigestKey, HeavyHitters::Entry> listed;
  for (const auto& entry : hh.Sorted()) listed[entry.key] = entry;
  for (const auto& value : truth) {
    const auto found = listed.find(Key(value.first));
    if (found == listed.end()) {
      EXPECT_LE(value.second, hh.unseen_at_most()) << "value " << value.first;
      EXPECT_LE(value.second * hh.capacity(), total) << "frequent value " << value.first
                                                      << " left out";
      continue;
    }
    EXPECT_LE(found->second.at_least, value.second) << "value " << value.first;
    EXPECT_GE(found->second.at_most, value.second) << "value " << value.first;
  }
}

// Values from a skewed pool: a few frequent, many rare.
std::vector<uint64_t> Stream(uint64_t seed, size_t length, uint64_t pool) {
  std::mt19937_64 random(seed);
  std::vector<uint64_t> values;
  for (size_t i = 0; i < length; ++i) {
    const uint64_t a = random() % pool;
    values.push_back(random() % 3 == 0 ? a % 7 : a);
  }
  return values;
}

TEST(HeavyHitters, GuaranteeHoldsInOnePassAndThroughMergesInAnyOrder) {
  constexpr size_t kCapacity = 20;
  for (uint64_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::vector<uint64_t> stream = Stream(seed, 3000 + 500 * seed, 40 + 30 * seed);
    std::map<uint64_t, uint64_t> truth;
    HeavyHitters whole(kCapacity);
    std::vector<HeavyHitters> shards(4, HeavyHitters(kCapacity));
    std::mt19937 random(static_cast<unsigned>(seed));
    for (uint64_t value : stream) {
      ++truth[value];
      whole.Add(Key(value));
      shards[random() % shards.size()].Add(Key(value));
    }
    ExpectGuarantee(whole, truth, stream.size());
    std::vector<size_t> order = {0, 1, 2, 3};
    do {
      HeavyHitters merged(kCapacity);
      for (size_t i : order) merged.Merge(shards[i]);
      ExpectGuarantee(merged, truth, stream.size());
    } while (std::next_permutation(order.begin(), order.end()));
    // Pairs first, then the pairs: a tree of merges, as a cluster makes it.
    HeavyHitters left = shards[0];
    left.Merge(shards[1]);
    HeavyHitters right = shards[3];
    right.Merge(shards[2]);
    right.Merge(left);
    ExpectGuarantee(right, truth, stream.size());
  }
}

bool Same(const HeavyHitters& a, const HeavyHitters& b) {
  const auto x = a.Sorted();
  const auto y = b.Sorted();
  if (a.total() != b.total() || a.unseen_at_most() != b.unseen_at_most() ||
      a.filter() != b.filter() || x.size() != y.size()) {
    return false;
  }
  for (size_t i = 0; i < x.size(); ++i) {
    if (x[i].key != y[i].key || x[i].counter != y[i].counter ||
        x[i].at_least != y[i].at_least || x[i].at_most != y[i].at_most) {
      return false;
    }
  }
  return true;
}

TEST(HeavyHitters, MergeIsSymmetricAndExactWhileTheValuesFit) {
  for (const uint64_t pool : {uint64_t{15}, uint64_t{200}}) {
    SCOPED_TRACE("pool " + std::to_string(pool));
    const std::vector<uint64_t> stream = Stream(pool, 4000, pool);
    HeavyHitters whole(20);
    HeavyHitters a(20);
    HeavyHitters b(20);
    for (size_t i = 0; i < stream.size(); ++i) {
      whole.Add(Key(stream[i]));
      (i % 3 == 0 ? a : b).Add(Key(stream[i]));
    }
    HeavyHitters ab = a;
    ab.Merge(b);
    HeavyHitters ba = b;
    ba.Merge(a);
    EXPECT_TRUE(Same(ab, ba));
    // Within the counters' capacity everything is exact, so a merge is the
    // one pass itself.
    EXPECT_EQ(pool <= 20, Same(ab, whole));
    EXPECT_EQ(pool <= 20, ab.exact());
  }
}

// The merge as a plain sort: each side's counters, a value missing from a
// side counting that side's bound; the largest by (counter, value) kept, the
// first left out (or the two bounds summed, if more) bounding the rest.
TEST(HeavyHitters, MergeKeepsWhatAWholeSortKeepsAndBoundsTheRestByTheFirstLeftOut) {
  constexpr size_t kCapacity = 100;
  // Small pools make many equal counters, so that ties fall at the cut.
  for (const uint64_t pool : {uint64_t{150}, uint64_t{230}, uint64_t{2000}}) {
    for (uint64_t seed = 1; seed <= 8; ++seed) {
      SCOPED_TRACE("pool " + std::to_string(pool) + ", seed " + std::to_string(seed));
      HeavyHitters a(kCapacity);
      HeavyHitters b(kCapacity);
      const std::vector<uint64_t> stream = Stream(seed, 3000 + 1000 * seed, pool);
      for (size_t i = 0; i < stream.size(); ++i) (i % 5 < 2 ? a : b).Add(Key(stream[i]));
      std::map<DigestKey, uint64_t> in_a, in_b;
      for (const auto& e : a.Sorted()) in_a[e.key] = e.counter;
      for (const auto& e : b.Sorted()) in_b[e.key] = e.counter;
      // Each value's counter on one side, and on the other its counter or,
      // where it is missing, that side's bound.
      const auto other = [](const std::map<DigestKey, uint64_t>& side, const DigestKey& key,
                            uint64_t bound) {
        const auto found = side.find(key);
        return found != side.end() ? found->second : bound;
      };
      std::vector<std::pair<uint64_t, DigestKey>> all;
      for (const auto& [key, counter] : in_a) {
        all.push_back({counter + other(in_b, key, b.unseen_at_most()), key});
      }
      for (const auto& [key, counter] : in_b) {
        if (in_a.count(key) == 0) all.push_back({counter + a.unseen_at_most(), key});
      }
      std::sort(all.begin(), all.end(), [](const auto& x, const auto& y) {
        return x.first != y.first ? x.first > y.first : x.second < y.second;
      });
      uint64_t unseen = a.unseen_at_most() + b.unseen_at_most();
      if (all.size() > kCapacity) unseen = std::max(unseen, all[kCapacity].first);
      all.resize(std::min(all.size(), kCapacity));
      std::map<DigestKey, uint64_t> kept;
      for (const auto& c : all) kept[c.second] = c.first;

      HeavyHitters merged = a;
      merged.Merge(b);
      std::map<DigestKey, uint64_t> listed;
      for (const auto& e : merged.Sorted()) listed[e.key] = e.counter;
      EXPECT_EQ(kept, listed);
      EXPECT_EQ(unseen, merged.unseen_at_most());
    }
  }
}

// Which values were dropped, from either side: bits at each end of the
// filter and within and across its words, one side's and the other's.
TEST(DroppedFilter, UnionHoldsTheBitsOfBothToTheLastByte) {
  constexpr size_t kLast = DroppedFilter::kBytes - 1;
  const std::vector<std::vector<std::pair<size_t, uint8_t>>> sides = {
      {{0, 0x01}}, {{7, 0x80}, {8, 0x01}}, {{kLast - 8, 0x10}}, {{kLast, 0x80}}, {{kLast, 0x01}}, {}};
  for (size_t i = 0; i < sides.size(); ++i) {
    for (size_t j = 0; j < sides.size(); ++j) {
      SCOPED_TRACE(std::to_string(i) + " with " + std::to_string(j));
      std::vector<uint8_t> expected(DroppedFilter::kBytes, 0);
      DroppedFilter filters[2];
      for (const size_t side : {0, 1}) {
        std::vector<uint8_t> bytes(DroppedFilter::kBytes, 0);
        for (const auto& bit : sides[side == 0 ? i : j]) {
          bytes[bit.first] |= bit.second;
          expected[bit.first] |= bit.second;
        }
        std::string error;
        const uint64_t unseen = std::any_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b; });
        ASSERT_TRUE(filters[side].Restore(bytes, unseen, &error)) << error;
      }
      filters[0].Union(filters[1]);
      EXPECT_EQ(expected, filters[0].bytes());
    }
  }
}

// Values whose ties on the counter are broken at every depth of the key: in
// its first byte, its fourth, its fifth, each word's first and last, its
// last; high bytes as well as low.
std::vector<DigestKey> TieKeys() {
  std::vector<DigestKey> keys;
  for (const uint8_t first : {0x00, 0x7f, 0x80, 0xff}) {
    for (const size_t at : {3, 4, 7, 8, 15, 16, 31}) {
      for (const uint8_t byte : {0x01, 0x80, 0xfe}) {
        DigestKey key{};
        key.fill(0x5a);
        key[0] = first;
        key[at] = byte;
        keys.push_back(key);
      }
    }
  }
  return keys;
}

// Space-Saving as a plain scan: the smallest counter makes room, ties going
// to the smallest value; a value ever dropped enters with the bound in its
// range (the filter holds too few values here for a false positive).
class ScanCounter {
 public:
  explicit ScanCounter(size_t capacity) : capacity_(capacity) {}
  void Add(const DigestKey& key) {
    auto found = std::find_if(entries_.begin(), entries_.end(),
                              [&](const HeavyHitters::Entry& e) { return e.key == key; });
    if (found != entries_.end()) {
      ++found->counter, ++found->at_least, ++found->at_most;
      return;
    }
    const uint64_t seen_before = dropped_.count(key) != 0 ? unseen_at_most_ : 0;
    if (entries_.size() == capacity_) {
      auto victim = std::min_element(entries_.begin(), entries_.end(), [](auto& a, auto& b) {
        return std::tie(a.counter, a.key) < std::tie(b.counter, b.key);
      });
      dropped_.insert(victim->key);
      unseen_at_most_ = std::max(unseen_at_most_, victim->counter);
      entries_.erase(victim);
    }
    entries_.push_back({key, unseen_at_most_ + 1, 1, seen_before + 1});
  }
  std::map<DigestKey, HeavyHitters::Entry> Listed() const {
    std::map<DigestKey, HeavyHitters::Entry> listed;
    for (const auto& e : entries_) listed[e.key] = e;
    return listed;
  }
  uint64_t unseen_at_most() const { return unseen_at_most_; }

 private:
  size_t capacity_;
  uint64_t unseen_at_most_ = 0;
  std::vector<HeavyHitters::Entry> entries_;
  std::set<DigestKey> dropped_;
};

TEST(HeavyHitters, MakesRoomAsAPlainScanDoesWhateverTheValuesShare) {
  const std::vector<DigestKey> keys = TieKeys();
  for (const size_t capacity : {size_t{1}, size_t{7}, size_t{24}}) {
    SCOPED_TRACE("capacity " + std::to_string(capacity));
    std::mt19937_64 random(capacity);
    HeavyHitters hh(capacity);
    ScanCounter scan(capacity);
    HeavyHitters restored(capacity);
    for (size_t i = 0; i < 3000; ++i) {
      // Mostly a few values, so that counters tie and grow unevenly.
      const DigestKey& key = keys[random() % 3 == 0 ? random() % 6 : random() % keys.size()];
      hh.Add(key);
      scan.Add(key);
      restored.Add(key);
      ASSERT_EQ(scan.unseen_at_most(), hh.unseen_at_most()) << "after " << i;
      const auto listed = scan.Listed();
      const auto sorted = hh.Sorted();
      ASSERT_EQ(listed.size(), sorted.size()) << "after " << i;
      for (const auto& e : sorted) {
        const auto found = listed.find(e.key);
        ASSERT_NE(found, listed.end()) << digest_key_hex(e.key) << " after " << i;
        ASSERT_EQ(found->second.counter, e.counter) << digest_key_hex(e.key) << " after " << i;
        ASSERT_EQ(found->second.at_least, e.at_least) << digest_key_hex(e.key) << " after " << i;
        ASSERT_EQ(found->second.at_most, e.at_most) << digest_key_hex(e.key) << " after " << i;
      }
      // A counter restored from its own line goes on as the original does.
      if (i % 500 == 250) {
        std::string error;
        ASSERT_TRUE(restored.Restore(hh.total(), hh.unseen_at_most(), hh.Sorted(), hh.filter(),
                                     &error))
            << error;
      }
      ASSERT_TRUE(Same(hh, restored)) << "after " << i;
    }
  }
}

TEST(HeavyHitters, RestoreRefusesCountersThatClaimMoreThanTheyCould) {
  std::vector<uint8_t> empty(HeavyHitters::kFilterBytes, 0);
  std::vector<uint8_t> marked = empty;
  marked[7] = 0x10;
  using E = HeavyHitters::Entry;
  const struct {
    const char* what;
    uint64_t total;
    uint64_t unseen;
    std::vector<E> entries;
    const std::vector<uint8_t>& filter;
    bool ok;
  } kCases[] = {
      {"exact values", 7, 0, {{Key(1), 4, 4, 4}, {Key(2), 3, 3, 3}}, empty, true},
      {"ranges after drops", 10, 2, {{Key(1), 5, 2, 5}, {Key(2), 3, 3, 3}}, marked, true},
      {"a value twice", 8, 0, {{Key(1), 4, 4, 4}, {Key(1), 4, 4, 4}}, empty, false},
      {"at_least above at_most", 9, 2, {{Key(1), 5, 4, 3}}, marked, false},
      {"at_most above counter", 9, 2, {{Key(1), 5, 2, 6}}, marked, false},
      {"counter below the bound", 9, 4, {{Key(1), 3, 1, 3}}, marked, false},
      {"more than was counted", 6, 0, {{Key(1), 4, 4, 4}, {Key(2), 3, 3, 3}}, empty, false},
      {"a range with nothing dropped", 9, 0, {{Key(1), 5, 2, 5}}, empty, false},
      {"drops without a filter", 9, 2, {{Key(1), 5, 2, 5}}, empty, false},
      {"a bound the counters cannot carry", 30, 2, {{Key(1), 5, 2, 5}}, marked, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    HeavyHitters hh(3);
    if (std::string(c.what) == "a bound the counters cannot carry") hh = HeavyHitters(20);
    std::string error;
    EXPECT_EQ(c.ok, hh.Restore(c.total, c.unseen, c.entries, c.filter, &error)) << error;
  }
}

// Beyond the counters' capacity the digest lists of two orders may differ
// in their ranges, but every count is exact and the guarantee holds.
TEST(Summary, MergedCountsStayExactBeyondTheCounters) {
  Summary whole;
  std::vector<Summary> shards(4);
  std::map<uint64_t, uint64_t> truth;
  const std::vector<uint64_t> stream = Stream(9, 20000, 5000);
  for (size_t i = 0; i < stream.size(); ++i) {
    Report r = Healthy();
    r.payload_hash = Digested(Hex(stream[i]).c_str());
    if (i % 5 == 0) r.store = Failed(13);
    Findings findings;
    derive_findings(r, {}, &findings);
    whole.AddReport(r, findings);
    shards[i % shards.size()].AddReport(r, findings);
    ++truth[stream[i]];
  }
  Summary merged;
  std::string error;
  for (const Summary& shard : shards) ASSERT_TRUE(merged.Merge(shard, &error)) << error;
  EXPECT_EQ(whole.reports(), merged.reports());
  EXPECT_EQ(whole.healthy(), merged.healthy());
  EXPECT_EQ(whole.count(FindingCode::kStoreInaccessible),
            merged.count(FindingCode::kStoreInaccessible));
  EXPECT_EQ(whole.reasons(FindingCode::kStoreInaccessible).items(),
            merged.reasons(FindingCode::kStoreInaccessible).items());
  EXPECT_FALSE(merged.payload().distinct_exact());
  ExpectGuarantee(merged.payload().others(), truth, stream.size());
  ExpectGuarantee(whole.payload().others(), truth, stream.size());
}

}  // namespace
