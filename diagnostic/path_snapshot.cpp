// SPDX-License-Identifier: Apache-2.0
#include <errno.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>

#include "snapshots.h"

// The report and the stability check rely on these widths; a 32-bit glibc
// build without _FILE_OFFSET_BITS=64 would silently truncate them.
static_assert(sizeof(((struct stat*)nullptr)->st_dev) == 8, "st_dev must be 64 bits wide");
static_assert(sizeof(((struct stat*)nullptr)->st_ino) == 8, "st_ino must be 64 bits wide");
static_assert(sizeof(((struct stat*)nullptr)->st_size) == 8, "st_size must be 64 bits wide");

void write_path_snapshot(ReportWriter& writer, const char* path) {
  struct stat st;
  std::memset(&st, 0, sizeof(st));
  errno = 0;
  const int result = ::lstat(path, &st);
  const int error = result != 0 ? errno : 0;

  writer.StartObject();
  writer.Key("path");
  writer.String(path);
  writer.Key("result");
  writer.Int(result);
  writer.Key("errno");
  writer.Int(error);
  if (result == 0) {
    // Widened to the report's kinds: unsigned fields without sign, times with
    // theirs (32-bit on the target, so pre-1970 times stay negative).
    writer.Key("dev");
    writer.Uint64(static_cast<uint64_t>(st.st_dev));
    writer.Key("inode");
    writer.Uint64(static_cast<uint64_t>(st.st_ino));
    writer.Key("uid");
    writer.Uint(static_cast<uint32_t>(st.st_uid));
    writer.Key("gid");
    writer.Uint(static_cast<uint32_t>(st.st_gid));
    writer.Key("mode");
    writer.Uint(static_cast<uint32_t>(st.st_mode & 07777));
    writer.Key("links");
    writer.Uint64(static_cast<uint64_t>(st.st_nlink));
    writer.Key("size");
    writer.Int64(static_cast<int64_t>(st.st_size));
    writer.Key("mtime_sec");
    writer.Int64(static_cast<int64_t>(st.st_mtim.tv_sec));
    writer.Key("mtime_nsec");
    writer.Int64(static_cast<int64_t>(st.st_mtim.tv_nsec));
    writer.Key("ctime_sec");
    writer.Int64(static_cast<int64_t>(st.st_ctim.tv_sec));
    writer.Key("ctime_nsec");
    writer.Int64(static_cast<int64_t>(st.st_ctim.tv_nsec));
  }
  writer.EndObject();
}
