// SPDX-License-Identifier: Apache-2.0
#ifndef OTA_EXPLAIN_REPORT_FAST_H
#define OTA_EXPLAIN_REPORT_FAST_H

#include <string_view>

#include "line_reader.h"
#include "report.h"

// True when line (without its newline and CR) is certainly a report, with
// *report filled as parse_report fills it. False says only "not sure": a
// line it leaves may still be a report, which parse_report then decides.
// Never reads outside the line; with LineEnd::kFromLineReader it reads up to
// kLinePadding bytes past the byte after it, which must be a '\n' or a
// '\r' (after a carriage return was taken off).
bool parse_report_fast(std::string_view line, Report* report, LineEnd end = LineEnd::kAny);

#endif  // OTA_EXPLAIN_REPORT_FAST_H
