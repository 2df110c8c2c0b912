// SPDX-License-Identifier: Apache-2.0
#ifndef EXECUTABLE_PERMISSIONS_OPERATIONS_H
#define EXECUTABLE_PERMISSIONS_OPERATIONS_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

namespace executable_permissions {

// Every file access of this library goes through this interface so that tests
// can script the filesystem: a fake decides each result and errno, and records
// which calls were made in which order.
//
// Contract shared by every operation: it returns what the POSIX call of the
// same name returns (-1 on failure, with the cause left in errno) and does
// nothing else. No operation checks its arguments, retries, loops over a short
// transfer, or sets or clears errno itself.
class Operations {
 public:
  virtual ~Operations() {}

  // New descriptor, or -1. mode matters only when flags contain O_CREAT.
  virtual int open(const char* path, int flags, mode_t mode) = 0;
  // 0, or -1. Never repeated: on Linux the descriptor is gone even on EINTR.
  virtual int close(int fd) = 0;
  // 0 with *st filled, or -1.
  virtual int fstat(int fd, struct stat* st) = 0;
  // 0 with *st describing the path itself (a final link is not followed), or -1.
  virtual int lstat(const char* path, struct stat* st) = 0;
  // Bytes read (a short count is returned as it is), 0 at end of file, or -1.
  virtual ssize_t read(int fd, void* buf, size_t count) = 0;
  // Bytes written (a short count is returned as it is), or -1.
  virtual ssize_t write(int fd, const void* buf, size_t count) = 0;
  // Sets the descriptor flags to exactly FD_CLOEXEC; 0, or -1.
  virtual int set_cloexec(int fd) = 0;
  // Rewrites the six trailing X of tmpl in place; new descriptor, or -1.
  virtual int mkstemp(char* tmpl) = 0;
  // 0, or -1.
  virtual int fchown(int fd, uid_t uid, gid_t gid) = 0;
  // 0, or -1.
  virtual int fchmod(int fd, mode_t mode) = 0;
  // The attribute's length (with size 0, without copying), or -1.
  virtual ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) = 0;
  // Creates or replaces the attribute; 0, or -1.
  virtual int fsetxattr(int fd, const char* name, const void* value, size_t size) = 0;
  // 0, or -1.
  virtual int fsync(int fd) = 0;
  // 0, or -1.
  virtual int rename(const char* from, const char* to) = 0;
  // 0, or -1.
  virtual int unlink(const char* path) = 0;
};

// Each operation is exactly one call of the platform's file interface, with
// the arguments passed on unchanged. Stateless: create one where needed.
class PosixOperations : public Operations {
 public:
  int open(const char* path, int flags, mode_t mode) override;
  int close(int fd) override;
  int fstat(int fd, struct stat* st) override;
  int lstat(const char* path, struct stat* st) override;
  ssize_t read(int fd, void* buf, size_t count) override;
  ssize_t write(int fd, const void* buf, size_t count) override;
  int set_cloexec(int fd) override;
  int mkstemp(char* tmpl) override;
  int fchown(int fd, uid_t uid, gid_t gid) override;
  int fchmod(int fd, mode_t mode) override;
  ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) override;
  int fsetxattr(int fd, const char* name, const void* value, size_t size) override;
  int fsync(int fd) override;
  int rename(const char* from, const char* to) override;
  int unlink(const char* path) override;
};

}  // namespace executable_permissions

#endif  // EXECUTABLE_PERMISSIONS_OPERATIONS_H
