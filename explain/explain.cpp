#include "explain.h"

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cinttypes>
#include <cstring>
#include <string_view>
#include <utility>

#include "compare.h"
#include "findings.h"
#include "line_reader.h"
#include "malformed.h"
#include "render.h"
#include "report.h"
#include "summary.h"
#include "tags.h"
#include "text_format.h"

#ifndef OTA_EXPLAIN_VERSION
#define OTA_EXPLAIN_VERSION "unknown"
#endif

namespace {

constexpr char kProgram[] = "ota_backup_explain";
constexpr char kUsage[] =
    "usage: ota_backup_explain [--json | --summary [--by FIELD [--baseline VALUE]]]\n"
    "                          [--tagged [--fields NAME[,NAME]...]]\n"
    "                          [--fail-on SEVERITY[:PERCENT]]\n"
    "                          [--where CODE[:REASON]]... [--source-sha256 HEX]...\n"
    "                          [--payload-sha256 HEX]... [FILE...]\n"
    "       ota_backup_explain --merge [--json] [--fail-on SEVERITY:PERCENT]\n"
    "                          [FILE...]\n"
    "       ota_backup_explain --compare [--json] [--fail-on SEVERITY]\n"
    "                          BASELINE CANDIDATE\n";
constexpr char kHelp[] =
    "Reads ota_backup_diagnostic reports, one per line, from each FILE or from\n"
    "standard input (also for -), and says what each one means.\n"
    "\n"
    "  --json                  one JSON line of findings per report\n"
    "  --summary               totals over all lines: verdicts, findings, digests\n"
    "  --merge                 combine --summary --json lines into one summary\n"
    "  --compare               a candidate's --summary --json file against its\n"
    "                          baseline's: worse, better or no clear difference\n"
    "  --tagged                every line is FIELD<TAB>...<TAB>REPORT, 1 to 16\n"
    "                          fields, the first the device's identity\n"
    "  --fields NAME,...       names the fields in order (others: 1, 2, ...)\n"
    "  --by FIELD              with --summary: a row per value of the field\n"
    "  --baseline VALUE        with --by: every other value compared with this one\n"
    "  --where CODE[:REASON]   only reports with that finding (repeatable: any)\n"
    "  --fail-on SEVERITY      exit 1 when a report has a finding of SEVERITY\n"
    "                          (note, warning, problem) or worse\n"
    "  --fail-on SEVERITY:PERCENT  with --summary or --merge: exit 1 when more\n"
    "                          than PERCENT of the reports (devices, when tagged)\n"
    "                          are at SEVERITY or worse, or inconclusive\n"
    "  --source-sha256 HEX     an expected SHA-256 of the source (repeatable)\n"
    "  --payload-sha256 HEX    an expected SHA-256 of the payload (repeatable)\n"
    "  --help, --version\n"
    "\n"
    "Exit status: 0 every line was a report, 1 a finding at or above --fail-on\n"
    "(or more than its share; with --compare: the candidate clearly worse on a\n"
    "row at or above it), 65 some line was not a report or no report was read,\n"
    "66 some file could not be read, 64 usage error, 74 output could not be\n"
    "written.\n";
// --compare's words hold at this level for all rows at once.
constexpr double kCompareAlpha = 0.05;
// Output is handed to stdio in pieces of about this size.
constexpr size_t kFlushBytes = 1 << 16;
// In a summary, a fleet's broken lines are counted; only the first few are
// told one by one.
constexpr uint64_t kSummaryMessages = 10;

// A --where filter: a finding code, and its reason when one was given.
struct Filter {
  FindingCode code;
  std::string reason;  // empty: any reason
};

struct Options {
  bool json = false;
  bool summary = false;
  bool merge = false;
  bool compare = false;
  bool tagged = false;
  bool fail_on_set = false;
  Severity fail_on = Severity::kProblem;
  // --fail-on SEVERITY:PERCENT: a gate on the share, in millionths of a
  // percent so that the boundary is exact.
  bool fail_on_share = false;
  uint64_t fail_percent_micro = 0;
  std::string fail_on_text;
  Expectations expected;
  std::vector<Filter> where;
  std::vector<std::string> where_text;  // as given, for the summary's record
  std::vector<std::string> fields;      // --fields
  std::string by;                       // --by, as given
  bool baseline_set = false;
  std::string baseline;                 // --baseline: the --by value compared with
  std::vector<std::string> files;
};

// The full product of two counts, as (high, low) words, so that a share is
// compared with its limit exactly (no 128-bit type on 32-bit ARM).
std::pair<uint64_t, uint64_t> Wide(uint64_t x, uint64_t y) {
  const uint64_t x0 = x & 0xffffffffu, x1 = x >> 32, y0 = y & 0xffffffffu, y1 = y >> 32;
  const uint64_t p00 = x0 * y0, p01 = x0 * y1, p10 = x1 * y0, p11 = x1 * y1;
  const uint64_t middle = (p00 >> 32) + (p01 & 0xffffffffu) + (p10 & 0xffffffffu);
  return {p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32), middle << 32 | (p00 & 0xffffffffu)};
}

