// SPDX-License-Identifier: Apache-2.0
// ota_backup_diagnostic: one read-only look at the OTA backup's files, printed
// as one line of JSON. Each member is inspected where it stands in the
// document, so the paths are visited in member order and nothing is cached.

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <ostream>

#include "executable_permissions/capture.h"
#include "main.h"
#include "report.h"
#include "snapshots.h"

int diagnostic_main(int argc, std::ostream& out) {
  if (argc != 1) return kUsageStatus;

  rapidjson::StringBuffer buffer;
  ReportWriter writer(buffer);
  writer.StartObject();

  writer.Key("schema");
  writer.String(kSchemaId);
  writer.Key("uid");
  writer.Uint(getuid());
  writer.Key("euid");
  writer.Uint(geteuid());

  writer.Key("source_before");
  write_path_snapshot(writer, kSourcePath);
  writer.Key("payload_before");
  write_path_snapshot(writer, kPayloadPath);

  executable_permissions::CapturedPermissions record;
  errno = 0;
  const bool captured = executable_permissions::capture(kSourcePath, &record, 0);
  const int capture_errno = errno;
  writer.Key("capture");
  write_capture_outcome(writer, captured, capture_errno, record);

  writer.Key("source_security_selinux");
  write_selinux_probe(writer, kSourcePath);

  writer.Key("source_hash");
  write_digest_snapshot(writer, kSourcePath);
  writer.Key("payload_hash");
  write_digest_snapshot(writer, kPayloadPath);

  writer.Key("source_after");
  write_path_snapshot(writer, kSourcePath);
  writer.Key("payload_after");
  write_path_snapshot(writer, kPayloadPath);
  writer.Key("store");
  write_path_snapshot(writer, kStoreDir);
  writer.Key("lock");
  write_path_snapshot(writer, kReclaimLockPath);
  writer.Key("active");
  write_path_snapshot(writer, kActivePath);

  writer.Key("filesystem_writes");
  writer.Uint(0);
  writer.Key("store_open_or_begin_called");
  writer.Bool(false);
  writer.EndObject();

  // A reader that has gone away must not end the run by signal: the write
  // then fails with EPIPE and the status says the report was lost, as for
  // a closed or full standard output. Standard error stays silent.
  signal(SIGPIPE, SIG_IGN);
  out << buffer.GetString() << '\n';
  out.flush();
  return out ? 0 : kLostReportStatus;
}

#ifndef OTA_BACKUP_DIAGNOSTIC_NO_MAIN
int main(int argc, char**) { return diagnostic_main(argc, std::cout); }
#endif
