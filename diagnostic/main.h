// SPDX-License-Identifier: Apache-2.0
#ifndef OTA_BACKUP_DIAGNOSTIC_MAIN_H
#define OTA_BACKUP_DIAGNOSTIC_MAIN_H

#include <ostream>

// The whole command: with argc 1 writes the report and a newline to out and
// returns 0, or 74 when out fails to take or flush it; with any other count
// returns 64 having touched nothing. Tests
// call it directly for counts that execve can no longer deliver (argc 0).
int diagnostic_main(int argc, std::ostream& out);

#endif  // OTA_BACKUP_DIAGNOSTIC_MAIN_H