// "2", "0.5", "100": a percentage with at most six decimals, in millionths.
bool ParsePercent(const std::string& text, uint64_t* micro) {
  const size_t dot = text.find('.');
  const std::string whole = text.substr(0, dot);
  const std::string part = dot == std::string::npos ? "" : text.substr(dot + 1);
  const auto digits = [](const std::string& t) {
    return t.find_first_not_of("0123456789") == std::string::npos;
  };
  if (whole.empty() || whole.size() > 3 || !digits(whole) || part.size() > 6 || !digits(part) ||
      (dot != std::string::npos && part.empty())) {
    return false;
  }
  *micro = std::stoull(whole) * 1000000 + (part.empty() ? 0 : std::stoull(part + std::string(6 - part.size(), '0')));
  return *micro <= 100000000;
}

bool IsSha256(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

bool SeverityByName(const std::string& name, Severity* severity) {
  for (Severity s : {Severity::kNote, Severity::kWarning, Severity::kProblem}) {
    if (name == severity_name(s)) {
      *severity = s;
      return true;
    }
  }
  return false;
}

// Writes text to the stream; false when it could not be written.
bool Put(std::FILE* stream, const std::string& text) {
  return std::fwrite(text.data(), 1, text.size(), stream) == text.size() &&
         std::fflush(stream) == 0;
}

enum class Parsed { kRun, kExit };

enum OptionId {
  kJson = 256, kSummary, kMerge, kCompare, kTagged, kFailOn, kWhere, kSourceSha256,
  kPayloadSha256, kFields, kBy, kBaseline, kHelpOption, kVersionOption,
};

constexpr struct option kLongOptions[] = {
    {"json", no_argument, nullptr, kJson},
    {"summary", no_argument, nullptr, kSummary},
    {"merge", no_argument, nullptr, kMerge},
    {"compare", no_argument, nullptr, kCompare},
    {"tagged", no_argument, nullptr, kTagged},
    {"fail-on", required_argument, nullptr, kFailOn},
    {"where", required_argument, nullptr, kWhere},
    {"source-sha256", required_argument, nullptr, kSourceSha256},
    {"payload-sha256", required_argument, nullptr, kPayloadSha256},
    {"fields", required_argument, nullptr, kFields},
    {"by", required_argument, nullptr, kBy},
    {"baseline", required_argument, nullptr, kBaseline},
    {"help", no_argument, nullptr, kHelpOption},
    {"version", no_argument, nullptr, kVersionOption},
    {nullptr, 0, nullptr, 0},
};

// Fills *options; on --help, --version or a usage error says so and sets
// *status.
Parsed ParseOptions(const std::vector<std::string>& args, const ExplainIo& io,
                    Options* options, int* status) {
  auto usage_error = [&](const std::string& what) {
    std::fprintf(io.err, "%s: %s\n%s: see %s --help for the options\n", kProgram,
                 what.c_str(), kProgram, kProgram);
    *status = kExitUsage;
    return Parsed::kExit;
  };
  std::vector<std::string> copies = args;
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(kProgram));
  for (std::string& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(argv.size() - 1);
  // getopt keeps its place in globals: start afresh on every call, and say
  // nothing on its own, so that every message goes to io.err.
  optind = 0;
  opterr = 0;
  for (;;) {
    const int id = getopt_long(argc, argv.data(), ":", kLongOptions, nullptr);
    if (id == -1) break;
    const std::string value = optarg != nullptr ? optarg : "";
    switch (id) {
      case kJson:
        options->json = true;
        break;
      case kSummary:
        options->summary = true;
        break;
      case kMerge:
        options->merge = true;
        break;
      case kCompare:
        options->compare = true;
        break;
      case kTagged:
        options->tagged = true;
        break;
      case kFailOn: {
        const size_t colon = value.find(':');
        if (!SeverityByName(value.substr(0, colon), &options->fail_on)) {
          return usage_error("--fail-on takes note, warning or problem, not \"" + value + "\"");
        }
        options->fail_on_share = colon != std::string::npos;
        if (options->fail_on_share &&
            !ParsePercent(value.substr(colon + 1), &options->fail_percent_micro)) {
          return usage_error("--fail-on SEVERITY:PERCENT takes a percentage from 0 to 100 "
                             "with at most six decimals, not \"" + value.substr(colon + 1) + "\"");
        }
        options->fail_on_text = value;
        options->fail_on_set = true;
        break;
      }
      case kFields: {
        std::string why;
        if (!parse_field_names(value, &options->fields, &why)) return usage_error("--fields: " + why);
        break;
      }
      case kBy:
        options->by = value;
        break;
      case kBaseline:
        options->baseline = value;
        options->baseline_set = true;
        break;
      case kWhere: {
        const size_t colon = value.find(':');
        Filter filter;
        if (!finding_code_by_name(value.substr(0, colon), &filter.code)) {
          return usage_error("--where names no finding code: \"" + value + "\"");
        }
        if (colon != std::string::npos) filter.reason = value.substr(colon + 1);
        options->where.push_back(filter);
        options->where_text.push_back(value);
        break;
      }
      case kSourceSha256:
      case kPayloadSha256: {
        const std::string name = id == kSourceSha256 ? "--source-sha256" : "--payload-sha256";
        if (!IsSha256(value)) {
          return usage_error(name + " takes 64 hexadecimal digits, not \"" + value + "\"");
        }
        std::string lower = value;
        for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
        (id == kSourceSha256 ? options->expected.source_sha256
                             : options->expected.payload_sha256)
            .push_back(lower);
        break;
      }
      case kHelpOption:
        *status = Put(io.out, std::string(kUsage) + kHelp) ? 0 : kExitOutput;
        return Parsed::kExit;
      case kVersionOption:
        *status = Put(io.out, std::string(kProgram) + " " + OTA_EXPLAIN_VERSION + "\n")
                      ? 0
                      : kExitOutput;
        return Parsed::kExit;
      case ':':
        return usage_error(std::string(argv[optind - 1]) + " needs a value");
      default:
        return usage_error("unknown option " + std::string(argv[optind - 1]));
    }
  }
  for (int i = optind; i < argc; ++i) options->files.push_back(argv[i]);
  if (options->merge && options->compare) {
    return usage_error("--merge and --compare are two tasks: merge first, then compare");
  }
  if (options->merge && (options->summary || options->tagged || !options->fields.empty() ||
                         !options->by.empty() || (options->fail_on_set && !options->fail_on_share) ||
                         !options->where.empty() || !options->expected.source_sha256.empty() ||
                         !options->expected.payload_sha256.empty())) {
    return usage_error("--merge takes only --json, --fail-on SEVERITY:PERCENT and files: the "
                       "summaries carry the rest");
  }
  if (options->fail_on_share && !options->summary && !options->merge) {
    return usage_error("--fail-on SEVERITY:PERCENT gates a --summary or a --merge");
  }
  if (!options->fields.empty() && !options->tagged) {
    return usage_error("--fields names the fields of --tagged lines");
  }
  if (options->baseline_set && options->by.empty()) {
    return usage_error("--baseline names the --by value that the others are compared with");
  }
  if (options->baseline_set && options->fail_on_share) {
    return usage_error("--baseline gates by comparison: --fail-on SEVERITY, without a share");
  }
  size_t by_index = 0;
  if (!options->by.empty()) {
    if (!options->summary || !options->tagged) {
      return usage_error("--by groups a --summary of --tagged lines");
    }
    if (!field_index(options->by, options->fields, &by_index)) {
      return usage_error("--by names no field: \"" + options->by +
                         "\" (a name from --fields, or a number from 1 to 16)");
    }
  }
  const bool shaping = options->summary || options->tagged || !options->fields.empty() ||
                       !options->by.empty() || !options->where.empty() ||
                       !options->expected.source_sha256.empty() ||
                       !options->expected.payload_sha256.empty();
  if (options->compare && (shaping || options->fail_on_share)) {
    return usage_error("--compare takes only --json, --fail-on SEVERITY and two summary "
                       "files: the summaries carry the rest");
  }
  if (options->compare && options->files.size() != 2) {
    return usage_error("--compare takes two files, BASELINE and CANDIDATE, not " +
                       std::to_string(options->files.size()));
  }
  if (options->files.empty()) options->files.push_back("-");
  return Parsed::kRun;
}

bool Blank(std::string_view line) {
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\r') return false;
  }
  return true;
}

