// SPDX-License-Identifier: Apache-2.0
#include "options.h"

#include <errno.h>
#include <getopt.h>

#include <algorithm>
#include <cstring>

#include "gates.h"
#include "parts.h"
#include "summary.h"
#include "tags.h"
#include "text_format.h"

#ifndef OTA_EXPLAIN_VERSION
// The build can set the version text; without it, --version prints the program name followed by
// unknown.
#define OTA_EXPLAIN_VERSION "unknown"
#endif

namespace explain_driver {
namespace {

// The synopsis of every mode; --help prints it followed by kHelp, in one write.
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
// Only --help prints this, after kUsage. The rules it states are enforced separately, by the
// checks at the end of ParseOptions, so a change to one of them needs the matching change in the
// other.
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

// A count in decimal digits, at most 18 of them.
bool Count(const std::string& text, uint64_t* n) {
  // Digits only, so the signs, spaces and hex prefixes that stoull would take are refused first.
  // At most 18 digits keeps the value under 10^18, below the uint64_t maximum, so stoull can
  // neither overflow nor throw. Leading zeros are allowed: "007" gives 7.
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  *n = std::stoull(text);
  return true;
}

// Either case is accepted here; ParseOptions folds the digest to lower case before keeping it, so
// upper- and lower-case spellings are stored alike.
bool IsSha256(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// An exact, case-sensitive match against the names severity_name gives the three severities. On no
// match *severity is left untouched and the caller reports a usage error.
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
  // The code's name is used only in the error messages below.
  const std::string name = finding_info(code).code;
  uint32_t key = 0;
  // Each kind of reason is read its own way; on every success path key ends up as the value
  // Matches compares.
  switch (reason_kind(code)) {
    case ReasonKind::kNone:
      *error = name + " has no reason: give the code alone";
      return false;
    case ReasonKind::kWord: {
      // A word reason must both parse and fall below kRefusalWordCount. Otherwise the error lists,
      // comma-separated, every word reason_text gives for the indices from 0 up to that count.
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
      // Splits on commas while begin is at most the size, so each piece is parsed, even an empty
      // one after a trailing comma. "a,b" gives "a" (begin 0, comma 1), then "b" (begin 2, comma
      // clamped to 3), and begin 4 ends the loop.
      for (size_t begin = 0; begin <= text.size();) {
        const size_t comma = std::min(text.find(',', begin), text.size());
        uint32_t member = 0;
        // member & (member - 1) clears the lowest set bit, so a piece whose value has two or more
        // bits set is refused.
        if (!reason_from_text(code, text.substr(begin, comma - begin), &member) ||
            (member & (member - 1)) != 0) {
          *error = "the reason of " + name + " is one or more of the snapshot's members, "
                   "joined by commas: " + differing_member_names((1u << 13) - 1);
          return false;
        }
        // The pieces' bits are ORed, so repeats are harmless and order does not matter. Members
        // with bits 1 and 4 give key 5, and Matches then asks for both.
        key |= member;
        begin = comma + 1;
      }
      break;
  }
  // Clearing any_reason is what makes Matches test the key. A --where without a reason never
  // reaches this point and keeps any_reason true.
  filter->any_reason = false;
  filter->key = key;
  return true;
}

enum OptionId {
  // Ids start at 256, above every value getopt_long returns for a character, so they cannot
  // collide with the ':' and '?' it returns on errors.
  kJson = 256, kBrief, kSummary, kMerge, kCompare, kTagged, kFailOn, kWhere, kSourceSha256,
  kPayloadSha256, kFields, kBy, kBaseline, kHelpOption, kVersionOption, kJobs, kOpenMetrics,
  kMaxUnreadable, kMinDevices, kParts,
  kProgressOption, kTrend, kLabel, kColor, kHtml, kSequential, kLatest, kLatestBy,
};

// Each entry leaves flag null so that getopt_long returns its id, and the all-zero entry ends the
// table. A new option needs an entry here, an OptionId and a case in ParseOptions.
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

}  // namespace

// alpha is always kCompareAlpha; the rest is copied from the options. So min_devices is 30 and
// fail_on is problem unless the command line changed them.
CompareOptions ComparingBy(const Options& options) {
  CompareOptions c;
  c.alpha = kCompareAlpha;
  c.sequential = options.sequential;
  c.min_devices = options.min_devices;
  c.fail_on = options.fail_on;
  return c;
}

// Only the reason is tested; filter.code is not looked at here. A members reason matches when the
// finding has every member the filter names: key 0b101 matches members 0b111 but not 0b100. Other
// kinds need reason_key to equal the key exactly.
bool Matches(const Filter& filter, const Finding& f) {
  if (filter.any_reason) return true;
  if (reason_kind(f.code) == ReasonKind::kMembers) return (f.members & filter.key) == filter.key;
  return reason_key(f) == filter.key;
}

// Always returns kExitOutput. EPIPE stays silent because main ignores SIGPIPE, so a reader that
// went away shows up here as that error.
int OutputError(const ExplainIo& io, int error) {
  if (error != EPIPE) {
    std::fprintf(io.err, "%s: writing the output failed: %s\n", kProgram, std::strerror(error));
  }
  return kExitOutput;
}

// The flush makes a write error show now, while errno still describes it, rather than at exit. The
// && skips the flush when fwrite already wrote short.
bool Put(std::FILE* stream, const std::string& text) {
  return std::fwrite(text.data(), 1, text.size(), stream) == text.size() &&
         std::fflush(stream) == 0;
}

Parsed ParseOptions(const std::vector<std::string>& args, const ExplainIo& io,
                    Options* options, int* status) {
  // Option values are outside text too: shown as file names are.
  auto usage_error = [&](const std::string& what) {
    std::fprintf(io.err, "%s: %s\n%s: see %s --help for the options\n", kProgram,
                 escape_control(what).c_str(), kProgram, kProgram);
    *status = kExitUsage;
    return Parsed::kExit;
  };
  // getopt_long takes a mutable char* array and may reorder it, so it works on copies of args.
  // argv[0] is the program name, which getopt skips, and a null pointer ends the array, which argc
  // leaves out.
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
    // There are no short options. The leading ':' makes a missing value come back as ':' rather
    // than '?', so the two errors get different messages below.
    const int id = getopt_long(argc, argv.data(), ":", kLongOptions, nullptr);
    if (id == -1) break;
    // optarg is null for options without a value; those then see an empty string.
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
        // --color and --progress share this table. Names match exactly, so "Auto" is refused.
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
        // Everything before the first colon is the severity, or the whole text when there is no
        // colon. "warning:2.5" gives warning with a share gate at the percentage parse_percent
        // reads from "2.5", while "warning" gives warning alone. A later --fail-on replaces the
        // severity and whether a share is gated.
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
        // Keeps the text as given; ComparisonGateName uses it to name the gate.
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
        // A second --by is refused rather than replacing the first. The message shows the two
        // joined by a comma, the form by_indices reads for pairs.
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
        // --latest-by also turns on --latest; a plain --latest given later keeps the field already
        // named.
        options->latest = true;
        options->latest_by = value;
        break;
      case kBaseline:
        // Kept raw for now. How many fields a value has depends on --by, which may come later on
        // the command line, so the canonical form is made after the loop.
        options->baseline = value;
        options->baseline_set = true;
        break;
      case kWhere: {
        // A code with no colon keeps Filter's any_reason default, so any finding of that code
        // matches. Each --where is appended, with its text kept at the same index in where_text.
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
        // Folds A to F to lower case and leaves digits alone, so the expected digests are stored
        // in one case whichever case the user typed.
        for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
        (id == kSourceSha256 ? options->expected.source_sha256
                             : options->expected.payload_sha256)
            .push_back(lower);
        break;
      }
      case kJobs:
        // The accepted range is 0 to kMaxJobs, as the message states. jobs_set records that the
        // option was given, since only --summary may take it.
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
        // Both read a plain count through Count. --parts refuses 0 because 0 in Options::parts
        // means "not given"; --min-devices 0 is accepted.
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
        // argv[optind - 1] is the argument getopt_long just stepped over: the option that lacked
        // its value.
        return usage_error(std::string(argv[optind - 1]) + " needs a value");
      default:
        // Anything else is reported by the argument just read. This includes the '?' of an unknown
        // option and of a value given to an option that takes none.
        return usage_error("unknown option " + std::string(argv[optind - 1]));
    }
  }
  // GNU getopt_long moves operands behind the options, so only file names remain from optind on.
  // An argument after "--" is taken as a file even when it starts with a dash.
  for (int i = optind; i < argc; ++i) options->files.push_back(argv[i]);
  // --trend is checked first and returns on its own, so none of the later checks apply to it. That
  // is why its --html - conflict is repeated here.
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
    // Without --label, each file is labelled by its own name.
    if (options->labels.empty()) options->labels = options->files;
    return Parsed::kRun;
  }
  // From here on trend is false, so any --label is out of place.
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
  // Only these three modes have gates, so the gate options are refused elsewhere; Gated relies on
  // this.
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
  // A merge may name a baseline without --by, because its cohorts come from the summaries it
  // reads.
  if (options->baseline_set && options->by.empty() && !options->merge) {
    return usage_error("--baseline names the --by value that the others are compared with");
  }
  // A baseline compares cohorts, so its gate is a severity; a share gate cannot go with it.
  if (options->baseline_set && options->fail_on_share) {
    return usage_error("--baseline gates by comparison: --fail-on SEVERITY, without a share");
  }
  if (!options->by.empty()) {
    if (!options->summary || !options->tagged) {
      return usage_error("--by groups a --summary of --tagged lines");
    }
    std::vector<size_t> indices;
    // by_indices turns the names, or 1-based numbers, into field places. by_fields keeps how many
    // there are, so --baseline below knows how many values to expect.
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
    // The baseline is replaced by its canonical form from parse_cohort_value, so later comparisons
    // with cohort values see one spelling. by_fields cannot be 0 here, because --baseline without
    // --by outside a merge was already refused.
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
    // Only --latest-by looks up a field; a plain --latest leaves latest_index at 0.
    if (!options->latest_by.empty() &&
        !field_index(options->latest_by, options->fields, &options->latest_index)) {
      return usage_error("--latest-by names no field: \"" + options->latest_by +
                         "\" (a name from --fields, or a number from 1 to 16)");
    }
  }
  // shaping collects the options that change what a summary counts. A --compare reads finished
  // summaries, so it refuses them, as it refuses a share gate.
  const bool shaping = options->summary || options->tagged || !options->fields.empty() ||
                       !options->by.empty() || !options->where.empty() ||
                       !options->expected.source_sha256.empty() ||
                       !options->expected.payload_sha256.empty();
  if (options->compare && (shaping || options->fail_on_share)) {
    return usage_error("--compare takes only --json, --html, --fail-on SEVERITY, --sequential, "
                       "--min-devices, --max-unreadable and two summary files: the summaries "
                       "carry the rest");
  }
  // --sequential reaches the judging only through ComparingBy, so without a comparison it would
  // have no effect.
  if (options->sequential && !options->compare && !options->baseline_set) {
    return usage_error("--sequential is a way to compare: with --compare or --baseline");
  }
  // This check also catches --compare with no file, which would otherwise be given "-" below.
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
  // --html - puts the page where the text would go, so it cannot share standard output with JSON
  // or OpenMetrics.
  if (options->html == "-" && (options->json || options->openmetrics)) {
    return usage_error("--html - writes the page to standard output: it goes with neither "
                       "--json nor --openmetrics (give --html a file)");
  }
  // With no file named, standard input is read, written as "-" like an explicit -.
  if (options->files.empty()) options->files.push_back("-");
  return Parsed::kRun;
}

// max_unreadable_set is enough on its own because ParseOptions already refuses it outside
// --summary, --merge and --compare. --fail-on gates only in those modes; in a plain explanation it
// keeps its per-report meaning.
bool Gated(const Options& options) {
  return (options.fail_on_set && (options.summary || options.merge || options.compare)) ||
         options.max_unreadable_set;
}

// Without --fail-on the name says problem, which matches the default of Options::fail_on. With it,
// the text is echoed as given, so "--fail-on warning" stays that.
std::string ComparisonGateName(const Options& options) {
  return "--fail-on " + (options.fail_on_set ? options.fail_on_text : "problem");
}

}  // namespace explain_driver
