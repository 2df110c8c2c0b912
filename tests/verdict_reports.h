// SPDX-License-Identifier: Apache-2.0
#ifndef OTA_TESTS_VERDICT_REPORTS_H
#define OTA_TESTS_VERDICT_REPORTS_H

// One report of each verdict, so that a model of a fleet knows what each of
// its lines counts.

#include <string>

#include "findings.h"
#include "report.h"
#include "report_lines.h"

// digest, from 0 to 9, picks one of ten payload digests, so that digest
// counters tell which of a device's reports was counted; -1 keeps the
// healthy report's own.
inline Report OfVerdict(Verdict verdict, int digest = -1) {
  using report_lines::Failed;
  using report_lines::Present;
  Report r = report_lines::Healthy();
  switch (verdict) {
    case Verdict::kHealthy:
      break;
    case Verdict::kNote:
      r.lock = Present(7, 0, 0600, 0);
      break;
    case Verdict::kWarning:
      r.active = Present(8, 0, 0644, 9);
      break;
    case Verdict::kProblem:
      r.lock = r.active = Failed(20);
      break;
    case Verdict::kInconclusive:
      r.uid = r.euid = 65534;
      r.lock = r.active = Failed(13);
      break;
  }
  if (digest >= 0) {
    const std::string hex = std::string(63, 'a') + "0123456789"[digest % 10];
    r.payload_hash = report_lines::Digested(hex.c_str());
  }
  return r;
}

#endif  // OTA_TESTS_VERDICT_REPORTS_H
