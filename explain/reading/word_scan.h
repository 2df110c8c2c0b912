// SPDX-License-Identifier: Apache-2.0
#ifndef OTA_EXPLAIN_WORD_SCAN_H
#define OTA_EXPLAIN_WORD_SCAN_H

// Eight bytes of a line at a time: digits and hexadecimal digits found and
// converted in a few operations on a 64-bit word instead of a branch per
// byte. Loads go through memcpy, so a word may start anywhere (32-bit ARM
// faults on some unaligned loads), and the word's first byte is always its
// lowest, whatever the machine's byte order.

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace word_scan {

constexpr uint64_t kEveryByte = 0x0101010101010101;
constexpr uint64_t kHighBits = 0x8080808080808080;

// The eight bytes at p, the first one lowest.
__attribute__((always_inline)) inline uint64_t Load(const char* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof(word));
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  word = __builtin_bswap64(word);
#endif
  return word;
}

// The high bit of each byte that is at least `low` and below `high`
// (ASCII bounds, 0x00 < low < high <= 0x80): no carry crosses a byte.
__attribute__((always_inline)) inline uint64_t InRange(uint64_t word, uint8_t low, uint8_t high) {
  const uint64_t ascii = word & ~kHighBits;
  const uint64_t at_least = (ascii | kHighBits) - kEveryByte * low;
  const uint64_t at_or_above_high = ascii + kEveryByte * (0x80 - high);
  return at_least & ~at_or_above_high & ~word & kHighBits;
}

// The word with '0' to '9' turned into 0 to 9: a byte that was a digit
// is then below 10, any other byte is not.
__attribute__((always_inline)) inline uint64_t Unzoned(uint64_t word) {
  return word ^ kEveryByte * '0';
}

// How many of the word's bytes, from the first, are '0' to '9' (0 to 8),
// given Unzoned(word): a byte at 10 or above has a high half or, plus 6,
// reaches one. A carry out of a byte comes only from one that is no digit
// and only moves to later bytes, so the first one that is stays first.
__attribute__((always_inline)) inline unsigned LeadingDigits(uint64_t unzoned) {
  const uint64_t other = (unzoned | (unzoned + kEveryByte * 6)) & kEveryByte * 0xf0;
  return other == 0 ? 8 : static_cast<unsigned>(__builtin_ctzll(other)) / 8;
}

// The value of the first count digits (1 to 8) of Unzoned(word), as
// LeadingDigits found them: the rest is shifted out, and the digits that
// are left are combined in pairs, fours and eights.
__attribute__((always_inline)) inline uint32_t DigitsValue(uint64_t unzoned, unsigned count) {
  uint64_t value = unzoned << (8 * (8 - count));
  value = (value * (10 * 256 + 1)) >> 8;
  value = ((value & 0x00ff00ff00ff00ff) * (100 * 65536 + 1)) >> 16;
  return static_cast<uint32_t>(value & 0xffff) * 10000 +
         static_cast<uint32_t>(value >> 32 & 0xffff);
}

// The same for 0 to 8 digits: 0 for none. The shift is made in two halves,
// as one by 64 is undefined.
__attribute__((always_inline)) inline uint32_t DigitsValueOrZero(uint64_t unzoned, unsigned count) {
  const unsigned half = 4 * (8 - count);
  uint64_t value = (unzoned << half) << half;
  value = (value * (10 * 256 + 1)) >> 8;
  value = ((value & 0x00ff00ff00ff00ff) * (100 * 65536 + 1)) >> 16;
  return static_cast<uint32_t>(value & 0xffff) * 10000 +
         static_cast<uint32_t>(value >> 32 & 0xffff);
}

// The eight lower-case hexadecimal digits of a word as four bytes at out;
// false, with out untouched, when any byte is something else.
inline bool HexBytes(uint64_t word, uint8_t* out) {
  const uint64_t digits = InRange(word, '0', '9' + 1) | InRange(word, 'a', 'f' + 1);
  if (digits != kHighBits) return false;
  // '0'-'9' carry their value in the low half; 'a'-'f' 1 to 6 there and
  // bit 6 set, for 9 more.
  const uint64_t nibbles = (word & kEveryByte * 0x0f) + ((word >> 6) & kEveryByte) * 9;
  uint64_t pairs = ((nibbles << 4) | (nibbles >> 8)) & 0x00ff00ff00ff00ff;
  pairs = (pairs | (pairs >> 8)) & 0x0000ffff0000ffff;
  pairs = (pairs | (pairs >> 16)) & 0xffffffff;
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(pairs >> (8 * i));
  return true;
}

// The sixteen lower-case hexadecimal digits at p as eight bytes at out;
// false, with out untouched, when any byte is something else. Sixteen bytes
// at once where the processor has SSE2 (every x86-64), else two words.
inline bool HexBytes16(const char* p, uint8_t* out) {
#if defined(__SSE2__)
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Signed compares: a byte at 0x80 or above is below '0' and never a digit.
  const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(bytes, _mm_set1_epi8('0' - 1)),
                                      _mm_cmplt_epi8(bytes, _mm_set1_epi8('9' + 1)));
  const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(bytes, _mm_set1_epi8('a' - 1)),
                                       _mm_cmplt_epi8(bytes, _mm_set1_epi8('f' + 1)));
  if (_mm_movemask_epi8(_mm_or_si128(digit, letter)) != 0xffff) return false;
  // Each byte's value: less '0' for a digit, less 'a' - 10 for a letter.
  const __m128i zero = _mm_or_si128(_mm_and_si128(digit, _mm_set1_epi8('0')),
                                    _mm_andnot_si128(digit, _mm_set1_epi8('a' - 10)));
  const __m128i nibbles = _mm_sub_epi8(bytes, zero);
  // In each pair the first digit is the high half: it is the pair's low
  // byte, as x86 is little-endian.
  const __m128i pairs = _mm_or_si128(_mm_and_si128(_mm_slli_epi16(nibbles, 4), _mm_set1_epi16(0xf0)),
                                     _mm_srli_epi16(nibbles, 8));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(pairs, pairs));
  return true;
#else
  uint8_t bytes[8];
  if (!HexBytes(Load(p), bytes) || !HexBytes(Load(p + 8), bytes + 4)) return false;
  std::memcpy(out, bytes, sizeof(bytes));
  return true;
#endif
}

}  // namespace word_scan

#endif  // OTA_EXPLAIN_WORD_SCAN_H
