// SPDX-License-Identifier: Apache-2.0
#include "latest.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "distinct_counter.h"
#include "heavy_hitters.h"
#include "summary.h"

namespace {

constexpr uint32_t kNone = UINT32_MAX;
// Devices sit in fixed arrays of 65536 that never move, so a Device reference stays valid while
// more devices are added.
constexpr size_t kDeviceBlock = size_t{1} << 16;
// Each name entry lies entirely within one 1 MiB block. Its 32-bit position is block * kArenaBlock
// + offset.
constexpr size_t kArenaBlock = size_t{1} << 20;
// Positions are 32 bits: this many blocks of names at most.
constexpr size_t kArenaBlocks = (uint64_t{1} << 32) / kArenaBlock;
// The first table has 1024 slots, and each Grow doubles it.
constexpr unsigned kFirstSlotBits = 10;
// This is the high bit of a finding's code byte in a profile, set when the finding has no cause.
constexpr uint8_t kRoot = 0x80;

uint16_t Load16(const char* p) {
  uint16_t value;
  std::memcpy(&value, p, sizeof(value));
  return value;
}

// Only the low 16 bits are kept, in the machine's own byte order. memcpy is used because the arena
// bytes have no alignment.
void Store16(char* p, size_t value) {
  const uint16_t v = static_cast<uint16_t>(value);
  std::memcpy(p, &v, sizeof(v));
}

}  // namespace

// Interned values are counted by reference, so equal profiles or digests across devices are stored
// once. key_ is a reused buffer for the lookup.
uint32_t InternedValues::Acquire(std::string_view value) {
  key_.assign(value.data(), value.size());
  const auto found = ids_.find(key_);
  if (found != ids_.end()) {
    ++references_[found->second];
    return found->second;
  }
  uint32_t id;
  // Freed ids are reused first, so ids stay dense and keys_ and references_ grow only when none
  // are free.
  if (!free_.empty()) {
    id = free_.back();
    free_.pop_back();
  } else {
    id = static_cast<uint32_t>(keys_.size());
    keys_.push_back(nullptr);
    references_.push_back(0);
  }
  const auto added = ids_.emplace(key_, id).first;
  // keys_ points at the key held inside ids_, so Release can erase by value without storing a
  // second copy.
  keys_[id] = &added->first;
  references_[id] = 1;
  return id;
}

void InternedValues::Release(uint32_t id) {
  if (--references_[id] != 0) return;
  // The erase reads *keys_[id], so the pointer is cleared only after it.
  ids_.erase(*keys_[id]);
  keys_[id] = nullptr;
  free_.push_back(id);
}

// A device: 12 bytes. Its report's verdict, findings, source digest and
// cohort make one shared value, since they go together (a build has its
// source); the payload digest, which varies more, another.
struct LatestReports::Device {
  uint32_t entry;    // where its name and order value stand
  uint32_t profile;  // kNone when --where left its latest report out
  uint32_t payload;  // kNone without a digest
};

LatestReports::LatestReports(bool by_field) : by_field_(by_field) {}
LatestReports::~LatestReports() = default;
LatestReports::LatestReports(LatestReports&&) noexcept = default;
LatestReports& LatestReports::operator=(LatestReports&&) noexcept = default;

LatestReports::Device& LatestReports::At(uint32_t index) const {
  // Example: device 70000 is in block 1 at offset 4464.
  return devices_[index / kDeviceBlock][index % kDeviceBlock];
}

// An entry: the name's length less one in a byte, the name; with an order
// field, the room for its value and its length in two bytes each, the value.
std::string_view LatestReports::Name(uint32_t entry) const {
  const char* p = arena_[entry / kArenaBlock].get() + entry % kArenaBlock;
  // The length byte holds the size less one, so names of 1 to 256 bytes fit.
  return {p + 1, static_cast<size_t>(static_cast<uint8_t>(p[0])) + 1};
}

