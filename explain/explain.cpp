// SPDX-License-Identifier: Apache-2.0
#include "explain.h"

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "compare.h"
#include "findings.h"
#include "gates.h"
#include "latest.h"
#include "line_reader.h"
#include "malformed.h"
#include "openmetrics.h"
#include "pages.h"
#include "parts.h"
#include "progress.h"
#include "render.h"
#include "report.h"
#include "report_fast.h"
#include "summary.h"
#include "tags.h"
#include "text_format.h"
#include "trend.h"

#ifndef OTA_EXPLAIN_VERSION
#define OTA_EXPLAIN_VERSION "unknown"
#endif

namespace {

constexpr char kProgram[] = "ota_backup_explain";
constexpr char kUsage[] =
    "usage: ota_backup_explain [--json | --brief | --summary [--by FIELD[,FIELD]...\n"
    "                          [--baseline VALUE[,VALUE]...]] [--openmetrics]\n"
    "                          [--latest] [--latest-by FIELD]] [--jobs N]\n"
    "                          [--progress=WHEN] [--color=WHEN] [--html FILE]\n"
    "                          [--tagged [--fields NAME[,NAME]...]]\n"
    "                          [--fail-on SEVERITY[:PERCENT]] [--min-devices N]\n"
    "                          [--max-unreadable PERCENT]\n"
    "                          [--where CODE[:REASON]]... [--source-sha256 HEX]...\n"
    "                          [--payload-sha256 HEX]... [FILE...]\n"
    "       ota_backup_explain --merge [--json | --openmetrics] [--html FILE]\n"
    "                          [--parts N] [--fail-on SEVERITY[:PERCENT]]\n"
    "                          [--baseline VALUE] [--sequential] [--min-devices N]\n"
    "                          [--max-unreadable PERCENT] [FILE...]\n"
    "       ota_backup_explain --compare [--json] [--html FILE] [--fail-on SEVERITY]\n"
    "                          [--sequential] [--min-devices N]\n"
    "                          [--max-unreadable PERCENT] BASELINE CANDIDATE\n"
    "       ota_backup_explain --trend [--by FIELD] [--label NAME]... [--json]\n"
    "                          [--html FILE] [--fail-on SEVERITY] SUMMARY SUMMARY...\n";
constexpr char kHelp[] =
    "Reads ota_backup_diagnostic reports, one per line, from each FILE or from\n"
    "standard input (also for -), and says what each one means.\n"
    "\n"
    "  --json                  one JSON line of findings per report\n"
    "  --brief                 only the verdict and the root causes with next steps\n"
    "  --summary               totals over all lines: verdicts, findings, digests\n"
    "  --merge                 combine --summary --json lines into one summary\n"
    "  --openmetrics           with --summary or --merge: the totals as OpenMetrics\n"
    "                          text, for a node exporter's textfile collector\n"
    "  --html FILE             with --summary, --merge, --compare or --trend: also a\n"
    "                          self-contained HTML page to FILE (- : the page\n"
    "                          instead of the text on standard output)\n"
    "  --compare               a candidate's --summary --json file against its\n"
    "                          baseline's: worse, better or no clear difference\n"
    "  --trend                 summaries in time order: each row's share in each,\n"
    "                          a sparkline, the change from first to last judged\n"
    "                          as --compare judges it (--by: per cohort)\n"
    "  --label NAME            with --trend, a name for each file in order\n"
    "  --tagged                every line is FIELD<TAB>...<TAB>REPORT, 1 to 16\n"
    "                          fields, the first the device's identity\n"
    "  --fields NAME,...       names the fields in order (others: 1, 2, ...)\n"
    "  --by FIELD[,FIELD]...   with --summary: a row per value of the field, or per\n"
    "                          pair of values (a ',' or '\\' in one as '\\,' '\\\\')\n"
    "  --baseline VALUE        with --by, or a --merge of summaries made --by: every\n"
    "                          other value compared with this one\n"
    "  --sequential            with --compare or --baseline: words that hold however\n"
    "                          often the comparison is asked again as reports come in\n"
    "  --latest                with --summary of --tagged lines: each device once,\n"
    "                          by its last report\n"
    "  --latest-by FIELD       the same, by its report with the greatest FIELD\n"
    "  --where CODE[:REASON]   only reports with that finding (repeatable: any);\n"
    "                          for *-changed, REASON is members that all moved\n"
    "  --fail-on SEVERITY      exit 1 when a report has a finding of SEVERITY\n"
    "                          (note, warning, problem) or worse, or is inconclusive\n"
    "  --fail-on SEVERITY:PERCENT  with --summary or --merge: exit 1 when more\n"
    "                          than PERCENT of the reports (devices, when tagged)\n"
    "                          are at SEVERITY or worse, or inconclusive\n"
    "  --min-devices N         a share, or a side compared, of fewer devices\n"
    "                          (reports, untagged) is too few to judge: exit 75\n"
    "                          under gates (default 30)\n"
    "  --max-unreadable PERCENT  a gate: exit 1 when more of the lines read are\n"
    "                          no report (summary), or a part is lost (default 1)\n"
    "  --parts N               with --merge: exactly N summaries must be merged\n"
    "  --source-sha256 HEX     an expected SHA-256 of the source (repeatable)\n"
    "  --payload-sha256 HEX    an expected SHA-256 of the payload (repeatable)\n"
    "  --color=WHEN            never, auto (default: on a terminal, unless NO_COLOR\n"
    "                          is set) or always: colours in text\n"
    "  --progress=WHEN         never, auto (default: on a terminal, for inputs\n"
    "                          above 100 MB) or always: bytes read, rate, time left\n"
    "  --jobs N                with --summary: read each regular file on N\n"
    "                          threads (0: all processors); same output\n"
    "  --help, --version\n"
    "\n"
    "Exit status: 0 every line was a report, 1 a finding at or above --fail-on\n"
    "(or an inconclusive report; with --compare: the candidate clearly worse on\n"
    "a row at or above it), 65 some line was not a report or no report was\n"
    "read, 66 some file could not be read, 64 usage error, 74 output could not\n"
    "be written. --merge exits 65 when a part counted lines that were not\n"
    "reports, a part was refused, or not --parts were merged.\n"
    "With gates (--fail-on with --summary, --merge or --compare, or\n"
    "--max-unreadable) the gates alone decide: 1 a gate fails, 75 none fails\n"
    "but one has too few devices, 0 all pass; standard error ends with a line\n"
    "per gate: its name, figure, limit, and pass, fail or too few.\n";
// Collection cuts a few lines short or garbles them; more than this share
// means the fleet's answer stands on too little of it.
constexpr char kDefaultMaxUnreadable[] = "1";
constexpr uint64_t kDefaultMaxUnreadableMicro = 1000000;
// Below this, a share's 95 % interval is wider than about 30 points
// whatever the share: no limit can be told apart.
constexpr uint64_t kDefaultMinDevices = 30;
// --compare's words hold at this level for all rows at once.
constexpr double kCompareAlpha = 0.05;
// Output is handed to stdio in pieces of about this size.
constexpr size_t kFlushBytes = 1 << 16;
// In a summary, a fleet's broken lines are counted; only the first few are
// told one by one.
constexpr uint64_t kSummaryMessages = 10;
// A read of this many bytes or more shows its progress on a terminal.
constexpr uint64_t kProgressBytes = 100'000'000;
// Readers tell the progress line what they read in batches of this size.
constexpr uint64_t kProgressBatch = 1 << 18;

// A --where filter: a finding code, and its reason when one was given.
struct Filter {
  FindingCode code;
  bool any_reason = true;
  uint32_t key = 0;  // the reason's key, as the summary counts it
};

struct Options {
  bool json = false;
  bool openmetrics = false;
  // --html FILE: the page of a summary, merge or comparison; "-" for
  // standard output, in place of the text.
  std::string html;
  // --progress: never, auto (a terminal and a large read) or always.
  enum class When { kNever, kAuto, kAlways } progress = When::kAuto;
  When color = When::kAuto;  // --color
  bool brief = false;
  bool summary = false;
  bool merge = false;
  bool compare = false;
  bool trend = false;
  std::vector<std::string> labels;  // --label, one per --trend file
  bool tagged = false;
  bool fail_on_set = false;
  bool jobs_set = false;
  unsigned jobs = 1;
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
  size_t by_fields = 0;                 // how many fields it names
  bool latest = false;                  // --latest, or --latest-by
  std::string latest_by;                // --latest-by FIELD
  size_t latest_index = 0;              // that field's place
  bool baseline_set = false;
  std::string baseline;                 // --baseline: the --by value compared with
  // --max-unreadable PERCENT: the share of lines read that may be no
  // report (or no summary) before the run fails; no part may be lost.
  bool max_unreadable_set = false;
  uint64_t max_unreadable_micro = kDefaultMaxUnreadableMicro;
  std::string max_unreadable_text = kDefaultMaxUnreadable;
  // --min-devices N: fewer devices (reports, untagged) than this are too
  // few to judge a share by.
  bool min_devices_set = false;
  uint64_t min_devices = kDefaultMinDevices;
  // --parts N: the summaries a merge must take in, 0 when not given.
  uint64_t parts = 0;
  bool sequential = false;  // --sequential
  std::vector<std::string> files;
};

// How --compare and --baseline judge, from the options.
CompareOptions ComparingBy(const Options& options) {
  CompareOptions c;
  c.alpha = kCompareAlpha;
  c.sequential = options.sequential;
  c.min_devices = options.min_devices;
  c.fail_on = options.fail_on;
  return c;
}

// A count in decimal digits, at most 18 of them.
bool Count(const std::string& text, uint64_t* n) {
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  *n = std::stoull(text);
  return true;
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

// Reads the REASON of --where CODE:REASON into *filter; false with the
// reasons the code can have in *error when it can never have this one. A
// *-changed reason names members, and matches every reason that lists them
// all.
bool WhereReason(FindingCode code, const std::string& text, Filter* filter, std::string* error) {
  const std::string name = finding_info(code).code;
  uint32_t key = 0;
  switch (reason_kind(code)) {
    case ReasonKind::kNone:
      *error = name + " has no reason: give the code alone";
      return false;
    case ReasonKind::kWord: {
      if (reason_from_text(code, text, &key) && key < kRefusalWordCount) break;
      std::string words;
      for (uint32_t i = 0; i < kRefusalWordCount; ++i) {
        words += (i == 0 ? "" : ", ") + reason_text(code, i);
      }
      *error = "the reasons of " + name + " are " + words;
      return false;
    }
    case ReasonKind::kErrno:
      if (reason_from_text(code, text, &key)) break;
      *error = "the reason of " + name + " is an errno name as Linux spells it (EACCES, "
               "ENOENT, ENOTDIR, ...), or the number of one without a name";
      return false;
    case ReasonKind::kMembers:
      for (size_t begin = 0; begin <= text.size();) {
        const size_t comma = std::min(text.find(',', begin), text.size());
        uint32_t member = 0;
        if (!reason_from_text(code, text.substr(begin, comma - begin), &member) ||
            (member & (member - 1)) != 0) {
          *error = "the reason of " + name + " is one or more of the snapshot's members, "
                   "joined by commas: " + differing_member_names((1u << 13) - 1);
          return false;
        }
        key |= member;
        begin = comma + 1;
      }
      break;
  }
  filter->any_reason = false;
  filter->key = key;
  return true;
}

// True when the finding has the filter's reason (or the filter takes any).
bool Matches(const Filter& filter, const Finding& f) {
  if (filter.any_reason) return true;
  if (reason_kind(f.code) == ReasonKind::kMembers) return (f.members & filter.key) == filter.key;
  return reason_key(f) == filter.key;
}

// Writes text to the stream; false when it could not be written.
// Standard output could not be written: status 74, with a message unless
// the reader went away on purpose (| head), which is no news to anyone.
int OutputError(const ExplainIo& io, int error) {
  if (error != EPIPE) {
    std::fprintf(io.err, "%s: writing the output failed: %s\n", kProgram, std::strerror(error));
  }
  return kExitOutput;
}

bool Put(std::FILE* stream, const std::string& text) {
  return std::fwrite(text.data(), 1, text.size(), stream) == text.size() &&
         std::fflush(stream) == 0;
}

enum class Parsed { kRun, kExit };

enum OptionId {
  kJson = 256, kBrief, kSummary, kMerge, kCompare, kTagged, kFailOn, kWhere, kSourceSha256,
  kPayloadSha256, kFields, kBy, kBaseline, kHelpOption, kVersionOption, kJobs, kOpenMetrics,
  kMaxUnreadable, kMinDevices, kParts,
  kProgressOption, kTrend, kLabel, kColor, kHtml, kSequential, kLatest, kLatestBy,
};

constexpr struct option kLongOptions[] = {
    {"json", no_argument, nullptr, kJson},
    {"brief", no_argument, nullptr, kBrief},
    {"summary", no_argument, nullptr, kSummary},
    {"merge", no_argument, nullptr, kMerge},
    {"compare", no_argument, nullptr, kCompare},
    {"trend", no_argument, nullptr, kTrend},
    {"label", required_argument, nullptr, kLabel},
    {"color", required_argument, nullptr, kColor},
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
    {"jobs", required_argument, nullptr, kJobs},
    {"max-unreadable", required_argument, nullptr, kMaxUnreadable},
    {"min-devices", required_argument, nullptr, kMinDevices},
    {"parts", required_argument, nullptr, kParts},
    {"openmetrics", no_argument, nullptr, kOpenMetrics},
    {"progress", required_argument, nullptr, kProgressOption},
    {"html", required_argument, nullptr, kHtml},
    {"sequential", no_argument, nullptr, kSequential},
    {"latest", no_argument, nullptr, kLatest},
    {"latest-by", required_argument, nullptr, kLatestBy},
    {nullptr, 0, nullptr, 0},
};

// Fills *options; on --help, --version or a usage error says so and sets
// *status.
Parsed ParseOptions(const std::vector<std::string>& args, const ExplainIo& io,
                    Options* options, int* status) {
  // Option values are outside text too: shown as file names are.
  auto usage_error = [&](const std::string& what) {
    std::fprintf(io.err, "%s: %s\n%s: see %s --help for the options\n", kProgram,
                 escape_control(what).c_str(), kProgram, kProgram);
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
      case kBrief:
        options->brief = true;
        break;
      case kOpenMetrics:
        options->openmetrics = true;
        break;
      case kHtml:
        if (value.empty()) return usage_error("--html takes a file name, or - for standard output");
        options->html = value;
        break;
      case kProgressOption:
      case kColor: {
        static const struct {
          const char* name;
          Options::When when;
        } kWhens[] = {{"never", Options::When::kNever},
                      {"auto", Options::When::kAuto},
                      {"always", Options::When::kAlways}};
        const auto* found = std::find_if(std::begin(kWhens), std::end(kWhens),
                                         [&](const auto& w) { return value == w.name; });
        const char* name = id == kColor ? "--color" : "--progress";
        if (found == std::end(kWhens)) {
          return usage_error(std::string(name) + " takes never, auto or always, not \"" + value +
                             "\"");
        }
        (id == kColor ? options->color : options->progress) = found->when;
        break;
      }
      case kSummary:
        options->summary = true;
        break;
      case kMerge:
        options->merge = true;
        break;
      case kCompare:
        options->compare = true;
        break;
      case kTrend:
        options->trend = true;
        break;
      case kLabel:
        options->labels.push_back(value);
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
            !parse_percent(value.substr(colon + 1), &options->fail_percent_micro)) {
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
        if (!options->by.empty()) {
          return usage_error("--by is given once: for a row per pair of values name both "
                             "fields, --by " + options->by + "," + value);
        }
        options->by = value;
        break;
      case kLatest:
        options->latest = true;
        break;
      case kLatestBy:
        options->latest = true;
        options->latest_by = value;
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
        std::string why;
        if (colon != std::string::npos &&
            !WhereReason(filter.code, value.substr(colon + 1), &filter, &why)) {
          return usage_error("--where " + value + ": " + why);
        }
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
      case kJobs:
        if (!jobs_from_text(value, &options->jobs)) {
          return usage_error("--jobs takes 0 to " + std::to_string(kMaxJobs) + ", not \"" +
                             value + "\"");
        }
        options->jobs_set = true;
        break;
      case kSequential:
        options->sequential = true;
        break;
      case kMaxUnreadable:
        if (!parse_percent(value, &options->max_unreadable_micro)) {
          return usage_error("--max-unreadable takes a percentage from 0 to 100 with at most "
                             "six decimals, not \"" + value + "\"");
        }
        options->max_unreadable_text = value;
        options->max_unreadable_set = true;
        break;
      case kMinDevices:
      case kParts: {
        uint64_t n = 0;
        const char* name = id == kMinDevices ? "--min-devices" : "--parts";
        if (!Count(value, &n) || (id == kParts && n == 0)) {
          return usage_error(std::string(name) + " takes a count from " +
                             (id == kParts ? "1" : "0") + ", not \"" + value + "\"");
        }
        if (id == kParts) {
          options->parts = n;
        } else {
          options->min_devices = n;
          options->min_devices_set = true;
        }
        break;
      }
      case kHelpOption:
        *status = Put(io.out, std::string(kUsage) + kHelp) ? 0 : OutputError(io, errno);
        return Parsed::kExit;
      case kVersionOption:
        *status = Put(io.out, std::string(kProgram) + " " + OTA_EXPLAIN_VERSION + "\n")
                      ? 0
                      : OutputError(io, errno);
        return Parsed::kExit;
      case ':':
        return usage_error(std::string(argv[optind - 1]) + " needs a value");
      default:
        return usage_error("unknown option " + std::string(argv[optind - 1]));
    }
  }
  for (int i = optind; i < argc; ++i) options->files.push_back(argv[i]);
  if (options->trend) {
    if (options->merge || options->compare || options->summary || options->brief ||
        options->openmetrics || options->tagged || !options->fields.empty() ||
        options->baseline_set || options->fail_on_share || !options->where.empty() ||
        !options->expected.source_sha256.empty() || !options->expected.payload_sha256.empty() ||
        options->jobs_set || options->latest ||
        options->max_unreadable_set || options->min_devices_set || options->parts != 0 ||
        options->sequential) {
      return usage_error("--trend takes only --by, --label, --json, --html, --fail-on "
                         "SEVERITY and the summary files: the summaries carry the rest");
    }
    if (options->html == "-" && options->json) {
      return usage_error("--html - writes the page to standard output: it goes with neither "
                         "--json nor --openmetrics (give --html a file)");
    }
    if (options->files.size() < 2) {
      return usage_error("--trend takes two summary files or more, in time order");
    }
    if (!options->labels.empty() && options->labels.size() != options->files.size()) {
      return usage_error("--label names every --trend file in order: " +
                         std::to_string(options->labels.size()) + " labels for " +
                         std::to_string(options->files.size()) + " files");
    }
    if (options->labels.empty()) options->labels = options->files;
    return Parsed::kRun;
  }
  if (!options->labels.empty()) return usage_error("--label names the files of a --trend");
  if (options->merge && options->compare) {
    return usage_error("--merge and --compare are two tasks: merge first, then compare");
  }
  if (options->jobs_set && !options->summary) {
    return usage_error("--jobs works with --summary only: explanations come one by one");
  }
  // A merge's cohorts are its summaries': --baseline names one of their
  // values, and gates by comparison (--fail-on SEVERITY).
  if (options->merge &&
      (options->summary || options->tagged || !options->fields.empty() || !options->by.empty() ||
       (options->fail_on_set && !options->fail_on_share && !options->baseline_set) ||
       !options->where.empty() || !options->expected.source_sha256.empty() ||
       !options->expected.payload_sha256.empty())) {
    return usage_error("--merge takes only --json, --fail-on SEVERITY:PERCENT (SEVERITY with "
                       "--baseline), --baseline and files: the summaries carry the rest");
  }
  const bool gated = options->summary || options->merge || options->compare;
  if ((options->max_unreadable_set || options->min_devices_set) && !gated) {
    return usage_error(std::string(options->max_unreadable_set ? "--max-unreadable" : "--min-devices") +
                       " gates a --summary, a --merge or a --compare");
  }
  if (options->parts != 0 && !options->merge) {
    return usage_error("--parts counts the summaries of a --merge");
  }
  if (options->fail_on_share && !options->summary && !options->merge) {
    return usage_error("--fail-on SEVERITY:PERCENT gates a --summary or a --merge");
  }
  if (!options->fields.empty() && !options->tagged) {
    return usage_error("--fields names the fields of --tagged lines");
  }
  if (options->baseline_set && options->by.empty() && !options->merge) {
    return usage_error("--baseline names the --by value that the others are compared with");
  }
  if (options->baseline_set && options->fail_on_share) {
    return usage_error("--baseline gates by comparison: --fail-on SEVERITY, without a share");
  }
  if (!options->by.empty()) {
    if (!options->summary || !options->tagged) {
      return usage_error("--by groups a --summary of --tagged lines");
    }
    std::vector<size_t> indices;
    if (!by_indices(options->by, options->fields, &indices)) {
      return usage_error("--by names no field: \"" + options->by +
                         "\" (a name from --fields, or a number from 1 to 16; up to " +
                         std::to_string(kMaxByFields) + " of them, each once, as build,ring)");
    }
    options->by_fields = indices.size();
  }
  // A merge's --by fields are known once its summaries are read.
  if (options->baseline_set && !options->merge) {
    std::string canonical;
    if (!parse_cohort_value(options->baseline, options->by_fields, &canonical)) {
      return usage_error("--baseline takes one value per --by field, joined by ',' (a ',' or "
                         "'\\' inside a value written '\\,' or '\\\\'): \"" +
                         escape_control(options->baseline) + "\"");
    }
    options->baseline = canonical;
  }
  if (options->latest) {
    if (!options->summary || !options->tagged) {
      return usage_error("--latest counts each device of a --summary of --tagged lines once");
    }
    if (!options->latest_by.empty() &&
        !field_index(options->latest_by, options->fields, &options->latest_index)) {
      return usage_error("--latest-by names no field: \"" + options->latest_by +
                         "\" (a name from --fields, or a number from 1 to 16)");
    }
  }
  const bool shaping = options->summary || options->tagged || !options->fields.empty() ||
                       !options->by.empty() || !options->where.empty() ||
                       !options->expected.source_sha256.empty() ||
                       !options->expected.payload_sha256.empty();
  if (options->compare && (shaping || options->fail_on_share)) {
    return usage_error("--compare takes only --json, --html, --fail-on SEVERITY, --sequential, "
                       "--min-devices, --max-unreadable and two summary files: the summaries "
                       "carry the rest");
  }
  if (options->sequential && !options->compare && !options->baseline_set) {
    return usage_error("--sequential is a way to compare: with --compare or --baseline");
  }
  if (options->compare && options->files.size() != 2) {
    return usage_error("--compare takes two files, BASELINE and CANDIDATE, not " +
                       std::to_string(options->files.size()));
  }
  if (options->brief && (options->json || options->summary || options->merge)) {
    return usage_error("--brief is a form of the text: it goes with neither --json, "
                       "--summary nor --merge");
  }
  if (options->openmetrics &&
      (options->json || options->baseline_set || !(options->summary || options->merge))) {
    return usage_error("--openmetrics is a form of a --summary or a --merge: it goes with "
                       "neither --json nor --baseline");
  }
  if (!options->html.empty() && !(options->summary || options->merge || options->compare)) {
    return usage_error("--html makes a page of a --summary, a --merge, a --compare or a "
                       "--trend");
  }
  if (options->html == "-" && (options->json || options->openmetrics)) {
    return usage_error("--html - writes the page to standard output: it goes with neither "
                       "--json nor --openmetrics (give --html a file)");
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

// True when the run's gates decide its status: --fail-on with a summary,
// a merge or a comparison, or --max-unreadable given.
bool Gated(const Options& options) {
  return (options.fail_on_set && (options.summary || options.merge || options.compare)) ||
         options.max_unreadable_set;
}

// The gate of a comparison, named by its severity: a comparison gates at
// problem unless --fail-on says otherwise.
std::string ComparisonGateName(const Options& options) {
  return "--fail-on " + (options.fail_on_set ? options.fail_on_text : "problem");
}

// The gates as an --html page shows them.
std::vector<PageGate> PageGates(const std::vector<GateResult>& results) {
  std::vector<PageGate> gates;
  for (const GateResult& r : results) {
    gates.push_back({r.name, gate_figure(r), r.limit, gate_outcome_name(r.outcome)});
  }
  return gates;
}

// The summary a run fills: with --summary one pass of its own identity,
// shaped by the options; with --merge an empty one that takes the shape of
// the first summary merged.
// A merge starts empty and takes its shape from the first summary; one pass
// gets an identity, a part of one pass does not (the pass that takes its
// parts in has one).
Summary StartSummary(const Options& options, bool part) {
  if (!options.summary) {
    return Summary({}, options.merge ? Summary::Origin::kMerge : Summary::Origin::kOnePass);
  }
  Summary summary(SummaryShape{options.expected, options.where_text, options.tagged,
                               options.fields, options.by, options.latest, options.latest_by});
  if (!part) summary.Identify(new_summary_identity());
  return summary;
}

class Run {
 public:
  Run(const Options& options, const ExplainIo& io)
      : options_(options),
        io_(io),
        summary_(StartSummary(options, false)),
        latest_(!options.latest_by.empty()) {}
  // One part of a file, on a thread of its own: it writes nothing, and what
  // is wrong goes to log, to be told in order by the run that takes it in.
  Run(const Options& options, const ExplainIo& io, PartLog* log)
      : options_(options),
        io_(io),
        log_(log),
        summary_(StartSummary(options, true)),
        latest_(!options.latest_by.empty()) {}

  // Counts what each reader reads on the progress line (nullptr: none).
  void ShowProgress(Progress* progress) { progress_ = progress; }

  // Reads one file; false when it could not be opened or read (a part
  // lost). Stops at once when standard output has failed.
  bool File(const std::string& name) {
    if (ReadFile(name)) return true;
    ++lost_;
    return false;
  }

  bool ReadFile(const std::string& name) {
    const bool is_stdin = name == "-";
    const int fd = is_stdin ? io_.stdin_fd : ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      Refuse(Shown(name), std::string("cannot open: ") + std::strerror(errno));
      return false;
    }
    // A summary's line carries its digest counters: far longer than a report.
    const size_t max_line = options_.merge ? kMaxSummaryLineBytes : kMaxLineBytes;
    struct stat st;
    bool readable;
    if (options_.jobs > 1 && !is_stdin && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        st.st_size > 0) {
      readable = Parts(name, fd, static_cast<uint64_t>(st.st_size), max_line);
    } else {
      LineReader reader(fd, max_line);
      readable = Lines(name, &reader, max_line);
    }
    EndPretty();
    if (!is_stdin) ::close(fd);
    return readable;
  }

  // Reads lines to the end; false when a read failed.
  bool Lines(const std::string& name, LineReader* reader, size_t max_line) {
    uint64_t number = 0;
    uint64_t summaries = 0;  // lines of a merge's part that were not blank
    bool readable = true;
    // What was read and counted since the progress line last heard of it.
    uint64_t told_bytes = 0;
    uint64_t pending_lines = 0;
    // A report's line is read as its newline is looked for (see Line).
    const bool read_ahead = !options_.merge && !options_.tagged;
    while (!output_failed_) {
      std::string_view line;
      const char* report_end = nullptr;
      const LineReader::Status status =
          read_ahead ? reader->Next(&line,
                                    [&](const char* begin, const char* limit) {
                                      return report_end = read_report_at(begin, limit, &report_);
                                    })
                     : reader->Next(&line);
      if (progress_ != nullptr) {
        const bool more =
            status == LineReader::Status::kLine || status == LineReader::Status::kTooLong;
        if (more) ++pending_lines;
        const uint64_t read = reader->bytes_read();
        if (read - told_bytes >= kProgressBatch || (!more && read != told_bytes)) {
          progress_->Add(read - told_bytes, pending_lines);
          told_bytes = read;
          pending_lines = 0;
        }
      }
      if (status == LineReader::Status::kEnd) break;
      if (status == LineReader::Status::kError) {
        if (log_ != nullptr) {
          log_->ReadFailed(number, errno);
        } else {
          ReadFailed(name, number);
        }
        readable = false;
        break;
      }
      ++number;
      if (options_.merge) {
        if (status == LineReader::Status::kTooLong || !Blank(line)) ++summaries;
        MergeLine(name, number, status, line);
        continue;
      }
      if (status == LineReader::Status::kTooLong) {
        Malformed(name, number, MalformedKind::kTooLong,
                  "longer than " + std::to_string(max_line) + " bytes");
        continue;
      }
      Line(name, number, line,
           report_end != nullptr && status == LineReader::Status::kLine &&
               line.data() + line.size() == report_end);
    }
    if (log_ != nullptr) log_->set_lines(number);
    // A shard that was lost often leaves an empty file: in a merge that is
    // a part missing, not a part with nothing in it. (A merge reads each
    // file whole, never in parts.)
    if (options_.merge && readable && summaries == 0 && !output_failed_) {
      Refuse(Shown(name), "no summary in it: an empty part (was its shard lost?)");
    }
    return readable;
  }

  // A regular file in parts of whole lines, each read on a thread of its
  // own, then taken in order: the totals, messages and places of one reader.
  bool Parts(const std::string& name, int fd, uint64_t size, size_t max_line) {
    std::vector<uint64_t> starts;
    if (!split_at_lines(fd, size, options_.jobs, &starts)) {
      ReadFailed(name, 0);
      return false;
    }
    std::vector<PartLog> logs(starts.size(), PartLog(kSummaryMessages));
    std::vector<std::unique_ptr<Run>> parts;
    for (PartLog& log : logs) {
      parts.push_back(std::make_unique<Run>(options_, io_, &log));
      parts.back()->ShowProgress(progress_);
    }
    run_parts(parts.size(), [&](size_t i) {
      LineReader reader(fd, starts[i], i + 1 < starts.size() ? starts[i + 1] : size, max_line);
      parts[i]->Lines(name, &reader, max_line);
    });
    // The parts' totals combined in pairs, each pair on a thread, so that
    // the combine after the last part costs log2(parts) merges, not parts
    // - 1: it was what kept many threads from their share. Part 0 ends up
    // with all of them, in an order fixed by the parts alone. A read that
    // failed ends the file in its part, as for one reader: the parts after
    // it do not count.
    size_t counted = 0;
    while (counted < logs.size() && !logs[counted++].read_failed()) {
    }
    for (size_t step = 1; step < counted; step *= 2) {
      run_parts((counted + 2 * step - 1) / (2 * step), [&](size_t pair) {
        const size_t into = 2 * step * pair;
        std::string unused;  // pieces of one pass always combine
        if (into + step < counted) {
          parts[into]->summary_.Absorb(std::move(parts[into + step]->summary_), &unused);
        }
      });
    }
    uint64_t before = 0;  // lines in the parts taken in so far
    for (const auto& part : parts) {
      if (!TakeIn(name, part.get(), part == parts.front(), before)) return false;
      before += part->log_->lines();
    }
    return true;
  }

  // Adds a part's totals, its lines numbered on from before; false when its
  // read failed, which ends the file there as it would for one reader.
  // with_totals: the part holds the totals of all (see Parts).
  bool TakeIn(const std::string& name, Run* taken, bool with_totals, uint64_t before) {
    // A piece of this same pass, with the same expected digests: it always
    // combines, and is no summary merged. Moved in, not copied: the copies
    // were most of the combine's time.
    if (with_totals) summary_.Absorb(std::move(taken->summary_), &error_);
    Run& part = *taken;
    // A device's reports may span parts: the later part's report is later.
    latest_.Absorb(&part.latest_);
    read_ += part.read_;
    failed_on_severity_ = failed_on_severity_ || part.failed_on_severity_;
    const PartLog& log = *part.log_;
    for (int i = 0; i < kMalformedKindCount; ++i) {
      const MalformedKind kind = static_cast<MalformedKind>(i);
      for (uint64_t n = 0; n < log.kind(kind).count; ++n) {
        summary_.AddMalformed(kind, name, before + log.kind(kind).first_line);
      }
    }
    for (const PartLog::Message& message : log.messages()) {
      malformed_ += message.last - message.line + 1;
      Tell(name, before + message.line, before + message.last, message.text,
           message.pretty);
    }
    // A part keeps as many messages as a summary tells: any more are
    // beyond them.
    const uint64_t untold = log.malformed() - log.told();
    malformed_ += untold;
    hidden_ += untold;
    if (log.read_failed()) {
      errno = log.read_error();
      ReadFailed(name, before + log.failed_after());
      return false;
    }
    return true;
  }

  // Writes what is still pending (the summary, if asked for); false when
  // standard output failed.
  bool Finish() {
    if (options_.latest) CountLatest();
    if (hidden_ != 0) {
      std::fprintf(io_.err, "%s: %llu more lines were not reports (not shown)\n", kProgram,
                   static_cast<unsigned long long>(hidden_));
    }
    if (refused_hidden_ != 0) {
      std::fprintf(io_.err, "%s: %" PRIu64 " more lines were refused (not shown)\n", kProgram,
                   refused_hidden_);
    }
    if (output_failed_) return false;
    if (options_.merge && options_.json) {
      // The text says it first; the JSON line carries it as members, and a
      // person watching the pipeline sees it here.
      std::fprintf(io_.err, "%s: merged %" PRIu64 " %s, refused %" PRIu64 "\n", kProgram,
                   summary_.parts(), summary_.parts() == 1 ? "summary" : "summaries",
                   summary_.refused());
    }
    if (options_.baseline_set) {
      CompareCohorts();
    } else if (options_.summary || options_.merge) {
      if (options_.fail_on_share) ShareGate();
      if (options_.fail_on_set && !options_.fail_on_share) AnyGate();
      if (options_.json) {
        Flush();
        if (!output_failed_ && !write_summary_json(io_.out, summary_)) OutputFailed();
      } else if (options_.openmetrics) {
        std::vector<MetricGate> gates;
        for (const GateResult& gate : Gated(options_) ? Gates() : gates_) {
          gates.push_back({gate.name, gate_outcome_name(gate.outcome)});
        }
        render_summary_openmetrics(&pending_, summary_, gates);
      } else {
        render_summary_text(&pending_, summary_, TextStyle{io_.utf8, io_.colour});
      }
    }
    if (!options_.html.empty()) {
      const std::vector<PageGate> gates = PageGates(Gated(options_) ? Gates() : gates_);
      page_ = options_.baseline_set ? comparison_page(page_comparisons_, gates, not_compared_)
                                    : summary_page(summary_, gates);
      // On standard output the page stands in for the text.
      if (options_.html == "-") pending_ = std::move(page_);
    }
    Flush();
    if (!output_failed_ && (std::fflush(io_.out) != 0 || std::ferror(io_.out))) OutputFailed();
    return !output_failed_;
  }

  // The page for a --html file, once Finish has made it.
  const std::string& page() const { return page_; }
  uint64_t malformed() const { return malformed_ + (baseline_missing_ ? 1 : 0); }

  // The gates of the finished run: those judged on its summary, then the
  // lines that were no report (or summary) with the parts lost, then a
  // merge's count of parts.
  std::vector<GateResult> Gates() const {
    std::vector<GateResult> gates = gates_;
    UnreadableInput in;
    in.name = "--max-unreadable " + options_.max_unreadable_text;
    in.limit_micro = options_.max_unreadable_micro;
    in.limit_text = options_.max_unreadable_text;
    in.unreadable = options_.merge ? summary_.malformed() : malformed_;
    in.lines = in.unreadable + (options_.merge ? summary_.reports() : read_);
    // A merge counts a file it could not read among the parts it refused.
    in.lost_parts = options_.merge ? summary_.refused() : lost_;
    gates.push_back(unreadable_gate(in));
    if (options_.parts != 0) gates.push_back(parts_gate(summary_.parts(), options_.parts));
    return gates;
  }
  uint64_t read() const { return read_; }
  uint64_t lost() const { return lost_; }
  const Summary& summary() const { return summary_; }
  int output_errno() const { return output_errno_; }
  bool failed_on_severity() const { return failed_on_severity_; }

 private:
  // A file name as the messages show it: control bytes escaped, so that a
  // message stays one line.
  static std::string Shown(const std::string& name) { return escape_control(name); }

  // Each device's latest report, now that the input has ended, counted as
  // one pass counts a report.
  void CountLatest() {
    latest_.Visit([&](std::string_view device, std::string_view cohort, Verdict verdict,
                      const Report& report, const Findings& findings) {
      if (FailsOnSeverity(verdict, findings)) failed_on_severity_ = true;
      summary_.AddReport(verdict, report, findings, device, cohort);
    });
    latest_ = LatestReports();
  }

  // --fail-on SEVERITY of a report. Nothing shows an inconclusive report
  // healthy: it fails at any severity.
  bool FailsOnSeverity(Verdict verdict, const Findings& findings) const {
    Severity worst;
    return options_.fail_on_set && !options_.fail_on_share && !options_.baseline_set &&
           (verdict == Verdict::kInconclusive ||
            (findings.worst(&worst) && worst >= options_.fail_on));
  }

  // --fail-on SEVERITY:PERCENT over the summary: the share of reports, or
  // of devices when tagged, at the severity or worse or inconclusive.
  // --by FIELD --baseline VALUE: every other cohort against that one, each
  // as --compare would judge the pair; --fail-on gates on any of them.
  void CompareCohorts() {
    const CohortTable& table = summary_.cohorts();
    // A merge compares by its summaries' --by fields.
    const std::string& by = options_.merge ? summary_.shape().by : options_.by;
    std::string baseline = options_.baseline;
    std::vector<size_t> fields;
    const bool valid =
        !options_.merge ||
        (by_indices(by, summary_.shape().fields, &fields) &&
         parse_cohort_value(options_.baseline, fields.size(), &baseline));
    const Cohort* base = valid ? table.Find(baseline) : nullptr;
    if (base == nullptr) {
      std::fprintf(io_.err, "%s: --baseline: %s\n", kProgram,
                   by.empty() ? "the summaries merged have no cohorts (make them with --by)"
                              : ("no value \"" + escape_control(options_.baseline) + "\" of --by " +
                                 escape_control(by) + " has a row")
                                    .c_str());
      baseline_missing_ = true;
      if (Gated(options_)) {
        GateResult gate;
        gate.name = ComparisonGateName(options_);
        gate.figure = "no row of --baseline " + escape_control(options_.baseline) + " to compare with";
        gate.limit = std::string("no row at ") + severity_name(options_.fail_on) +
                     " or worse clearly worse";
        gate.outcome = GateOutcome::kFail;
        gates_.push_back(gate);
      }
      return;
    }
    auto name = [&](const Cohort& row) { return row.value.empty() ? "(no field)" : row.value; };
    std::vector<std::pair<const Cohort*, Comparison>> judged;
    for (const Cohort* row : table.Rows()) {
      if (row == base) continue;
      Comparison c;
      if (!compare_cohorts(summary_, *base, *row, ComparingBy(options_), &c, &error_)) {
        continue;  // a row without lines on both sides: nothing to say
      }
      judged.emplace_back(row, std::move(c));
    }
    // The output's first line answers for every cohort: the cohorts found
    // worse lead, the most significant worsening first; the others keep
    // their order by reports.
    // (p, -|z|): p values too small for a double tie at 0, z does not.
    auto worst = [](const Comparison& c) {
      if (c.rows.empty() || c.rows.front().word != Word::kWorse) return std::make_pair(2.0, 0.0);
      return std::make_pair(c.rows.front().p_holm, -std::fabs(c.rows.front().z));
    };
    std::stable_sort(judged.begin(), judged.end(), [&](const auto& a, const auto& b) {
      return worst(a.second) < worst(b.second);
    });
    bool first = true;
    for (auto& [row, c] : judged) {
      c.by = by;
      if (comparison_fails(c, options_.fail_on)) failed_on_severity_ = true;
      if (!options_.html.empty()) {
        // The page escapes for itself: it takes the values as they are.
        page_comparisons_.push_back(c);
        page_comparisons_.back().baseline_value = base->value;
        page_comparisons_.back().candidate_value = row->value;
      }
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
      render_comparison_text(&pending_, c, TextStyle{io_.utf8, io_.colour});
      for (const Cohort* part : {base, row}) {
        if (part->exact()) continue;
        pending_ += text_format("(%s %s: shares of the %llu %s counted since it got its "
                                "row, of at most %llu)\n",
                                c.by.c_str(), escape_control(name(*part)).c_str(),
                                static_cast<unsigned long long>(part->counts.lines()),
                                table.unreadable() == 0 ? "reports" : "lines",
                                static_cast<unsigned long long>(part->at_most));
      }
    }
    if (Gated(options_)) {
      std::vector<std::pair<std::string, const Comparison*>> gated;
      for (const auto& [row, c] : judged) gated.emplace_back(escape_control(name(*row)), &c);
      gates_.push_back(comparison_gate(ComparisonGateName(options_), gated, options_.fail_on));
    }
    if (table.other().lines() != 0) {
      const uint64_t unreadable = table.other().unreadable();
      const std::string other = text_format(
          "%llu reports%s of values without a row (each on at most %llu%s) were not compared\n",
          static_cast<unsigned long long>(table.other().reports()),
          unreadable == 0 ? "" : text_format(" and %llu unreadable lines",
                                             static_cast<unsigned long long>(unreadable)).c_str(),
          static_cast<unsigned long long>(table.unseen_at_most()), unreadable == 0 ? "" : " lines");
      not_compared_ = other.substr(0, other.size() - 1);
      if (options_.json) {
        std::fprintf(io_.err, "%s: %s", kProgram, other.c_str());
      } else {
        pending_ += (first ? "" : "\n") + other;
      }
    }
  }

  // What a --fail-on over the summary counts: reports, or devices when
  // tagged (an estimate never above the reports it counts).
  struct Failing {
    uint64_t failing = 0;
    uint64_t of = 0;
    bool failing_estimated = false;
    bool of_estimated = false;
  };
  Failing CountFailing() const {
    const GroupCounts& fleet = summary_.fleet();
    // Untagged, or one report per device (latest): the reports, exactly.
    if (!summary_.tagged() || summary_.shape().latest) {
      return {fleet.failing(options_.fail_on), fleet.reports(), false, false};
    }
    const DistinctCounter failing = fleet.failing_devices(options_.fail_on);
    const DistinctCounter all = fleet.devices();
    const uint64_t of = all.Shown(fleet.reports());
    return {std::min(failing.Shown(fleet.failing(options_.fail_on)), of), of, !failing.exact(),
            !all.exact()};
  }

  // --fail-on SEVERITY:PERCENT: the share of reports, or of devices when
  // tagged, at the severity or worse or inconclusive.
  void ShareGate() {
    const Failing f = CountFailing();
    ShareGateInput in;
    in.name = "--fail-on " + options_.fail_on_text;
    in.failing = f.failing;
    in.of = f.of;
    in.unit = summary_.tagged() ? "devices" : "reports";
    in.failing_estimated = f.failing_estimated;
    in.of_estimated = f.of_estimated;
    in.limit_micro = options_.fail_percent_micro;
    in.limit_text = options_.fail_on_text.substr(options_.fail_on_text.find(':') + 1);
    in.min_units = options_.min_devices;
    gates_.push_back(share_gate(in));
  }

  // --summary --fail-on SEVERITY: no report (device) may fail.
  void AnyGate() {
    const Failing f = CountFailing();
    gates_.push_back(any_gate("--fail-on " + options_.fail_on_text, f.failing, f.of,
                              summary_.tagged() ? "devices" : "reports", f.failing_estimated,
                              f.of_estimated));
  }

  // read: report_ already holds what the line says (read as its end was
  // looked for).
  void Line(const std::string& file, uint64_t number, std::string_view line, bool read = false) {
    if (!read && Blank(line)) return;
    std::string_view text = line;
    read = read || (options_.tagged && split_and_read_fast(line, LineEnd::kFromLineReader,
                                                           &fields_, &text, &report_));
    if (options_.tagged && !read && !split_fields(line, &fields_, &text)) {
      Malformed(file, number, MalformedKind::kUntagged,
                "no tag: with --tagged every line is FIELD<TAB>...<TAB>REPORT, 1 to " +
                    std::to_string(kMaxTagFields) + " fields of 1 to " +
                    std::to_string(kMaxTagBytes) + " bytes without TAB or NUL");
      return;
    }
    const std::string_view tag = options_.tagged ? fields_.device() : std::string_view();
    ReportFault fault = ReportFault::kStructure;
    if (!read && !parse_report(text, &report_, &error_, &fault, LineEnd::kFromLineReader)) {
      const char* hint = nullptr;
      const MalformedKind kind = classify_malformed(text, fault, &hint);
      const Source source{file, number, tag, options_.tagged ? &fields_ : nullptr,
                          &options_.fields};
      // Its tag fields read: the line counts in its cohort as well.
      if (options_.tagged) summary_.AddUnreadable(fields_);
      // Of a pretty-printed report, the hint alone speaks for all its lines.
      Malformed(file, number, kind,
                hint == nullptr                           ? error_
                : kind == MalformedKind::kPrettyPrinted ? std::string(hint)
                                                        : error_ + " (" + hint + ")",
                tag.empty() ? std::string() : tag_text(source));
      return;
    }
    EndPretty();
    ++read_;
    if (options_.summary) summary_.Prefetch(report_);
    derive_findings(report_, options_.expected, &findings_);
    if (options_.latest) {
      // Counted once the input ends, if it is the device's latest; --where
      // picks among the latest reports.
      const std::string_view order = options_.latest_index < fields_.count
                                         ? fields_.values[options_.latest_index]
                                         : std::string_view();
      latest_.Offer(fields_.device(), options_.latest_by.empty() ? std::string_view() : order,
                    report_verdict(findings_), report_, findings_,
                    summary_.CohortOf(fields_, &cohort_), Selected());
      return;
    }
    if (!Selected()) return;
    if (FailsOnSeverity(report_verdict(findings_), findings_)) failed_on_severity_ = true;
    if (options_.summary) {
      summary_.AddReport(report_, findings_, options_.tagged ? &fields_ : nullptr);
      return;
    }
    const Source source{file, number, tag, options_.tagged ? &fields_ : nullptr,
                        &options_.fields};
    if (options_.json) {
      render_report_json(&pending_, source, report_, findings_, options_.expected);
    } else if (options_.brief) {
      render_report_brief(&pending_, source, report_, findings_, options_.expected);
    } else {
      if (shown_ > 0) pending_ += '\n';  // between full texts; a brief one starts at its verdict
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
      if (f != nullptr && Matches(filter, *f)) return true;
    }
    return false;
  }

  // A line of a merge's part. A hostile part may hold millions of lines
  // that are no summary: each costs the same small work, whatever the
  // file's name (the summary parsed into is kept from line to line, and a
  // message is only made when it is told).
  void MergeLine(const std::string& file, uint64_t number, LineReader::Status status,
                 std::string_view line) {
    if (status == LineReader::Status::kTooLong) {
      error_ = "longer than " + std::to_string(kMaxSummaryLineBytes) + " bytes";
      RefuseLine(file, number, "not a summary: ");
      return;
    }
    if (Blank(line)) return;
    if (!parse_summary(line, &part_, &error_)) {
      RefuseLine(file, number, "not a summary: ");
    } else if (!summary_.Merge(std::move(part_), &error_)) {
      RefuseLine(file, number, "refused: ");
    }
  }

  // A line of a merge refused, why in error_: told like the lines that are
  // no report of a --summary, the first few one by one.
  void RefuseLine(const std::string& file, uint64_t number, const char* what) {
    summary_.Refuse();
    if (refused_told_ >= kSummaryMessages) {
      ++refused_hidden_;
      return;
    }
    ++refused_told_;
    EndPretty();
    std::fprintf(io_.err, "%s: %s:%" PRIu64 ": %s%s\n", kProgram, Shown(file).c_str(), number,
                 what, escape_control(error_).c_str());
  }

  // Says why a file or a line was not taken in; in a merge it is a refused
  // part. Every refusal of a merge comes through here, so that the merge's
  // first line and its status count them all.
  void Refuse(const std::string& where, const std::string& why) {
    EndPretty();
    if (progress_ != nullptr) progress_->Interrupt();
    std::fprintf(io_.err, "%s: %s: %s\n", kProgram, where.c_str(), why.c_str());
    if (options_.merge) summary_.Refuse();
  }

  // Counts a line that is not a report and tells why. The lines of one
  // pretty-printed report get one message, once their last one is known.
  void Malformed(const std::string& file, uint64_t number, MalformedKind kind,
                 const std::string& what, std::string_view tag = {}) {
    std::string text = tag.empty() ? "" : " [" + escape_control(tag) + "]";
    text += ": not a report: " + what;
    if (log_ != nullptr) {
      log_->Malformed(kind, number, std::move(text));
      return;
    }
    ++malformed_;
    summary_.AddMalformed(kind, file, number);
    Tell(file, number, number, text, kind == MalformedKind::kPrettyPrinted);
  }

  // Tells of lines that were not reports, first to last, unless a summary
  // has told enough. The lines of one pretty-printed report give one
  // message, told once its last line is known.
  void Tell(const std::string& file, uint64_t first, uint64_t last, const std::string& text,
            bool pretty) {
    if (pretty && pretty_.lines != 0 && pretty_.file == file && pretty_.last + 1 == first) {
      pretty_.lines += last - first + 1;
      pretty_.last = last;
      return;
    }
    EndPretty();
    if (pretty) {
      pretty_ = {file, text, first, last, last - first + 1};
      return;
    }
    Say(file, first, last, text, last - first + 1);
  }

  // Tells of the pretty-printed lines met so far, if any.
  void EndPretty() {
    if (pretty_.lines == 0) return;
    pretty_.lines = 0;
    Say(pretty_.file, pretty_.first, pretty_.last, pretty_.text, pretty_.last - pretty_.first + 1);
  }

  void Say(const std::string& file, uint64_t first, uint64_t last, const std::string& text,
           uint64_t lines) {
    if (options_.summary && told_ >= kSummaryMessages) {
      hidden_ += lines;
      return;
    }
    ++told_;
    std::string where = Shown(file) + ":" + std::to_string(first);
    if (last != first) where += "-" + std::to_string(last);
    if (progress_ != nullptr) progress_->Interrupt();
    std::fprintf(io_.err, "%s: %s%s\n", kProgram, where.c_str(), text.c_str());
  }

  // Says that reading failed with errno after line number.
  void ReadFailed(const std::string& file, uint64_t number) {
    Refuse(Shown(file), "read failed after line " + std::to_string(number) + ": " +
                            std::strerror(errno));
  }

  // The first failed write ends the output; its errno says whether the
  // reader went away (EPIPE) or the output itself failed.
  void OutputFailed() {
    if (!output_failed_) output_errno_ = errno;
    output_failed_ = true;
  }

  void Flush() {
    if (pending_.empty() || output_failed_) return;
    if (std::fwrite(pending_.data(), 1, pending_.size(), io_.out) != pending_.size() ||
        std::ferror(io_.out)) {
      OutputFailed();
    }
    pending_.clear();
  }

  const Options& options_;
  const ExplainIo& io_;
  PartLog* log_ = nullptr;  // set in a part
  Report report_;
  Findings findings_;
  std::string error_;
  TagFields fields_;
  Summary summary_;
  LatestReports latest_;  // with --latest: each device's latest report so far
  std::string cohort_;    // a line's cohort over several fields
  std::string pending_;
  uint64_t shown_ = 0;
  uint64_t read_ = 0;
  uint64_t malformed_ = 0;
  uint64_t told_ = 0;    // messages about lines that were not reports
  Summary part_;                 // a merge's line, parsed
  uint64_t refused_told_ = 0;    // a merge's lines refused, one by one
  uint64_t refused_hidden_ = 0;  // and beyond those
  uint64_t hidden_ = 0;  // such lines not told one by one
  // Lines of a pretty-printed report, told as one when it ends.
  struct {
    std::string file;
    std::string text;  // what follows "FILE:FIRST-LAST"
    uint64_t first = 0;
    uint64_t last = 0;
    uint64_t lines = 0;  // 0: none pending
  } pretty_;
  bool output_failed_ = false;
  int output_errno_ = 0;
  bool failed_on_severity_ = false;
  bool baseline_missing_ = false;
  std::vector<GateResult> gates_;  // judged on the summary, in Finish
  uint64_t lost_ = 0;              // files that could not be opened or read
  Progress* progress_ = nullptr;
  // For --html: the gates' results, the cohorts' comparisons with their
  // values unescaped, what was not compared, and the page once made.
  std::vector<Comparison> page_comparisons_;
  std::string not_compared_;
  std::string page_;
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

// Ends standard error with a line per gate; their status.
int TellGates(const ExplainIo& io, const std::vector<GateResult>& gates) {
  for (const GateResult& gate : gates) {
    std::fprintf(io.err, "%s: %s\n", kProgram, gate_line(gate).c_str());
  }
  return gate_status(gates);
}

// The bytes of the inputs, when every one is a regular file; 0 when any is
// not (a pipe has no size to measure a share by).
uint64_t InputBytes(const Options& options, const ExplainIo& io) {
  uint64_t total = 0;
  for (const std::string& name : options.files) {
    struct stat st;
    const int got = name == "-" ? ::fstat(io.stdin_fd, &st) : ::stat(name.c_str(), &st);
    if (got != 0 || !S_ISREG(st.st_mode)) return 0;
    total += static_cast<uint64_t>(st.st_size);
  }
  return total;
}

// The progress line of a run, or nullptr for none: asked for, or by default
// for a read of over kProgressBytes shown on a terminal, unless text
// streams to the same screen as it is read (explanations one by one).
std::unique_ptr<Progress> StartProgress(const Options& options, const ExplainIo& io) {
  if (options.progress == Options::When::kNever) return nullptr;
  const uint64_t total = InputBytes(options, io);
  if (options.progress == Options::When::kAuto) {
    const bool streams = !(options.summary || options.merge) && io.out_terminal;
    if (!io.err_terminal || streams || total < kProgressBytes) return nullptr;
  }
  return std::make_unique<Progress>(io.err, io.err_terminal, total,
                                    io.clock != nullptr ? io.clock : monotonic_ns);
}

// Writes a --html page to its file; false after saying why. The file is created 0644 (less the umask) or truncated, and a
// symbolic link in its place is refused rather than followed, so that a
// page written into a shared directory cannot be steered onto another file.
bool WritePage(const std::string& file, const std::string& page, const ExplainIo& io) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  bool written = fd >= 0;
  for (size_t done = 0; written && done < page.size();) {
    const ssize_t n = ::write(fd, page.data() + done, page.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      written = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // A network file system may say only at close that the write failed.
  if (fd >= 0 && ::close(fd) != 0 && written) written = false;
  if (!written) {
    std::fprintf(io.err, "%s: --html %s: cannot write: %s\n", kProgram,
                 escape_control(file).c_str(), std::strerror(errno));
  }
  return written;
}

// --trend: the summaries in order, each row's share in each and the change
// from the first to the last (and with --html its page); status 1 when that
// is clearly worse on a row at or above --fail-on.
int TrendFiles(const Options& options, const ExplainIo& io) {
  std::vector<Summary> summaries(options.files.size());
  std::vector<const Summary*> pointers;
  for (size_t i = 0; i < options.files.size(); ++i) {
    int status = 0;
    if (!ReadSummaryFile(options.files[i], io, &summaries[i], &status)) return status;
    pointers.push_back(&summaries[i]);
  }
  Trend trend;
  std::string error;
  if (!trend_of(pointers, options.labels, options.by, kCompareAlpha, &trend, &error)) {
    std::fprintf(io.err, "%s: cannot follow a trend: %s\n", kProgram,
                 escape_control(error).c_str());
    return kExitMalformed;
  }
  // The change from the first to the last is one comparison per group.
  std::vector<GateResult> gates;
  if (options.fail_on_set) {
    std::vector<std::pair<std::string, const Comparison*>> judged;
    for (const TrendGroup& group : trend.groups) {
      judged.emplace_back(trend.by.empty() ? "" : trend.by + " " + group.value, &group.last);
    }
    gates.push_back(comparison_gate("--fail-on " + options.fail_on_text, judged, options.fail_on));
  }
  const std::string page =
      options.html.empty() ? std::string() : trend_page(trend, PageGates(gates));
  std::string out;
  if (options.html == "-") {
    out = page;
  } else if (options.json) {
    render_trend_json(&out, trend);
  } else {
    render_trend_text(&out, trend, io.utf8);
  }
  if (!Put(io.out, out)) return OutputError(io, errno);
  if (!options.html.empty() && options.html != "-" && !WritePage(options.html, page, io)) {
    return kExitOutput;
  }
  if (!options.fail_on_set) return 0;
  return TellGates(io, gates);
}

int CompareFiles(const Options& options, const ExplainIo& io) {
  const bool gated = Gated(options);
  Summary sides[2];
  uint64_t lost = 0;
  for (int i = 0; i < 2; ++i) {
    int status = 0;
    if (!ReadSummaryFile(options.files[i], io, &sides[i], &status)) {
      if (!gated) return status;
      ++lost;
    }
  }
  std::vector<GateResult> gates;
  GateResult not_compared;
  not_compared.name = ComparisonGateName(options);
  not_compared.limit = std::string("no row at ") + severity_name(options.fail_on) +
                       " or worse clearly worse";
  not_compared.outcome = GateOutcome::kFail;
  Comparison comparison;
  std::string error;
  const bool compared = lost == 0 && compare_summaries(sides[0], sides[1], ComparingBy(options),
                                                       &comparison, &error);
  if (lost == 0 && !compared) {
    std::fprintf(io.err, "%s: cannot compare %s with %s: %s\n", kProgram,
                 escape_control(options.files[0]).c_str(),
                 escape_control(options.files[1]).c_str(), error.c_str());
    if (!gated) return kExitMalformed;
  }
  if (gated) {
    if (compared) {
      gates.push_back(comparison_gate(ComparisonGateName(options), {{"", &comparison}},
                                      options.fail_on));
    } else {
      not_compared.figure = lost != 0 ? "not compared: a summary is missing"
                                      : "not compared: " + error;
      gates.push_back(not_compared);
    }
  }
  if (gated) {
    UnreadableInput in;
    in.name = "--max-unreadable " + options.max_unreadable_text;
    in.limit_micro = options.max_unreadable_micro;
    in.limit_text = options.max_unreadable_text;
    for (const Summary& side : sides) {
      in.unreadable += side.malformed();
      in.lines += side.malformed() + side.reports();
    }
    in.lost_parts = lost;
    gates.push_back(unreadable_gate(in));
  }
  if (compared) {
    std::string out;
    const std::string page = options.html.empty()
                                 ? std::string()
                                 : comparison_page({comparison}, PageGates(gates), "");
    if (options.html == "-") {
      out = page;
    } else if (options.json) {
      render_comparison_json(&out, comparison);
    } else {
      render_comparison_text(&out, comparison, TextStyle{io.utf8, io.colour});
    }
    if (!Put(io.out, out)) return OutputError(io, errno);
    if (!options.html.empty() && options.html != "-" && !WritePage(options.html, page, io)) {
      return kExitOutput;
    }
    if (!gated) return comparison_fails(comparison, options.fail_on) ? kExitFindings : 0;
  }
  return TellGates(io, gates);
}

}  // namespace

bool utf8_locale(const char* lc_all, const char* lc_ctype, const char* lang) {
  for (const char* value : {lc_all, lc_ctype, lang}) {
    if (value == nullptr || *value == '\0') continue;
    std::string lower(value);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find("utf-8") != std::string::npos || lower.find("utf8") != std::string::npos;
  }
  return false;
}

int explain_main(const std::vector<std::string>& args, const ExplainIo& given) {
  Options options;
  int status = 0;
  if (ParseOptions(args, given, &options, &status) == Parsed::kExit) return status;
  // --color overrides what main found of the terminal and NO_COLOR.
  ExplainIo io = given;
  if (options.color != Options::When::kAuto) io.colour = options.color == Options::When::kAlways;
  if (options.compare) return CompareFiles(options, io);
  if (options.trend) return TrendFiles(options, io);
  Run run(options, io);
  std::unique_ptr<Progress> progress = StartProgress(options, io);
  run.ShowProgress(progress.get());
  for (const std::string& file : options.files) run.File(file);
  if (progress != nullptr) progress->Finish();
  if (!run.Finish()) return OutputError(io, run.output_errno());
  if (!options.html.empty() && options.html != "-" &&
      !WritePage(options.html, run.page(), io)) {
    return kExitOutput;
  }
  if (Gated(options)) return TellGates(io, run.Gates());
  if (run.lost() != 0) return kExitNoInput;
  // A merge is as strict as one pass over the same lines: a part that
  // counted malformed lines fails it, and so does any part it refused.
  const Summary& merged = run.summary();
  if (options.merge && options.parts != 0 && merged.parts() != options.parts) {
    std::fprintf(io.err, "%s: --parts %" PRIu64 ": %" PRIu64 " %s merged, not %" PRIu64 "\n",
                 kProgram, options.parts, merged.parts(),
                 merged.parts() == 1 ? "summary" : "summaries", options.parts);
    return kExitMalformed;
  }
  const uint64_t read = options.merge ? merged.parts() : run.read();
  // run.malformed() holds a --baseline value without a row, in a merge too.
  const uint64_t malformed =
      options.merge ? merged.malformed() + merged.refused() + run.malformed() : run.malformed();
  if (read == 0 && malformed == 0) {
    // An offline device or an empty file gives no line at all: that is no
    // verdict, and a script must not take it for a healthy one.
    std::fprintf(io.err, "%s: no %s read\n", kProgram, options.merge ? "summary" : "report");
    return kExitMalformed;
  }
  if (options.merge && merged.malformed() != 0) {
    std::fprintf(io.err, "%s: the summaries merged counted %" PRIu64 " %s: the merge fails "
                 "as one pass over the same lines would\n", kProgram, merged.malformed(),
                 merged.malformed() == 1 ? "line that was not a report"
                                         : "lines that were not reports");
  }
  if (malformed != 0) return kExitMalformed;
  return run.failed_on_severity() ? kExitFindings : 0;
}
