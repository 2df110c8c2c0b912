// SPDX-License-Identifier: Apache-2.0
#include "bars.h"

#include <algorithm>
#include <numeric>

// Each segment first gets the whole part of its exact share, and the marks still missing are
// handed out afterwards. For example, counts {1,1,1} at width 10 have exact shares of 3.33 each.
// The whole parts give 3,3,3, so 9 marks are given. The three remainders are equal, so the first
// segment gets the tenth mark, giving {4,3,3}.
std::vector<size_t> bar_widths(const std::vector<uint64_t>& counts, size_t width) {
  std::vector<size_t> widths(counts.size(), 0);
  const long double total = std::accumulate(counts.begin(), counts.end(), 0.0L);
  // Empty counts or all zeros: every width stays 0, and stacked_bar draws only spaces.
  if (total == 0) return widths;
  std::vector<long double> remainders(counts.size());
  size_t given = 0;
  for (size_t i = 0; i < counts.size(); ++i) {
    // The product is taken in long double, so a large count times width cannot overflow an
    // integer.
    const long double exact = static_cast<long double>(counts[i]) * width / total;
    widths[i] = static_cast<size_t>(exact);
    remainders[i] = exact - widths[i];
    given += widths[i];
  }
  // Hamilton's method: the marks left over go to the largest remainders,
  // the earlier segment first on a tie.
  std::vector<size_t> order(counts.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return remainders[a] > remainders[b]; });
  // The bound on i keeps the loop inside order if fewer segments than leftover marks remain.
  for (size_t i = 0; given < width && i < order.size(); ++i, ++given) ++widths[order[i]];
  return widths;
}

std::string stacked_bar(const std::vector<BarPart>& parts, size_t width, const TextStyle& style) {
  std::vector<uint64_t> counts;
  for (const BarPart& part : parts) counts.push_back(part.count);
  const std::vector<size_t> widths = bar_widths(counts, width);
  std::string bar;
  size_t drawn = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (widths[i] == 0) continue;
    // A part whose colour is "" gets neither its sequence nor the reset after it.
    const bool colour = style.colour && *parts[i].colour != '\0';
    if (colour) bar += parts[i].colour;
    for (size_t n = 0; n < widths[i]; ++n) bar += style.utf8 ? parts[i].utf8 : parts[i].ascii;
    // Resetting after each segment keeps its colour off the next segment and off the trailing
    // spaces.
    if (colour) bar += "\033[0m";
    drawn += widths[i];
  }
  // Fills the rest of width with spaces, which is the whole bar when every count is 0.
  bar.append(width - drawn, ' ');
  return bar;
}
