// SPDX-License-Identifier: Apache-2.0
#ifndef OTA_TESTS_FILE_HELPERS_H
#define OTA_TESTS_FILE_HELPERS_H

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

// Writes content to path (created or truncated) with the given mode; false
// with errno on failure. The mode is applied with fchmod, so the umask and
// special bits do not get in the way.
inline bool WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      ::close(fd);
      errno = saved;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  const bool ok = ::fchmod(fd, mode) == 0;
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return ok;
}

inline std::string ErrnoText() { return std::string(strerror(errno)); }

#endif  // OTA_TESTS_FILE_HELPERS_H
