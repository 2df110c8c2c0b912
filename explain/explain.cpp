#include "explain.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

#include "findings.h"
#include "line_reader.h"
#include "render.h"
#include "report.h"
#include "summary.h"

#ifndef OTA_EXPLAIN_VERSION
#define OTA_EXPLAIN_VERSION "unknown"
#endif

namespace {

constexpr char kProgram[] = "ota_backup_explain";
constexpr char kUsage[] =
    "usage: ota_backup_explain [--json | --summary] [--source-sha256 HEX] "
    "[--payload-sha256 HEX] [FILE...]\n";
constexpr char kHelp[] =
    "Reads ota_backup_diagnostic reports, one per line, from each FILE or from\n"
    "standard input (also for -), and says what each one means.\n"
    "\n"
    "  --json                one JSON line of findings per report\n"
    "  --summary             totals over all lines: findings and digests\n"
    "  --source-sha256 HEX   the source's expected SHA-256 (64 hex digits)\n"
    "  --payload-sha256 HEX  the payload's expected SHA-256 (64 hex digits)\n"
    "  --help, --version\n"
    "\n"
    "Exit status: 0 every line was a report, 65 some line was not, 66 some file\n"
    "could not be read, 64 usage error, 74 output could not be written.\n";
// Output is handed to stdio in pieces of about this size.
constexpr size_t kFlushBytes = 1 << 16;

struct Options {
  bool json = false;
  bool summary = false;
  Expectations expected;
  std::vector<std::string> files;
};

bool IsSha256(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

enum class Parsed { kRun, kExit };

// Fills *options; on --help, --version or a usage error says so and sets
// *status.
Parsed ParseOptions(const std::vector<std::string>& args, const ExplainIo& io,
                    Options* options, int* status) {
  auto usage_error = [&](const std::string& what) {
    std::fprintf(io.err, "%s: %s\n%s", kProgram, what.c_str(), kUsage);
    *status = kExitUsage;
    return Parsed::kExit;
  };
  struct DigestOption {
    const char* name;
    std::vector<std::string>* value;
  } digest_options[] = {{"--source-sha256", &options->expected.source_sha256},
                        {"--payload-sha256", &options->expected.payload_sha256}};
  bool only_files = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (only_files || arg == "-" || arg.empty() || arg[0] != '-') {
      options->files.push_back(arg);
      continue;
    }
    if (arg == "--") {
      only_files = true;
    } else if (arg == "--json") {
      options->json = true;
    } else if (arg == "--summary") {
      options->summary = true;
    } else if (arg == "--help") {
      std::fputs(kUsage, io.out);
      std::fputs(kHelp, io.out);
      *status = 0;
      return Parsed::kExit;
    } else if (arg == "--version") {
      std::fprintf(io.out, "%s %s\n", kProgram, OTA_EXPLAIN_VERSION);
      *status = 0;
      return Parsed::kExit;
    } else {
      bool known = false;
      for (const DigestOption& option : digest_options) {
        const std::string name = option.name;
        std::string value;
        if (arg == name) {
          if (i + 1 >= args.size()) return usage_error(name + " needs a value");
          value = args[++i];
        } else if (arg.compare(0, name.size() + 1, name + "=") == 0) {
          value = arg.substr(name.size() + 1);
        } else {
          continue;
        }
        if (!IsSha256(value)) {
          return usage_error(name + " takes 64 hexadecimal digits, not \"" + value + "\"");
        }
        for (char& c : value) c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
        option.value->push_back(value);
        known = true;
      }
      if (!known) return usage_error("unknown option " + arg);
    }
  }
  if (options->files.empty()) options->files.push_back("-");
  return Parsed::kRun;
}

class Run {
 public:
  Run(const Options& options, const ExplainIo& io) : options_(options), io_(io) {}

  // Reads one file; false when it could not be opened or read.
  bool File(const std::string& name) {
    const bool is_stdin = name == "-";
    const int fd = is_stdin ? io_.stdin_fd : ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::fprintf(io_.err, "%s: %s: cannot open: %s\n", kProgram, name.c_str(),
                   std::strerror(errno));
      return false;
    }
    LineReader reader(fd);
    uint64_t number = 0;
    bool readable = true;
    for (;;) {
      std::string_view line;
      const LineReader::Status status = reader.Next(&line);
      if (status == LineReader::Status::kEnd) break;
      if (status == LineReader::Status::kError) {
        std::fprintf(io_.err, "%s: %s: read failed after line %llu: %s\n", kProgram,
                     name.c_str(), static_cast<unsigned long long>(number),
                     std::strerror(errno));
        readable = false;
        break;
      }
      ++number;
      if (status == LineReader::Status::kTooLong) {
        Malformed(name, number, "longer than " + std::to_string(kMaxLineBytes) + " bytes");
        continue;
      }
      Line(name, number, line);
    }
    if (!is_stdin) ::close(fd);
    return readable;
  }

  // Writes what is still pending (the summary, if asked for); false when
  // standard output failed.
  bool Finish() {
    if (options_.summary) {
      if (options_.json) {
        render_summary_json(&pending_, summary_);
      } else {
        render_summary_text(&pending_, summary_);
      }
    }
    Flush();
    return std::fflush(io_.out) == 0 && !std::ferror(io_.out);
  }

  bool any_malformed() const { return summary_.malformed() != 0; }

 private:
  static bool Blank(std::string_view line) {
    for (char c : line) {
      if (c != ' ' && c != '\t' && c != '\r') return false;
    }
    return true;
  }

  void Line(const std::string& file, uint64_t number, std::string_view line) {
    if (Blank(line)) return;
    if (!parse_report(line, &report_, &error_)) {
      Malformed(file, number, error_);
      return;
    }
    derive_findings(report_, options_.expected, &findings_);
    if (options_.summary) {
      summary_.AddReport(report_, findings_);
      return;
    }
    if (options_.json) {
      render_report_json(&pending_, file, number, report_, findings_, options_.expected);
    } else {
      if (shown_ > 0) pending_ += '\n';
      render_report_text(&pending_, file, number, report_, findings_, options_.expected,
                         io_.colour);
    }
    ++shown_;
    if (pending_.size() >= kFlushBytes) Flush();
  }

  void Malformed(const std::string& file, uint64_t number, const std::string& what) {
    summary_.AddMalformed(MalformedKind::kStructure, file, number);
    std::fprintf(io_.err, "%s: %s:%llu: not a report: %s\n", kProgram, file.c_str(),
                 static_cast<unsigned long long>(number), what.c_str());
  }

  void Flush() {
    std::fwrite(pending_.data(), 1, pending_.size(), io_.out);
    pending_.clear();
  }

  const Options& options_;
  const ExplainIo& io_;
  Report report_;
  Findings findings_;
  std::string error_;
  Summary summary_{options_.expected};
  std::string pending_;
  uint64_t shown_ = 0;
};

}  // namespace

int explain_main(const std::vector<std::string>& args, const ExplainIo& io) {
  Options options;
  int status = 0;
  if (ParseOptions(args, io, &options, &status) == Parsed::kExit) {
    std::fflush(io.out);
    return status;
  }
  Run run(options, io);
  bool all_read = true;
  for (const std::string& file : options.files) all_read = run.File(file) && all_read;
  if (!run.Finish()) {
    std::fprintf(io.err, "%s: writing the output failed\n", kProgram);
    return kExitOutput;
  }
  if (!all_read) return kExitNoInput;
  return run.any_malformed() ? kExitMalformed : 0;
}
