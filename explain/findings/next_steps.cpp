// SPDX-License-Identifier: Apache-2.0
#include "findings.h"

#include <cinttypes>

#include "rules.h"
#include "text_format.h"

using namespace findings_rules;

std::string next_step(const Finding& f, const Report& r) {
  static const Expectations kNone;
  for (const Side& side : {SourceSide(r, kNone), PayloadSide(r, kNone)}) {
    const std::string path = side.path;
    const uint64_t inode = side.before.inode;
    if (f.code == side.changed) {
      std::string members;
      for (char c : differing_member_names(f.members)) members += c == ',' ? ", " : std::string(1, c);
      return path + " changed during the run (" + members + " moved): run again when " +
             (side.has_type_codes ? "no update is being staged" : "no update is installing");
    }
    if (f.code == side.refused && Is(f, "links")) {
      return "ls -ld " + path + " shows whether it is a directory; a file's other names " +
             text_format("show with find %s -xdev -inum %" PRIu64, side.tree, inode) +
             ": only a single-link file is digested";
    }
    if (f.code == side.refused && Is(f, "too-large")) {
      return "the digest is taken up to 40 MiB: compare the file on the device with "
             "sha256sum " + path;
    }
  }
  if (f.code == FindingCode::kCaptureRefused && Is(f, "symlink")) {
    return std::string("restore the executable itself at ") + kSourcePath +
           " from the system image: the backup never follows a link";
  }
  if (f.code == FindingCode::kCaptureRefused && Is(f, "type-or-changed")) {
    const Snapshot& b = r.source_before;
    const AtPath at = WhatStands(b, r.source_after, r.source_hash, false);
    if (at == AtPath::kLinks) {
      return std::string("ls -ld ") + kSourcePath + " shows what stands there (other names " +
             text_format("of a file: find /system -xdev -inum %" PRIu64 ")", b.inode) +
             "; restore the executable from the system image in its place";
    }
    if (at != AtPath::kNothing && at != AtPath::kChanged) {
      return std::string("ls -l ") + kSourcePath +
             " shows what stands there; restore the executable from the system image in its "
             "place";
    }
  }
  if (f.code == FindingCode::kPayloadSymlink) {
    return std::string("stage the update file itself at the path, not a link to it (ls -l ") +
           kPayloadPath + " shows where the link points)";
  }
  if (f.code == FindingCode::kPayloadEmptyOrSpecial && r.payload_before.size == 0) {
    return std::string("ls -l ") + kPayloadPath +
           " shows whether it is an empty file or a named pipe; stage the update file itself "
           "again";
  }
  return finding_next_step(f.code);
}
