// The summary in words and as one JSON line. The text puts the answer
// first (how many reports are healthy, what the root causes are); the JSON
// carries every count and the counters' state, so that summaries of shards
// merge into the summary of the whole.

#include <algorithm>
#include <cinttypes>
#include <cmath>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "render.h"
#include "summary.h"
#include "text_format.h"

namespace {

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

constexpr size_t kShownDigests = 10;
constexpr size_t kWidth = 80;
constexpr Severity kSeverities[] = {Severity::kNote, Severity::kWarning, Severity::kProblem};

double Share(uint64_t count, uint64_t of) {
  return of == 0 ? 0.0 : static_cast<double>(count) / static_cast<double>(of);
}

std::string CodeWithReason(FindingCode code, uint32_t key) {
  const std::string reason = reason_text(code, key);
  return std::string(finding_info(code).code) + (reason.empty() ? "" : " (" + reason + ")");
}

std::string WhyText(uint32_t why) {
  if (why == DigestTotals::kUnexplained) return "no finding says why";
  return CodeWithReason(static_cast<FindingCode>(why / DigestTotals::kWhyCode),
                        why % DigestTotals::kWhyCode);
}

// Codes by count, most frequent first, ties in catalogue order; zero
// counts left out.
template <typename CountOf>
std::vector<FindingCode> ByCount(CountOf count_of) {
  std::vector<FindingCode> codes;
  for (int i = 0; i < kFindingCodeCount; ++i) {
    if (count_of(static_cast<FindingCode>(i)) != 0) codes.push_back(static_cast<FindingCode>(i));
  }
  std::stable_sort(codes.begin(), codes.end(), [&](FindingCode a, FindingCode b) {
    return count_of(a) > count_of(b);
  });
  return codes;
}

// "symlink 367, mode 334", wrapped under the code.
void ReasonLines(std::string* out, FindingCode code, const KeyCounts& reasons) {
  const std::string indent(13, ' ');
  std::string line = indent;
  for (const KeyCounts::Item& item : reasons.ByCount()) {
    const std::string part = reason_text(code, item.first) + " " + std::to_string(item.second);
    if (line.size() > indent.size() && line.size() + 2 + part.size() > kWidth) {
      *out += line + ",\n";
      line = indent;
    }
    line += (line.size() > indent.size() ? ", " : "") + part;
  }
  if (line.size() > indent.size()) *out += line + "\n";
}

void Headline(std::string* out, const Summary& s) {
  // A merge says first what it stands for: a lost or refused part shows
  // before any count it would have changed.
  if (s.merged()) {
    *out += "merged " + std::to_string(s.parts()) + (s.parts() == 1 ? " summary" : " summaries") +
            ", refused " + std::to_string(s.refused()) + "\n";
  }
  *out += "reports: " + std::to_string(s.reports()) +
          ", malformed lines: " + std::to_string(s.malformed()) + "\n";
  *out += "by worst finding:\n";
  *out += text_format("  %-9s %12" PRIu64 " %7.2f%%\n", "healthy", s.healthy(),
                 100.0 * Share(s.healthy(), s.reports()));
  for (Severity severity : kSeverities) {
    *out += text_format("  %-9s %12" PRIu64 " %7.2f%%\n", severity_name(severity), s.worst(severity),
                   100.0 * Share(s.worst(severity), s.reports()));
  }
  // Runs that could not look: no severity of the device is known for them.
  *out += text_format("  %-12s %9" PRIu64 " %7.2f%%\n", verdict_name(Verdict::kInconclusive),
                      s.inconclusive(), 100.0 * Share(s.inconclusive(), s.reports()));
}

void FindingLines(std::string* out, const Summary& s) {
  *out += "root causes (findings that nothing else in their report accounts for):\n";
  const auto roots = ByCount([&](FindingCode code) { return s.root(code); });
  for (FindingCode code : roots) {
    *out += text_format("  %-9s %-26s %10" PRIu64 " %7.2f%%\n",
                   severity_name(finding_info(code).severity), finding_info(code).code,
                   s.root(code), 100.0 * Share(s.root(code), s.reports()));
  }
  if (roots.empty()) *out += "  none\n";
  *out += "findings, most frequent first:\n";
  const auto codes = ByCount([&](FindingCode code) { return s.count(code); });
  for (FindingCode code : codes) {
    *out += text_format("  %-9s %-26s %10" PRIu64 " %7.2f%%\n",
                   severity_name(finding_info(code).severity), finding_info(code).code,
                   s.count(code), 100.0 * Share(s.count(code), s.reports()));
    ReasonLines(out, code, s.reasons(code));
  }
  if (codes.empty()) *out += "  none\n";
}

void DigestValue(std::string* out, const std::string& hex, uint64_t at_least, uint64_t at_most) {
  if (at_least == at_most) {
    *out += text_format("    %s %10" PRIu64 "\n", hex.c_str(), at_least);
  } else {
    *out += "    " + hex + "\n" +
            text_format("        at least %" PRIu64 ", at most %" PRIu64 "\n", at_least, at_most);
  }
}

void Digests(std::string* out, const char* name, const char* option, const DigestTotals& d) {
  *out += std::string(name) + " sha256: " + std::to_string(d.with_digest()) +
          " reports with a digest, " +
          (d.distinct_exact() ? std::to_string(d.distinct())
                              : "more than " + std::to_string(d.others().capacity())) +
          (d.distinct() == 1 && d.distinct_exact() ? " distinct value\n" : " distinct values\n");
  if (!d.expected().empty()) {
    *out += std::string("  expected (") + option + "), counted exactly:\n";
    for (size_t i = 0; i < d.expected().size(); ++i) {
      DigestValue(out, d.expected()[i], d.expected_counts()[i], d.expected_counts()[i]);
    }
  }
  const auto values = d.others().Sorted();
  if (!values.empty()) {
    const char* others = d.expected().empty() ? "" : " other";
    const size_t shown = std::min(values.size(), kShownDigests);
    // A value is among the most frequent only when its least count reaches
    // the most that any value not shown can have; the list is by least
    // count, so those come first.
    uint64_t unshown_at_most = d.others().unseen_at_most();
    for (size_t i = shown; i < values.size(); ++i) {
      unshown_at_most = std::max(unshown_at_most, values[i].at_most);
    }
    size_t proven = 0;
    while (proven < shown && values[proven].at_least >= unshown_at_most) ++proven;
    if (proven == values.size()) {
      *out += text_format("  the%s values, most frequent first:\n", others);
    } else if (proven == 1) {
      *out += text_format("  the most frequent%s value:\n", others);
    } else if (proven > 1) {
      *out += text_format("  the %zu most frequent%s values:\n", proven, others);
    }
    for (size_t i = 0; i < shown; ++i) {
      if (i == proven) {
        *out += text_format(proven == 0 ? "  the %zu%s values counted most often"
                                        : "  then %zu%s values",
                            shown - proven, others) +
                text_format(", though a value not shown may outnumber them\n"
                            "  (it may have been seen up to %" PRIu64 " times):\n",
                            unshown_at_most);
      }
      DigestValue(out, digest_key_hex(values[i].key), values[i].at_least, values[i].at_most);
    }
    if (!d.others().exact()) {
      *out += text_format("  every value on more than 1 in %zu of these reports is kept;\n"
                     "  any value not kept was seen at most %" PRIu64 " times\n",
                     d.others().capacity(), d.others().unseen_at_most());
    }
  }
  if (d.without_digest() == 0) return;
  *out += "  without a digest: " + std::to_string(d.without_digest()) + "\n";
  for (const KeyCounts::Item& item : d.no_digest().ByCount()) {
    *out += text_format("    %-44s %10" PRIu64 "\n", WhyText(item.first).c_str(), item.second);
  }
}

void MalformedKinds(std::string* out, const Summary& s) {
  if (s.malformed() == 0) return;
  std::vector<MalformedKind> kinds;
  for (int i = 0; i < kMalformedKindCount; ++i) {
    if (s.malformed(static_cast<MalformedKind>(i)).count != 0) {
      kinds.push_back(static_cast<MalformedKind>(i));
    }
  }
  std::stable_sort(kinds.begin(), kinds.end(), [&](MalformedKind a, MalformedKind b) {
    return s.malformed(a).count > s.malformed(b).count;
  });
  *out += "malformed lines by kind:\n";
  for (MalformedKind kind : kinds) {
    const MalformedTally& tally = s.malformed(kind);
    *out += text_format("  %-20s %10" PRIu64 "  first at ", malformed_kind_name(kind), tally.count) +
            escape_control(tally.first_file) + ":" + std::to_string(tally.first_line) + "\n";
  }
}

void String(JsonWriter* w, std::string_view text) {
  w->String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

void Count(JsonWriter* w, const char* key, uint64_t value) {
  w->Key(key);
  w->Uint64(value);
}

std::string Base64(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const uint32_t n = uint32_t{bytes[i]} << 16 |
                       (i + 1 < bytes.size() ? uint32_t{bytes[i + 1]} << 8 : 0) |
                       (i + 2 < bytes.size() ? bytes[i + 2] : 0);
    text += kDigits[n >> 18];
    text += kDigits[n >> 12 & 63];
    text += i + 1 < bytes.size() ? kDigits[n >> 6 & 63] : '=';
    text += i + 2 < bytes.size() ? kDigits[n & 63] : '=';
  }
  return text;
}

void JsonFindings(JsonWriter* w, const Summary& s) {
  w->Key("findings");
  w->StartObject();
  for (int i = 0; i < kFindingCodeCount; ++i) {
    const FindingCode code = static_cast<FindingCode>(i);
    w->Key(finding_info(code).code);
    w->StartObject();
    w->Key("severity");
    w->String(severity_name(finding_info(code).severity));
    Count(w, "count", s.count(code));
    w->Key("share");
    // Six decimals are plenty for a share and keep the text short.
    w->Double(std::round(Share(s.count(code), s.reports()) * 1e6) / 1e6);
    Count(w, "root", s.root(code));
    if (reason_kind(code) != ReasonKind::kNone) {
      w->Key("reasons");
      w->StartObject();
      for (const KeyCounts::Item& item : s.reasons(code).ByCount()) {
        String(w, reason_text(code, item.first));
        w->Uint64(item.second);
      }
      w->EndObject();
    }
    w->EndObject();
  }
  w->EndObject();
}

void JsonMalformed(JsonWriter* w, const Summary& s) {
  w->Key("malformed_kinds");
  w->StartObject();
  for (int i = 0; i < kMalformedKindCount; ++i) {
    const MalformedTally& tally = s.malformed(static_cast<MalformedKind>(i));
    w->Key(malformed_kind_name(static_cast<MalformedKind>(i)));
    w->StartObject();
    Count(w, "count", tally.count);
    if (tally.count != 0) {
      w->Key("first_file");
      String(w, valid_utf8(tally.first_file));
      Count(w, "first_line", tally.first_line);
    }
    w->EndObject();
  }
  w->EndObject();
}

void JsonDigests(JsonWriter* w, const char* name, const DigestTotals& d) {
  w->Key(name);
  w->StartObject();
  Count(w, "with_digest", d.with_digest());
  Count(w, "without_digest", d.without_digest());
  w->Key("distinct");
  w->StartObject();
  w->Key("exact");
  w->Bool(d.distinct_exact());
  if (d.distinct_exact()) {
    Count(w, "count", d.distinct());
  } else {
    Count(w, "more_than", d.others().capacity());
  }
  w->EndObject();
  w->Key("expected");
  w->StartArray();
  for (size_t i = 0; i < d.expected().size(); ++i) {
    w->StartObject();
    w->Key("sha256");
    String(w, d.expected()[i]);
    Count(w, "count", d.expected_counts()[i]);
    w->EndObject();
  }
  w->EndArray();
  Count(w, "counted", d.others().total());
  Count(w, "unseen_at_most", d.others().unseen_at_most());
  w->Key("values");
  w->StartArray();
  for (const HeavyHitters::Entry& entry : d.others().Sorted()) {
    w->StartObject();
    w->Key("sha256");
    String(w, digest_key_hex(entry.key));
    Count(w, "at_least", entry.at_least);
    Count(w, "at_most", entry.at_most);
    Count(w, "counter", entry.counter);
    w->EndObject();
  }
  w->EndArray();
  w->Key("dropped");
  String(w, d.others().exact() ? std::string() : Base64(d.others().filter()));
  w->Key("no_digest");
  w->StartArray();
  for (const KeyCounts::Item& item : d.no_digest().ByCount()) {
    w->StartObject();
    w->Key("code");
    if (item.first == DigestTotals::kUnexplained) {
      w->String("unexplained");
    } else {
      const FindingCode code = static_cast<FindingCode>(item.first / DigestTotals::kWhyCode);
      w->String(finding_info(code).code);
      const std::string reason = reason_text(code, item.first % DigestTotals::kWhyCode);
      if (!reason.empty()) {
        w->Key("reason");
        String(w, reason);
      }
    }
    Count(w, "count", item.second);
    w->EndObject();
  }
  w->EndArray();
  w->EndObject();
}

}  // namespace