std::string_view LatestReports::Order(uint32_t entry) const {
  const std::string_view name = Name(entry);
  const char* p = name.data() + name.size();
  // After the name come the room given to the order value, then its current length, then its
  // bytes.
  return {p + 4, Load16(p + 2)};
}

uint32_t LatestReports::Store(std::string_view device, std::string_view order) {
  // Example: name "dev42" with order "17" takes 1 + 5 + 4 + 2 = 12 bytes. Without an order field,
  // only the length byte and the name are stored.
  const size_t size = 1 + device.size() + (by_field_ ? 4 + order.size() : 0);
  // An entry that does not fit in the current block opens a new one. The rest of the old block is
  // left unused, so no entry crosses a block boundary.
  if (arena_.empty() || arena_used_ + size > kArenaBlock) {
    if (arena_.size() == kArenaBlocks) {
      // Past 4 GiB of names memory is gone long before: end as an
      // allocation failure would.
      std::fprintf(stderr, "ota_backup_explain: --latest: more device names than 4 GiB\n");
      std::abort();
    }
    arena_.push_back(std::make_unique<char[]>(kArenaBlock));
    arena_used_ = 0;
  }
  const uint32_t entry = static_cast<uint32_t>((arena_.size() - 1) * kArenaBlock + arena_used_);
  char* p = arena_.back().get() + arena_used_;
  arena_used_ += size;
  p[0] = static_cast<char>(device.size() - 1);
  std::memcpy(p + 1, device.data(), device.size());
  if (by_field_) {
    p += 1 + device.size();
    // The room starts equal to the length. A later, shorter order keeps the room and changes only
    // the length.
    Store16(p, order.size());
    Store16(p + 2, order.size());
    if (!order.empty()) std::memcpy(p + 4, order.data(), order.size());  // no field: no bytes
  }
  return entry;
}

uint32_t LatestReports::Find(std::string_view device, uint64_t hash, size_t* slot) const {
  const size_t mask = slots_.size() - 1;
  // A slot holds index + 1 in its low slot_bits_ bits (0 marks an empty slot) and, above them,
  // hash bits from above bit 32 + slot_bits_ as a fingerprint. Example: with 10 bits, the index
  // mask is 0x3FF and the fingerprint is (hash >> 42) << 10.
  const uint32_t index_mask = slot_bits_ >= 32 ? UINT32_MAX : (uint32_t{1} << slot_bits_) - 1;
  const uint32_t fingerprint =
      slot_bits_ >= 32 ? 0 : static_cast<uint32_t>(hash >> (32 + slot_bits_)) << slot_bits_;
  // The loop ends because the load is kept at or below three quarters, so an empty slot always
  // exists. The start slot uses low hash bits, independent of the fingerprint.
  for (size_t at = hash & mask;; at = (at + 1) & mask) {
    const uint32_t value = slots_[at];
    if (value == 0) {
      *slot = at;
      return kNone;
    }
    // A fingerprint mismatch skips the slot without reading the name from the arena.
    if ((value & ~index_mask) != fingerprint) continue;
    const uint32_t index = (value & index_mask) - 1;
    if (Name(At(index).entry) == device) {
      *slot = at;
      return index;
    }
  }
}

void LatestReports::Grow() {
  slot_bits_ = slots_.empty() ? kFirstSlotBits : slot_bits_ + 1;
  // Swapping the old slots out frees them before the larger array is allocated, which lowers peak
  // memory.
  std::vector<uint32_t>().swap(slots_);
  slots_.assign(size_t{1} << slot_bits_, 0);
  for (uint32_t i = 0; i < count_; ++i) {
    const std::string_view name = Name(At(i).entry);
    size_t slot = 0;
    const uint64_t hash = device_hash(name);
    // Names are distinct, so Find here only reports the first empty slot under the new mask.
    Find(name, hash, &slot);
    // The fingerprint is recomputed because its width depends on slot_bits_.
    const uint32_t fingerprint =
        slot_bits_ >= 32 ? 0 : static_cast<uint32_t>(hash >> (32 + slot_bits_)) << slot_bits_;
    slots_[slot] = fingerprint | (i + 1);
  }
}

