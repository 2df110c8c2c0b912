// SPDX-License-Identifier: Apache-2.0
#include "distinct_counter.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base64.h"
#include "dropped_filter.h"

namespace {

// 53 is the rank when the 52 bits below the register index are all zero.
constexpr int kRankLimit = 64 - DistinctCounter::kPrecision + 1;  // largest register value
// 4096 registers of 6 bits take 3072 bytes.
constexpr size_t kPackedBytes = DistinctCounter::kRegisters * 6 / 8;

// Registers of 6 bits, packed from the low bits of each byte up, with one
// byte after them so that any register is read as one 16-bit word.
unsigned Get(const std::vector<uint8_t>& r, size_t i) {
  const size_t bit = 6 * i;
  // Register 3 starts at bit 18, which is byte 2 with shift 2. A register spans at most two bytes,
  // and the last one, at bit 24570, reads the spare byte 3072.
  const unsigned word = r[bit / 8] | static_cast<unsigned>(r[bit / 8 + 1]) << 8;
  return word >> (bit % 8) & 63;
}

void Set(std::vector<uint8_t>* r, size_t i, unsigned value) {
  const size_t bit = 6 * i;
  const unsigned shift = bit % 8;
  unsigned word = (*r)[bit / 8] | static_cast<unsigned>((*r)[bit / 8 + 1]) << 8;
  // Only the six bits of register i change; a value of 64 or more would spill into the next
  // register.
  word = (word & ~(63u << shift)) | value << shift;
  (*r)[bit / 8] = static_cast<uint8_t>(word);
  (*r)[bit / 8 + 1] = static_cast<uint8_t>(word >> 8);
}

// Ertl's sigma and tau series for the improved raw estimator.
double Sigma(double x) {
  if (x == 1.0) return std::numeric_limits<double>::infinity();
  double y = 1.0;
  double z = x;
  // Terms are added until the sum stops changing in double precision; at x equal to 1 the terms
  // never shrink, hence the infinity above.
  for (double before = -1.0; z != before;) {
    x *= x;
    before = z;
    z += x * y;
    y += y;
  }
  return z;
}

double Tau(double x) {
  if (x == 0.0 || x == 1.0) return 0.0;
  double y = 1.0;
  double z = 1.0 - x;
  // The stopping rule is the same as in Sigma, and both ends of the range return 0 directly.
  for (double before = -1.0; z != before;) {
    x = std::sqrt(x);
    before = z;
    y *= 0.5;
    z -= (1.0 - x) * (1.0 - x) * y;
  }
  return z / 3.0;
}

}  // namespace

uint64_t device_hash(std::string_view identity) {
  // FNV-1a, then a finaliser that spreads every input bit over the word.
  uint64_t h = 0xcbf29ce484222325ULL;
  for (char c : identity) {
    h ^= static_cast<uint8_t>(c);
    h *= 0x100000001b3ULL;
  }
  // The length is folded in before the final mix.
  return mix64(h ^ identity.size());
}

void DistinctCounter::AddToRegisters(uint64_t hash) {
  // The top 12 bits pick the register. The rank is one more than the leading zeros of the 52 bits
  // after them, so bits starting 001 give rank 3.
  const size_t index = static_cast<size_t>(hash >> (64 - kPrecision));
  const uint64_t rest = hash << kPrecision;
  // clzll of zero is undefined, so an all-zero rest takes the largest rank instead.
  const unsigned rank = rest == 0 ? kRankLimit : __builtin_clzll(rest) + 1;
  // A register keeps the largest rank seen, so adding the same hash twice changes nothing.
  if (Get(registers_, index) < rank) Set(&registers_, index, rank);
}

void DistinctCounter::Densify() {
  // The spare byte lets Get and Set reach the last register, and the registers must exist before
  // the hashes are replayed into them.
  registers_.assign(kPackedBytes + 1, 0);
  for (uint64_t hash : exact_) AddToRegisters(hash);
  // Swapping with an empty vector frees the hashes' memory, which clear would keep.
  std::vector<uint64_t>().swap(exact_);
}

void DistinctCounter::Add(uint64_t hash) {
  if (!registers_.empty()) {
    AddToRegisters(hash);
    return;
  }
  const auto at = std::lower_bound(exact_.begin(), exact_.end(), hash);
  // A hash already present is ignored, so exact_ stays sorted with each hash once.
  if (at != exact_.end() && *at == hash) return;
  if (exact_.size() == exact_.capacity()) {
    // Grown by hand so that the hashes never take more than the registers
    // that replace them.
    const size_t at_index = static_cast<size_t>(at - exact_.begin());
    exact_.reserve(std::min(std::max<size_t>(2 * exact_.size(), 4), kExactLimit + 1));
    exact_.insert(exact_.begin() + static_cast<std::ptrdiff_t>(at_index), hash);
  } else {
    exact_.insert(at, hash);
  }
  // The 385th distinct hash switches the counter to registers.
  if (exact_.size() > kExactLimit) Densify();
}

