// SPDX-License-Identifier: Apache-2.0
// Runs one command and prints its wall time and peak resident memory:
//   bench_measure [--chroot DIR] PROGRAM [ARG...]
// prints "<nanoseconds> <peak RSS in KiB>" on standard error. Being small
// itself, it keeps the forked child's pre-exec memory out of the peak.

#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {
long long Nanoseconds() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}
}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  const char* root = nullptr;
  if (argc > 2 && std::strcmp(argv[1], "--chroot") == 0) {
    root = argv[2];
    first = 3;
  }
  if (first >= argc) return 2;
  const long long start = Nanoseconds();
  const pid_t child = fork();
  if (child < 0) return 3;
  if (child == 0) {
    const int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd < 0 || dup2(null_fd, 1) < 0) _exit(126);
    if (root != nullptr && (chroot(root) != 0 || chdir("/") != 0)) _exit(126);
    execv(argv[first], argv + first);
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  if (wait4(child, &status, 0, &usage) != child) return 4;
  const long long elapsed = Nanoseconds() - start;
  std::fprintf(stderr, "%lld %ld\n", elapsed, usage.ru_maxrss);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 5;
}
