// SPDX-License-Identifier: Apache-2.0
#include "run.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstring>
#include <memory>
#include <utility>

#include "render.h"
#include "report_fast.h"

namespace explain_driver {
namespace {

// Output is handed to stdio in pieces of about this size.
constexpr size_t kFlushBytes = 1 << 16;
// In a summary, a fleet's broken lines are counted; only the first few are
// told one by one.
constexpr uint64_t kSummaryMessages = 10;
// Readers tell the progress line what they read in batches of this size.
constexpr uint64_t kProgressBatch = 1 << 18;

bool Blank(std::string_view line) {
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\r') return false;
  }
  return true;
}

// The summary a run fills: with --summary one pass shaped by the options,
// with an identity of its own unless it is a part (the pass that takes its
// parts in has one); with --merge an empty one that takes the shape of the
// first summary merged.
Summary StartSummary(const Options& options, bool part) {
  if (!options.summary) {
    return Summary({}, options.merge ? Summary::Origin::kMerge : Summary::Origin::kOnePass);
  }
  Summary summary(SummaryShape{options.expected, options.where_text, options.tagged,
                               options.fields, options.by, options.latest, options.latest_by});
  if (!part) summary.Identify(new_summary_identity());
  return summary;
}

}  // namespace

Run::Run(const Options& options, const ExplainIo& io)
    : options_(options),
      io_(io),
      summary_(StartSummary(options, false)),
      latest_(!options.latest_by.empty()) {}

Run::Run(const Options& options, const ExplainIo& io, PartLog* log)
    : options_(options),
      io_(io),
      log_(log),
      summary_(StartSummary(options, true)),
      latest_(!options.latest_by.empty()) {}

bool Run::File(const std::string& name) {
  if (ReadFile(name)) return true;
  ++lost_;
  return false;
}

bool Run::ReadFile(const std::string& name) {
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

bool Run::Lines(const std::string& name, LineReader* reader, size_t max_line) {
  uint64_t number = 0;
  uint64_t summaries = 0;  // lines of a merge's part that were not blank
  bool readable = true;
  // What was read and counted since the progress line last heard of it.
  uint64_t told_bytes = 0;
  uint64_t pending_lines = 0;
  // A report's line is read as its newline is looked for (see Line).
  const bool read_ahead = !options_.merge;
  while (!output_failed_) {
    std::string_view line;
    const char* report_end = nullptr;
    const auto read_at = [&](const char* begin, const char* limit) {
      std::string_view text;
      return report_end = options_.tagged
                              ? split_and_read_at(begin, limit, &fields_, &text, &report_)
                              : read_report_at(begin, limit, &report_);
    };
    const LineReader::Status status = read_ahead ? reader->Next(&line, read_at)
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

bool Run::Parts(const std::string& name, int fd, uint64_t size, size_t max_line) {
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
  // The parts' buffers are made here, before any thread starts: made on the
  // threads, their mapping and first touch waited on the address space's
  // lock (4 to 16 sleeps a thread with 8), and a thread woken from such a
  // wait was often put on a processor another part was using, where both
  // lost a third of their time until the kernel moved one.
  std::vector<std::unique_ptr<LineReader>> readers;
  for (size_t i = 0; i < parts.size(); ++i) {
    const uint64_t end = i + 1 < starts.size() ? starts[i + 1] : size;
    readers.push_back(std::make_unique<LineReader>(fd, starts[i], end, max_line));
  }
  run_parts(parts.size(), [&](size_t i) { parts[i]->Lines(name, readers[i].get(), max_line); });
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

bool Run::TakeIn(const std::string& name, Run* taken, bool with_totals, uint64_t before) {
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

bool Run::FailsOnSeverity(Verdict verdict, const Findings& findings) const {
  Severity worst;
  return options_.fail_on_set && !options_.fail_on_share && !options_.baseline_set &&
         (verdict == Verdict::kInconclusive ||
          (findings.worst(&worst) && worst >= options_.fail_on));
}

void Run::Line(const std::string& file, uint64_t number, std::string_view line, bool read) {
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

bool Run::Selected() const {
  if (options_.where.empty()) return true;
  for (const Filter& filter : options_.where) {
    const Finding* f = findings_.find(filter.code);
    if (f != nullptr && Matches(filter, *f)) return true;
  }
  return false;
}

void Run::MergeLine(const std::string& file, uint64_t number, LineReader::Status status,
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

void Run::RefuseLine(const std::string& file, uint64_t number, const char* what) {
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

void Run::Refuse(const std::string& where, const std::string& why) {
  EndPretty();
  if (progress_ != nullptr) progress_->Interrupt();
  std::fprintf(io_.err, "%s: %s: %s\n", kProgram, where.c_str(), why.c_str());
  if (options_.merge) summary_.Refuse();
}

void Run::Malformed(const std::string& file, uint64_t number, MalformedKind kind,
                  const std::string& what, std::string_view tag) {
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

void Run::Tell(const std::string& file, uint64_t first, uint64_t last, const std::string& text,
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

void Run::EndPretty() {
  if (pretty_.lines == 0) return;
  pretty_.lines = 0;
  Say(pretty_.file, pretty_.first, pretty_.last, pretty_.text, pretty_.last - pretty_.first + 1);
}

void Run::Say(const std::string& file, uint64_t first, uint64_t last, const std::string& text,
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

void Run::ReadFailed(const std::string& file, uint64_t number) {
  Refuse(Shown(file), "read failed after line " + std::to_string(number) + ": " +
                          std::strerror(errno));
}

void Run::OutputFailed() {
  if (!output_failed_) output_errno_ = errno;
  output_failed_ = true;
}

void Run::Flush() {
  if (pending_.empty() || output_failed_) return;
  if (std::fwrite(pending_.data(), 1, pending_.size(), io_.out) != pending_.size() ||
      std::ferror(io_.out)) {
    OutputFailed();
  }
  pending_.clear();
}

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

}  // namespace explain_driver
