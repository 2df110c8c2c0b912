#ifndef OTA_EXPLAIN_RENDER_H
#define OTA_EXPLAIN_RENDER_H

#include <cstdint>
#include <string>
#include <string_view>

#include "findings.h"
#include "report.h"
#include "summary.h"

// Each renderer appends to *out, so that one buffer serves a whole run.

// One report for a person: a header naming file and line, the areas in
// document order with their marks and facts, then the findings, most severe
// first. colour adds ANSI colours to the marks.
void render_report_text(std::string* out, std::string_view file, uint64_t line,
                        const Report& report, const Findings& findings,
                        const Expectations& expected, bool colour);

// One report as one compact JSON line:
// {"file":F,"line":N,"findings":[{"code":C,"severity":S,"reason":R,"message":M},...]}
// with "reason" only for codes that have one, in catalogue order.
void render_report_json(std::string* out, std::string_view file, uint64_t line,
                        const Report& report, const Findings& findings,
                        const Expectations& expected);

// The totals in words, the answer first: reports by worst severity, root
// causes, every code with its reasons, the digests of each member (expected
// ones first, the ten most frequent others), malformed lines by kind.
void render_summary_text(std::string* out, const Summary& summary);
// Everything a merge needs as one compact JSON line ("format"
// kSummaryFormat, "version" kSummaryVersion), at most kMaxSummaryLineBytes
// long; parse_summary reads it back.
void render_summary_json(std::string* out, const Summary& summary);

// A time as UTC ISO 8601 with nanoseconds: 2026-12-17T00:53:27.123456789Z.
// Any 64-bit second count is placed on the proleptic Gregorian calendar
// without the host's time_t or time zone.
std::string utc_time(int64_t seconds, int64_t nanoseconds);

#endif  // OTA_EXPLAIN_RENDER_H
