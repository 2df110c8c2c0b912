// SPDX-License-Identifier: Apache-2.0
#ifndef OTA_EXPLAIN_RENDER_H
#define OTA_EXPLAIN_RENDER_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "findings.h"
#include "report.h"
#include "tags.h"
#include "text_format.h"

// Each renderer appends to *out, so that one buffer serves a whole run.

// Where a report was read: its file ("-" for standard input), its line, and
// the collector's tag when lines carry one (else empty): its first field,
// and all its fields with the names --fields gave them.
struct Source {
  std::string_view file;
  uint64_t line = 0;
  std::string_view tag;
  const TagFields* fields = nullptr;
  const std::vector<std::string>* names = nullptr;
  // True when the fields are shown one by one: more than one, or named.
  bool named_fields() const {
    return fields != nullptr && (fields->count > 1 || (names != nullptr && !names->empty()));
  }
  // The name of field i (from 0), or its number from 1.
  std::string field_label(size_t i) const {
    return field_name(i, names != nullptr ? *names : std::vector<std::string>());
  }
};

// The tag as text output shows it: "pixel-7a" for one unnamed field, else
// "device=pixel-7a build=AP1A ring=canary" (unnamed fields by number).
std::string tag_text(const Source& source);

// The widest line of text output, apart from a line that holds one path or
// digest wider than this alone.
constexpr size_t kTextColumns = 80;

// One report for a person, the answer first: a verdict line (file, line,
// tag; the verdict, and the worst root cause with its message, or
// "healthy"), then the root causes, most severe first, each with what to do
// next and the findings it accounts for, then the areas in document order
// (runner, source, payload, store, lock, active), each with its mark and
// facts. colour adds ANSI colours to the marks.
void render_report_text(std::string* out, const Source& source, const Report& report,
                        const Findings& findings, const Expectations& expected, bool colour);
// The short form: the verdict line and the root causes with their next
// steps, nothing else; a healthy report is one line.
void render_report_brief(std::string* out, const Source& source, const Report& report,
                         const Findings& findings, const Expectations& expected);

// One report as one compact JSON line:
// {"file":F,"line":N,"tag":T,"fields":{NAME:VALUE,...},"verdict":V,
// "findings":[{"code":C,"severity":S,"reason":R,"cause":C,"message":M},...]}
// with "tag" (the first field) only for tagged lines, "fields" only when
// they are shown one by one, "reason" only for codes that have one and
// "cause" only for findings that another accounts for, in catalogue order.
// Text that is not UTF-8 is written with
// U+FFFD in place of each bad byte, so the line is always valid JSON.
void render_report_json(std::string* out, const Source& source, const Report& report,
                        const Findings& findings, const Expectations& expected);


// A time as UTC ISO 8601 with nanoseconds: 2026-12-17T00:53:27.123456789Z.
// Any 64-bit second count is placed on the proleptic Gregorian calendar
// without the host's time_t or time zone.
std::string utc_time(int64_t seconds, int64_t nanoseconds);

#endif  // OTA_EXPLAIN_RENDER_H
