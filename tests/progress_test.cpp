// SPDX-License-Identifier: Apache-2.0
// The progress line of a long read: its words, at most four updates a
// second on a clock the test moves, cleared at the end; shown only where it
// should be, and never a byte of it on standard output. Last, the command
// itself with standard error on a pseudo-terminal.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "explain.h"
#include "explain_run.h"
#include "progress.h"
#include "report_lines.h"

#ifndef OTA_EMULATOR
#define OTA_EMULATOR ""
#endif

namespace {

using report_lines::Healthy;
using report_lines::Line;

// A clock that moves 100 ms each time it is read.
uint64_t g_fake_ns = 0;
uint64_t FakeClock() { return g_fake_ns += 100'000'000; }

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(ProgressText, SaysWhatWasReadHowFastAndWhatIsLeft) {
  const struct {
    uint64_t bytes, total, lines;
    double seconds;
    std::string text;
  } kCases[] = {
      {0, 0, 0, 0.0, "0 B"},
      {999, 0, 3, 1.0, "999 B, 3 reports/s"},
      {120'000'000, 400'000'000, 80'000, 2.0,
       "120.00 MB of 400.00 MB (30.0 %), 40k reports/s, about 0:05 left"},
      {1'500'000'000, 0, 1'000'000, 0.5, "1.50 GB, 2.0M reports/s"},  // a pipe: no total
      {50'000'000, 4'000'000'000'000, 1000, 10.0,
       "50.00 MB of 4.00 TB (0.0 %), 100 reports/s, about 222:13:10 left"},
      {500, 400, 2, 1.0, "500 B of 400 B (100.0 %), 2 reports/s"},  // the file grew
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.text, progress_text(c.bytes, c.total, c.lines, c.seconds)) << c.text;
  }
}

TEST(Progress, AtMostFourUpdatesASecondRedrawnInPlaceThenCleared) {
  for (const bool terminal : {true, false}) {
    SCOPED_TRACE(terminal ? "terminal" : "file");
    FILE* err = tmpfile();
    ASSERT_NE(nullptr, err);
    g_fake_ns = 0;
    Progress progress(err, terminal, 1000, FakeClock);
    for (int i = 0; i < 100; ++i) progress.Add(10, 1);  // 10 s on the clock
    progress.Interrupt();
    progress.Finish();
    progress.Add(10, 1);  // nothing after the end
    const std::string text = ReadAll(err);
    EXPECT_LE(progress.updates(), 40u);
    EXPECT_GE(progress.updates(), 30u);
    EXPECT_EQ(progress.updates(), Count(text, "ota_backup_explain: "));
    // The clock reads 100 ms at the start and moves 100 ms an update: the
    // first is due at the third.
    EXPECT_EQ(text.find("ota_backup_explain: 30 B of 1.00 kB (3.0 %), 10 reports/s"),
              terminal ? 1u : 0u) << text;
    if (terminal) {
      EXPECT_EQ(0u, Count(text, "\n"));
      EXPECT_EQ("\r\033[K", text.substr(text.size() - 4));  // cleared once, at the end
      EXPECT_EQ(progress.updates() + 1, Count(text, "\r"));
    } else {
      EXPECT_EQ(progress.updates(), Count(text, "\n"));
      EXPECT_EQ(0u, Count(text, "\033"));
    }
  }
}

class ProgressRun : public ExplainFiles {
 protected:
  // A fleet of a few reports, and a report cut short, padded to size bytes
  // with blank lines (which are no reports and no errors): as large as a
  // fleet without its cost to read.
  std::string Fleet(uint64_t size) {
    std::string lines;
    for (int i = 0; i < 5; ++i) lines += Line(Healthy()) + "\n";
    lines += Line(Healthy()).substr(0, 100) + "\n";
    const std::string blank = std::string(4095, ' ') + "\n";
    while (lines.size() + blank.size() <= size) lines += blank;
    lines += std::string(size - lines.size(), ' ');
    return File("fleet-" + std::to_string(size), lines);
  }

