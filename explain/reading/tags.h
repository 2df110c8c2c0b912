// SPDX-License-Identifier: Apache-2.0
#ifndef OTA_EXPLAIN_TAGS_H
#define OTA_EXPLAIN_TAGS_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "report.h"

// A collector's fields before a report: FIELD<TAB>...<TAB>REPORT. The first
// field is the device's identity; the others say what the collector knows
// of it (a build, a ring, a model).
constexpr size_t kMaxTagFields = 16;
// The longest field, and so the longest tag of a one-field line.
constexpr size_t kMaxTagBytes = 256;

struct TagFields {
  std::string_view values[kMaxTagFields];
  size_t count = 0;
  std::string_view device() const { return count == 0 ? std::string_view() : values[0]; }
};

// Splits a line into its fields and the report after the last TAB (a
// report as the command writes it has none). False when the line has no
// TAB, more than kMaxTagFields fields, or a field that is empty, longer than
// kMaxTagBytes or holds NUL or a newline.
bool split_fields(std::string_view line, TagFields* fields, std::string_view* report);

// split_fields and the fast report reader in one pass from the front, for
// the common line: true when the line is fields and a report the fast
// reader takes, with the fields, *report_text and *report that
// split_fields and parse_report give. The search for the last TAB, which
// split_fields makes over the whole report, is spared: a report the fast
// reader takes holds no TAB. False says only "not sure": split and read as
// usual.
bool split_and_read_fast(std::string_view line, LineEnd end, TagFields* fields,
                         std::string_view* report_text, Report* report);

// The same for a line whose end is not known yet, as read_report_at reads
// a report: the bytes from begin up to limit were read, and kLinePadding
// more can be read. Returns the newline that ends the line when the line is
// fields and a report the fast reader takes, followed by '\n' (no CR);
// else nullptr, and the line is found and read as usual.
const char* split_and_read_at(const char* begin, const char* limit, TagFields* fields,
                              std::string_view* report_text, Report* report);

// The names --fields gives: "device,build,ring". Each name is letters,
// digits, '-' and '_', at most 64 bytes, not all digits (a number calls a
// field by its place) and given once; at most kMaxTagFields names. False
// with *error in words otherwise.
bool parse_field_names(std::string_view list, std::vector<std::string>* names,
                       std::string* error);

// The place (0 for the first field) of a field called by its name or by its
// number from 1; false when it names none.
bool field_index(std::string_view name_or_number, const std::vector<std::string>& names,
                 size_t* index);
// What a field is called: its name, else its number from 1.
std::string field_name(size_t index, const std::vector<std::string>& names);

// The most fields a cohort is named by (--by build,ring).
constexpr size_t kMaxByFields = 4;
// The places of the fields --by names: one field, or several joined by
// commas, each once. False when one names no field, is given twice, or
// there are more than kMaxByFields.
bool by_indices(std::string_view list, const std::vector<std::string>& names,
                std::vector<size_t>* indices);
// The longest cohort value over that many fields.
constexpr size_t max_cohort_bytes(size_t fields) {
  return fields <= 1 ? kMaxTagBytes : fields * (2 * kMaxTagBytes + 1);
}
// A line's cohort over the fields at indices: one field's value as it is;
// several joined by ',', each with ',' and '\' escaped by a backslash, so
// that no two pairs of values share a name. A field the line lacks is "".
void cohort_value(const TagFields& fields, const std::vector<size_t>& indices,
                  std::string* value);
// Reads a cohort value as a person writes it (--baseline) into the form
// cohort_value gives: false unless it holds one value per field, and
// every backslash stands before a comma or another backslash.
bool parse_cohort_value(std::string_view text, size_t fields, std::string* value);
// The values of each field that a cohort value over that many fields
// names, their escapes undone; false as parse_cohort_value is.
bool split_cohort_value(std::string_view text, size_t fields, std::vector<std::string>* values);

#endif  // OTA_EXPLAIN_TAGS_H
