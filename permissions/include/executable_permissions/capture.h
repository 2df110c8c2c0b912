// SPDX-License-Identifier: Apache-2.0
#ifndef EXECUTABLE_PERMISSIONS_CAPTURE_H
#define EXECUTABLE_PERMISSIONS_CAPTURE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "executable_permissions/operations.h"

namespace executable_permissions {

// The largest "security.selinux" label that is accepted, inclusive.
constexpr size_t kMaxSecurityContextBytes = 4096;

// What a capture learnt about an installed executable. A default-constructed
// record means "nothing captured".
struct CapturedPermissions {
  // st_mode & 07777; after a complete capture one of 0700, 0750, 0755.
  mode_t mode = 0700;
  gid_t gid = 0;
  // True only after a complete capture of an existing file.
  bool present = false;
  // True exactly when security_context is non-empty.
  bool has_security_context = false;
  // The label byte for byte as read: no terminator added, none removed.
  std::vector<uint8_t> security_context;
};

// Captures mode, group and label of the regular file at path, which must be
// owned by expected_owner and have mode 0700, 0750 or 0755.
//
// Returns true when the file was captured completely (errno 0) or is absent
// (errno ENOENT, record at its defaults). Returns false with the cause in
// errno otherwise: EINVAL for a file of the wrong type, owner or mode, or one
// that changed between lstat and open; the failing operation's code, or EIO
// where it left none. A null record returns false with errno untouched and no
// operation called.
bool capture(const std::string& path, CapturedPermissions* record, uid_t expected_owner,
             Operations& ops);

// The same on the real filesystem, through a PosixOperations of its own.
bool capture(const std::string& path, CapturedPermissions* record, uid_t expected_owner);

// Reads the "security.selinux" label of the open descriptor fd into the
// record's has_security_context and security_context; other fields stay.
// True when the label was read or the file has none (ENODATA, EOPNOTSUPP).
// False with errno: EINVAL for a label of 0 or more than
// kMaxSecurityContextBytes bytes, EIO when it shrank between the two reads,
// or the failing read's own code (ERANGE when it grew).
bool read_security_context(int fd, CapturedPermissions* record, Operations& ops);

// errno when it is non-zero, else fallback; errno itself is left alone.
int errno_or(int fallback);

}  // namespace executable_permissions

#endif  // EXECUTABLE_PERMISSIONS_CAPTURE_H
