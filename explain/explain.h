// SPDX-License-Identifier: Apache-2.0
#ifndef OTA_EXPLAIN_EXPLAIN_H
#define OTA_EXPLAIN_EXPLAIN_H

#include <cstdio>
#include <string>
#include <vector>

// Exit statuses, after sysexits.h.
constexpr int kExitFindings = 1;   // a report has a finding at or above --fail-on
constexpr int kExitUsage = 64;      // unknown option, or a malformed expected digest
constexpr int kExitMalformed = 65;  // some line was not a report
constexpr int kExitNoInput = 66;    // some file could not be opened or read
constexpr int kExitOutput = 74;     // standard output could not be written
constexpr int kExitTempFail = 75;   // nothing fails, but too few to tell: ask again later

// Where a run reads and writes; main hands in the process's own.
struct ExplainIo {
  int stdin_fd = 0;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  bool colour = false;  // colours in text output
};

// The whole tool, given its arguments without the program name: reads each
// named file ("-" or none: standard input), one report per line, and writes
// explanations or a summary. Returns the exit status.
int explain_main(const std::vector<std::string>& args, const ExplainIo& io);

#endif  // OTA_EXPLAIN_EXPLAIN_H
