#ifndef OTA_TESTS_READ_HOOK_H
#define OTA_TESTS_READ_HOOK_H

#include <sys/types.h>

#include <cstddef>
#include <functional>

// The digest test binary is linked with --wrap=read: every read of the code
// under test passes through here, so a test can change the file between two
// reads or make one fail, deterministically. Without a hook the real read runs.
using ReadHook = std::function<ssize_t(int fd, void* buf, size_t count)>;

extern "C" ssize_t __real_read(int fd, void* buf, size_t count);

// Installs a hook for the lifetime of the object.
class ScopedReadHook {
 public:
  explicit ScopedReadHook(ReadHook hook);
  ~ScopedReadHook();
  ScopedReadHook(const ScopedReadHook&) = delete;
  ScopedReadHook& operator=(const ScopedReadHook&) = delete;
};

// Number of reads made since the last hook was installed.
size_t ReadCount();

#endif  // OTA_TESTS_READ_HOOK_H