// The summary a run fills: with --summary one pass of its own identity,
// shaped by the options; with --merge an empty one that takes the shape of
// the first summary merged.
Summary StartSummary(const Options& options) {
  if (!options.summary) return Summary();
  Summary summary(SummaryShape{options.expected, options.where_text, options.tagged,
                               options.fields, options.by});
  summary.Identify(new_summary_identity());
  return summary;
}

class Run {
 public:
  Run(const Options& options, const ExplainIo& io)
      : options_(options), io_(io), summary_(StartSummary(options)) {}

  // Reads one file; false when it could not be opened or read. Stops at once
  // when standard output has failed.
  bool File(const std::string& name) {
    const bool is_stdin = name == "-";
    const int fd = is_stdin ? io_.stdin_fd : ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::fprintf(io_.err, "%s: %s: cannot open: %s\n", kProgram, Shown(name).c_str(),
                   std::strerror(errno));
      return false;
    }
    // A summary's line carries its digest counters: far longer than a report.
    const size_t max_line = options_.merge ? kMaxSummaryLineBytes : kMaxLineBytes;
    LineReader reader(fd, max_line);
    uint64_t number = 0;
    bool readable = true;
    while (!output_failed_) {
      std::string_view line;
      const LineReader::Status status = reader.Next(&line);
      if (status == LineReader::Status::kEnd) break;
      if (status == LineReader::Status::kError) {
        std::fprintf(io_.err, "%s: %s: read failed after line %llu: %s\n", kProgram,
                     Shown(name).c_str(), static_cast<unsigned long long>(number),
                     std::strerror(errno));
        readable = false;
        break;
      }
      ++number;
      if (status == LineReader::Status::kTooLong) {
        Malformed(name, number, MalformedKind::kTooLong,
                  "longer than " + std::to_string(max_line) + " bytes");
        continue;
      }
      if (options_.merge) {
        MergeLine(name, number, line);
      } else {
        Line(name, number, line);
      }
    }
    if (!is_stdin) ::close(fd);
    return readable;
  }

  // Writes what is still pending (the summary, if asked for); false when
  // standard output failed.
  bool Finish() {
    if (hidden_ != 0) {
      std::fprintf(io_.err, "%s: %llu more lines were not reports (not shown)\n", kProgram,
                   static_cast<unsigned long long>(hidden_));
    }
    if (output_failed_) return false;
    if (options_.merge) {
      // Said first, so that a lost or refused shard cannot pass unseen.
      const std::string counts = "merged " + std::to_string(merged_) + " summaries, refused " +
                                 std::to_string(refused_) + "\n";
      if (options_.json) {
        std::fprintf(io_.err, "%s: %s", kProgram, counts.c_str());
      } else {
        pending_ += counts;
      }
    }
    if (options_.baseline_set) {
      CompareCohorts();
    } else if (options_.summary || options_.merge) {
      if (options_.fail_on_share) Gate();
      if (options_.json) {
        Flush();
        if (!output_failed_ && !write_summary_json(io_.out, summary_)) output_failed_ = true;
      } else {
        render_summary_text(&pending_, summary_);
      }
    }
    Flush();
    return !output_failed_ && std::fflush(io_.out) == 0 && !std::ferror(io_.out);
  }

  uint64_t malformed() const { return malformed_ + (baseline_missing_ ? 1 : 0); }
  uint64_t read() const { return read_; }
  bool failed_on_severity() const { return failed_on_severity_; }

 private:
  // A file name as the messages show it: control bytes escaped, so that a
  // message stays one line.
  static std::string Shown(const std::string& name) { return escape_control(name); }

  // --fail-on SEVERITY:PERCENT over the summary: the share of reports, or
  // of devices when tagged, at the severity or worse or inconclusive.
  // --by FIELD --baseline VALUE: every other cohort against that one, each
  // as --compare would judge the pair; --fail-on gates on any of them.
  void CompareCohorts() {
    const CohortTable& table = summary_.cohorts();
    const Cohort* base = table.Find(options_.baseline);
    if (base == nullptr) {
      std::fprintf(io_.err, "%s: --baseline: no value \"%s\" of --by %s has a row\n", kProgram,
                   escape_control(options_.baseline).c_str(),
                   escape_control(options_.by).c_str());
      baseline_missing_ = true;
      return;
    }
    auto name = [&](const Cohort& row) { return row.value.empty() ? "(no field)" : row.value; };
    bool first = true;
    for (const Cohort* row : table.Rows()) {
      if (row == base) continue;
      Comparison c;
      if (!compare_groups(base->counts, row->counts, summary_.tagged(), kCompareAlpha, &c,
                          &error_)) {
        continue;  // a row without reports: nothing to say
      }
      c.by = options_.by;
      if (comparison_fails(c, options_.fail_on)) failed_on_severity_ = true;
      if (options_.json) {
        c.by = valid_utf8(c.by);
        c.baseline_value = valid_utf8(name(*base));
        c.candidate_value = valid_utf8(name(*row));
        render_comparison_json(&pending_, c);
        continue;
      }
      c.by = escape_control(c.by);
      c.baseline_value = escape_control(name(*base));
      c.candidate_value = escape_control(name(*row));
      if (!first) pending_ += '\n';
      first = false;
      render_comparison_text(&pending_, c);
      for (const Cohort* part : {base, row}) {
        if (part->exact()) continue;
        pending_ += text_format("(%s %s: shares of the %llu reports counted since it got its "
                                "row, of at most %llu)\n",
                                c.by.c_str(), escape_control(name(*part)).c_str(),
                                static_cast<unsigned long long>(part->counts.reports()),
                                static_cast<unsigned long long>(part->at_most));
      }
    }
    if (table.other().reports() != 0) {
      const std::string other = text_format(
          "%llu reports of values without a row (each on at most %llu) were not compared\n",
          static_cast<unsigned long long>(table.other().reports()),
          static_cast<unsigned long long>(table.unseen_at_most()));
      if (options_.json) {
        std::fprintf(io_.err, "%s: %s", kProgram, other.c_str());
      } else {
        pending_ += (first ? "" : "\n") + other;
      }
    }
  }

  void Gate() {
    const GroupCounts& fleet = summary_.fleet();
    const bool devices = summary_.tagged();
    const uint64_t failing =
        devices ? fleet.failing_devices(options_.fail_on).Count() : fleet.failing(options_.fail_on);
    const uint64_t of = devices ? fleet.devices().Count() : fleet.reports();
    failed_on_severity_ = Wide(failing, 100000000) > Wide(options_.fail_percent_micro, of);
    const std::string limit = options_.fail_on_text.substr(options_.fail_on_text.find(':') + 1);
    std::fprintf(io_.err, "%s: --fail-on %s: %s%" PRIu64 " of %s%" PRIu64 " %s (%.2f %%) %s %s %%\n",
                 kProgram, options_.fail_on_text.c_str(), devices ? "about " : "", failing,
                 devices ? "about " : "", of, devices ? "devices" : "reports",
                 of == 0 ? 0.0 : 100.0 * static_cast<double>(failing) / static_cast<double>(of),
                 failed_on_severity_ ? "fail, more than" : "pass, not more than", limit.c_str());
  }

  void Line(const std::string& file, uint64_t number, std::string_view line) {
    if (Blank(line)) return;
    std::string_view text = line;
    if (options_.tagged && !split_fields(line, &fields_, &text)) {
      Malformed(file, number, MalformedKind::kUntagged,
                "no tag: with --tagged every line is FIELD<TAB>...<TAB>REPORT, 1 to " +
                    std::to_string(kMaxTagFields) + " fields of 1 to " +
                    std::to_string(kMaxTagBytes) + " bytes without TAB or NUL");
      return;
    }
    const std::string_view tag = options_.tagged ? fields_.device() : std::string_view();
    ReportFault fault = ReportFault::kStructure;
    if (!parse_report(text, &report_, &error_, &fault)) {
      const char* hint = nullptr;
      const MalformedKind kind = classify_malformed(text, fault, &hint);
      const Source source{file, number, tag, options_.tagged ? &fields_ : nullptr,
                          &options_.fields};
      Malformed(file, number, kind, hint == nullptr ? error_ : error_ + " (" + hint + ")",
                tag.empty() ? std::string() : tag_text(source));
      return;
    }
    ++read_;
    derive_findings(report_, options_.expected, &findings_);
    if (!Selected()) return;
    Severity worst;
    if (options_.fail_on_set && !options_.fail_on_share && !options_.baseline_set &&
        findings_.worst(&worst) &&
        worst >= options_.fail_on) {
      failed_on_severity_ = true;
    }
    if (options_.summary) {
      summary_.AddReport(report_, findings_, options_.tagged ? &fields_ : nullptr);
      return;
    }
    const Source source{file, number, tag, options_.tagged ? &fields_ : nullptr,
                        &options_.fields};
    if (options_.json) {
      render_report_json(&pending_, source, report_, findings_, options_.expected);
    } else {
      if (shown_ > 0) pending_ += '\n';
      render_report_text(&pending_, source, report_, findings_, options_.expected,
                         io_.colour);
    }
    ++shown_;
    if (pending_.size() >= kFlushBytes) Flush();
  }

  // True when no --where was given, or the report has one of the findings.
  bool Selected() const {
    if (options_.where.empty()) return true;
    for (const Filter& filter : options_.where) {
      const Finding* f = findings_.find(filter.code);
      if (f != nullptr && (filter.reason.empty() || finding_reason(*f) == filter.reason)) {
        return true;
      }
    }
    return false;
  }

  void MergeLine(const std::string& file, uint64_t number, std::string_view line) {
    if (Blank(line)) return;
    Summary part;
    if (!parse_summary(line, &part, &error_)) {
      Refused(file, number, "not a summary");
      return;
    }
    if (!summary_.Merge(std::move(part), &error_)) {
      Refused(file, number, "refused");
      return;
    }
    ++merged_;
    ++read_;
  }

  // Every summary that is not merged passes here: counted, and said why.
  void Refused(const std::string& file, uint64_t number, const char* what) {
    ++malformed_;
    ++refused_;
    std::fprintf(io_.err, "%s: %s:%llu: %s: %s\n", kProgram, Shown(file).c_str(),
                 static_cast<unsigned long long>(number), what, escape_control(error_).c_str());
  }

  void Malformed(const std::string& file, uint64_t number, MalformedKind kind,
                 const std::string& what, std::string_view tag = {}) {
    ++malformed_;
    summary_.AddMalformed(kind, file, number);
    if (options_.summary && malformed_ > kSummaryMessages) {
      ++hidden_;
      return;
    }
    std::string where = Shown(file) + ":" + std::to_string(number);
    if (!tag.empty()) where += " [" + escape_control(tag) + "]";
    std::fprintf(io_.err, "%s: %s: not a report: %s\n", kProgram, where.c_str(), what.c_str());
  }

  void Flush() {
    if (pending_.empty() || output_failed_) return;
    if (std::fwrite(pending_.data(), 1, pending_.size(), io_.out) != pending_.size() ||
        std::ferror(io_.out)) {
      output_failed_ = true;
    }
    pending_.clear();
  }

  const Options& options_;
  const ExplainIo& io_;
  Report report_;
  Findings findings_;
  std::string error_;
  TagFields fields_;
  Summary summary_;
  std::string pending_;
  uint64_t merged_ = 0;
  uint64_t refused_ = 0;
  uint64_t shown_ = 0;
  uint64_t read_ = 0;
  uint64_t malformed_ = 0;
  uint64_t hidden_ = 0;
  bool output_failed_ = false;
  bool failed_on_severity_ = false;
  bool baseline_missing_ = false;
};

