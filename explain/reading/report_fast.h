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

// The same for a line whose end is not known yet: the bytes from begin up
// to limit were read, and at least kLinePadding more can be read after
// limit. Returns the newline that ends the line when the line is certainly
// a report followed by '\n' before limit, with *report filled as
// parse_report_fast fills it for the line up to that newline; else nullptr
// (the line is then to be found and read as usual). A line that long is
// read anyway, and the newline found on the way need not be searched for
// again. Reads nothing when fewer than the longest report's bytes are
// before limit.
const char* read_report_at(const char* begin, const char* limit, Report* report);

#endif  // OTA_EXPLAIN_REPORT_FAST_H
