// SPDX-License-Identifier: Apache-2.0
#ifndef OTA_EXPLAIN_ERRNO_NAMES_H
#define OTA_EXPLAIN_ERRNO_NAMES_H

#include <string>

// Linux's name for an errno value as the generic kernel headers give it
// (the first name each number has there: 11 is EAGAIN, 95 EOPNOTSUPP), or
// nullptr for a number without one. Reports come from Android devices and
// may be read anywhere, so the host's own <errno.h> and strerror are never
// consulted.
const char* linux_errno_name(long long value);

// "EACCES (13)" for a named value, the decimal digits alone otherwise.
std::string errno_text(long long value);

#endif  // OTA_EXPLAIN_ERRNO_NAMES_H
