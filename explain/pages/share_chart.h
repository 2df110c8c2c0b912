// SPDX-License-Identifier: Apache-2.0
#ifndef OTA_EXPLAIN_SHARE_CHART_H
#define OTA_EXPLAIN_SHARE_CHART_H

#include <string>
#include <string_view>
#include <vector>

// A small line chart in inline SVG: one share per point, left to right at
// even steps, on a vertical scale from the lowest share to the highest (its
// two ends written beside it), as a sparkline is scaled. Each point carries
// its label and share in its title, its place and share in data-
// attributes, each end of the scale its value, so that a reader (or a
// test) can check where every point stands.

struct ChartPoint {
  std::string label;     // as given, not yet escaped
  bool present = false;  // false: no share here, a gap in the line
  double share = 0;      // 0 to 1
  std::string detail;    // shown after the share in its title, not yet escaped
};

// The chart (at least two points); word ("worse", "better", anything else)
// colours its line; title names it for those who cannot see it.
void share_chart(std::string* out, const std::vector<ChartPoint>& points, std::string_view word,
                 std::string_view title);

#endif  // OTA_EXPLAIN_SHARE_CHART_H
