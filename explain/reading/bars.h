// SPDX-License-Identifier: Apache-2.0
#ifndef OTA_EXPLAIN_BARS_H
#define OTA_EXPLAIN_BARS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// How text may be drawn where it is read: block characters on a terminal
// whose locale is UTF-8 (ASCII otherwise), colours only on a terminal that
// asks for none of NO_COLOR, or when --color=always says so.
struct TextStyle {
  bool utf8 = false;
  bool colour = false;
};

// One segment of a stacked bar: its count, and how it is drawn.
struct BarPart {
  uint64_t count = 0;
  const char* utf8 = "#";   // a mark in a UTF-8 terminal
  const char* ascii = "#";  // a mark anywhere else
  const char* colour = "";  // an SGR sequence ("\033[32m"), or "" for none
};

// The segments' shares of their sum as width marks in order: each segment
// gets its share of width rounded so that the marks add up to width exactly
// (the largest remainders get the marks left over), so every segment is
// within one mark of its share. All counts 0: width spaces.
std::string stacked_bar(const std::vector<BarPart>& parts, size_t width, const TextStyle& style);

// How many marks each segment gets, as stacked_bar draws them.
std::vector<size_t> bar_widths(const std::vector<uint64_t>& counts, size_t width);

#endif  // OTA_EXPLAIN_BARS_H
