// SPDX-License-Identifier: Apache-2.0
#include "executable_permissions/capture.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>

namespace executable_permissions {
namespace {

constexpr char kSecurityContextAttribute[] = "security.selinux";

// Whole st_mode & 07777, so that a special bit on top of these is refused.
constexpr mode_t kAcceptedModes[] = {0700, 0750, 0755};

bool is_accepted_mode(mode_t permissions) {
  for (mode_t accepted : kAcceptedModes) {
    if (permissions == accepted) return true;
  }
  return false;
}

// The descriptor is the file the path showed: same device, inode, owner,
// permission bits and group. Link count, size and times may change freely.
bool is_same_file(const struct stat& path_status, const struct stat& fd_status,
                  mode_t permissions) {
  return S_ISREG(fd_status.st_mode) && fd_status.st_dev == path_status.st_dev &&
         fd_status.st_ino == path_status.st_ino && fd_status.st_uid == path_status.st_uid &&
         (fd_status.st_mode & 07777) == permissions && fd_status.st_gid == path_status.st_gid;
}

}  // namespace

int errno_or(int fallback) { return errno != 0 ? errno : fallback; }

bool read_security_context(int fd, CapturedPermissions* record, Operations& ops) {
  if (record == nullptr) return false;
  record->has_security_context = false;
  record->security_context.clear();

  errno = 0;
  const ssize_t size = ops.fgetxattr(fd, kSecurityContextAttribute, nullptr, 0);
  if (size < 0) return errno == ENODATA || errno == EOPNOTSUPP;
  if (size == 0 || static_cast<size_t>(size) > kMaxSecurityContextBytes) {
    errno = EINVAL;
    return false;
  }

  record->security_context.resize(static_cast<size_t>(size));
  const ssize_t read = ops.fgetxattr(fd, kSecurityContextAttribute,
                                     record->security_context.data(), static_cast<size_t>(size));
  if (read == size) {
    record->has_security_context = true;
    return true;
  }
  record->security_context.clear();
  // A negative result keeps the call's own code (ERANGE for a label that grew).
  if (read >= 0) errno = EIO;
  return false;
}

bool capture(const std::string& path, CapturedPermissions* record, uid_t expected_owner,
             Operations& ops) {
  if (record == nullptr) return false;
  *record = CapturedPermissions();

  struct stat path_status;
  std::memset(&path_status, 0, sizeof(path_status));
  if (ops.lstat(path.c_str(), &path_status) != 0) return errno == ENOENT;

  if (!S_ISREG(path_status.st_mode) || path_status.st_uid != expected_owner) {
    errno = EINVAL;
    return false;
  }
  const mode_t permissions = path_status.st_mode & 07777;
  if (!is_accepted_mode(permissions)) {
    errno = EINVAL;
    return false;
  }

  // O_NONBLOCK: should the path have become a FIFO since lstat, the open
  // must not wait for a writer; the identity check then refuses it.
  const int fd = ops.open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) return false;

  int failure = 0;
  struct stat fd_status;
  std::memset(&fd_status, 0, sizeof(fd_status));
  errno = 0;
  if (ops.fstat(fd, &fd_status) != 0) {
    failure = errno_or(EIO);
  } else if (!is_same_file(path_status, fd_status, permissions)) {
    failure = EINVAL;
  } else {
    errno = 0;
    if (!read_security_context(fd, record, ops)) failure = errno_or(EIO);
  }

  // Closed exactly once whatever happened; an earlier failure is the better
  // explanation, so it wins over a failing close.
  errno = 0;
  const int closed = ops.close(fd);
  if (failure != 0) {
    errno = failure;
    return false;
  }
  if (closed != 0) {
    errno = errno_or(EIO);
    return false;
  }
  record->mode = permissions;
  record->gid = path_status.st_gid;
  record->present = true;
  errno = 0;
  return true;
}

bool capture(const std::string& path, CapturedPermissions* record, uid_t expected_owner) {
  PosixOperations ops;
  return capture(path, record, expected_owner, ops);
}

}  // namespace executable_permissions
