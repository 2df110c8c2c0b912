// SPDX-License-Identifier: Apache-2.0
#ifndef OTA_EXPLAIN_MALFORMED_H
#define OTA_EXPLAIN_MALFORMED_H

#include <cstddef>
#include <string_view>

#include "report.h"
#include "tags.h"

// Why a line is not a report, by kind, so that a fleet's broken lines can be
// counted in a few groups and a person told the likely cause.
enum class MalformedKind {
  kNotJson,        // not JSON text at all
  kOtherSchema,    // JSON with another "schema" (a rollout of a newer command, say)
  kStructure,      // members missing, out of order, or of another kind
  kValue,          // a value out of its range or against the report's rules
  kTooLong,        // longer than a line is read
  kPrettyPrinted,  // a report spread over several lines
  kUtf16,          // UTF-16 text
  kTagged,         // TAG<TAB>REPORT read without --tagged
  kUntagged,       // a line without its tag under --tagged
  // Kinds added later stand after the others, so that a summary written
  // before them still reads (they count 0 there).
  kCutShort,   // a line that ends inside what would otherwise be a report
  kReEncoded,  // a report re-encoded by a JSON library: other spacing or escapes
};
constexpr int kMalformedKindCount = 11;
// The kinds every summary names; those after them may be absent.
constexpr int kMalformedKindsAlwaysNamed = 9;

// "not-json", "other-schema", "member-order-or-kind", "out-of-range",
// "too-long", "pretty-printed", "utf-16", "tagged", "untagged", "cut-short",
// "re-encoded".
const char* malformed_kind_name(MalformedKind kind);

// The kind of a line that parse_report refused with fault, and in *hint the
// likely cause in words when one is clear (else nullptr).
MalformedKind classify_malformed(std::string_view line, ReportFault fault, const char** hint);

#endif  // OTA_EXPLAIN_MALFORMED_H
