#include "read_hook.h"

#include <utility>

namespace {
ReadHook g_hook;
size_t g_reads = 0;
}  // namespace

extern "C" ssize_t __wrap_read(int fd, void* buf, size_t count) {
  ++g_reads;
  if (g_hook) return g_hook(fd, buf, count);
  return __real_read(fd, buf, count);
}

ScopedReadHook::ScopedReadHook(ReadHook hook) {
  g_hook = std::move(hook);
  g_reads = 0;
}

ScopedReadHook::~ScopedReadHook() { g_hook = nullptr; }

size_t ReadCount() { return g_reads; }
