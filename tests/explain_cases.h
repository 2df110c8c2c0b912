// SPDX-License-Identifier: Apache-2.0
#ifndef OTA_TESTS_EXPLAIN_CASES_H
#define OTA_TESTS_EXPLAIN_CASES_H

// What the explanation tool's tests share: edits of a report line, the
// catalogue's cases (one report per rule), a report's findings, message and
// text, and the fixture that runs the tool on files of its own.

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "explain_run.h"
#include "findings.h"
#include "render.h"
#include "report.h"
#include "report_lines.h"
#include "text_checks.h"

namespace explain_cases {

using report_lines::Digested;
using report_lines::Failed;
using report_lines::Healthy;
using report_lines::Line;
using report_lines::NotDigested;
using report_lines::Present;

inline std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at == std::string::npos) return "pattern not found: " + from;
  return text.replace(at, from.size(), to);
}

inline size_t Lines(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

inline std::string MessageOf(const Report& r, const std::string& code,
                             const Expectations& e = {}) {
  Findings findings;
  derive_findings(r, e, &findings);
  for (const Finding& f : findings) {
    if (code == finding_info(f.code).code) return finding_message(f, r, e);
  }
  return "no " + code;
}

inline const std::string kAbc = report_lines::kAbc;

// What the command reports of a source that is no regular file but can be
// opened (a directory, a named pipe): the capture refuses it, the label
// query finds no label, the digest refuses it.
inline void RefusedAsNotRegular(Report& r) {
  r.capture = {false, 22, false, 0};
  r.probe = {0, -1, 61};
  r.source_hash = NotDigested(0);
}
inline const std::string kOther(64, 'e');

// One report per rule of the catalogue: how it differs from a healthy one,
// and its findings as "code(reason)<-cause".
struct CatalogueCase {
  const char* name;
  std::function<void(Report&)> change;
  std::vector<std::string> codes;
  Expectations expected = {};
};

const std::vector<CatalogueCase>& CatalogueCases();

inline std::string Text(const Report& r, const Expectations& expected = {},
                        const Source& source = {"fleet.txt", 7, {}}, bool colour = false) {
  Findings findings;
  derive_findings(r, expected, &findings);
  std::string text;
  render_report_text(&text, source, r, findings, expected, colour);
  return text;
}

// The first line with the verdict: the first line, or, when the name and
// tag fill lines of their own, the first indented one.
inline std::string VerdictLine(const std::string& text) {
  for (const std::string& line : text_checks::Split(text)) {
    const std::string bare = line.substr(std::min(line.size(), line.find_first_not_of(' ')));
    for (int v = 0; v < kVerdictCount; ++v) {
      const std::string name = verdict_name(static_cast<Verdict>(v));
      if (bare == name || bare.compare(0, name.size() + 1, name + ":") == 0 ||
          line.find(": " + name + ":") != std::string::npos ||
          (line.size() > name.size() + 2 && line.compare(line.size() - name.size() - 2,
                                                         std::string::npos, ": " + name) == 0)) {
        return line;
      }
    }
  }
  return "";
}

// "problem: capture-refused", or "healthy".
inline std::string VerdictAndCode(const Report& r, const Expectations& expected) {
  Findings findings;
  derive_findings(r, expected, &findings);
  const Finding* roots[kFindingCodeCount];
  const std::string verdict = verdict_name(report_verdict(findings));
  if (root_causes(findings, roots) == 0) return verdict;
  return verdict + ": " + finding_info(roots[0]->code).code;
}

class ExplainTool : public ExplainFiles {
 protected:
  const std::string good_ = Line(Healthy()) + "\n";
};

}  // namespace explain_cases

#endif  // OTA_TESTS_EXPLAIN_CASES_H
