// SPDX-License-Identifier: Apache-2.0
#ifndef OTA_BACKUP_DIAGNOSTIC_REPORT_H
#define OTA_BACKUP_DIAGNOSTIC_REPORT_H

#include "executable_permissions/capture.h"
#include "snapshots.h"

// The fixed inputs of the report; the command reads no configuration.
constexpr char kSchemaId[] = "brisvane-ota-backup-readonly-diagnostic-v1";
constexpr char kSourcePath[] = "/system/bin/pellacor";
constexpr char kPayloadPath[] = "/data/local/tmp/update_extract/agent";
constexpr char kStoreDir[] = "/data/.hollimar-ota-transactions";
constexpr char kReclaimLockPath[] = "/data/.hollimar-ota-transactions/.reclaim.lock";
constexpr char kActivePath[] = "/data/.hollimar-ota-transactions/active";

// Exit status for any argument count but the program name alone.
constexpr int kUsageStatus = 64;
// Exit status when the report could not be written (EX_IOERR): a collector
// must not take a lost report for a delivered one.
constexpr int kLostReportStatus = 74;

// "ok", "errno", "has_security_context", "security_context_bytes" of one
// capture: its result, the errno it left and the record it filled.
void write_capture_outcome(ReportWriter& writer, bool ok, int error,
                           const executable_permissions::CapturedPermissions& record);

// Opens path and asks for the length of its "security.selinux" attribute:
// "open_errno", "size" and "errno".
void write_selinux_probe(ReportWriter& writer, const char* path);

#endif  // OTA_BACKUP_DIAGNOSTIC_REPORT_H
