// SPDX-License-Identifier: Apache-2.0
#include "findings.h"

#include "text_format.h"

namespace {

using S = Severity;
using A = Area;
// Indexed by the integer value of FindingCode, so entry i must describe the code whose value is i.
// finding_info, finding_code_by_name and kNextSteps all rely on that order. Each entry gives the
// name a finding is printed and parsed by, its severity and its area. The severity is what
// Findings::worst, count_of and tree_severity read.
constexpr FindingInfo kCatalogue[kFindingCodeCount] = {
    {"not-root", S::kNote, A::kRunner},
    {"source-absent", S::kProblem, A::kSource},
    {"source-inaccessible", S::kProblem, A::kSource},
    {"source-changed", S::kProblem, A::kSource},
    {"capture-close-failed", S::kProblem, A::kSource},
    {"capture-refused", S::kProblem, A::kSource},
    {"capture-failed", S::kProblem, A::kSource},
    {"source-unlabelled", S::kWarning, A::kSource},
    {"source-xattr-unsupported", S::kWarning, A::kSource},
    {"label-probe-failed", S::kProblem, A::kSource},
    {"label-mismatch", S::kWarning, A::kSource},
    {"source-digest-refused", S::kWarning, A::kSource},
    {"source-digest-failed", S::kWarning, A::kSource},
    {"source-digest-mismatch", S::kProblem, A::kSource},
    {"source-digest-unverified", S::kWarning, A::kSource},
    {"payload-absent", S::kProblem, A::kPayload},
    {"payload-inaccessible", S::kProblem, A::kPayload},
    {"payload-changed", S::kProblem, A::kPayload},
    {"payload-symlink", S::kProblem, A::kPayload},
    {"payload-empty-or-special", S::kProblem, A::kPayload},
    {"payload-digest-refused", S::kWarning, A::kPayload},
    {"payload-digest-failed", S::kWarning, A::kPayload},
    {"payload-digest-mismatch", S::kProblem, A::kPayload},
    {"payload-digest-unverified", S::kWarning, A::kPayload},
    {"store-absent", S::kNote, A::kStore},
    {"store-inaccessible", S::kProblem, A::kStore},
    {"store-not-directory", S::kProblem, A::kStore},
    {"lock-present", S::kNote, A::kLock},
    {"lock-inaccessible", S::kProblem, A::kLock},
    {"active-present", S::kWarning, A::kActive},
    {"active-inaccessible", S::kProblem, A::kActive},
    {"source-empty-or-special", S::kProblem, A::kSource},
    {"store-symlink", S::kProblem, A::kStore},
    {"store-unprotected", S::kProblem, A::kStore},
    {"store-changed", S::kWarning, A::kStore},
    {"lock-symlink", S::kProblem, A::kLock},
    {"lock-not-regular", S::kProblem, A::kLock},
    {"active-symlink", S::kProblem, A::kActive},
    {"active-not-regular", S::kProblem, A::kActive},
};

}  // namespace

// Every word DigestFindings and CaptureFindings below can give.
const char* const kCaptureRefusedWords[kRefusalWordCount] = {"symlink", "owner", "mode",
                                                             "label-size", "type-or-changed"};
// The words DigestFindings may attach to a digest-refused finding. "type-or-changed" is what stays
// when no sharper reason applies. Both word lists are sized by kRefusalWordCount, so a new word
// means the count and its list change together.
const char* const kDigestRefusedWords[kRefusalWordCount] = {"links", "empty", "too-large",
                                                            "changed", "type-or-changed"};

