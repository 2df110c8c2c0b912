// SPDX-License-Identifier: Apache-2.0
#include "findings.h"

namespace {

// Depth bounds the walk: a chain of causes is at most as long as the
// catalogue, and the bound also guards a loop.
Severity TreeSeverity(const Findings& findings, const Finding& root, int depth) {
  Severity worst = finding_info(root.code).severity;
  if (depth >= kFindingCodeCount) return worst;
  for (const Finding& f : findings) {
    if (f.has_cause && f.cause == root.code && &f != &root) {
      const Severity below = TreeSeverity(findings, f, depth + 1);
      if (below > worst) worst = below;
    }
  }
  return worst;
}

}  // namespace

const Finding& root_cause_of(const Findings& findings, const Finding& f) {
  const Finding* at = &f;
  // A chain is at most as long as the catalogue; the bound also guards a loop.
  for (int i = 0; i < kFindingCodeCount && at->has_cause; ++i) {
    const Finding* cause = findings.find(at->cause);
    if (cause == nullptr) break;
    at = cause;
  }
  return *at;
}

bool from_how_run(const Findings& findings, const Finding& f) {
  return f.has_cause && root_cause_of(findings, f).code == FindingCode::kNotRoot;
}

Severity tree_severity(const Findings& findings, const Finding& root) {
  return TreeSeverity(findings, root, 0);
}

int root_causes(const Findings& findings, const Finding* roots[kFindingCodeCount]) {
  int count = 0;
  // Among equals, the device's causes come before how the command was run:
  // they are what makes the verdict, and what a fleet greps for.
  for (int severity = static_cast<int>(Severity::kProblem); severity >= 0; --severity) {
    for (bool runner : {false, true}) {
      for (const Finding& f : findings) {
        if (!f.has_cause && (f.code == FindingCode::kNotRoot) == runner &&
            static_cast<int>(tree_severity(findings, f)) == severity) {
          roots[count++] = &f;
        }
      }
    }
  }
  return count;
}

// The severity that decides the answer is that of the worst findings; when
// every one of them (a warning or a problem) goes back to how the command
// was run, the report cannot say how the device stands. A note from the
// runner alone decides nothing: the run saw everything it looked at.
Verdict report_verdict(const Findings& findings) {
  Severity worst;
  if (!findings.worst(&worst)) return Verdict::kHealthy;
  if (worst >= Severity::kWarning) {
    bool all_from_runner = true;
    for (const Finding& f : findings) {
      if (finding_info(f.code).severity != worst) continue;
      if (!from_how_run(findings, f)) all_from_runner = false;
    }
    if (all_from_runner) return Verdict::kInconclusive;
  }
  static const Verdict kBySeverity[] = {Verdict::kNote, Verdict::kWarning, Verdict::kProblem};
  return kBySeverity[static_cast<int>(worst)];
}

const char* verdict_name(Verdict verdict) {
  static const char* const kNames[kVerdictCount] = {"healthy", "note", "warning", "problem",
                                                    "inconclusive"};
  return kNames[static_cast<int>(verdict)];
}
