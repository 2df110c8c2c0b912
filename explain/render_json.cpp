/*
 * Renders a report or a summary as one compact JSON line with rapidjson's Writer over a
 * StringBuffer, then appends it and a newline to *out. Text from outside, such as a file name or a
 * tag, goes through valid_utf8 first. Summaries write every finding code and two digest tallies
 * through Tally.
 */
#include <cmath>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "render.h"

namespace {

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// The length is passed explicitly, so the view needs no terminating NUL.
void String(JsonWriter* w, std::string_view text) {
  w->String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

// Writes {"distinct":N,"values":[{"sha256","count"}...],"other","none"}, where distinct is how
// many entries Sorted returned.
void Tally(JsonWriter* w, const char* name, const DigestTally& tally) {
  const auto values = tally.Sorted();
  w->Key(name);
  w->StartObject();
  w->Key("distinct");
  w->Uint64(values.size());
  w->Key("values");
  w->StartArray();
  for (const auto& value : values) {
    w->StartObject();
    w->Key("sha256");
    String(w, value.first);
    w->Key("count");
    w->Uint64(value.second);
    w->EndObject();
  }
  w->EndArray();
  w->Key("other");
  w->Uint64(tally.other());
  w->Key("none");
  w->Uint64(tally.none());
  w->EndObject();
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
  // The "tag" key appears only for lines that had one.
  if (!source.tag.empty()) {
    w.Key("tag");
    String(&w, valid_utf8(source.tag));
  }
  w.Key("findings");
  w.StartArray();
  for (const Finding& f : findings) {
    const FindingInfo& info = finding_info(f.code);
    w.StartObject();
    w.Key("code");
    w.String(info.code);
    w.Key("severity");
    w.String(severity_name(info.severity));
    // "reason" is left out when finding_reason gives nothing.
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
  out->append(buffer.GetString(), buffer.GetSize());
  *out += '\n';
}

void render_summary_json(std::string* out, const Summary& summary) {
  rapidjson::StringBuffer buffer;
  JsonWriter w(buffer);
  w.StartObject();
  w.Key("reports");
  w.Uint64(summary.reports());
  w.Key("malformed");
  w.Uint64(summary.malformed());
  w.Key("findings");
  w.StartObject();
  // Every code is written, even with a count of 0, in enum order, so the set of keys is the same
  // in each summary.
  for (int i = 0; i < kFindingCodeCount; ++i) {
    const FindingCode code = static_cast<FindingCode>(i);
    w.Key(finding_info(code).code);
    w.StartObject();
    w.Key("severity");
    w.String(severity_name(finding_info(code).severity));
    w.Key("count");
    w.Uint64(summary.count(code));
    w.Key("share");
    // Six decimals are plenty for a share and keep the text short.
    w.Double(std::round(summary.share(code) * 1e6) / 1e6);
    w.EndObject();
  }
  w.EndObject();
  Tally(&w, "source_sha256", summary.source());
  Tally(&w, "payload_sha256", summary.payload());
  w.EndObject();
  out->append(buffer.GetString(), buffer.GetSize());
  *out += '\n';
}
