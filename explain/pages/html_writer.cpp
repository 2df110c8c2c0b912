// SPDX-License-Identifier: Apache-2.0
#include "html_writer.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "render.h"
#include "text_format.h"

namespace {

// Only what the page itself carries: inline style (its own element and
// style attributes), nothing to fetch, no script, no form, no frame.
constexpr char kPolicy[] =
    "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'";

// Light by default, dark when the reader's system asks for it; on paper
// always light, with the bars' colours kept and folded rows shown.
constexpr char kStyle[] =
    ":root{color-scheme:light dark;--bg:#fff;--fg:#1b1b1b;--muted:#555;--line:#ccc;"
    "--v0:#2e7d32;--v1:#1565c0;--v2:#b26a00;--v3:#c62828;--v4:#6d6d6d;"
    "--bad:#fdecea;--good:#e8f5e9;--plain:#eef1f5}"
    "@media (prefers-color-scheme:dark){:root{--bg:#121212;--fg:#e6e6e6;--muted:#aaa;"
    "--line:#444;--v0:#66bb6a;--v1:#64b5f6;--v2:#ffb74d;--v3:#ef5350;--v4:#9e9e9e;"
    "--bad:#3b1c1c;--good:#1c3320;--plain:#23272e}}"
    "body{margin:0 auto;max-width:1200px;padding:16px 24px;background:var(--bg);"
    "color:var(--fg);font:14px/1.4 system-ui,sans-serif}"
    "h1{font-size:20px;margin:0 0 4px}h2{font-size:17px;margin:24px 0 8px;"
    "border-bottom:1px solid var(--line)}"
    ".banner{padding:12px 16px;border-left:6px solid var(--v4);background:var(--plain)}"
    ".banner.bad{border-color:var(--v3);background:var(--bad)}"
    ".banner.good{border-color:var(--v0);background:var(--good)}"
    ".banner p{margin:0;color:var(--muted)}"
    "table{border-collapse:collapse}th,td{padding:2px 8px;text-align:left;"
    "vertical-align:middle}thead th{border-bottom:1px solid var(--line)}"
    "td.n,.cohorts td:nth-child(2),.cohorts td:nth-child(4){text-align:right;"
    "font-variant-numeric:tabular-nums}"
    "code{font:12px ui-monospace,monospace;overflow-wrap:anywhere}"
    ".b{display:flex;width:240px;height:12px;margin:0;background:var(--line)}"
    ".b i{display:block;min-width:0}"
    ".b i:nth-child(1),.k .v0{background:var(--v0)}.b i:nth-child(2),.k .v1{background:var(--v1)}"
    ".b i:nth-child(3),.k .v2{background:var(--v2)}.b i:nth-child(4),.k .v3{background:var(--v3)}"
    ".b i:nth-child(5),.k .v4{background:var(--v4)}"
    ".k{display:inline-block;margin-right:12px}.k i{display:inline-block;width:10px;"
    "height:10px;margin-right:4px}"
    "svg{display:block;max-width:100%;height:auto}svg text{fill:var(--fg);font:12px "
    "system-ui,sans-serif}svg .axis{stroke:var(--muted)}svg .grid{stroke:var(--line)}"
    "svg .worse{stroke:var(--v3);fill:var(--v3)}svg .better{stroke:var(--v0);fill:var(--v0)}"
    "svg .none{stroke:var(--v4);fill:var(--v4)}svg line{stroke-width:2}"
    "svg path.line{fill:none;stroke-width:2}svg.chart line{stroke-width:1}"
    ".muted{color:var(--muted)}details summary{cursor:pointer;margin:8px 0}"
    "@media print{:root{color-scheme:light;--bg:#fff;--fg:#000;--muted:#333}"
    "body{max-width:none;padding:0}*{-webkit-print-color-adjust:exact;"
    "print-color-adjust:exact}tr,g,.banner{break-inside:avoid}h2{break-after:avoid}"
    "details>*{display:block}}"
    // Its own rule: a browser that does not know the selector drops only it.
    "@media print{details::details-content{display:block;content-visibility:visible}}";

// Replaces the five characters that matter in element content and quoted attributes with entities.
// Every other byte is copied unchanged, so multibyte UTF-8 passes intact. Escaping '&' also means
// any entity already present in the text shows literally.
void Escape(std::string* out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': *out += "&amp;"; break;
      case '<': *out += "&lt;"; break;
      case '>': *out += "&gt;"; break;
      case '"': *out += "&quot;"; break;
      case '\'': *out += "&#39;"; break;
      default: *out += c;
    }
  }
}

}  // namespace