  Outcome Run(std::vector<std::string> args, bool out_terminal, bool err_terminal) {
    FILE* out = tmpfile();
    FILE* err = tmpfile();
    ExplainIo io;
    io.out = out;
    io.err = err;
    io.out_terminal = out_terminal;
    io.err_terminal = err_terminal;
    io.clock = FakeClock;
    g_fake_ns = 0;
    Outcome outcome;
    outcome.status = explain_main(args, io);
    outcome.out = ReadAll(out);
    outcome.err = ReadAll(err);
    return outcome;
  }
};

TEST_F(ProgressRun, ShownOnlyWhereItShouldBeAndNeverOnStandardOutput) {
  const std::string large = Fleet(100'000'001);
  const std::string small = Fleet(99'999'999);
  const struct {
    const char* name;
    std::vector<std::string> args;
    bool out_terminal, err_terminal, shown;
  } kCases[] = {
      {"a large summary on a terminal", {"--summary", large}, true, true, true},
      {"standard error is no terminal", {"--summary", large}, true, false, false},
      {"below the size", {"--summary", small}, true, true, false},
      {"asked for", {"--summary", "--progress=always", small}, false, false, true},
      {"refused", {"--summary", "--progress=never", large}, true, true, false},
      {"explanations stream to the screen", {large}, true, true, false},
      {"explanations into a file", {large}, false, true, true},
      {"several threads", {"--summary", "--jobs", "3", large}, true, true, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Outcome with = Run(c.args, c.out_terminal, c.err_terminal);
    EXPECT_EQ(65, with.status);  // the report cut short
    if (c.shown) {
      const Outcome without = Run(c.args, c.out_terminal, false);
      EXPECT_EQ(without.out, with.out);  // standard output is the same
    }
    EXPECT_EQ(c.shown, with.err.find(" of 100.00 MB (") != std::string::npos) << with.err;
    if (c.shown && c.err_terminal) {
      // Every message stands on a line of its own, none after a progress line.
      EXPECT_EQ(std::string::npos, with.err.find(" left\033[Kota_backup_explain")) << with.err;
      EXPECT_NE(std::string::npos, with.err.find("\r\033[K")) << with.err;
    }
  }
  EXPECT_EQ(64, Run({"--progress=sometimes"}, false, false).status);
}

// The command with standard error on a pseudo-terminal and standard output
// into a pipe, fed a fleet slowly through another pipe (no size: the rate
// alone) with --progress=always: redrawn in place on the terminal, cleared at
// the end, and standard output holds the summary alone.
TEST(ProgressTerminal, UpdatesOnTheTerminalNoneOnStandardOutput) {
  // A command that could not start fails the test, not the test binary.
  signal(SIGPIPE, SIG_IGN);
  int master = -1;
  int slave = -1;
  ASSERT_EQ(0, openpty(&master, &slave, nullptr, nullptr, nullptr)) << ErrnoText();
  int in[2];
  int out[2];
  ASSERT_EQ(0, pipe(in));
  ASSERT_EQ(0, pipe(out));
  const pid_t child = fork();
  ASSERT_NE(-1, child);
  if (child == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(slave, 2);
    for (int fd : {in[0], in[1], out[0], out[1], slave, master}) close(fd);
    // A cross build's command runs under its emulator, as the test does.
    const char* emulator = OTA_EMULATOR;
    if (*emulator != '\0') {
      execl(emulator, emulator, OTA_EXPLAIN_BINARY, "--summary", "--progress=always",
            static_cast<char*>(nullptr));
    } else {
      execl(OTA_EXPLAIN_BINARY, "ota_backup_explain", "--summary", "--progress=always",
            static_cast<char*>(nullptr));
    }
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(slave);
  // Half a second of lines in pieces, so that the line is due at least once.
  const std::string line = Line(Healthy()) + "\n";
  for (int piece = 0; piece < 10; ++piece) {
    std::string lines;
    for (int i = 0; i < 200; ++i) lines += line;
    ASSERT_EQ(static_cast<ssize_t>(lines.size()), write(in[1], lines.data(), lines.size()));
    usleep(60'000);
  }
  close(in[1]);
  std::string stdout_text;
  std::string terminal;
  char buffer[4096];
  for (bool open_out = true, open_tty = true; open_out || open_tty;) {
    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {master, POLLIN, 0}};
    ASSERT_GT(poll(fds, 2, 20'000), 0) << "no end";
    if (fds[0].revents != 0) {
      const ssize_t n = read(out[0], buffer, sizeof(buffer));
      if (n <= 0) open_out = false, fds[0].fd = -1;
      if (n > 0) stdout_text.append(buffer, static_cast<size_t>(n));
    }
    if (fds[1].revents != 0) {
      const ssize_t n = read(master, buffer, sizeof(buffer));
      if (n <= 0) open_tty = false;  // EIO once the child has gone
      if (n > 0) terminal.append(buffer, static_cast<size_t>(n));
    }
    if (!open_out && open_tty) {
      // Standard output ended: the child is gone or going; take what the
      // terminal still holds without waiting for its end.
      struct pollfd tty = {master, POLLIN, 0};
      while (poll(&tty, 1, 200) > 0) {
        const ssize_t n = read(master, buffer, sizeof(buffer));
        if (n <= 0) break;
        terminal.append(buffer, static_cast<size_t>(n));
      }
      open_tty = false;
    }
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  close(out[0]);
  close(master);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(std::string::npos, terminal.find("\rota_backup_explain: ")) << terminal;
  EXPECT_NE(std::string::npos, terminal.find(" reports/s")) << terminal;
  EXPECT_EQ("\r\033[K", terminal.substr(terminal.size() < 4 ? 0 : terminal.size() - 4));
  EXPECT_EQ(std::string::npos, stdout_text.find("reports/s"));
  EXPECT_EQ(std::string::npos, stdout_text.find('\r'));
  EXPECT_NE(std::string::npos, stdout_text.find("2000 reports")) << stdout_text;
}

}  // namespace
