// SPDX-License-Identifier: Apache-2.0
#include "explain.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "compare.h"
#include "gates.h"
#include "options.h"
#include "pages.h"
#include "progress.h"
#include "run.h"
#include "summary.h"
#include "text_format.h"
#include "trend.h"

using namespace explain_driver;

namespace {

// A read of this many bytes or more shows its progress on a terminal.
constexpr uint64_t kProgressBytes = 100'000'000;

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