// The index is the verdict order. It matches the --v0 to --v4 colours in kStyle and the names in
// verdict_legend.
const char* const kVerdictClasses[5] = {"v0", "v1", "v2", "v3", "v4"};

// Control escaping runs first, so any characters it produces are HTML-escaped as well.
std::string html_text(std::string_view text) {
  std::string out;
  Escape(&out, escape_control(text));
  return out;
}

// Uses valid_utf8 instead of escape_control, so the attribute keeps the value as --json gives it
// rather than as the text shows it.
std::string html_attribute(std::string_view text) {
  std::string out;
  Escape(&out, valid_utf8(text));
  return out;
}

// Relies on rapidjson's Writer::Double for the formatting. With the default flags a NaN or an
// infinity writes nothing, which yields an empty string.
std::string json_number(double value) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.Double(value);
  return std::string(buffer.GetString(), buffer.GetSize());
}

// The body starts empty and no section is open.
HtmlPage::HtmlPage(std::string title, std::string kind)
    : title_(std::move(title)), kind_(std::move(kind)) {}

// Indexes kTones by the enum's value: kNeutral is 0 and adds nothing, kGood adds " good", kBad
// adds " bad", matching .banner.good and .banner.bad in the style. This opens <main>, which only
// Finish closes, so Banner has to come before the first Section for main to hold the sections.
void HtmlPage::Banner(std::string_view text, Tone tone, std::string_view detail) {
  static const char* const kTones[] = {"", " good", " bad"};
  body_ += "<header class=\"banner";
  body_ += kTones[static_cast<int>(tone)];
  body_ += "\" role=\"banner\"><h1 id=\"verdict\">" + html_text(text) + "</h1>";
  if (!detail.empty()) body_ += "<p>" + html_text(detail) + "</p>";
  body_ += "</header>\n<main>\n";
}

// Closes the previous section first, so sections never nest. The heading's id is the section id
// plus "-h", which aria-labelledby points at; "gates" gives "gates-h".
void HtmlPage::Section(std::string_view id, std::string_view heading) {
  if (in_section_) body_ += "</section>\n";
  in_section_ = true;
  const std::string shown_id = html_attribute(id);
  body_ += "<section id=\"" + shown_id + "\" aria-labelledby=\"" + shown_id + "-h\"><h2 id=\"" +
           shown_id + "-h\">" + html_text(heading) + "</h2>\n";
}

// Being const, it builds the head again on each call and leaves body_ untouched, so calling it
// twice gives the same document. It closes a still-open section before closing main.
std::string HtmlPage::Finish() const {
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"";
  page += kPolicy;
  page += "\">\n<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n"
          "<meta name=\"color-scheme\" content=\"light dark\">\n<title>";
  page += html_text(title_);
  page += "</title>\n<style>";
  page += kStyle;
  page += "</style></head>\n<body data-page=\"" + html_attribute(kind_) + "\">\n";
  // Reserves once for the body and the closing tags, so appending a long body does not reallocate
  // again and again.
  page.reserve(page.size() + body_.size() + 32);
  page += body_;
  if (in_section_) page += "</section>\n";
  page += "</main></body></html>\n";
  return page;
}

// For counts {5, 0, 3}: three <i> children, where the first grows by 5, the empty one stays at
// zero width, and the third grows by 3. The drawn parts are then 5/8 and 3/8 of the bar, and the
// third still gets the third colour.
void stacked_bar(std::string* out, const std::vector<uint64_t>& counts) {
  // Every part in order, an empty one too, so that its place gives its
  // colour; flex-grow by the count itself makes each width its exact share.
  *out += "<p class=b>";
  for (uint64_t count : counts) {
    if (count == 0) {
      *out += "<i></i>";
    } else {
      *out += "<i style=flex:" + std::to_string(count) + "></i>";
    }
  }
  *out += "</p>";
}

// Writes one swatch and name per verdict. The loop's 5 matches both kVerdictClasses and kNames.
void verdict_legend(std::string* out) {
  static const char* const kNames[] = {"healthy", "note", "warning", "problem", "inconclusive"};
  *out += "<p class=\"legend\">";
  for (int i = 0; i < 5; ++i) {
    *out += std::string("<span class=k><i class=") + kVerdictClasses[i] + "></i>" + kNames[i] +
            "</span>";
  }
  *out += "</p>\n";
}
