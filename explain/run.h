// SPDX-License-Identifier: Apache-2.0
#ifndef OTA_EXPLAIN_RUN_H
#define OTA_EXPLAIN_RUN_H

// One run over the input files: each read a line at a time (a large one in
// parts on threads), its reports explained one by one or counted into a
// summary, or summaries merged; then finished with the totals, the gates
// and the page. run.cpp reads, run_finish.cpp finishes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "compare.h"
#include "explain.h"
#include "findings.h"
#include "gates.h"
#include "latest.h"
#include "line_reader.h"
#include "malformed.h"
#include "options.h"
#include "pages.h"
#include "parts.h"
#include "progress.h"
#include "report.h"
#include "summary.h"
#include "tags.h"
#include "text_format.h"

namespace explain_driver {

// The gates as an --html page shows them.
std::vector<PageGate> PageGates(const std::vector<GateResult>& results);

class Run {
 public:
  Run(const Options& options, const ExplainIo& io);
  // One part of a file, on a thread of its own: it writes nothing, and what
  // is wrong goes to log, to be told in order by the run that takes it in.
  Run(const Options& options, const ExplainIo& io, PartLog* log);

  // Counts what each reader reads on the progress line (nullptr: none).
  void ShowProgress(Progress* progress) { progress_ = progress; }

  // Reads one file; false when it could not be opened or read (a part
  // lost). Stops at once when standard output has failed.
  bool File(const std::string& name);

  bool ReadFile(const std::string& name);

  // Reads lines to the end; false when a read failed.
  bool Lines(const std::string& name, LineReader* reader, size_t max_line);

  // A regular file in parts of whole lines, each read on a thread of its
  // own, then taken in order: the totals, messages and places of one reader.
  bool Parts(const std::string& name, int fd, uint64_t size, size_t max_line);

  // Adds a part's totals, its lines numbered on from before; false when its
  // read failed, which ends the file there as it would for one reader.
  // with_totals: the part holds the totals of all (see Parts).
  bool TakeIn(const std::string& name, Run* taken, bool with_totals, uint64_t before);

  // Writes what is still pending (the summary, if asked for); false when
  // standard output failed.
  bool Finish();

  // The page for a --html file, once Finish has made it.
  const std::string& page() const { return page_; }
  uint64_t malformed() const { return malformed_ + (baseline_missing_ ? 1 : 0); }

  // The gates of the finished run: those judged on its summary, then the
  // lines that were no report (or summary) with the parts lost, then a
  // merge's count of parts.
  std::vector<GateResult> Gates() const;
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
  void CountLatest();

  // --fail-on SEVERITY of a report. Nothing shows an inconclusive report
  // healthy: it fails at any severity.
  bool FailsOnSeverity(Verdict verdict, const Findings& findings) const;

  // --by FIELD --baseline VALUE: every other cohort against that one, each
  // as --compare would judge the pair; --fail-on gates on any of them.
  void CompareCohorts();

  // What a --fail-on over the summary counts: reports, or devices when
  // tagged (an estimate never above the reports it counts).
  struct Failing {
    uint64_t failing = 0;
    uint64_t of = 0;
    bool failing_estimated = false;
    bool of_estimated = false;
  };
  Failing CountFailing() const;

  // --fail-on SEVERITY:PERCENT: the share of reports, or of devices when
  // tagged, at the severity or worse or inconclusive.
  void ShareGate();

  // --summary --fail-on SEVERITY: no report (device) may fail.
  void AnyGate();

  // read: report_ already holds what the line says (read as its end was
  // looked for).
  void Line(const std::string& file, uint64_t number, std::string_view line, bool read = false);

  // True when no --where was given, or the report has one of the findings.
  bool Selected() const;

  // A line of a merge's part. A hostile part may hold millions of lines
  // that are no summary: each costs the same small work, whatever the
  // file's name (the summary parsed into is kept from line to line, and a
  // message is only made when it is told).
  void MergeLine(const std::string& file, uint64_t number, LineReader::Status status,
                 std::string_view line);

  // A line of a merge refused, why in error_: told like the lines that are
  // no report of a --summary, the first few one by one.
  void RefuseLine(const std::string& file, uint64_t number, const char* what);

  // Says why a file or a line was not taken in; in a merge it is a refused
  // part. Every refusal of a merge comes through here, so that the merge's
  // first line and its status count them all.
  void Refuse(const std::string& where, const std::string& why);

  // Counts a line that is not a report and tells why. The lines of one
  // pretty-printed report get one message, once their last one is known.
  void Malformed(const std::string& file, uint64_t number, MalformedKind kind,
                 const std::string& what, std::string_view tag = {});

  // Tells of lines that were not reports, first to last, unless a summary
  // has told enough. The lines of one pretty-printed report give one
  // message, told once its last line is known.
  void Tell(const std::string& file, uint64_t first, uint64_t last, const std::string& text,
            bool pretty);

  // Tells of the pretty-printed lines met so far, if any.
  void EndPretty();

  void Say(const std::string& file, uint64_t first, uint64_t last, const std::string& text,
           uint64_t lines);

  // Says that reading failed with errno after line number.
  void ReadFailed(const std::string& file, uint64_t number);

  // The first failed write ends the output; its errno says whether the
  // reader went away (EPIPE) or the output itself failed.
  void OutputFailed();

  void Flush();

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

// Reads the one summary line of a --compare or --trend file into *summary; false with
// *status (66 unreadable, 65 not one summary) after saying why.
bool ReadSummaryFile(const std::string& name, const ExplainIo& io, Summary* summary,
                     int* status);

}  // namespace explain_driver

#endif  // OTA_EXPLAIN_RUN_H
