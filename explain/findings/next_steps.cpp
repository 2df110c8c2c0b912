// SPDX-License-Identifier: Apache-2.0
#include "findings.h"

#include <cinttypes>

#include "rules.h"
#include "text_format.h"

using namespace findings_rules;

namespace {

// A refusal's step for its reason; %s is the file's path. Steps that need
// more facts of the report than the path are made below.
struct ReasonStep {
  FindingCode code;
  const char* word;
  const char* step;
};
// Searched in order by next_step, and the first pair whose code and word match is used. Each code
// and word pair appears once. Each step must hold exactly one %s, which becomes the path from
// PathOfSide.
constexpr ReasonStep kReasonSteps[] = {
    {FindingCode::kCaptureRefused, "owner",
     "the backup takes only a source owned by root, as the system image installs it: find "
     "out what changed the owner of %s, then install the system image again"},
    {FindingCode::kCaptureRefused, "mode",
     "the backup takes only mode 0700, 0750 or 0755, as the system image installs it: find "
     "out what changed the mode of %s, then install the system image again"},
    {FindingCode::kCaptureRefused, "label-size",
     "the backup keeps a label of 1 to 4096 bytes only: on a read-only, verified /system only "
     "the system image can give %s its label again; where /system is writable, restorecon "
     "restores it"},
    {FindingCode::kSourceDigestRefused, "empty",
     "ls -l %s shows whether it is an empty file or a named pipe; restore the executable from "
     "the system image"},
    {FindingCode::kPayloadDigestRefused, "empty",
     "ls -l %s shows whether it is an empty file or a named pipe; stage the update file "
     "itself again"},
    {FindingCode::kSourceDigestRefused, "changed",
     "%s changed while it was read: run again when no update is installing"},
    {FindingCode::kPayloadDigestRefused, "changed",
     "%s changed while it was read: run again when no update is being staged"},
    {FindingCode::kSourceDigestRefused, "type-or-changed",
     "ls -l %s shows what stands there: only a regular file is digested, and only while it "
     "holds still; run again when nothing changes it"},
    {FindingCode::kPayloadDigestRefused, "type-or-changed",
     "ls -l %s shows what stands there: only a regular file is digested, and only while it "
     "holds still; run again when nothing writes it"},
};

// Only the payload's refusal takes the payload's path. Capture refusals and the source's digest
// refusals both name the source.
const char* PathOfSide(FindingCode code) {
  return code == FindingCode::kPayloadDigestRefused ? kPayloadPath : kSourcePath;
}

}  // namespace

// The steps are tried in order: the side-specific steps for both sides, the capture refusals that
// need the snapshots, the reason table, the payload's type codes, the one-byte label, and last the
// catalogue step. Empty expectations are enough here, because only the sides' paths, codes and
// snapshots are read.
std::string next_step(const Finding& f, const Report& r) {
  static const Expectations kNone;
  for (const Side& side : {SourceSide(r, kNone), PayloadSide(r, kNone)}) {
    const std::string path = side.path;
    const uint64_t inode = side.before.inode;
    // Going by the wording in rules.h, only the payload has type codes, so it waits for staging,
    // while the source waits for installing.
    const char* when = side.has_type_codes ? "no update is being staged" : "no update is installing";
    // A changed finding whose snapshots agree member by member can only come from a look that saw
    // 0 links.
    if (f.code == side.changed && differing_members(side.before, side.after) == 0) {
      return path + " was being replaced or removed as it was looked at (it had 0 links): run "
             "again when " + when;
    }
    if (f.code == side.changed) {
      std::string members;
      // Turns "size,mtime_sec" into "size, mtime_sec" for reading.
      for (char c : differing_member_names(f.members)) members += c == ',' ? ", " : std::string(1, c);
      return path + " changed during the run (" + members + " moved): run again when " + when;
    }
    if (f.code == side.refused && Is(f, "links")) {
      // The inode comes from the first snapshot, and side.tree keeps find on that one filesystem,
      // where inode numbers are unique.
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
    // Uses the same inference as NotRegularMessage, so the step matches the message shown for this
    // finding.
    const AtPath at = WhatStands(b, r.source_after, r.source_hash, false);
    if (at == AtPath::kLinks) {
      return std::string("ls -ld ") + kSourcePath + " shows what stands there (other names " +
             text_format("of a file: find /system -xdev -inum %" PRIu64 ")", b.inode) +
             "; restore the executable from the system image in its place";
    }
    // Any other value, such as kEmptyOrSpecial or kNotRegular, shows what stands there is steady
    // but of the wrong kind. kNothing and kChanged fall to the rerun advice.
    if (at != AtPath::kNothing && at != AtPath::kChanged) {
      return std::string("ls -l ") + kSourcePath +
             " shows what stands there; restore the executable from the system image in its "
             "place";
    }
    return std::string(kSourcePath) + " changed, or is no regular file: ls -l shows what "
           "stands there now; run again when no update is installing";
  }
  for (const ReasonStep& s : kReasonSteps) {
    if (f.code == s.code && Is(f, s.word)) return text_format(s.step, PathOfSide(s.code));
  }
  if (f.code == FindingCode::kPayloadSymlink) {
    return std::string("stage the update file itself at the path, not a link to it (ls -l ") +
           kPayloadPath + " shows where the link points)";
  }
  // A payload with a nonzero size falls through to the catalogue's step.
  if (f.code == FindingCode::kPayloadEmptyOrSpecial && r.payload_before.size == 0) {
    return std::string("ls -l ") + kPayloadPath +
           " shows whether it is an empty file or a named pipe; stage the update file itself "
           "again";
  }
  // Only a successfully opened probe with a 1-byte label gets the "label is empty" prefix. The
  // ENODATA case, size -1, keeps the plain catalogue step.
  if (f.code == FindingCode::kSourceUnlabelled && r.probe.open_errno == 0 && r.probe.size == 1) {
    return std::string("the label is empty: ") + finding_next_step(f.code);
  }
  return finding_next_step(f.code);
}
