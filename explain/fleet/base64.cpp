// SPDX-License-Identifier: Apache-2.0
#include "base64.h"

#include <cstring>

namespace {
constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}  // namespace

std::string base64_encode(const uint8_t* bytes, size_t size) {
  std::string text;
  // Each three bytes, or a last one or two, become four characters, so 4 bytes reserve 8.
  text.reserve((size + 2) / 3 * 4);
  for (size_t i = 0; i < size; i += 3) {
    // Up to three bytes are packed high first into 24 bits, and a missing byte reads as zero; each
    // 6-bit slice then picks a digit.
    const uint32_t n = uint32_t{bytes[i]} << 16 | (i + 1 < size ? uint32_t{bytes[i + 1]} << 8 : 0) |
                       (i + 2 < size ? bytes[i + 2] : 0);
    text += kDigits[n >> 18];
    text += kDigits[n >> 12 & 63];
    // A last group of two bytes gives three digits and one '='; a last group of one byte gives two
    // digits and '=='.
    text += i + 1 < size ? kDigits[n >> 6 & 63] : '=';
    text += i + 2 < size ? kDigits[n & 63] : '=';
  }
  return text;
}

bool base64_decode(std::string_view text, std::vector<uint8_t>* bytes) {
  if (text.size() % 4 != 0) return false;
  bytes->clear();
  bytes->reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t n = 0;
    int pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // strchr would match the string's own terminator for '\0', so '\0' is treated as no digit.
      const char* at = c == '\0' ? nullptr : std::strchr(kDigits, c);
      // '=' is accepted only in the third or fourth place of the last group; once one is seen,
      // only another '=' may follow.
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        ++pad;
      } else if (at == nullptr || pad != 0) {
        return false;
      }
      n = n << 6 | static_cast<uint32_t>(at != nullptr ? at - kDigits : 0);
    }
    bytes->push_back(static_cast<uint8_t>(n >> 16));
    // Each '=' takes one byte off the group: 0 pads give 3 bytes, 1 pad gives 2, and 2 pads give
    // 1.
    if (pad < 2) bytes->push_back(static_cast<uint8_t>(n >> 8));
    if (pad < 1) bytes->push_back(static_cast<uint8_t>(n));
  }
  return true;
}
