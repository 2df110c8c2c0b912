// SPDX-License-Identifier: Apache-2.0
#include "malformed.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace {

// A byte-order mark, or a NUL in every other byte of the first few: what
// PowerShell's redirection and Windows editors make of a report.
bool LooksUtf16(std::string_view line) {
  if (line.size() >= 2) {
    const unsigned char a = static_cast<unsigned char>(line[0]);
    const unsigned char b = static_cast<unsigned char>(line[1]);
    if ((a == 0xff && b == 0xfe) || (a == 0xfe && b == 0xff)) return true;
  }
  if (line.size() < 4) return false;
  const size_t n = line.size() < 16 ? line.size() & ~size_t{1} : 16;
  for (size_t parity = 0; parity < 2; ++parity) {
    bool every_other = true;
    for (size_t i = parity; i < n && every_other; i += 2) every_other = line[i] == '\0';
    if (every_other) return true;
  }
  return false;
}

// One line of an indented object: "{" or "}" alone, or a member on a line
// of its own, as jq and Python write JSON by default.
bool LooksPrettyPrinted(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
    line.remove_suffix(1);
  }
  size_t indent = 0;
  while (indent < line.size() && (line[indent] == ' ' || line[indent] == '\t')) ++indent;
  const std::string_view rest = line.substr(indent);
  if (rest == "{" || rest == "}" || rest == "}," || rest == "[" || rest == "]") return true;
  return !rest.empty() && rest[0] == '"' && rest.find("\":") != std::string_view::npos;
}

// JSON that, written again as the command writes it (compact, RapidJSON's
// escapes), is a report: what a JSON library's round trip makes of one
// ("\/" for "/", "\u0041" for "A", a space after ':').
bool IsReEncodedReport(const rapidjson::Document& document) {
  if (!document.IsObject()) return false;
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  document.Accept(writer);
  Report report;
  return parse_report(std::string_view(buffer.GetString(), buffer.GetSize()), &report, nullptr);
}

}  // namespace

const char* malformed_kind_name(MalformedKind kind) {
  static const char* const kNames[kMalformedKindCount] = {
      "not-json", "other-schema", "member-order-or-kind", "out-of-range", "too-long",
      "pretty-printed", "utf-16", "tagged", "untagged", "cut-short", "re-encoded"};
  return kNames[static_cast<int>(kind)];
}

MalformedKind classify_malformed(std::string_view line, ReportFault fault, const char** hint) {
  *hint = nullptr;
  if (LooksUtf16(line)) {
    *hint = "UTF-16 text? reports are UTF-8 as the command writes them (iconv -f UTF-16 "
            "-t UTF-8 converts)";
    return MalformedKind::kUtf16;
  }
  if (line.substr(0, 3) == "\xef\xbb\xbf") {
    *hint = "a UTF-8 byte-order mark before the report? the command writes none; an editor "
            "or a Windows tool added it (tail -c +4 drops it from the start of a file)";
    return MalformedKind::kNotJson;
  }
  TagFields fields;
  std::string_view rest;
  if (split_fields(line, &fields, &rest) && !rest.empty() && rest[0] == '{') {
    *hint = "a tag before the report? read TAG<TAB>REPORT lines with --tagged";
    return MalformedKind::kTagged;
  }
  if (LooksPrettyPrinted(line)) {
    *hint = "pretty-printed? reports are one line each, as jq -c writes them";
    return MalformedKind::kPrettyPrinted;
  }
  rapidjson::Document document;
  document.Parse(line.data(), line.size());
  const bool json = !document.HasParseError();
  if (json && IsReEncodedReport(document)) {
    *hint = "re-encoded by a JSON library? the line differs from a report only in spacing "
            "or in how strings are escaped; keep the command's line byte for byte";
    return MalformedKind::kReEncoded;
  }
  switch (fault) {
    case ReportFault::kSchema:
      return MalformedKind::kOtherSchema;
    case ReportFault::kValue:
      return MalformedKind::kValue;
    case ReportFault::kCutShort:
      *hint = "cut short? the line ends inside a report: a collector that stopped reading "
              "it, or a full disk";
      return MalformedKind::kCutShort;
    case ReportFault::kStructure:
      break;
  }
  return json ? MalformedKind::kStructure : MalformedKind::kNotJson;
}
