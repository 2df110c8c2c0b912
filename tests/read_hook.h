// SPDX-License-Identifier: Apache-2.0
#ifndef OTA_TESTS_READ_HOOK_H
#define OTA_TESTS_READ_HOOK_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>

// The digest test binary is linked with --wrap=read and --wrap=fstat64 (the
// name glibc's headers give fstat with _FILE_OFFSET_BITS=64): every read and
// fstat of the code under test passes through here, so that a test can
// change the file between two calls or make one fail, deterministically.
// Without a hook the real call runs.
using ReadHook = std::function<ssize_t(int fd, void* buf, size_t count)>;
using FstatHook = std::function<int(int fd, struct stat* st)>;

extern "C" ssize_t __real_read(int fd, void* buf, size_t count);
extern "C" int __real_fstat64(int fd, struct stat* st);

// Installs the hooks for the lifetime of the object and resets the counts.
class ScopedIoHooks {
 public:
  explicit ScopedIoHooks(ReadHook read_hook, FstatHook fstat_hook = nullptr);
  ~ScopedIoHooks();
  ScopedIoHooks(const ScopedIoHooks&) = delete;
  ScopedIoHooks& operator=(const ScopedIoHooks&) = delete;
};

// Number of reads and fstats made since the hooks were installed.
size_t ReadCount();
size_t FstatCount();

#endif  // OTA_TESTS_READ_HOOK_H