// Reads the one summary line of a --compare file into *summary; false with
// *status (66 unreadable, 65 not one summary) after saying why.
bool ReadSummaryFile(const std::string& name, const ExplainIo& io, Summary* summary,
                     int* status) {
  const std::string shown = escape_control(name);
  const bool is_stdin = name == "-";
  const int fd = is_stdin ? io.stdin_fd : ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(io.err, "%s: %s: cannot open: %s\n", kProgram, shown.c_str(),
                 std::strerror(errno));
    *status = kExitNoInput;
    return false;
  }
  LineReader reader(fd, kMaxSummaryLineBytes);
  uint64_t number = 0;
  uint64_t summaries = 0;
  std::string error;
  std::string_view line;
  for (LineReader::Status s; (s = reader.Next(&line)) != LineReader::Status::kEnd;) {
    if (s == LineReader::Status::kError) {
      std::fprintf(io.err, "%s: %s: read failed after line %llu: %s\n", kProgram, shown.c_str(),
                   static_cast<unsigned long long>(number), std::strerror(errno));
      *status = kExitNoInput;
      break;
    }
    ++number;
    if (s == LineReader::Status::kTooLong) {
      error = "longer than any summary (" + std::to_string(kMaxSummaryLineBytes) + " bytes)";
    } else if (Blank(line)) {
      continue;
    } else if (++summaries == 1) {
      if (parse_summary(line, summary, &error)) continue;
    } else {
      error = "a second summary: --compare takes one summary per file (join shards with "
              "--merge first)";
    }
    std::fprintf(io.err, "%s: %s:%llu: not a summary: %s\n", kProgram, shown.c_str(),
                 static_cast<unsigned long long>(number), escape_control(error).c_str());
    *status = kExitMalformed;
    break;
  }
  if (!is_stdin) ::close(fd);
  if (*status != 0) return false;
  if (summaries == 0) {
    std::fprintf(io.err, "%s: %s: no summary read\n", kProgram, shown.c_str());
    *status = kExitMalformed;
    return false;
  }
  return true;
}