void render_summary_text(std::string* out, const Summary& summary) {
  Headline(out, summary);
  FindingLines(out, summary);
  Digests(out, "source", "--source-sha256", summary.source());
  Digests(out, "payload", "--payload-sha256", summary.payload());
  MalformedKinds(out, summary);
}

void render_summary_json(std::string* out, const Summary& summary) {
  rapidjson::StringBuffer buffer;
  JsonWriter w(buffer);
  w.StartObject();
  w.Key("format");
  w.String(kSummaryFormat);
  w.Key("version");
  w.Int(kSummaryVersion);
  if (summary.merged()) {
    Count(&w, "merged", summary.parts());
    Count(&w, "refused", summary.refused());
  }
  Count(&w, "reports", summary.reports());
  Count(&w, "malformed", summary.malformed());
  w.Key("severity");
  w.StartObject();
  Count(&w, "healthy", summary.healthy());
  for (Severity severity : kSeverities) Count(&w, severity_name(severity), summary.worst(severity));
  Count(&w, verdict_name(Verdict::kInconclusive), summary.inconclusive());
  w.EndObject();
  JsonFindings(&w, summary);
  JsonMalformed(&w, summary);
  JsonDigests(&w, "source_sha256", summary.source());
  JsonDigests(&w, "payload_sha256", summary.payload());
  w.EndObject();
  out->append(buffer.GetString(), buffer.GetSize());
  *out += '\n';
}
