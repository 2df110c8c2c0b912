// SPDX-License-Identifier: Apache-2.0
#ifndef OTA_EXPLAIN_FOREST_PLOT_H
#define OTA_EXPLAIN_FOREST_PLOT_H

#include <string>
#include <string_view>
#include <vector>

// A forest plot in inline SVG: a row per difference, its 95 % interval as a
// line and its estimate as a dot, against a vertical line at 0, on one
// symmetric scale in points. Each row carries its figures in data-
// attributes and each tick its value, so that a reader (or a test) can
// check where every end stands.

struct ForestRow {
  std::string label;    // as shown, not yet escaped
  std::string word;     // "worse", "better", "no clear difference"
  double points = 0;    // the difference, in points
  double low = 0;       // its interval, in points
  double high = 0;
  std::string figures;  // shown right of the plot, not yet escaped
  std::string data;     // further data- attributes, escaped, each with a leading space
};

// The scale: from -limit to +limit points, ticks every step.
struct ForestScale {
  double limit = 1;
  double step = 0.5;
};

// A scale that holds every interval of every set given, with round ticks.
ForestScale forest_scale(const std::vector<const std::vector<ForestRow>*>& sets);

// The plot of rows (in the order given) on the scale; title names it for
// those who cannot see it, axis says what its points are a difference of.
void forest_plot(std::string* out, const std::vector<ForestRow>& rows, const ForestScale& scale,
                 std::string_view title,
                 std::string_view axis = "points (candidate minus baseline)");

#endif  // OTA_EXPLAIN_FOREST_PLOT_H
