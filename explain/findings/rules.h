// SPDX-License-Identifier: Apache-2.0
#ifndef OTA_EXPLAIN_FINDINGS_RULES_H
#define OTA_EXPLAIN_FINDINGS_RULES_H

// What the parts of the findings library share: the errno values the rules
// name, the two files' sides, and what a report shows to stand at a path.

#include <string>

#include "findings.h"

namespace findings_rules {

constexpr int kEperm = 1;
constexpr int kEacces = 13;
constexpr int kEnotdir = 20;
constexpr int kEinval = 22;
constexpr int kEloop = 40;
constexpr int kEnodata = 61;
constexpr int kEopnotsupp = 95;
constexpr uint32_t kAcceptedModes[] = {0700, 0750, 0755};
constexpr int64_t kMaxDigestFileSize = 41943040;

// The source and the payload share their rule families; this names one
// side's members, codes and paths.
struct Side {
  const char* path;
  const Snapshot& before;
  const Snapshot& after;
  const Digest& hash;
  const std::vector<std::string>& expected;
  FindingCode absent, inaccessible, changed, refused, failed, mismatch, unverified;
  // Where the capture or the label query opened it too (the source): their
  // findings say what stands there, so the side has no codes of its own for
  // a link or a special file.
  bool has_type_codes;
  FindingCode symlink, special;
  const char* tree;  // the filesystem to search for other names of its inode
};

Side SourceSide(const Report& r, const Expectations& e);
Side PayloadSide(const Report& r, const Expectations& e);

// What the report shows to stand at a file's path. The report carries no
// file type (the mode is its low 12 bits), so it is inferred from the
// snapshots and from how opening and digesting it went.
enum class AtPath {
  kNothing,         // lstat failed: the path's own finding says so
  kChanged,         // the snapshots differ
  kSymlink,         // opening it without following links gave ELOOP
  kLinks,           // 2 or more links: a directory, or a file with hard links
  kTooLarge,        // above 40 MiB
  kEmptyOrSpecial,  // size 0: an empty file and a named pipe look alike here
  kNotRegular,      // refused with 1 link, 1 byte to 40 MiB, unchanged
  kFile,            // nothing shows that it is not a usable regular file
};

AtPath WhatStands(const Snapshot& before, const Snapshot& after, const Digest& hash,
                  bool opened_as_link);
AtPath WhatStands(const Side& side);

// A failure code that the before snapshot already accounts for: its own
// lstat failed the same way, and the path's finding says so.
bool ExplainedBy(const Snapshot& before, int32_t error);
// True when the finding's reason is an errno value.
bool ErrnoReason(const Finding& f);
bool Is(const Finding& f, const char* word);

// A snapshot of a name with no link to it: the file was unlinked between
// the lookup and the status, so it was being removed or replaced.
bool Unlinked(const Snapshot& s);
// The snapshots differ, or one of them shows a file already unlinked.
bool Changed(const Snapshot& before, const Snapshot& after);
// What a symbolic link looks like to lstat on Linux: mode 0777, 1 link, and
// the length of the path it holds (1 to 4095 bytes) as its size. A regular
// file of mode 0777 can look alike; nothing else in a report tells them apart.
bool LooksLikeSymlink(const Snapshot& s);
// lstat of an entry in the store gave ENOTDIR: the store is no directory.
bool EntryShowsStoreNoDirectory(const Snapshot& entry);

// What the report shows to stand at the store, which must be a directory.
// On ext4 and f2fs, the filesystems of /data, a directory has at least 2
// links (its name and its own "."), so 1 link shows that it is not one.
enum class AtStore {
  kNothing,        // lstat failed: the store's own finding says so
  kNoDirectory,    // lstat of an entry in it gave ENOTDIR
  kUnlinked,       // 0 links: removed or replaced as it was looked at
  kSymlink,        // 1 link, looks like a symbolic link
  kOneLink,        // 1 link, and no symbolic link's look
  kDirectory,      // 2 or more links
};
AtStore WhatStandsAtStore(const Report& r);
// The owner is not root, or group or others may write in it.
bool StoreOpenToOthers(const Snapshot& store);

}  // namespace findings_rules

#endif  // OTA_EXPLAIN_FINDINGS_RULES_H