void LatestReports::Set(Device* d, std::string_view profile, std::string_view payload) {
  // Taken before the old ones are let go, so that a value both hold stays.
  const uint32_t new_profile = profile.empty() ? kNone : profiles_.Acquire(profile);
  const uint32_t new_payload = payload.empty() ? kNone : digests_.Acquire(payload);
  if (d->profile != kNone) profiles_.Release(d->profile);
  if (d->payload != kNone) digests_.Release(d->payload);
  d->profile = new_profile;
  d->payload = new_payload;
}

void LatestReports::Offer(std::string_view device, std::string_view order, Verdict verdict,
                          const Report& report, const Findings& findings,
                          std::string_view cohort, bool selected) {
  const uint64_t hash = device_hash(device);
  size_t slot = 0;
  uint32_t index = slots_.empty() ? kNone : Find(device, hash, &slot);
  if (index == kNone) {
    // The table grows once the new count would pass three quarters of the slots; an empty table
    // grows to 1024. Find runs again because the slot it gave belonged to the old table.
    if (4 * (count_ + 1) > 3 * slots_.size()) {
      Grow();
      Find(device, hash, &slot);
    }
    if (count_ % kDeviceBlock == 0) devices_.push_back(std::make_unique<Device[]>(kDeviceBlock));
    index = static_cast<uint32_t>(count_++);
    // A new device starts with no shared values; Set below gives it its values, or leaves none
    // when it is not selected.
    At(index) = Device{Store(device, order), kNone, kNone};
    const uint32_t fingerprint =
        slot_bits_ >= 32 ? 0 : static_cast<uint32_t>(hash >> (32 + slot_bits_)) << slot_bits_;
    slots_[slot] = fingerprint | (index + 1);
  } else if (by_field_) {
    Device& d = At(index);
    const std::string_view mine = Order(d.entry);
    // Orders compare as strings. An equal order still replaces the report, so on a tie the later
    // offer wins. Without an order field, every offer replaces.
    if (order < mine) return;
    const std::string_view name = Name(d.entry);
    char* room = const_cast<char*>(name.data() + name.size());
    // A new order no longer than the room is written in place. A longer one gets a whole new entry
    // with the name copied.
    if (order.size() <= Load16(room)) {
      Store16(room + 2, order.size());
      if (!order.empty()) std::memcpy(room + 4, order.data(), order.size());
    } else {
      d.entry = Store(name, order);  // the old block stays where it is
    }
  }
  Device& d = At(index);
  // An unselected report keeps the device and its order but drops its values. Visit then skips the
  // device.
  if (!selected) {
    Set(&d, {}, {});
    return;
  }
  // The profile: the verdict, the count of findings, each finding's code
  // (with a bit for a root cause), its cause and its reason key in two
  // bytes; whether a source digest follows, and its 32 bytes; the cohort.
  DigestKey keys[2];
  bool ok[2];
  const Digest* members[2] = {&report.source_hash, &report.payload_hash};
  for (int i = 0; i < 2; ++i) {
    // A digest that is not ok or not valid hex is treated as absent.
    ok[i] = members[i]->ok && digest_key_from_hex(members[i]->hex(), &keys[i]);
  }
  // Example: two findings, a source digest and cohort "canary" give a profile of 2 + 8 + 1 + 32 +
  // 6 = 49 bytes.
  profile_.assign(1, static_cast<char>(verdict));
  profile_ += static_cast<char>(findings.count);
  for (const Finding& f : findings) {
    const uint32_t key = reason_key(f);
    profile_ += static_cast<char>(static_cast<uint8_t>(f.code) | (f.has_cause ? 0 : kRoot));
    profile_ += static_cast<char>(f.cause);
    profile_ += static_cast<char>(key & 0xff);
    // Only the reason key's low 16 bits are kept.
    profile_ += static_cast<char>(key >> 8);
  }
  profile_ += static_cast<char>(ok[0] ? 1 : 0);
  if (ok[0]) profile_.append(reinterpret_cast<const char*>(keys[0].data()), keys[0].size());
  profile_.append(cohort.data(), cohort.size());
  // The payload digest goes to its own pool as its 32 raw bytes.
  Set(&d, profile_,
      ok[1] ? std::string_view(reinterpret_cast<const char*>(keys[1].data()), keys[1].size())
            : std::string_view());
}

