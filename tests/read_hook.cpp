// SPDX-License-Identifier: Apache-2.0
#include "read_hook.h"

#include <utility>

namespace {
// State shared by the wrappers and ScopedIoHooks for the whole process; an empty hook means the
// wrapper falls through to the real call.
ReadHook g_read_hook;
FstatHook g_fstat_hook;
size_t g_reads = 0;
size_t g_fstats = 0;
}  // namespace

// Every call is counted, hooked or not, so ReadCount also counts reads that a hook serves itself.
extern "C" ssize_t __wrap_read(int fd, void* buf, size_t count) {
  ++g_reads;
  if (g_read_hook) return g_read_hook(fd, buf, count);
  return __real_read(fd, buf, count);
}

extern "C" int __wrap_fstat64(int fd, struct stat* st) {
  ++g_fstats;
  if (g_fstat_hook) return g_fstat_hook(fd, st);
  return __real_fstat64(fd, st);
}

// Installing replaces whatever hooks were set before and restarts both counts at zero.
ScopedIoHooks::ScopedIoHooks(ReadHook read_hook, FstatHook fstat_hook) {
  g_read_hook = std::move(read_hook);
  g_fstat_hook = std::move(fstat_hook);
  g_reads = 0;
  g_fstats = 0;
}

// Clears both hooks rather than restoring earlier ones, and leaves the counts as they are so they
// can still be read afterwards.
ScopedIoHooks::~ScopedIoHooks() {
  g_read_hook = nullptr;
  g_fstat_hook = nullptr;
}

size_t ReadCount() { return g_reads; }
size_t FstatCount() { return g_fstats; }
