// SPDX-License-Identifier: Apache-2.0
#include "tags.h"

#include <string.h>

#include <algorithm>
#include <cstring>

#include "report_fast.h"

namespace {

constexpr size_t kMaxNameBytes = 64;

bool NameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '_';
}

// A field of a tag as split_fields takes it, but for its length.
bool FieldBytesOk(std::string_view field) {
  return !field.empty() && field.find('\0') == std::string_view::npos &&
         field.find('\n') == std::string_view::npos;
}

bool AllDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Splits a line such as "dev\tb7\t{...}" into the fields "dev" and "b7" and the report "{...}".
// Only the last TAB divides fields from report, so a TAB inside the report would make part of it
// count as a field.
bool split_fields(std::string_view line, TagFields* fields, std::string_view* report) {
  // memrchr, not rfind: the report after the last TAB is most of the line.
  const void* last = memrchr(line.data(), '\t', line.size());
  // A line with no TAB has no fields, so it is not a tagged line.
  if (last == nullptr) return false;
  const size_t tab = static_cast<size_t>(static_cast<const char*>(last) - line.data());
  const std::string_view head = line.substr(0, tab);
  // This is a cheap bound checked before any scan: 16 fields of 256 bytes with a TAB after each is
  // 4112 bytes. A longer head must break one of the limits, and the loop still checks every field.
  if (head.size() > kMaxTagFields * (kMaxTagBytes + 1)) return false;
  size_t count = 0;
  // The condition is "<=" so that an empty last field is still visited and refused. For example, a
  // head "a\t" yields "a" and then "", and a line that starts with a TAB yields "" at once.
  for (size_t begin = 0; begin <= head.size();) {
    const size_t end = std::min(head.find('\t', begin), head.size());
    const std::string_view field = head.substr(begin, end - begin);
    // The count is checked before values[] is written, so a 17th field refuses the line instead of
    // writing past the array.
    if (count == kMaxTagFields || field.size() > kMaxTagBytes || !FieldBytesOk(field)) {
      return false;
    }
    fields->values[count++] = field;
    begin = end + 1;
  }
  fields->count = count;
  *report = line.substr(tab + 1);
  return true;
}

namespace {

// Fields split from the front, at each TAB, until a field is followed by a
// report that read(place) takes: what read returned then, else nullptr.
// A field may hold no newline, so none reaches past its line's end.
template <typename Read>
const char* SplitFromFront(const char* at, const char* limit, TagFields* fields, Read read) {
  // Each pass takes one field, so a line with more than kMaxTagFields fields before a report is
  // not read by this path.
  for (size_t count = 0; count < kMaxTagFields;) {
    // A field longer than kMaxTagBytes is left to split_fields to refuse.
    const size_t window = std::min(static_cast<size_t>(limit - at), kMaxTagBytes + 1);
    const char* tab = static_cast<const char*>(std::memchr(at, '\t', window));
    // No TAB within reach means not sure, and the caller falls back to the usual split and read.
    if (tab == nullptr) return nullptr;
    const std::string_view field(at, static_cast<size_t>(tab - at));
    // The same rules split_fields applies: no empty field, NUL or newline.
    if (!FieldBytesOk(field)) return nullptr;
    fields->values[count++] = field;
    at = tab + 1;
    // Only text starting with '{' right after a TAB is tried as a report. The at < limit test
    // guards the read when the TAB is the last byte read.
    if (at < limit && *at == '{') {
      // If the reader refuses, the loop goes on, and the text after this TAB is taken as the next
      // field, including one that begins with '{'.
      if (const char* end = read(at)) {
        fields->count = count;
        return end;
      }
    }
  }
  return nullptr;
}

}  // namespace

// The reader sees everything from the '{' to the line's end. A trailing CR is dropped for
// parse_report_fast, but *report_text keeps it.
bool split_and_read_fast(std::string_view line, LineEnd end, TagFields* fields,
                         std::string_view* report_text, Report* report) {
  const char* line_end = line.data() + line.size();
  return SplitFromFront(line.data(), line_end, fields, [&](const char* at) -> const char* {
           const std::string_view text(at, static_cast<size_t>(line_end - at));
           std::string_view read = text;
           // back() is safe: SplitFromFront calls the reader only when at < limit, so text holds
           // at least the '{'.
           if (read.back() == '\r') read.remove_suffix(1);  // as parse_report does
           if (!parse_report_fast(read, report, end)) return nullptr;
           *report_text = text;
           // Returning line_end, which is never null, is what turns into true below.
           return line_end;
         }) != nullptr;
}

// read_report_at finds the report's end itself, and *report_text then spans from the '{' to that
// end.
const char* split_and_read_at(const char* begin, const char* limit, TagFields* fields,
                              std::string_view* report_text, Report* report) {
  return SplitFromFront(begin, limit, fields, [&](const char* at) {
    const char* end = read_report_at(at, limit, report);
    if (end != nullptr) *report_text = std::string_view(at, static_cast<size_t>(end - at));
    return end;
  });
}

