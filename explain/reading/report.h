// SPDX-License-Identifier: Apache-2.0
#ifndef OTA_EXPLAIN_REPORT_H
#define OTA_EXPLAIN_REPORT_H

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// One report line of ota_backup_diagnostic, typed. Paths, the schema and the
// two constant members are not kept: a line that differs in them is no
// report at all.

// The constants every report carries, as the command writes them.
inline constexpr char kReportSchema[] = "brisvane-ota-backup-readonly-diagnostic-v1";
inline constexpr char kSourcePath[] = "/system/bin/pellacor";
inline constexpr char kPayloadPath[] = "/data/local/tmp/update_extract/agent";
inline constexpr char kStorePath[] = "/data/.hollimar-ota-transactions";
inline constexpr char kLockPath[] = "/data/.hollimar-ota-transactions/.reclaim.lock";
inline constexpr char kActivePath[] = "/data/.hollimar-ota-transactions/active";
// The largest label the capture keeps.
inline constexpr uint64_t kMaxLabelBytes = 4096;

// What lstat said of one path. The metadata members are zero after a failed
// lstat (result -1), where the line carries none.
struct Snapshot {
  int32_t result = 0;
  int32_t error = 0;  // "errno"
  uint64_t dev = 0;
  uint64_t inode = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t mode = 0;  // permission bits only, 0 to 07777
  uint64_t links = 0;
  int64_t size = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  int64_t ctime_sec = 0;
  int64_t ctime_nsec = 0;

  bool present() const { return result == 0; }
  bool absent() const { return result != 0 && error == 2; }
  bool inaccessible() const { return result != 0 && error != 2; }
};

struct CaptureOutcome {
  bool ok = false;
  int32_t error = 0;
  bool has_security_context = false;
  uint64_t security_context_bytes = 0;
};

// The direct query of the source's "security.selinux" attribute.
struct LabelProbe {
  int32_t open_errno = 0;
  int64_t size = 0;
  int32_t error = 0;
};

struct Digest {
  bool ok = false;
  int32_t error = 0;
  char sha256[64] = {};  // lower-case hexadecimal digits when ok, else zeros
  // The same digest in binary, as parse_report makes it while it checks the
  // digits (zeros when not ok); a Digest made by hand may leave it zero.
  std::array<uint8_t, 32> key = {};
  std::string_view hex() const { return ok ? std::string_view(sha256, 64) : std::string_view(); }
};

struct Report {
  uint32_t uid = 0;
  uint32_t euid = 0;
  Snapshot source_before;
  Snapshot payload_before;
  CaptureOutcome capture;
  LabelProbe probe;
  Digest source_hash;
  Digest payload_hash;
  Snapshot source_after;
  Snapshot payload_after;
  Snapshot store;
  Snapshot lock;
  Snapshot active;
};

// Reads one line (without its newline; a trailing CR is allowed) into
// *report. True only for exactly what the command writes: the sixteen
// members in order, every nested member in order and of its kind, compact
// text, the constant schema, paths and tail, every integer within its
// kind's range and the report's own rules (a failed lstat carries three
// members, a digest is 64 lower-case digits exactly when "ok", ...).
// Otherwise false with the first thing wrong in *error; *report is then
// unspecified. Never reads outside the line.
// *fault, when given, says which kind of thing was wrong.
enum class ReportFault {
  kStructure,  // not the command's text: members, order, kinds, escapes
  kValue,      // a value out of range or against the report's rules
  kSchema,     // another schema identifier
  kCutShort,   // the line ends inside what would otherwise be a report
};
// kFromLineReader: the line is one a LineReader handed out (a newline after
// it and kLinePadding bytes beyond), which spares a copy of it.
enum class LineEnd { kAny, kFromLineReader };
bool parse_report(std::string_view line, Report* report, std::string* error,
                  ReportFault* fault = nullptr, LineEnd end = LineEnd::kAny);

#endif  // OTA_EXPLAIN_REPORT_H