namespace {

// What to do next about a root cause, per code in catalogue order.
constexpr const char* kNextSteps[kFindingCodeCount] = {
    // not-root
    "run it as root, after adb root or with su 0",
    // source-absent
    "the installed executable is missing: restore it from the system image before a backup",
    // source-inaccessible
    "find out why its path cannot be looked at (the errno above), then run again",
    // source-changed
    "something changed the source during the run: run again when no update is installing",
    // capture-close-failed
    "run again; if it repeats, look for I/O errors in the kernel log (dmesg)",
    // capture-refused
    "the backup refuses this source: it must be a root-owned regular file, not a link, of "
    "mode 0700, 0750 or 0755, as the system image installs it",
    // capture-failed
    "run again; if it repeats, look for I/O errors or denials in the kernel log (dmesg)",
    // source-unlabelled
    "on a read-only, verified /system (a production device) only the system image can "
    "give the source its label: install the image again; only where /system is writable "
    "does restorecon /system/bin/pellacor restore it",
    // source-xattr-unsupported
    "check that /system is mounted from the expected image: its filesystem holds no labels",
    // label-probe-failed
    "run again as root; if it repeats, look for denials (dmesg | grep avc)",
    // label-mismatch
    "the label changed between two reads: run again when nothing relabels the source",
    // source-digest-refused
    "only a single-link regular file of 1 byte to 40 MiB that holds still is digested: "
    "check what stands at the path, or run again when nothing changes it",
    // source-digest-failed
    "run again; if it repeats, look for I/O errors or denials in the kernel log (dmesg)",
    // source-digest-mismatch
    "the source on the device is not the expected build: check which build it should run",
    // source-digest-unverified
    "mend what kept the digest from being taken, then run again",
    // payload-absent
    "no update is staged: stage it again before the backup runs",
    // payload-inaccessible
    "find out why its path cannot be looked at (the errno above), then run again",
    // payload-changed
    "the payload changed during the run: run again when no update is being staged",
    // payload-symlink
    "stage the update file itself at the path, not a symbolic link to it",
    // payload-empty-or-special
    "look at what stands at the path (ls -l), then stage the update file itself again",
    // payload-digest-refused
    "only a single-link regular file of 1 byte to 40 MiB that holds still is digested: "
    "check the staged file, or run again when nothing writes it",
    // payload-digest-failed
    "run again; if it repeats, look for I/O errors or denials in the kernel log (dmesg)",
    // payload-digest-mismatch
    "the payload on the device is not the expected build: stage the right update again",
    // payload-digest-unverified
    "mend what kept the digest from being taken, then run again",
    // store-absent
    "nothing to do, unless a backup should already have stored a transaction",
    // store-inaccessible
    "find out why the store cannot be looked at (the errno above), then run again",
    // store-not-directory
    "something else stands at the store's path: move it aside so the procedure can make "
    "its directory",
    // lock-present
    "nothing to do while a reclaim runs; if none runs and the lock stays, it was left behind",
    // lock-inaccessible
    "find out why the lock cannot be looked at (the errno above), then run again",
    // active-present
    "a transaction is running or was interrupted: run again when none runs, and if the "
    "marker stays, the procedure left it behind",
    // active-inaccessible
    "find out why the marker cannot be looked at (the errno above), then run again",
    // source-empty-or-special
    "ls -l /system/bin/pellacor shows whether it is an empty file or a special one; "
    "restore the executable from the system image before a backup",
    // store-symlink
    "a root process would act on whatever the link points to: move the link aside (mv, "
    "keeping it to see who made it) so that the procedure makes its own directory",
    // store-unprotected
    "do not trust the transactions in it: move the store aside (mv) for a look at what it "
    "holds, and let the procedure make it again, owned by root and closed to others",
    // store-changed
    "the store changed during the run: run again when no backup or reclaim runs",
    // lock-symlink
    "a root process taking the lock may follow the link to another file: move the link "
    "aside (mv, keeping it to see who made it) when no reclaim runs",
    // lock-not-regular
    "ls -ld /data/.hollimar-ota-transactions/.reclaim.lock shows what stands there; move it "
    "aside when no reclaim runs, so that the procedure can take its lock",
    // active-symlink
    "a root process reading the marker may follow the link to another file: move the link "
    "aside (mv, keeping it to see who made it) when no transaction runs",
    // active-not-regular
    "ls -ld /data/.hollimar-ota-transactions/active shows what stands there; move it aside "
    "when no transaction runs, so that the procedure can mark one",
};

// Entry i names bit (1u << i) of a differing_members mask, which is how differing_member_names
// reads it. The names and the member bits must therefore stay in the same order, and the 13
// entries match that loop's bound of 13.
constexpr const char* kMemberNames[] = {"result",    "errno",      "dev",       "inode",
                                        "uid",       "gid",        "mode",      "links",
                                        "size",      "mtime_sec",  "mtime_nsec", "ctime_sec",
                                        "ctime_nsec"};

}  // namespace

// There is no range check: code must be one of the kFindingCodeCount catalogue codes, or the read
// falls outside the array.
const FindingInfo& finding_info(FindingCode code) { return kCatalogue[static_cast<int>(code)]; }

// A linear search with an exact, case-sensitive comparison against each catalogue name. The index
// of the match is cast back to FindingCode, so "lock-present", the entry at index 27, yields the
// code whose value is 27. On no match it returns false and leaves *code as it was.
bool finding_code_by_name(std::string_view name, FindingCode* code) {
  for (int i = 0; i < kFindingCodeCount; ++i) {
    if (name == kCatalogue[i].code) {
      *code = static_cast<FindingCode>(i);
      return true;
    }
  }
  return false;
}

