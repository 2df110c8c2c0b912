// SPDX-License-Identifier: Apache-2.0
#ifndef OTA_EXPLAIN_HTML_WRITER_H
#define OTA_EXPLAIN_HTML_WRITER_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One self-contained HTML page: its style inline, its pictures inline SVG,
// no script, and a Content-Security-Policy that lets the browser fetch
// nothing at all, so that a page mailed around or opened from a share
// shows exactly what was written and phones home to no one.

// Text as the text output shows it (control, bidi and invalid bytes as
// \xNN, so nothing reorders or hides what follows), then HTML-escaped; safe
// in element content and in a quoted attribute alike.
std::string html_text(std::string_view text);
// A value carried in a data- attribute for machines: the same text --json
// writes (valid UTF-8), HTML-escaped for a quoted attribute.
std::string html_attribute(std::string_view text);
// A real number exactly as --json writes it (shortest round trip).
std::string json_number(double value);

// How the banner reads at a glance; the words carry the meaning, the colour
// only repeats it.
enum class Tone { kNeutral, kGood, kBad };

// Sections in the order they are added, each a heading and its body.
class HtmlPage {
 public:
  // kind: "summary", "comparison", ...: the body's data-page, for tests
  // and style alike.
  HtmlPage(std::string title, std::string kind);

  // The verdict line first, in the text output's own words.
  void Banner(std::string_view text, Tone tone, std::string_view detail = {});
  // Starts a section with an id and a heading; its body is appended to
  // body() until the next one starts.
  void Section(std::string_view id, std::string_view heading);
  std::string* body() { return &body_; }

  // The whole document.
  std::string Finish() const;

 private:
  std::string title_;
  std::string kind_;
  std::string body_;
  bool in_section_ = false;
};

// The verdicts' colours, in verdict order (healthy .. inconclusive): the
// class names the style gives them.
extern const char* const kVerdictClasses[5];

// A bar of counts stacked in order, each part as wide as its share; all
// zero draws an empty bar. Parts are coloured by kVerdictClasses.
void stacked_bar(std::string* out, const std::vector<uint64_t>& counts);

// A legend for the verdict colours.
void verdict_legend(std::string* out);

#endif  // OTA_EXPLAIN_HTML_WRITER_H
