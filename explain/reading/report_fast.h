// SPDX-License-Identifier: Apache-2.0
#ifndef OTA_EXPLAIN_REPORT_FAST_H
#define OTA_EXPLAIN_REPORT_FAST_H

#include <string_view>

#include "report.h"

// True when line (without its newline and CR) is certainly a report, with
// *report filled as parse_report fills it. False says only "not sure": a
// line it leaves may still be a report, which parse_report then decides.
// Never reads outside the line.
bool parse_report_fast(std::string_view line, Report* report);

#endif  // OTA_EXPLAIN_REPORT_FAST_H
