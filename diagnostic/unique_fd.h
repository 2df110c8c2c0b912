// SPDX-License-Identifier: Apache-2.0
#ifndef OTA_BACKUP_DIAGNOSTIC_UNIQUE_FD_H
#define OTA_BACKUP_DIAGNOSTIC_UNIQUE_FD_H

#include <unistd.h>

// Owns one descriptor, straight from open's result; a negative value holds
// none. The descriptor is closed when the guard goes out of scope, on every
// way out of the function that opened it.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  // close is never retried and its result is ignored: on Linux the
  // descriptor is released even when close reports EINTR, and a second
  // close could hit a descriptor that has since been reused.
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }

  int get() const { return fd_; }

 private:
  int fd_;
};

#endif  // OTA_BACKUP_DIAGNOSTIC_UNIQUE_FD_H