int CompareFiles(const Options& options, const ExplainIo& io) {
  Summary sides[2];
  for (int i = 0; i < 2; ++i) {
    int status = 0;
    if (!ReadSummaryFile(options.files[i], io, &sides[i], &status)) return status;
  }
  Comparison comparison;
  std::string error;
  if (!compare_summaries(sides[0], sides[1], kCompareAlpha, &comparison, &error)) {
    std::fprintf(io.err, "%s: cannot compare %s with %s: %s\n", kProgram,
                 escape_control(options.files[0]).c_str(),
                 escape_control(options.files[1]).c_str(), error.c_str());
    return kExitMalformed;
  }
  std::string out;
  if (options.json) {
    render_comparison_json(&out, comparison);
  } else {
    render_comparison_text(&out, comparison);
  }
  if (!Put(io.out, out)) {
    std::fprintf(io.err, "%s: writing the output failed\n", kProgram);
    return kExitOutput;
  }
  return comparison_fails(comparison, options.fail_on) ? kExitFindings : 0;
}

}  // namespace

int explain_main(const std::vector<std::string>& args, const ExplainIo& io) {
  Options options;
  int status = 0;
  if (ParseOptions(args, io, &options, &status) == Parsed::kExit) return status;
  if (options.compare) return CompareFiles(options, io);
  Run run(options, io);
  bool all_read = true;
  for (const std::string& file : options.files) all_read = run.File(file) && all_read;
  if (!run.Finish()) {
    std::fprintf(io.err, "%s: writing the output failed\n", kProgram);
    return kExitOutput;
  }
  if (!all_read) return kExitNoInput;
  if (run.read() == 0 && run.malformed() == 0) {
    // An offline device or an empty file gives no line at all: that is no
    // verdict, and a script must not take it for a healthy one.
    std::fprintf(io.err, "%s: no %s read\n", kProgram, options.merge ? "summary" : "report");
    return kExitMalformed;
  }
  if (run.malformed() != 0) return kExitMalformed;
  return run.failed_on_severity() ? kExitFindings : 0;
}
