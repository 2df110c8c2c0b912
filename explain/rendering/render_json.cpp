// SPDX-License-Identifier: Apache-2.0
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "render.h"

namespace {

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// Passes the length explicitly, so the view needs no terminating NUL and is written byte for byte.
void String(JsonWriter* w, std::string_view text) {
  w->String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

}  // namespace

void render_report_json(std::string* out, const Source& source, const Report& report,
                        const Findings& findings, const Expectations& expected) {
  rapidjson::StringBuffer buffer;
  JsonWriter w(buffer);
  w.StartObject();
  w.Key("file");
  String(&w, valid_utf8(source.file));
  w.Key("line");
  w.Uint64(source.line);
  if (!source.tag.empty()) {
    w.Key("tag");
    String(&w, valid_utf8(source.tag));
  }
  // A lone unnamed field is already shown as "tag"; the object is added only for several fields or
  // named ones, keyed by name or by number from 1.
  if (source.named_fields()) {
    w.Key("fields");
    w.StartObject();
    for (size_t i = 0; i < source.fields->count; ++i) {
      String(&w, valid_utf8(source.field_label(i)));
      String(&w, valid_utf8(source.fields->values[i]));
    }
    w.EndObject();
  }
  w.Key("verdict");
  // Catalogue names are written as they stand, without the UTF-8 repair that input-derived text
  // gets.
  w.String(verdict_name(report_verdict(findings)));
  w.Key("findings");
  w.StartArray();
  for (const Finding& f : findings) {
    const FindingInfo& info = finding_info(f.code);
    w.StartObject();
    w.Key("code");
    w.String(info.code);
    w.Key("severity");
    w.String(severity_name(info.severity));
    // Computed once and used both to decide whether the key appears and as its value.
    const std::string reason = finding_reason(f);
    if (!reason.empty()) {
      w.Key("reason");
      String(&w, reason);
    }
    if (f.has_cause) {
      w.Key("cause");
      w.String(finding_info(f.cause).code);
    }
    w.Key("message");
    String(&w, finding_message(f, report, expected));
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  // Appended after the object closes, with a newline, so each report stays one line of JSON Lines
  // output.
  out->append(buffer.GetString(), buffer.GetSize());
  *out += '\n';
}
