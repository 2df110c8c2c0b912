// SPDX-License-Identifier: Apache-2.0
// ota_backup_explain: reads ota_backup_diagnostic report lines back in words,
// or sums a fleet of them up. The work is in the explain library
// (explain.cpp, options.cpp, run.cpp) and the libraries under it.

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "explain.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // A reader that went away (| head) shows as a failed write, which ends
  // the run at once with its own status, not as death by signal.
  signal(SIGPIPE, SIG_IGN);
  ExplainIo io;
  const char* no_color = getenv("NO_COLOR");
  io.out_terminal = isatty(STDOUT_FILENO) == 1;
  io.err_terminal = isatty(STDERR_FILENO) == 1;
  io.colour = io.out_terminal && (no_color == nullptr || *no_color == '\0');
  io.utf8 = utf8_locale(getenv("LC_ALL"), getenv("LC_CTYPE"), getenv("LANG"));
  return explain_main(args, io);
}