// Gives the catalogue's general advice for a code, indexed like finding_info. next_step falls back
// on it when no more specific step fits the finding.
const char* finding_next_step(FindingCode code) { return kNextSteps[static_cast<int>(code)]; }

// One match among several expected values is enough. A failed digest never matches, and an empty
// list gives false. Callers therefore check that the list is non-empty before treating false as a
// mismatch, as DigestFindings does.
bool digest_expected(const Digest& digest, const std::vector<std::string>& expected) {
  if (!digest.ok) return false;
  for (const std::string& value : expected) {
    // The comparison is exact text, so an expected value must be in the same letter case as hex()
    // writes it.
    if (digest.hex() == value) return true;
  }
  return false;
}

// Returns the first finding with the code, in the order the findings were added, or nullptr when
// none has it. LinkCauses and root_cause_of resolve a cause code through this, so when a code
// appears twice only the first can ever serve as a cause.
const Finding* Findings::find(FindingCode code) const {
  for (const Finding& f : *this) {
    if (f.code == code) return &f;
  }
  return nullptr;
}

// On an empty list it returns false and leaves *severity untouched. Otherwise it starts from kNote
// and keeps the highest, which relies on Severity ordering note below warning below problem.
// Example: a note, a problem and a warning give kProblem.
bool Findings::worst(Severity* severity) const {
  if (count == 0) return false;
  *severity = Severity::kNote;
  for (const Finding& f : *this) {
    if (finding_info(f.code).severity > *severity) *severity = finding_info(f.code).severity;
  }
  return true;
}

// Counts findings whose catalogue severity equals the one asked for exactly, so a problem is not
// counted as a warning.
int Findings::count_of(Severity severity) const {
  int n = 0;
  for (const Finding& f : *this) n += finding_info(f.code).severity == severity ? 1 : 0;
  return n;
}

// Indexed by the Severity value, so the names follow its order: note, warning, problem.
const char* severity_name(Severity severity) {
  static const char* const kNames[] = {"note", "warning", "problem"};
  return kNames[static_cast<int>(severity)];
}

// Indexed by the Area value; the six names must follow the enum's order.
const char* area_name(Area area) {
  static const char* const kNames[kAreaCount] = {"runner", "source", "payload",
                                                 "store",  "lock",   "active"};
  return kNames[static_cast<int>(area)];
}

// Builds a mask of the members that differ between b, the snapshot before, and a, the one after.
// Example: both lstat calls succeed, the size goes from 3 to 5, and mtime moves in whole seconds
// only. The result is kSize | kMtimeSec.
uint32_t differing_members(const Snapshot& b, const Snapshot& a) {
  uint32_t members = 0;
  if (b.result != a.result) members |= kResult;
  if (b.error != a.error) members |= kErrno;
  if (b.present() != a.present()) {
    // The metadata stands in one of them only.
    return members | kDev | kInode | kUid | kGid | kMode | kLinks | kSize | kMtimeSec |
           kMtimeNsec | kCtimeSec | kCtimeNsec;
  }
  // Both lstat calls failed, so there is no metadata to compare and only the result and errno bits
  // can be set.
  if (!b.present()) return members;
  if (b.dev != a.dev) members |= kDev;
  if (b.inode != a.inode) members |= kInode;
  if (b.uid != a.uid) members |= kUid;
  if (b.gid != a.gid) members |= kGid;
  if (b.mode != a.mode) members |= kMode;
  if (b.links != a.links) members |= kLinks;
  if (b.size != a.size) members |= kSize;
  if (b.mtime_sec != a.mtime_sec) members |= kMtimeSec;
  if (b.mtime_nsec != a.mtime_nsec) members |= kMtimeNsec;
  if (b.ctime_sec != a.ctime_sec) members |= kCtimeSec;
  if (b.ctime_nsec != a.ctime_nsec) members |= kCtimeNsec;
  return members;
}

// Joins the names of the set bits with commas and no spaces, lowest bit first. kSize | kMtimeSec
// gives "size,mtime_sec", and 0 gives "". Bits 13 and above are never read.
std::string differing_member_names(uint32_t members) {
  std::string names;
  for (int i = 0; i < 13; ++i) {
    if ((members & (1u << i)) == 0) continue;
    if (!names.empty()) names += ',';
    names += kMemberNames[i];
  }
  return names;
}

// Writes at least three octal digits after a leading 0: 0755 gives "0755", 0 gives "0000" and
// 04755 gives "04755".
std::string octal_mode(uint32_t mode) { return text_format("0%03o", mode); }
