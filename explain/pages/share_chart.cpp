// SPDX-License-Identifier: Apache-2.0
#include "share_chart.h"

#include <algorithm>
#include <vector>

#include "html_writer.h"
#include "text_format.h"

namespace {

// The drawing's own units: the scale's values left of the plot, the
// labels below it.
constexpr double kWidth = 360;
constexpr double kHeight = 66;
constexpr double kLeft = 64;    // the first point
constexpr double kRight = 296;  // the last point, as far from the right
constexpr double kTop = 8;      // the highest share
constexpr double kBottom = 40;  // the lowest share
constexpr double kLabels = 58;  // the labels' baseline
// More points than this and only the first and the last are labelled
// below (every point still has its label in its title).
constexpr size_t kAllLabels = 6;
constexpr double kCharWidth = 7.5;  // about, at the page's 12 px
constexpr double kLabelGap = 12;    // between two labels
constexpr double kMaxChars = 16;    // centred under an end point: within the room beside it

std::string At(double value) { return text_format("%.2f", value); }

std::string Percent(double share, bool fine) {
  return text_format(fine ? "%.2f %%" : "%.1f %%", 100 * share);
}

// The label as every output shows it, cut to at most chars characters: its
// end, where names of days and files differ ("\u2026day-07.sum"), after an
// ellipsis.
std::string Shown(const std::string& label, size_t chars) {
  const std::string text = escape_control(label);
  std::vector<size_t> starts;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) starts.push_back(i);
  }
  if (starts.size() <= chars) return text;
  return "\u2026" + text.substr(starts[starts.size() - (chars - 1)]);
}

const char* WordClass(std::string_view word) {
  if (word == "worse") return "worse";
  if (word == "better") return "better";
  return "none";
}

}  // namespace

void share_chart(std::string* out, const std::vector<ChartPoint>& points, std::string_view word,
                 std::string_view title) {
  double low = 1;
  double high = 0;
  for (const ChartPoint& p : points) {
    if (!p.present) continue;
    low = std::min(low, p.share);
    high = std::max(high, p.share);
  }
  if (high < low) low = high = 0;  // no point at all
  // A flat row stands in the middle of a scale a point wide.
  if (high - low < 1e-9) {
    low = std::max(0.0, std::min(low - 0.005, 1.0 - 0.01));
    high = low + 0.01;
  }
  // Ends closer than a point apart need hundredths to tell apart.
  const bool fine = high - low < 0.01 + 1e-12;
  const auto y = [&](double share) {
    return kBottom - (share - low) / (high - low) * (kBottom - kTop);
  };
  const double step =
      (kRight - kLeft) / static_cast<double>(std::max<size_t>(points.size(), 2) - 1);
  const auto x = [&](size_t i) { return kLeft + step * static_cast<double>(i); };
  const char* colour = WordClass(word);

  *out += "<svg class=\"chart\" viewBox=\"0 0 " + At(kWidth) + " " + At(kHeight) + "\" width=\"" +
          At(kWidth) + "\" height=\"" + At(kHeight) + "\"><title>" + html_text(title) +
          "</title>\n";
  for (const double value : {high, low}) {
    const std::string at = At(y(value));
    *out += "<g class=\"tick\" data-value=\"" + json_number(value) +
            "\"><line class=\"grid\" x1=\"" + At(kLeft - 4) + "\" x2=\"" + At(kRight + 4) +
            "\" y1=\"" + at + "\" y2=\"" + at + "\"/><text x=\"" + At(kLeft - 8) + "\" y=\"" + at +
            "\" dy=\"4\" text-anchor=\"end\">" + Percent(value, fine) + "</text></g>\n";
  }
  // The line, broken where a summary has no share.
  std::string path;
  bool drawing = false;
  for (size_t i = 0; i < points.size(); ++i) {
    if (!points[i].present) {
      drawing = false;
      continue;
    }
    path +=
        (drawing ? " L" : (path.empty() ? "M" : " M")) + At(x(i)) + " " + At(y(points[i].share));
    drawing = true;
  }
  // The line and its points in the colour of the row's word.
  *out += std::string("<g class=\"points ") + colour + "\">";
  if (!path.empty()) *out += "<path class=\"line\" d=\"" + path + "\"/>";
  *out += "\n";
  for (size_t i = 0; i < points.size(); ++i) {
    const ChartPoint& p = points[i];
    if (!p.present) continue;
    *out += "<circle cx=\"" + At(x(i)) + "\" cy=\"" + At(y(p.share)) + "\" r=\"3\" data-index=\"" +
            std::to_string(i) + "\" data-share=\"" + json_number(p.share) + "\"><title>" +
            html_text(p.label + ": " + Percent(p.share, true) + p.detail) + "</title></circle>\n";
  }
  *out += "</g>\n";
  const bool all = points.size() <= kAllLabels;
  // Each label below its point has about a step's width; the first and the
  // last alone have a third of the plot each.
  const size_t chars = static_cast<size_t>(
      std::clamp(((all ? step : (kRight - kLeft) / 3) - kLabelGap) / kCharWidth, 3.0, kMaxChars));
  for (size_t i = 0; i < points.size(); ++i) {
    if (!all && i != 0 && i + 1 != points.size()) continue;
    const char* anchor = all ? "middle" : i == 0 ? "start" : "end";
    const double at = all ? x(i) : i == 0 ? kLeft - 4 : kRight + 4;
    *out += "<text class=\"label\" x=\"" + At(at) + "\" y=\"" + At(kLabels) +
            "\" text-anchor=\"" + anchor + "\">" +
            html_text(Shown(points[i].label, chars)) + "</text>\n";
  }
  *out += "</svg>\n";
}
