// SPDX-License-Identifier: Apache-2.0
#include "forest_plot.h"

#include <algorithm>
#include <cmath>

#include "html_writer.h"
#include "text_format.h"

namespace {

// The drawing's own units (it scales to the page): labels left of the
// plot, figures right of it.
constexpr double kWidth = 1120;
constexpr double kLabelEnd = 290;
constexpr double kZero = 480;
constexpr double kHalf = 170;  // from 0 to either end of the scale
constexpr double kFiguresStart = kZero + kHalf + 16;
constexpr double kRowHeight = 24;
constexpr double kAxisHeight = 36;

std::string At(double value) { return text_format("%.2f", value); }

const char* WordClass(const std::string& word) {
  if (word == "worse") return "worse";
  if (word == "better") return "better";
  return "none";
}

// The smallest of 1, 2 and 5 times a power of ten that is at least value.
double RoundUp(double value) {
  const double power = std::pow(10.0, std::floor(std::log10(value)));
  for (double m : {1.0, 2.0, 5.0, 10.0}) {
    if (m * power >= value * (1 - 1e-12)) return m * power;
  }
  return 10 * power;
}

}  // namespace

ForestScale forest_scale(const std::vector<const std::vector<ForestRow>*>& sets) {
  double widest = 0;
  for (const auto* rows : sets) {
    for (const ForestRow& row : *rows) {
      widest = std::max({widest, std::fabs(row.low), std::fabs(row.high), std::fabs(row.points)});
    }
  }
  // A hundredth of a point is finer than any figure the comparison shows.
  widest = std::max(widest, 0.01);
  ForestScale scale;
  scale.step = RoundUp(widest / 3);
  scale.limit = scale.step * std::ceil(widest / scale.step * (1 - 1e-12));
  return scale;
}

void forest_plot(std::string* out, const std::vector<ForestRow>& rows, const ForestScale& scale,
                 std::string_view title, std::string_view axis) {
  const auto x = [&](double points) { return kZero + points / scale.limit * kHalf; };
  const double plot_height = kRowHeight * static_cast<double>(rows.size()) + 8;
  const double height = plot_height + kAxisHeight;
  *out += "<svg class=\"forest\" viewBox=\"0 0 " + At(kWidth) + " " + At(height) +
          "\" width=\"" + At(kWidth) + "\" height=\"" + At(height) +
          "\" data-limit=\"" + json_number(scale.limit) + "\"><title>" + html_text(title) +
          "</title>\n";
  // The ticks: a grid line and its value; the one at 0 is the axis that
  // every interval is judged against.
  const long ticks = std::lround(scale.limit / scale.step);
  for (long i = -ticks; i <= ticks; ++i) {
    const double value = static_cast<double>(i) * scale.step;
    const std::string at = At(x(value));
    *out += "<g class=\"tick\" data-value=\"" + json_number(value) + "\"><line class=\"" +
            (i == 0 ? "axis" : "grid") + "\" x1=\"" + at + "\" x2=\"" + at +
            "\" y1=\"0\" y2=\"" + At(plot_height) + "\"/><text x=\"" + at + "\" y=\"" +
            At(plot_height + 16) + "\" text-anchor=\"middle\">" +
            text_format("%+g", value == 0 ? 0.0 : value) + "</text></g>\n";
  }
  *out += "<text x=\"" + At(kZero) + "\" y=\"" + At(plot_height + 32) +
          "\" text-anchor=\"middle\">" + html_text(axis) + "</text>\n";
  for (size_t i = 0; i < rows.size(); ++i) {
    const ForestRow& row = rows[i];
    const std::string y = At(kRowHeight * (static_cast<double>(i) + 0.5) + 4);
    const char* word = WordClass(row.word);
    *out += "<g class=\"row\" data-word=\"" + html_attribute(row.word) + "\" data-points=\"" +
            json_number(row.points) + "\" data-low=\"" + json_number(row.low) +
            "\" data-high=\"" + json_number(row.high) + "\"" + row.data + "><title>" +
            html_text(row.label + ": " + row.word + ", " + row.figures) + "</title><text x=\"" +
            At(kLabelEnd) + "\" y=\"" + y + "\" dy=\"4\" text-anchor=\"end\">" +
            html_text(row.label) + "</text><line class=\"" + word + "\" x1=\"" +
            At(x(row.low)) + "\" x2=\"" + At(x(row.high)) + "\" y1=\"" + y + "\" y2=\"" + y +
            "\"/><circle class=\"" + word + "\" cx=\"" + At(x(row.points)) + "\" cy=\"" + y +
            "\" r=\"4\"/><text x=\"" + At(kFiguresStart) + "\" y=\"" + y +
            "\" dy=\"4\">" + html_text(row.figures) + "</text></g>\n";
  }
  *out += "</svg>\n";
}
