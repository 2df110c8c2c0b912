// SPDX-License-Identifier: Apache-2.0
#ifndef OTA_TESTS_COMPARE_FLEETS_H
#define OTA_TESTS_COMPARE_FLEETS_H

// Generated fleets for the comparison tests: summaries of reports at given
// rates, drawn the same on every platform or exactly, and tagged lines.

#include <cstdint>
#include <random>
#include <string>

#include "compare.h"
#include "findings.h"
#include "report_lines.h"
#include "summary.h"

namespace compare_fleets {

using report_lines::Digested;
using report_lines::Failed;
using report_lines::Healthy;
using report_lines::NotDigested;
using report_lines::Present;

// Per mille of a generated fleet's reports in each state; the rest healthy.
struct Rates {
  int lock_present = 100;        // lock-present, a note
  int active_present = 80;       // active-present, a warning
  int source_digest_failed = 50; // source-digest-failed, a warning
  int payload_absent = 30;       // payload-absent, a problem
  int store_absent = 20;         // store-absent, a note
};

// Seed kExact: each state on exactly its rate of every 1000 reports.
constexpr uint64_t kExact = 0;

// The report of draw (0 to 999) at these rates.
inline Report Drawn(const Rates& rates, int draw, const char* payload) {
  Report r = Healthy();
  r.payload_hash = Digested(payload);
  if ((draw -= rates.lock_present) < 0) {
    r.lock = Present(21, 0, 0600, 0);
  } else if ((draw -= rates.active_present) < 0) {
    r.active = Present(22, 0, 0644, 9);
  } else if ((draw -= rates.source_digest_failed) < 0) {
    r.source_hash = NotDigested(5);
  } else if ((draw -= rates.payload_absent) < 0) {
    r.payload_before = r.payload_after = Failed(2);
    r.payload_hash = NotDigested(2);
  } else if ((draw -= rates.store_absent) < 0) {
    r.store = r.lock = r.active = Failed(2);
  }
  return r;
}

// A fleet of n reports at these rates, drawn at random from a generator
// whose numbers are the same on every platform, or exactly.
inline Summary Fleet(const Rates& rates, uint64_t seed, int n, const Expectations& expected = {},
              const char* payload = report_lines::kMessage448) {
  std::mt19937_64 random(seed);
  Summary summary(expected);
  summary.Identify(new_summary_identity());
  Findings findings;
  for (int i = 0; i < n; ++i) {
    // 7919 is prime to 1000: each block of 1000 reports takes every draw once.
    const int draw = static_cast<int>(seed == kExact ? i * 7919 % 1000 : random() % 1000);
    const Report r = Drawn(rates, draw, payload);
    derive_findings(r, expected, &findings);
    summary.AddReport(r, findings);
  }
  return summary;
}

inline std::string Json(const Summary& summary) {
  std::string line;
  render_summary_json(&line, summary);
  return line;
}

inline const JudgedRow* Row(const Comparison& c, const std::string& name) {
  for (const JudgedRow& j : c.rows) {
    if (j.row.name == name) return &j;
  }
  return nullptr;
}

// Tagged lines DEVICE<TAB>BUILD<TAB>RING<TAB>REPORT: n devices at exact
// rates, one report each, named from first.
inline std::string TaggedLines(const Rates& rates, int first, int n, const std::string& build,
                        const std::string& ring) {
  std::string lines;
  for (int i = 0; i < n; ++i) {
    lines += "device-" + std::to_string(first + i) + "\t" + build + "\t" + ring + "\t" +
             report_lines::Line(Drawn(rates, i * 7919 % 1000, report_lines::kMessage448)) + "\n";
  }
  return lines;
}

}  // namespace compare_fleets

#endif  // OTA_TESTS_COMPARE_FLEETS_H
