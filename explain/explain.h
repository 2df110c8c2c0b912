// SPDX-License-Identifier: Apache-2.0
#ifndef OTA_EXPLAIN_EXPLAIN_H
#define OTA_EXPLAIN_EXPLAIN_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Exit statuses, after sysexits.h.
constexpr int kExitFindings = 1;   // a report has a finding at or above --fail-on
constexpr int kExitUsage = 64;      // unknown option, or a malformed expected digest
constexpr int kExitMalformed = 65;  // some line was not a report
constexpr int kExitNoInput = 66;    // some file could not be opened or read
constexpr int kExitOutput = 74;     // standard output could not be written

// Where a run reads and writes; main hands in the process's own.
struct ExplainIo {
  int stdin_fd = 0;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  bool colour = false;  // colours in text output
  bool utf8 = false;    // the locale's characters are UTF-8: block characters
  // Whether standard output and standard error are terminals: a long read
  // shows its progress on a terminal only, and never over text that streams
  // to the same screen.
  bool out_terminal = false;
  bool err_terminal = false;
  // Nanoseconds on a monotonic clock, for the progress line; nullptr: the
  // system's.
  uint64_t (*clock)() = nullptr;
};

// Whether a locale's characters are UTF-8, from LC_ALL, LC_CTYPE and LANG
// as the C library picks among them (the first that is set and not empty),
// without changing the process's locale: "en_US.UTF-8", "C.utf8".
bool utf8_locale(const char* lc_all, const char* lc_ctype, const char* lang);

// The whole tool, given its arguments without the program name: reads each
// named file ("-" or none: standard input), one report per line, and writes
// explanations or a summary. Returns the exit status.
int explain_main(const std::vector<std::string>& args, const ExplainIo& io);

#endif  // OTA_EXPLAIN_EXPLAIN_H