bool parse_field_names(std::string_view list, std::vector<std::string>* names,
                       std::string* error) {
  // On failure, *names keeps the names accepted before the bad one.
  names->clear();
  // Names are split at commas. "device,,ring" and "device," both yield an empty name and fail.
  for (size_t begin = 0; begin <= list.size();) {
    const size_t end = std::min(list.find(',', begin), list.size());
    const std::string name(list.substr(begin, end - begin));
    begin = end + 1;
    if (name.empty() || name.size() > kMaxNameBytes ||
        !std::all_of(name.begin(), name.end(), NameByte)) {
      *error = "a field name is 1 to " + std::to_string(kMaxNameBytes) +
               " letters, digits, '-' or '_', not \"" + name + "\"";
      return false;
    }
    // A name of digits only would be indistinguishable from a field number in field_index.
    if (AllDigits(name)) {
      *error = "a field name is not a number (\"" + name + "\" calls a field by its place)";
      return false;
    }
    if (std::find(names->begin(), names->end(), name) != names->end()) {
      *error = "the field name \"" + name + "\" is given twice";
      return false;
    }
    // The limit is checked before push_back, so a 17th name is refused with 16 kept.
    if (names->size() == kMaxTagFields) {
      *error = "more than " + std::to_string(kMaxTagFields) + " field names";
      return false;
    }
    names->push_back(name);
  }
  return true;
}

bool field_index(std::string_view name_or_number, const std::vector<std::string>& names,
                 size_t* index) {
  // A number needs no names: "3" gives index 2 even when fewer than three names were given.
  if (AllDigits(name_or_number)) {
    // At most two digits keeps stoul in range. "007" fails here, and "0" and "17" fail the range
    // check below.
    if (name_or_number.size() > 2) return false;
    const size_t number = std::stoul(std::string(name_or_number));
    if (number < 1 || number > kMaxTagFields) return false;
    *index = number - 1;
    return true;
  }
  const auto at = std::find(names.begin(), names.end(), name_or_number);
  if (at == names.end()) return false;
  *index = static_cast<size_t>(at - names.begin());
  return true;
}

std::string field_name(size_t index, const std::vector<std::string>& names) {
  // With names {"device","build"}, index 1 gives "build" and index 2 gives "3".
  return index < names.size() ? names[index] : std::to_string(index + 1);
}

bool by_indices(std::string_view list, const std::vector<std::string>& names,
                std::vector<size_t>* indices) {
  indices->clear();
  for (size_t begin = 0; begin <= list.size();) {
    const size_t end = std::min(list.find(',', begin), list.size());
    size_t index = 0;
    // The kMaxByFields test comes first, so a fifth entry is refused. A name and a number for the
    // same field count as a duplicate: with build as field 2, "build,2" fails.
    if (indices->size() == kMaxByFields || !field_index(list.substr(begin, end - begin), names, &index) ||
        std::find(indices->begin(), indices->end(), index) != indices->end()) {
      return false;
    }
    indices->push_back(index);
    begin = end + 1;
  }
  return !indices->empty();
}

void cohort_value(const TagFields& fields, const std::vector<size_t>& indices,
                  std::string* value) {
  value->clear();
  // A single field is taken unescaped. A missing one leaves "".
  if (indices.size() == 1) {
    if (indices[0] < fields.count) value->assign(fields.values[indices[0]]);
    return;
  }
  for (size_t i = 0; i < indices.size(); ++i) {
    if (i != 0) *value += ',';
    // A missing field still gets its comma, so positions stay fixed: indices {0,5} on a
    // three-field line give "dev,".
    if (indices[i] >= fields.count) continue;
    for (char c : fields.values[indices[i]]) {
      // A build of "1,2" and a ring of "a\b" join as "1\,2,a\\b".
      if (c == ',' || c == '\\') *value += '\\';
      *value += c;
    }
  }
}

bool split_cohort_value(std::string_view text, size_t fields, std::vector<std::string>* values) {
  // With one field, or zero, commas and backslashes are literal and the whole text is one value.
  values->assign(1, std::string());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ',' && fields > 1) {
      values->emplace_back();
      continue;
    }
    if (text[i] == '\\' && fields > 1) {
      // A backslash at the end or before any other byte refuses the text.
      if (i + 1 == text.size() || (text[i + 1] != ',' && text[i + 1] != '\\')) return false;
      ++i;
    }
    values->back() += text[i];
  }
  // fields of 0 expects one value, as cohort_value gives for one index.
  return values->size() == std::max<size_t>(fields, 1);
}

// Splits, undoing escapes, then rejoins through cohort_value with indices 0..n-1, so "1\,2,beta"
// comes back in exactly cohort_value's form.
bool parse_cohort_value(std::string_view text, size_t fields, std::string* value) {
  std::vector<std::string> values;
  if (!split_cohort_value(text, fields, &values)) return false;
  TagFields parts;
  std::vector<size_t> indices;
  for (const std::string& v : values) {
    indices.push_back(parts.count);
    // parts holds views into values, which lives until this function returns.
    parts.values[parts.count++] = v;
  }
  cohort_value(parts, indices, value);
  return true;
}
