// SPDX-License-Identifier: Apache-2.0
#include "report.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>

void write_capture_outcome(ReportWriter& writer, bool ok, int error,
                           const executable_permissions::CapturedPermissions& record) {
  writer.StartObject();
  writer.Key("ok");
  writer.Bool(ok);
  writer.Key("errno");
  writer.Int(error);
  writer.Key("has_security_context");
  writer.Bool(record.has_security_context);
  writer.Key("security_context_bytes");
  writer.Uint64(static_cast<uint64_t>(record.security_context.size()));
  writer.EndObject();
}

void write_selinux_probe(ReportWriter& writer, const char* path) {
  int open_errno = 0;
  ssize_t size = -1;
  int query_errno = 0;

  errno = 0;
  // O_NONBLOCK: a FIFO at the path must not hold the report hostage until a
  // writer appears. Regular files and directories open as they would without.
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    open_errno = errno;
  } else {
    errno = 0;
    size = ::fgetxattr(fd, "security.selinux", nullptr, 0);
    query_errno = errno;
    ::close(fd);
  }

  writer.StartObject();
  writer.Key("open_errno");
  writer.Int(open_errno);
  writer.Key("size");
  writer.Int64(static_cast<int64_t>(size));
  writer.Key("errno");
  writer.Int(query_errno);
  writer.EndObject();
}
