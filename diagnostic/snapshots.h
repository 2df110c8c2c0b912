// SPDX-License-Identifier: Apache-2.0
#ifndef OTA_BACKUP_DIAGNOSTIC_SNAPSHOTS_H
#define OTA_BACKUP_DIAGNOSTIC_SNAPSHOTS_H

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

// The report's writer, default settings throughout: compact UTF-8 text with
// no validation, which keeps the output byte-exact for the fleet's parsers.
using ReportWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// Each writer below emits exactly one object, as the value of the member that
// the caller has just named with Key. Failures become part of the object.

// What lstat says about path itself (a final symbolic link is not followed):
// "path", "result", "errno", and on success the eleven metadata members.
void write_path_snapshot(ReportWriter& writer, const char* path);

// "path", "ok", "errno" and "sha256" of sha256_stable_file(path).
void write_digest_snapshot(ReportWriter& writer, const char* path);

// Every read asks for this much; it is also the only buffer.
constexpr size_t kDigestChunkSize = 16384;
// Files of 1 byte up to this size, inclusive, are digested.
constexpr int64_t kMaxDigestFileSize = 41943040;

// SHA-256 of the regular, single-link file at path, as 64 lower-case
// hexadecimal digits in *out, if the file held still while it was read.
// Returns false, with *out untouched, when the open, an fstat or a read fails
// (their code stays in errno) or when a test refuses the file (errno is not
// assigned). An interrupted read is repeated, which leaves EINTR in errno.
bool sha256_stable_file(const std::string& path, std::string* out);

// True when the two status records of one open file show the same device,
// inode, size, modification time and status-change time, each compared at
// the platform's full width. Those are the fields a write, truncation,
// replacement or metadata change must move; mode, owner, link count and
// access time are someone else's concern.
bool stat_identity_unmodified(const struct stat& before, const struct stat& after);

#endif  // OTA_BACKUP_DIAGNOSTIC_SNAPSHOTS_H