void LatestReports::Absorb(LatestReports* later) {
  for (uint32_t i = 0; i < later->count_; ++i) {
    const Device& theirs = later->At(i);
    const std::string_view name = later->Name(theirs.entry);
    const std::string_view order = by_field_ ? later->Order(theirs.entry) : std::string_view();
    size_t slot = 0;
    uint32_t index = slots_.empty() ? kNone : Find(name, device_hash(name), &slot);
    // A device already listed here with a newer order keeps its own report.
    if (index != kNone && by_field_ && order < Order(At(index).entry)) continue;
    // Offered again as it stands, so that names, orders and shared values
    // are this table's own.
    Verdict verdict = Verdict::kHealthy;
    Findings findings;
    Report report;
    std::string_view cohort;
    const bool selected = theirs.profile != kNone;
    if (selected) later->Decode(theirs, &verdict, &report, &findings, &cohort);
    Offer(name, order, verdict, report, findings, cohort, selected);
  }
  *later = LatestReports(by_field_);
}

void LatestReports::Decode(const Device& d, Verdict* verdict, Report* report,
                           Findings* findings, std::string_view* cohort) const {
  const std::string_view profile = profiles_.Get(d.profile);
  const char* p = profile.data();
  *verdict = static_cast<Verdict>(p[0]);
  findings->count = static_cast<uint8_t>(p[1]);
  p += 2;
  for (int i = 0; i < findings->count; ++i, p += 4) {
    const uint8_t code = static_cast<uint8_t>(p[0]);
    const uint32_t key =
        static_cast<uint8_t>(p[2]) | static_cast<uint32_t>(static_cast<uint8_t>(p[3])) << 8;
    Finding& f = findings->items[i];
    // The root flag is stripped before the code is rebuilt with its reason key; has_cause and
    // cause are then restored from the stored bytes.
    f = finding_with_reason(static_cast<FindingCode>(code & ~kRoot), key);
    f.has_cause = (code & kRoot) == 0;
    f.cause = static_cast<FindingCode>(p[1]);
  }
  auto digest = [](const char* bytes, Digest* out) {
    DigestKey key;
    std::memcpy(key.data(), bytes, key.size());
    const std::string hex = digest_key_hex(key);
    out->ok = true;
    std::memcpy(out->sha256, hex.data(), sizeof(out->sha256));
  };
  // Both digests are reset first, so a report reused across calls keeps no digest from a previous
  // device.
  report->source_hash = Digest();
  if (*p++ != 0) {
    digest(p, &report->source_hash);
    p += sizeof(DigestKey);
  }
  report->payload_hash = Digest();
  if (d.payload != kNone) digest(digests_.Get(d.payload).data(), &report->payload_hash);
  *cohort = profile.substr(static_cast<size_t>(p - profile.data()));
}

void LatestReports::Visit(const Visitor& visit) const {
  Verdict verdict;
  Report report;
  Findings findings;
  std::string_view cohort;
  // Devices are visited in the order they were first offered. The locals are reused, with Decode
  // overwriting them for each device.
  for (uint32_t i = 0; i < count_; ++i) {
    const Device& d = At(i);
    if (d.profile == kNone) continue;
    Decode(d, &verdict, &report, &findings, &cohort);
    visit(Name(d.entry), cohort, verdict, report, findings);
  }
}
