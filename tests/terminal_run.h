// SPDX-License-Identifier: Apache-2.0
#ifndef OTA_TESTS_TERMINAL_RUN_H
#define OTA_TESTS_TERMINAL_RUN_H

// The installed explanation tool with its standard output on a
// pseudo-terminal, as a person at a terminal runs it: what the terminal
// shows, and the exit status.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#ifndef OTA_EMULATOR
#define OTA_EMULATOR ""
#endif

struct TerminalOutcome {
  int status = -1;
  std::string terminal;  // what the command wrote to its terminal
};

// Runs binary with args, standard input from /dev/null, standard output and
// standard error on one new pseudo-terminal, and environment variables set
// ("NAME=VALUE") or removed ("NAME").
inline TerminalOutcome RunOnTerminal(const std::string& binary,
                                     const std::vector<std::string>& args,
                                     const std::vector<std::string>& environment) {
  TerminalOutcome outcome;
  int master = -1;
  int slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "openpty failed";
    return outcome;
  }
  const pid_t child = fork();
  if (child == 0) {
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(slave, 1);
    dup2(slave, 2);
    close(master);
    close(slave);
    for (const std::string& change : environment) {
      const size_t equals = change.find('=');
      if (equals == std::string::npos) {
        unsetenv(change.c_str());
      } else {
        setenv(change.substr(0, equals).c_str(), change.c_str() + equals + 1, 1);
      }
    }
    // A cross build's command runs under its emulator, as the test does.
    std::vector<std::string> words;
    if (*OTA_EMULATOR != '\0') words.push_back(OTA_EMULATOR);
    words.push_back(binary);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(slave);
  char buffer[4096];
  for (;;) {
    struct pollfd tty = {master, POLLIN, 0};
    if (poll(&tty, 1, 20000) <= 0) break;
    const ssize_t n = read(master, buffer, sizeof(buffer));
    if (n <= 0) break;  // EIO once the command has gone and all is read
    outcome.terminal.append(buffer, static_cast<size_t>(n));
  }
  close(master);
  int status = 0;
  if (waitpid(child, &status, 0) == child && WIFEXITED(status)) {
    outcome.status = WEXITSTATUS(status);
  }
  return outcome;
}

#endif  // OTA_TESTS_TERMINAL_RUN_H
