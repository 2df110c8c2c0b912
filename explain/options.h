// SPDX-License-Identifier: Apache-2.0
#ifndef OTA_EXPLAIN_OPTIONS_H
#define OTA_EXPLAIN_OPTIONS_H

// The command line of ota_backup_explain: what each option asks for, read
// and checked all at once before any input is.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "compare.h"
#include "explain.h"
#include "findings.h"

namespace explain_driver {

constexpr char kProgram[] = "ota_backup_explain";
// Collection cuts a few lines short or garbles them; more than this share
// means the fleet's answer stands on too little of it.
constexpr char kDefaultMaxUnreadable[] = "1";
constexpr uint64_t kDefaultMaxUnreadableMicro = 1000000;
// Below this, a share's 95 % interval is wider than about 30 points
// whatever the share: no limit can be told apart.
constexpr uint64_t kDefaultMinDevices = 30;
// --compare's words hold at this level for all rows at once.
constexpr double kCompareAlpha = 0.05;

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
CompareOptions ComparingBy(const Options& options);

// True when the finding has the filter's reason (or the filter takes any).
bool Matches(const Filter& filter, const Finding& f);

// Standard output could not be written: status 74, with a message unless
// the reader went away on purpose (| head), which is no news to anyone.
int OutputError(const ExplainIo& io, int error);

// Writes text to the stream; false when it could not be written.
bool Put(std::FILE* stream, const std::string& text);

enum class Parsed { kRun, kExit };

// Fills *options; on --help, --version or a usage error says so and sets
// *status.
Parsed ParseOptions(const std::vector<std::string>& args, const ExplainIo& io,
                    Options* options, int* status);

// True when the run's gates decide its status: --fail-on with a summary,
// a merge or a comparison, or --max-unreadable given.
bool Gated(const Options& options);

// The gate of a comparison, named by its severity: a comparison gates at
// problem unless --fail-on says otherwise.
std::string ComparisonGateName(const Options& options);

}  // namespace explain_driver

#endif  // OTA_EXPLAIN_OPTIONS_H