void DistinctCounter::Merge(const DistinctCounter& other) {
  // A union with itself changes nothing.
  if (&other == this) return;
  if (!other.registers_.empty()) {
    if (registers_.empty()) Densify();
    // Taking the maximum of each register gives the same state as adding both sides' hashes.
    for (size_t i = 0; i < kRegisters; ++i) {
      const unsigned theirs = Get(other.registers_, i);
      if (Get(registers_, i) < theirs) Set(&registers_, i, theirs);
    }
    return;
  }
  if (!registers_.empty()) {
    for (uint64_t hash : other.exact_) AddToRegisters(hash);
    return;
  }
  std::vector<uint64_t> both;
  both.reserve(exact_.size() + other.exact_.size());
  std::set_union(exact_.begin(), exact_.end(), other.exact_.begin(), other.exact_.end(),
                 std::back_inserter(both));
  // When the union holds more than 384 distinct hashes, it is moved in and turned into registers.
  if (both.size() > kExactLimit) {
    exact_ = std::move(both);
    Densify();
    return;
  }
  // The union is copied rather than moved, so exact_ does not take over a buffer reserved for both
  // sides' sizes.
  exact_.assign(both.begin(), both.end());
}

uint64_t DistinctCounter::Count() const {
  if (registers_.empty()) return exact_.size();
  constexpr int q = 64 - kPrecision;
  uint32_t histogram[kRankLimit + 1] = {};
  // This is a histogram of register values 0 to 53; with q = 52, bucket q + 1 holds the registers
  // at the largest rank.
  for (size_t i = 0; i < kRegisters; ++i) ++histogram[Get(registers_, i)];
  const double m = static_cast<double>(kRegisters);
  // z is built from the tau term for the top rank, then halving sums down to rank 1, then the
  // sigma term for empty registers; the estimate is alpha times m squared over z, with alpha equal
  // to 1 / (2 ln 2).
  double z = m * Tau(1.0 - histogram[q + 1] / m);
  for (int k = q; k >= 1; --k) z = 0.5 * (z + histogram[k]);
  z += m * Sigma(histogram[0] / m);
  const double alpha = 0.5 / std::log(2.0);
  return static_cast<uint64_t>(std::llround(alpha * m * m / z));
}

std::string DistinctCounter::Encode() const {
  if (empty()) return "";
  std::vector<uint8_t> bytes;
  if (registers_.empty()) {
    // Each hash takes eight bytes, lowest byte first, in sorted order.
    bytes.reserve(exact_.size() * 8);
    for (uint64_t hash : exact_) {
      for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(hash >> (8 * i)));
    }
    return "e" + base64_encode(bytes);
  }
  // Only the 3072 register bytes are written, not the spare one.
  return "h" + base64_encode(registers_.data(), kPackedBytes);
}

bool DistinctCounter::Decode(std::string_view text, std::string* error) {
  auto fail = [&](const char* what) {
    *error = what;
    return false;
  };
  // The counter is cleared first, so any failure below leaves it empty.
  exact_.clear();
  registers_.clear();
  if (text.empty()) return true;
  std::vector<uint8_t> bytes;
  if (!base64_decode(text.substr(1), &bytes)) return fail("a device counter that is not base64");
  if (text[0] == 'e') {
    // An empty counter is encoded as empty text, so "e" with no hashes is rejected, and so are
    // more than kExactLimit hashes.
    if (bytes.empty() || bytes.size() % 8 != 0 || bytes.size() / 8 > kExactLimit) {
      return fail("a device counter with a wrong number of hashes");
    }
    exact_.reserve(bytes.size() / 8);
    for (size_t i = 0; i < bytes.size(); i += 8) {
      uint64_t hash = 0;
      for (int k = 0; k < 8; ++k) hash |= uint64_t{bytes[i + k]} << (8 * k);
      // The hashes must be strictly increasing, that is sorted with each hash once, as exact_
      // keeps them.
      if (!exact_.empty() && exact_.back() >= hash) {
        exact_.clear();
        return fail("a device counter whose hashes are not in order, each once");
      }
      exact_.push_back(hash);
    }
    return true;
  }
  // Any other tag, or registers that are not exactly 3072 bytes, fails.
  if (text[0] != 'h' || bytes.size() != kPackedBytes) {
    return fail("a device counter of another kind or size");
  }
  registers_.assign(kPackedBytes + 1, 0);
  std::copy(bytes.begin(), bytes.end(), registers_.begin());
  for (size_t i = 0; i < kRegisters; ++i) {
    // Each register must hold a rank that AddToRegisters can write, from 0 to 53.
    if (Get(registers_, i) > kRankLimit) {
      registers_.clear();
      return fail("a device counter with a register out of range");
    }
  }
  return true;
}
