// SPDX-License-Identifier: Apache-2.0
#include "executable_permissions/operations.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>  // rename
#include <cstdlib>  // mkstemp

namespace executable_permissions {

int PosixOperations::open(const char* path, int flags, mode_t mode) {
  // The mode is only meaningful to the kernel when a file may be created.
  if ((flags & O_CREAT) != 0) return ::open(path, flags, mode);
  return ::open(path, flags);
}

int PosixOperations::close(int fd) { return ::close(fd); }

int PosixOperations::fstat(int fd, struct stat* st) { return ::fstat(fd, st); }

int PosixOperations::lstat(const char* path, struct stat* st) { return ::lstat(path, st); }

ssize_t PosixOperations::read(int fd, void* buf, size_t count) { return ::read(fd, buf, count); }

ssize_t PosixOperations::write(int fd, const void* buf, size_t count) {
  return ::write(fd, buf, count);
}

// F_SETFD replaces the descriptor flags; FD_CLOEXEC is the only one there is.
int PosixOperations::set_cloexec(int fd) { return ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

int PosixOperations::mkstemp(char* tmpl) { return ::mkstemp(tmpl); }

int PosixOperations::fchown(int fd, uid_t uid, gid_t gid) { return ::fchown(fd, uid, gid); }

int PosixOperations::fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }

ssize_t PosixOperations::fgetxattr(int fd, const char* name, void* value, size_t size) {
  return ::fgetxattr(fd, name, value, size);
}

// Flags 0: create the attribute when missing, replace it when present.
int PosixOperations::fsetxattr(int fd, const char* name, const void* value, size_t size) {
  return ::fsetxattr(fd, name, value, size, 0);
}

int PosixOperations::fsync(int fd) { return ::fsync(fd); }

int PosixOperations::rename(const char* from, const char* to) { return ::rename(from, to); }

int PosixOperations::unlink(const char* path) { return ::unlink(path); }

}  // namespace executable_permissions
