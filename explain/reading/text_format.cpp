// SPDX-License-Identifier: Apache-2.0
#include "text_format.h"

#include <cstdarg>
#include <cstdio>

std::string text_format(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  return text;
}

namespace {

// The length of the valid UTF-8 sequence that starts at p, or 0 when none
// does (a stray continuation byte, an overlong form, a surrogate, a cut).
size_t Utf8Length(const unsigned char* p, const unsigned char* end) {
  const unsigned char b = *p;
  size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xbf;  // the second byte's range
  if (b < 0x80) {
    length = 1;
  } else if (b >= 0xc2 && b <= 0xdf) {
    length = 2;
  } else if (b >= 0xe0 && b <= 0xef) {
    length = 3;
    if (b == 0xe0) low = 0xa0;
    if (b == 0xed) high = 0x9f;  // no surrogates
  } else if (b >= 0xf0 && b <= 0xf4) {
    length = 4;
    if (b == 0xf0) low = 0x90;
    if (b == 0xf4) high = 0x8f;
  }
  if (length == 0 || static_cast<size_t>(end - p) < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    const unsigned char c = p[i];
    if (i == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xbf)) return 0;
  }
  return length;
}

// Code points a terminal acts on: [first, last] inclusive.
struct Range {
  char32_t first;
  char32_t last;
};
constexpr Range kActed[] = {
    {0x00, 0x1f},      // C0 controls: ESC starts a control sequence
    {0x7f, 0x9f},      // DEL and the C1 controls: U+009B is a CSI of its own
    {0x061c, 0x061c},  // the Arabic letter mark
    {0x200e, 0x200f},  // left-to-right and right-to-left marks
    {0x202a, 0x202e},  // bidirectional embeddings and overrides
    {0x2066, 0x2069},  // bidirectional isolates
};

char32_t CodePoint(const unsigned char* p, size_t length) {
  if (length == 1) return *p;
  char32_t c = *p & (0xff >> (length + 1));
  for (size_t i = 1; i < length; ++i) c = (c << 6) | (p[i] & 0x3f);
  return c;
}

bool Acted(char32_t c) {
  for (const Range& range : kActed) {
    if (c >= range.first && c <= range.last) return true;
  }
  return false;
}

}  // namespace

std::string escape_control(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string shown;
  shown.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    size_t length = Utf8Length(p, end);
    const bool raw = length != 0 && !Acted(CodePoint(p, length));
    if (length == 0) length = 1;
    if (raw) {
      shown.append(reinterpret_cast<const char*>(p), length);
    } else {
      for (size_t i = 0; i < length; ++i) {
        shown += "\\x";
        shown += kHex[p[i] >> 4];
        shown += kHex[p[i] & 15];
      }
    }
    p += length;
  }
  return shown;
}

std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const size_t length = Utf8Length(p, end);
    if (length != 0) {
      out.append(reinterpret_cast<const char*>(p), length);
      p += length;
    } else {
      out += "\xef\xbf\xbd";
      ++p;
    }
  }
  return out;
}
