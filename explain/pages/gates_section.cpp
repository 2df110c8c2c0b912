// SPDX-License-Identifier: Apache-2.0
#include "pages.h"

// With no gates nothing is written, not even the heading. Each gate gives one row that carries its
// four fields twice: escaped in data- attributes for machines and as visible cells.
void gates_section(HtmlPage* page, const std::vector<PageGate>& gates) {
  if (gates.empty()) return;
  page->Section("gates", "Gates");
  std::string& out = *page->body();
  out += "<table><thead><tr><th scope=\"col\">gate</th><th scope=\"col\">figure</th>"
         "<th scope=\"col\">limit</th><th scope=\"col\">outcome</th></tr></thead><tbody>\n";
  for (const PageGate& gate : gates) {
    out += "<tr class=\"gate\" data-name=\"" + html_attribute(gate.name) + "\" data-figure=\"" +
           html_attribute(gate.figure) + "\" data-limit=\"" + html_attribute(gate.limit) +
           "\" data-outcome=\"" + html_attribute(gate.outcome) + "\"><th scope=\"row\"><code>" +
           html_text(gate.name) + "</code></th><td>" + html_text(gate.figure) + "</td><td>" +
           html_text(gate.limit) + "</td><td><strong>" + html_text(gate.outcome) +
           "</strong></td></tr>\n";
  }
  out += "</tbody></table>\n";
}

// The first "fail" returns kBad at once. Otherwise the result is kGood only when every outcome is
// exactly "pass". Any other outcome gives kNeutral, so "pass" followed by "too few" reads neutral.
Tone gates_tone(const std::vector<PageGate>& gates, Tone fallback) {
  if (gates.empty()) return fallback;
  bool all_pass = true;
  for (const PageGate& gate : gates) {
    if (gate.outcome == "fail") return Tone::kBad;
    all_pass = all_pass && gate.outcome == "pass";
  }
  // Too few to judge is neither a pass nor a failure.
  return all_pass ? Tone::kGood : Tone::kNeutral;
}
