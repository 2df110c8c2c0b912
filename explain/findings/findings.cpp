// SPDX-License-Identifier: Apache-2.0
#include "findings.h"

#include <cinttypes>

#include "errno_names.h"
#include "text_format.h"

namespace {

// Linux errno numbers that the recorded errors are compared against. The messages print them in
// the same form, e.g. "ENODATA (61)".
constexpr int kEperm = 1;
constexpr int kEacces = 13;
constexpr int kEnotdir = 20;
constexpr int kEinval = 22;
constexpr int kEloop = 40;
constexpr int kEnodata = 61;
constexpr int kEopnotsupp = 95;
// The exact modes a capture accepts; ModeAccepted compares whole values, special bits included.
constexpr uint32_t kAcceptedModes[] = {0700, 0750, 0755};
// 40 MiB is 40 × 1048576 bytes. Sizes above it are refused as too large. DigestMessage and the
// catalogue's advice quote the same limit, so they must change with it.
constexpr int64_t kMaxDigestFileSize = 41943040;

using S = Severity;
using A = Area;
// Indexed by FindingCode's value, as finding_info and finding_code_by_name assume, so the entries
// must follow the enum's order.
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
};

}  // namespace

// Every word DigestFindings and CaptureFindings below can give.
const char* const kCaptureRefusedWords[kRefusalWordCount] = {"symlink", "owner", "mode",
                                                             "label-size", "type-or-changed"};
// The digest refusal words; "type-or-changed" is the fallback when no sharper reason applies.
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
    "restore the source's label (restorecon /system/bin/pellacor) so a backup keeps it",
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
};

// Entry i names bit (1u << i) of a differing_members mask; the 13 entries match
// differing_member_names' loop bound.
constexpr const char* kMemberNames[] = {"result",    "errno",      "dev",       "inode",
                                        "uid",       "gid",        "mode",      "links",
                                        "size",      "mtime_sec",  "mtime_nsec", "ctime_sec",
                                        "ctime_nsec"};

// The source and the payload share their rule families; this names one
// side's members, codes and paths.
struct Side {
  // Printed in messages and in next-step commands.
  const char* path;
  // The references bind to the Report and Expectations passed to SourceSide or PayloadSide, so a
  // Side must not outlive them.
  const Snapshot& before;
  const Snapshot& after;
  const Digest& hash;
  const std::vector<std::string>& expected;
  // The side's own codes let one rule body serve both source and payload. DigestMessage and
  // next_step tell which side a finding belongs to by comparing its code with these.
  FindingCode absent, inaccessible, changed, refused, failed, mismatch, unverified;
  // Where the capture or the label query opened it too (the source): their
  // findings say what stands there, so the side has no codes of its own for
  // a link or a special file.
  bool has_type_codes;
  // Read only when has_type_codes is true.
  FindingCode symlink, special;
  const char* tree;  // the filesystem to search for other names of its inode
};

// has_type_codes is false here, so PathFindings returns before it reads the last two codes; the
// capture and label findings describe the source's type.
Side SourceSide(const Report& r, const Expectations& e) {
  return {kSourcePath, r.source_before, r.source_after, r.source_hash,
          e.source_sha256, FindingCode::kSourceAbsent, FindingCode::kSourceInaccessible,
          FindingCode::kSourceChanged, FindingCode::kSourceDigestRefused,
          FindingCode::kSourceDigestFailed, FindingCode::kSourceDigestMismatch,
          FindingCode::kSourceDigestUnverified, false, FindingCode::kNotRoot,
          FindingCode::kNotRoot, "/system"};
}

// has_type_codes is true, so the payload gets its own symlink and special codes. "/data" is the
// tree next_step passes to find -xdev -inum.
Side PayloadSide(const Report& r, const Expectations& e) {
  return {kPayloadPath, r.payload_before, r.payload_after,
          r.payload_hash, e.payload_sha256, FindingCode::kPayloadAbsent,
          FindingCode::kPayloadInaccessible, FindingCode::kPayloadChanged,
          FindingCode::kPayloadDigestRefused, FindingCode::kPayloadDigestFailed,
          FindingCode::kPayloadDigestMismatch, FindingCode::kPayloadDigestUnverified, true,
          FindingCode::kPayloadSymlink, FindingCode::kPayloadEmptyOrSpecial, "/data"};
}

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

// The first test that matches decides. A file with 2 links and size 0 is kLinks, and an ELOOP
// digest makes the path kSymlink whatever its size.
AtPath WhatStands(const Snapshot& before, const Snapshot& after, const Digest& hash,
                  bool opened_as_link) {
  if (!before.present()) return AtPath::kNothing;
  // Only a differing member counts as a change; equal snapshots with 0 links go on to the later
  // tests.
  if (differing_members(before, after) != 0) return AtPath::kChanged;
  if (opened_as_link || (!hash.ok && hash.error == kEloop)) return AtPath::kSymlink;
  if (before.links >= 2) return AtPath::kLinks;
  if (before.size > kMaxDigestFileSize) return AtPath::kTooLarge;
  if (before.size == 0) return AtPath::kEmptyOrSpecial;
  if (!hash.ok && hash.error == 0) return AtPath::kNotRegular;
  return AtPath::kFile;
}

AtPath WhatStands(const Side& side) {
  // Passes false for opened_as_link, so a link shows only through the digest's ELOOP.
  return WhatStands(side.before, side.after, side.hash, false);
}

// A failure code that the before snapshot already accounts for: its own
// lstat failed the same way, and the path's finding says so.
bool ExplainedBy(const Snapshot& before, int32_t error) {
  // The lstat failed (result nonzero) with this same errno, so the absent or inaccessible finding
  // already reports it. Example: ENOENT from both lstat and the digest gives only the absent
  // finding.
  return before.result != 0 && before.error == error;
}

// Exact match only: 04755 and 0644 both fail.
bool ModeAccepted(uint32_t mode) {
  for (uint32_t accepted : kAcceptedModes) {
    if (mode == accepted) return true;
  }
  return false;
}


// Appends findings in rule order. That order is the list's order and decides which finding find
// returns first for a code.
class Collector {
 public:
  // Clearing the count makes each derive_findings call start from an empty list.
  explicit Collector(Findings* findings) : findings_(findings) { findings_->count = 0; }
  Finding& Add(FindingCode code) {
    // Replaces the slot with a Finding holding only the code, so nothing from an earlier use
    // lingers. The caller fills in the reason through the returned reference.
    Finding& f = findings_->items[findings_->count++];
    f = Finding{code};
    return f;
  }
  void AddErrno(FindingCode code, int32_t error) { Add(code).error = error; }
  void AddWord(FindingCode code, const char* word) { Add(code).word = word; }

 private:
  Findings* findings_;
};

void PathFindings(const Side& side, Collector* out) {
  // Absent and inaccessible read only the before snapshot.
  if (side.before.absent()) out->Add(side.absent);
  if (side.before.inaccessible()) out->AddErrno(side.inaccessible, side.before.error);
  // The mask is kept on the finding for finding_reason and next_step.
  if (const uint32_t members = differing_members(side.before, side.after)) {
    out->Add(side.changed).members = members;
  }
  if (!side.has_type_codes) return;
  // Only the payload gets here. A link, or a file of size 0, or one refused for its type, adds a
  // type code.
  const AtPath at = WhatStands(side);
  if (at == AtPath::kSymlink) out->Add(side.symlink);
  // One special code covers empty and not-regular files; PayloadTypeMessage tells them apart by
  // size.
  if (at == AtPath::kEmptyOrSpecial || at == AtPath::kNotRegular) out->Add(side.special);
}

void DigestFindings(const Side& side, Collector* out) {
  const Digest& hash = side.hash;
  // A refusal (ok false, error 0) gets a word naming its likeliest reason.
  if (!hash.ok && hash.error == 0) {
    const Snapshot& b = side.before;
    const char* word = "type-or-changed";
    // The first matching reason wins, and links come before change, so a file with 2 links that
    // also changed gives "links". Example: an unchanged, single-link 50 MiB file gives
    // "too-large".
    if (b.present() && b.links != 1) {
      word = "links";
    } else if (b.present() && b.size == 0) {
      word = "empty";
    } else if (b.present() && b.size > kMaxDigestFileSize) {
      word = "too-large";
    } else if (differing_members(side.before, side.after) != 0) {
      word = "changed";
    }
    out->AddWord(side.refused, word);
  }
  // An errno is reported unless the before lstat failed with the same one.
  if (!hash.ok && hash.error != 0 && !ExplainedBy(side.before, hash.error)) {
    out->AddErrno(side.failed, hash.error);
  }
  if (!side.expected.empty() && hash.ok && !digest_expected(hash, side.expected)) {
    out->Add(side.mismatch);
  }
  // Added even beside a refused or failed finding; LinkCauses then links the two.
  if (!side.expected.empty() && !hash.ok) out->Add(side.unverified);
}

void CaptureFindings(const Report& r, Collector* out) {
  const CaptureOutcome& c = r.capture;
  const LabelProbe& probe = r.probe;
  const Snapshot& before = r.source_before;
  // A label was read, but the capture is not ok, so closing the source failed with c.error.
  if (!c.ok && c.has_security_context) out->AddErrno(FindingCode::kCaptureCloseFailed, c.error);
  // EINVAL with no label means the capture refused the source. The word is the first match among
  // link, owner, mode and label size, else "type-or-changed". Example: a root-owned 0644 source
  // gives "mode".
  if (!c.ok && c.error == kEinval && !c.has_security_context) {
    const char* word = "type-or-changed";
    if (probe.open_errno == kEloop) {
      word = "symlink";
    } else if (before.present() && before.uid != 0) {
      word = "owner";
    } else if (before.present() && !ModeAccepted(before.mode)) {
      word = "mode";
    } else if (probe.open_errno == 0 &&
               (probe.size == 0 || probe.size > static_cast<int64_t>(kMaxLabelBytes))) {
      word = "label-size";
    }
    out->AddWord(FindingCode::kCaptureRefused, word);
  }
  // Any other errno with no label is a failure, unless lstat failed with the same errno.
  if (!c.ok && c.error != kEinval && !c.has_security_context && !ExplainedBy(before, c.error)) {
    out->AddErrno(FindingCode::kCaptureFailed, c.error);
  }
}

void LabelFindings(const Report& r, Collector* out) {
  const LabelProbe& probe = r.probe;
  const bool opened = probe.open_errno == 0;
  // A probe size of -1 means the query failed with probe.error. ENODATA means no label, EOPNOTSUPP
  // means a filesystem without extended attributes, and anything else is a failed probe.
  if (opened && probe.size == -1 && probe.error == kEnodata) {
    out->Add(FindingCode::kSourceUnlabelled);
  }
  if (opened && probe.size == -1 && probe.error == kEopnotsupp) {
    out->Add(FindingCode::kSourceXattrUnsupported);
  }
  // An open failure is listed unless lstat already failed with it. Once the source is opened, only
  // an unexplained query errno is listed.
  if (!opened && !ExplainedBy(r.source_before, probe.open_errno)) {
    out->AddErrno(FindingCode::kLabelProbeFailed, probe.open_errno);
  } else if (opened && probe.size == -1 && probe.error != kEnodata &&
             probe.error != kEopnotsupp) {
    out->AddErrno(FindingCode::kLabelProbeFailed, probe.error);
  }

  const CaptureOutcome& c = r.capture;
  // A capture counts as known when it succeeded or read a label; its byte count is then compared
  // with the probe's.
  const bool capture_known = (c.ok && c.error == 0) || c.has_security_context;
  bool probe_known = false;
  uint64_t probe_bytes = 0;
  if (opened && probe.size >= 0) {
    probe_known = true;
    probe_bytes = static_cast<uint64_t>(probe.size);
  } else if (opened && probe.size == -1 &&
             (probe.error == kEnodata || probe.error == kEopnotsupp)) {
    probe_known = true;
  }
  // Example: the capture kept 32 bytes and the probe got ENODATA. 0 differs from 32, so
  // label-mismatch is added beside source-unlabelled.
  if (capture_known && probe_known && c.security_context_bytes != probe_bytes) {
    out->Add(FindingCode::kLabelMismatch);
  }
}

void StoreFindings(const Report& r, Collector* out) {
  if (r.store.absent()) out->Add(FindingCode::kStoreAbsent);
  if (r.store.inaccessible()) out->AddErrno(FindingCode::kStoreInaccessible, r.store.error);
  // ENOTDIR from an entry's lstat means the store in its path is not a directory.
  auto not_directory = [](const Snapshot& s) { return s.inaccessible() && s.error == kEnotdir; };
  // This requires the store's own lstat to have succeeded; an absent or inaccessible store has its
  // own finding.
  if (r.store.present() && (not_directory(r.lock) || not_directory(r.active))) {
    out->Add(FindingCode::kStoreNotDirectory);
  }
  if (r.lock.present()) out->Add(FindingCode::kLockPresent);
  // The lock and the marker are looked up through the store, so their failure is skipped when the
  // store itself is inaccessible.
  if (r.lock.inaccessible() && !r.store.inaccessible()) {
    out->AddErrno(FindingCode::kLockInaccessible, r.lock.error);
  }
  if (r.active.present()) out->Add(FindingCode::kActivePresent);
  if (r.active.inaccessible() && !r.store.inaccessible()) {
    out->AddErrno(FindingCode::kActiveInaccessible, r.active.error);
  }
}

// True when the finding's reason is an errno value.
bool ErrnoReason(const Finding& f) { return f.word == nullptr && f.members == 0 && f.error >= 0; }
// Compares the finding's word as text; a finding with no word never matches.
bool Is(const Finding& f, const char* word) {
  return f.word != nullptr && std::string_view(f.word) == word;
}

// Links each finding to the finding of the same report that accounts for
// it, by the first rule that matches. Access is checked for the effective
// uid, so only a non-root euid accounts for a refusal.
void LinkCauses(const Report& r, Findings* findings) {
  static const Expectations kNone;
  const Side sides[] = {SourceSide(r, kNone), PayloadSide(r, kNone)};
  auto present = [&](FindingCode code) { return findings->find(code) != nullptr; };
  const Finding* refused = findings->find(FindingCode::kCaptureRefused);
  // True when the capture refused the source as "type-or-changed", the source is present, and no
  // member differs. Only its type is then left to explain the refusal.
  const bool source_not_regular = refused != nullptr && Is(*refused, "type-or-changed") &&
                                  r.source_before.present() &&
                                  differing_members(r.source_before, r.source_after) == 0;
  for (int i = 0; i < findings->count; ++i) {
    Finding& f = findings->items[i];
    auto cause = [&](FindingCode code) {
      f.has_cause = true;
      f.cause = code;
    };
    const FindingCode c = f.code;
    // Permission errors go back to not-root only for a non-root euid. As root, finding_message
    // adds the SELinux hint instead.
    if (ErrnoReason(f) && (f.error == kEacces || f.error == kEperm) && r.euid != 0 &&
        present(FindingCode::kNotRoot)) {
      cause(FindingCode::kNotRoot);
      continue;
    }
    // ELOOP from the label query or the source digest follows from the capture's "symlink"
    // refusal.
    if ((c == FindingCode::kLabelProbeFailed || c == FindingCode::kSourceDigestFailed) &&
        f.error == kEloop) {
      const Finding* refused = findings->find(FindingCode::kCaptureRefused);
      if (refused != nullptr && Is(*refused, "symlink")) {
        cause(FindingCode::kCaptureRefused);
        continue;
      }
    }
    // What stands at the payload accounts for its digest.
    if (c == FindingCode::kPayloadDigestFailed && f.error == kEloop &&
        present(FindingCode::kPayloadSymlink)) {
      cause(FindingCode::kPayloadSymlink);
      continue;
    }
    if (c == FindingCode::kPayloadDigestRefused && present(FindingCode::kPayloadEmptyOrSpecial)) {
      cause(FindingCode::kPayloadEmptyOrSpecial);
      continue;
    }
    // A source refused for its type, with snapshots that agree, is not a
    // regular file: its label and digest findings follow from that.
    if (source_not_regular &&
        (c == FindingCode::kSourceUnlabelled || c == FindingCode::kLabelProbeFailed ||
         c == FindingCode::kSourceDigestRefused || c == FindingCode::kSourceDigestFailed)) {
      cause(FindingCode::kCaptureRefused);
      continue;
    }
    // A "type-or-changed" refusal goes back to source-changed when that finding is listed.
    if (c == FindingCode::kCaptureRefused && Is(f, "type-or-changed") &&
        present(FindingCode::kSourceChanged)) {
      cause(FindingCode::kSourceChanged);
      continue;
    }
    // ENOTDIR on the lock or the marker goes back to store-not-directory.
    if ((c == FindingCode::kLockInaccessible || c == FindingCode::kActiveInaccessible) &&
        f.error == kEnotdir && present(FindingCode::kStoreNotDirectory)) {
      cause(FindingCode::kStoreNotDirectory);
      continue;
    }
    // A "changed" refusal goes back to the side's change finding. An unverified digest goes back
    // to the first present of absent, inaccessible, refused and failed. Example: an absent payload
    // with an expected digest makes payload-digest-unverified point to payload-absent.
    for (const Side& side : sides) {
      if (c == side.refused && Is(f, "changed") && present(side.changed)) {
        cause(side.changed);
      } else if (c == side.unverified) {
        for (FindingCode why : {side.absent, side.inaccessible, side.refused, side.failed}) {
          if (present(why)) {
            cause(why);
            break;
          }
        }
      }
    }
  }
}

// "size 3 → 5, mtime changed", for a path that changed during the run.
std::string Changes(const Snapshot& b, const Snapshot& a) {
  // The three cases with a failed lstat come first, since they have no metadata to compare.
  if (b.present() && !a.present()) return "lstat failed afterwards with " + errno_text(a.error);
  if (!b.present() && a.present()) return "it appeared";
  if (!b.present()) return "lstat's error " + errno_text(b.error) + " → " + errno_text(a.error);
  std::string text;
  // Joins the parts with ", ".
  auto add = [&](const std::string& part) { text += (text.empty() ? "" : ", ") + part; };
  if (b.dev != a.dev) add(text_format("device %" PRIu64 " → %" PRIu64, b.dev, a.dev));
  if (b.inode != a.inode) add(text_format("inode %" PRIu64 " → %" PRIu64, b.inode, a.inode));
  if (b.uid != a.uid) add(text_format("owner %" PRIu32 " → %" PRIu32, b.uid, a.uid));
  if (b.gid != a.gid) add(text_format("group %" PRIu32 " → %" PRIu32, b.gid, a.gid));
  if (b.mode != a.mode) add("mode " + octal_mode(b.mode) + " → " + octal_mode(a.mode));
  if (b.links != a.links) add(text_format("links %" PRIu64 " → %" PRIu64, b.links, a.links));
  if (b.size != a.size) add(text_format("size %" PRId64 " → %" PRId64, b.size, a.size));
  // Seconds and nanoseconds make one part, printed without values. When nothing differs the result
  // is "".
  if (b.mtime_sec != a.mtime_sec || b.mtime_nsec != a.mtime_nsec) add("mtime changed");
  if (b.ctime_sec != a.ctime_sec || b.ctime_nsec != a.ctime_nsec) add("ctime changed");
  return text;
}

// Only store, lock and active codes have a fixed path here. The "" for any other code tells
// MessageOf to use the source or payload path instead.
std::string PathOf(FindingCode code) {
  switch (code) {
    case FindingCode::kStoreAbsent:
    case FindingCode::kStoreInaccessible:
    case FindingCode::kStoreNotDirectory:
      return kStorePath;
    case FindingCode::kLockPresent:
    case FindingCode::kLockInaccessible:
      return kLockPath;
    case FindingCode::kActivePresent:
    case FindingCode::kActiveInaccessible:
      return kActivePath;
    default:
      return "";
  }
}

// Chooses the message by matching f.code against the side's refused, failed and mismatch codes.
// Any other code reaching here is taken to be the side's unverified code.
std::string DigestMessage(const Side& side, const Finding& f) {
  const Snapshot& b = side.before;
  if (f.code == side.refused) {
    // A refused finding always carries a word set by DigestFindings.
    const std::string word = f.word;
    if (word == "links") {
      return text_format("%" PRIu64 " links (a directory, or a file with hard links): only "
                    "single-link regular files are digested",
                    b.links);
    }
    if (word == "empty") {
      return "size 0: an empty file, or not a regular file (a named pipe, say); neither is "
             "digested";
    }
    if (word == "too-large") {
      return text_format("size %" PRId64 " is above 41943040 bytes (40 MiB), the largest digested",
                    b.size);
    }
    if (word == "changed") {
      return Changes(side.before, side.after) + " during the run: no digest of a moving file";
    }
    // "type-or-changed" and any other word end here.
    return "not digested: not a regular file, or it changed while it was read";
  }
  if (f.code == side.failed) return "the digest failed with " + errno_text(f.error);
  // The number of expected values picks the wording. One value is named; two or more give a count,
  // e.g. "none of the 2 expected SHA-256 values could be checked: no digest".
  const size_t given = side.expected.size();
  if (f.code == side.mismatch) {
    const std::string actual = "SHA-256 " + std::string(side.hash.hex());
    if (given == 1) return actual + " is not the expected " + side.expected[0];
    return actual + " differs from every expected digest (" + std::to_string(given) +
           " given)";
  }
  if (given == 1) {
    return "the expected SHA-256 " + side.expected[0] + " could not be checked: no digest";
  }
  return "none of the " + std::to_string(given) +
         " expected SHA-256 values could be checked: no digest";
}

// Example: uid 2000 with euid 2000 gives "run as uid 2000, not root: it sees only what uid 2000
// may see". uid 2000 with euid 0 takes the first branch, and uid 0 with euid 2000 the last.
std::string NotRootMessage(uint32_t uid, uint32_t euid) {
  if (euid == 0) {
    return text_format("run as uid %" PRIu32 " with euid 0: access is checked as root, so it "
                  "sees what root may see, but the real uid is not root",
                  uid);
  }
  if (uid == euid) {
    return text_format("run as uid %" PRIu32 ", not root: it sees only what uid %" PRIu32
                  " may see",
                  uid, uid);
  }
  return text_format("run as uid %" PRIu32 ", euid %" PRIu32 ", not root: access is checked "
                "for euid %" PRIu32 ", so it sees only what that user may see",
                uid, euid, euid);
}

// A capture refused for its type: with snapshots that agree, the source is
// not a regular file, and its links and size narrow down what it is.
std::string NotRegularMessage(const Report& r) {
  const Snapshot& b = r.source_before;
  // kNothing and kChanged leave the type unknown. kSymlink, kTooLarge, kNotRegular and kFile fall
  // to the plain default.
  switch (WhatStands(b, r.source_after, r.source_hash, false)) {
    case AtPath::kNothing:
    case AtPath::kChanged:
      return "the source is not a regular file, or it changed between lstat and open";
    case AtPath::kLinks:
      return text_format("the source is not a regular file, and it has %" PRIu64
                         " links: a directory, or another kind of file with hard links (a "
                         "named pipe, say)",
                         b.links);
    case AtPath::kEmptyOrSpecial:
      return "the source is not a regular file, and its size is 0: a named pipe or a device "
             "node, say";
    default:
      return "the source is not a regular file";
  }
}

// Called only for payload-symlink and payload-empty-or-special. A size of 0 separates an
// empty-or-special payload from one the digest refused with data in it.
std::string PayloadTypeMessage(const Report& r, FindingCode code) {
  const std::string path = kPayloadPath;
  if (code == FindingCode::kPayloadSymlink) {
    return path + " is a symbolic link: opening it without following links gave " +
           errno_text(kEloop) + ", and a staged update is the file itself";
  }
  if (r.payload_before.size == 0) {
    return path + " is empty or not a regular file (a named pipe, say): its size is 0, and "
           "an empty file and a named pipe look alike in a report";
  }
  return path + text_format(" is not a regular file: the digest refused it with 1 link, "
                            "%" PRId64 " bytes and no change during the run",
                            r.payload_before.size);
}

// Declared here so finding_message can call it; it is defined after the public functions.
std::string MessageOf(const Finding& f, const Report& r, const Expectations& expected);

}  // namespace

// There is no range check; code must be a catalogue code.
const FindingInfo& finding_info(FindingCode code) { return kCatalogue[static_cast<int>(code)]; }

// An exact, case-sensitive name search. On no match it returns false and leaves *code unchanged.
bool finding_code_by_name(std::string_view name, FindingCode* code) {
  for (int i = 0; i < kFindingCodeCount; ++i) {
    if (name == kCatalogue[i].code) {
      *code = static_cast<FindingCode>(i);
      return true;
    }
  }
  return false;
}

// Gives the general advice indexed like finding_info; next_step's fallback.
const char* finding_next_step(FindingCode code) { return kNextSteps[static_cast<int>(code)]; }

// A failed digest or an empty list gives false. The hex text must match an expected value exactly,
// letter case included.
bool digest_expected(const Digest& digest, const std::vector<std::string>& expected) {
  if (!digest.ok) return false;
  for (const std::string& value : expected) {
    if (digest.hex() == value) return true;
  }
  return false;
}

// Returns the first finding with the code, or nullptr. With duplicate codes, only the first can be
// named as a cause.
const Finding* Findings::find(FindingCode code) const {
  for (const Finding& f : *this) {
    if (f.code == code) return &f;
  }
  return nullptr;
}

// Returns false and leaves *severity untouched when there are no findings. Otherwise it keeps the
// highest severity, starting from kNote.
bool Findings::worst(Severity* severity) const {
  if (count == 0) return false;
  *severity = Severity::kNote;
  for (const Finding& f : *this) {
    if (finding_info(f.code).severity > *severity) *severity = finding_info(f.code).severity;
  }
  return true;
}

// Counts exact matches, so problems are not counted as warnings.
int Findings::count_of(Severity severity) const {
  int n = 0;
  for (const Finding& f : *this) n += finding_info(f.code).severity == severity ? 1 : 0;
  return n;
}

namespace {

// Depth bounds the walk: a chain of causes is at most as long as the
// catalogue, and the bound also guards a loop.
Severity TreeSeverity(const Findings& findings, const Finding& root, int depth) {
  // The worst severity of root and of every finding linked to it, directly or through others.
  // Example: not-root (a note) with source-inaccessible (a problem) linked to it gives kProblem.
  Severity worst = finding_info(root.code).severity;
  if (depth >= kFindingCodeCount) return worst;
  for (const Finding& f : findings) {
    // Skipping root itself keeps a finding whose cause is its own code from recursing on itself.
    if (f.has_cause && f.cause == root.code && &f != &root) {
      const Severity below = TreeSeverity(findings, f, depth + 1);
      if (below > worst) worst = below;
    }
  }
  return worst;
}

}  // namespace

const Finding& root_cause_of(const Findings& findings, const Finding& f) {
  // Follows the causes by code, resolving each with find, so the first finding with that code is
  // the next link. It stops at a finding without a cause or at a code not in the list; an uncaused
  // f is its own root.
  const Finding* at = &f;
  // A chain is at most as long as the catalogue; the bound also guards a loop.
  for (int i = 0; i < kFindingCodeCount && at->has_cause; ++i) {
    const Finding* cause = findings.find(at->cause);
    if (cause == nullptr) break;
    at = cause;
  }
  return *at;
}

bool from_how_run(const Findings& findings, const Finding& f) {
  // The not-root finding itself gives false, since it has no cause; only findings that lead back
  // to it count.
  return f.has_cause && root_cause_of(findings, f).code == FindingCode::kNotRoot;
}

Severity tree_severity(const Findings& findings, const Finding& root) {
  return TreeSeverity(findings, root, 0);
}

// Collects the uncaused findings grouped by their tree severity: problems first, then warnings,
// then notes, in list order within a group. It relies on note being 0 and problem the highest
// value. Each finding lands in at most one group, so roots needs no more slots than there are
// findings.
int root_causes(const Findings& findings, const Finding* roots[kFindingCodeCount]) {
  int count = 0;
  for (int severity = static_cast<int>(Severity::kProblem); severity >= 0; --severity) {
    for (const Finding& f : findings) {
      if (!f.has_cause && static_cast<int>(tree_severity(findings, f)) == severity) {
        roots[count++] = &f;
      }
    }
  }
  return count;
}

// The severity that decides the answer is that of the worst findings; when
// every one of them (a warning or a problem) goes back to how the command
// was run, the report cannot say how the device stands. A note from the
// runner alone decides nothing: the run saw everything it looked at.
Verdict report_verdict(const Findings& findings) {
  Severity worst;
  // No findings at all is a healthy report.
  if (!findings.worst(&worst)) return Verdict::kHealthy;
  if (worst >= Severity::kWarning) {
    bool all_from_runner = true;
    for (const Finding& f : findings) {
      // Only findings of the worst severity are checked. A lone not-root note never makes the
      // report inconclusive, since this block needs a warning or worse.
      if (finding_info(f.code).severity != worst) continue;
      if (!from_how_run(findings, f)) all_from_runner = false;
    }
    // Example: run as uid 2000, the only problem is source-inaccessible with EACCES linked to
    // not-root, so the verdict is inconclusive.
    if (all_from_runner) return Verdict::kInconclusive;
  }
  // Maps note, warning and problem in Severity order.
  static const Verdict kBySeverity[] = {Verdict::kNote, Verdict::kWarning, Verdict::kProblem};
  return kBySeverity[static_cast<int>(worst)];
}

const char* verdict_name(Verdict verdict) {
  static const char* const kNames[kVerdictCount] = {"healthy", "note", "warning", "problem",
                                                    "inconclusive"};
  // Indexed by the Verdict value; the five names must follow the enum's order.
  return kNames[static_cast<int>(verdict)];
}

const char* severity_name(Severity severity) {
  static const char* const kNames[] = {"note", "warning", "problem"};
  return kNames[static_cast<int>(severity)];
}

const char* area_name(Area area) {
  static const char* const kNames[kAreaCount] = {"runner", "source", "payload",
                                                 "store",  "lock",   "active"};
  return kNames[static_cast<int>(area)];
}

// Builds the mask of members that differ between b (before) and a (after). When only one lstat
// succeeded, every metadata bit is set.
uint32_t differing_members(const Snapshot& b, const Snapshot& a) {
  uint32_t members = 0;
  if (b.result != a.result) members |= kResult;
  if (b.error != a.error) members |= kErrno;
  if (b.present() != a.present()) {
    // The metadata stands in one of them only.
    return members | kDev | kInode | kUid | kGid | kMode | kLinks | kSize | kMtimeSec |
           kMtimeNsec | kCtimeSec | kCtimeNsec;
  }
  // Both lstat calls failed, so only the result and errno bits can be set.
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

// Names the set bits lowest first, joined by commas without spaces: kSize | kMtimeSec gives
// "size,mtime_sec".
std::string differing_member_names(uint32_t members) {
  std::string names;
  for (int i = 0; i < 13; ++i) {
    if ((members & (1u << i)) == 0) continue;
    if (!names.empty()) names += ',';
    names += kMemberNames[i];
  }
  return names;
}

void derive_findings(const Report& r, const Expectations& expected, Findings* findings) {
  // Rule order is the list's order. LinkCauses runs last, so every finding a cause might name is
  // already listed.
  Collector out(findings);
  // Either a non-root uid or a non-root euid gives the note.
  if (r.uid != 0 || r.euid != 0) out.Add(FindingCode::kNotRoot);
  const Side source = SourceSide(r, expected);
  const Side payload = PayloadSide(r, expected);
  PathFindings(source, &out);
  CaptureFindings(r, &out);
  LabelFindings(r, &out);
  DigestFindings(source, &out);
  PathFindings(payload, &out);
  DigestFindings(payload, &out);
  StoreFindings(r, &out);
  LinkCauses(r, findings);
}

// The reason is chosen in priority order: the word, then the changed member names, then the
// errno's name from linux_errno_name or its decimal number. A negative error with nothing else
// gives "".
std::string finding_reason(const Finding& f) {
  if (f.word != nullptr) return f.word;
  if (f.members != 0) return differing_member_names(f.members);
  if (f.error >= 0) {
    const char* name = linux_errno_name(f.error);
    return name != nullptr ? name : std::to_string(f.error);
  }
  return "";
}

std::string octal_mode(uint32_t mode) { return text_format("0%03o", mode); }

std::string finding_message(const Finding& f, const Report& r, const Expectations& expected) {
  std::string message = MessageOf(f, r, expected);
  // With euid 0, an EACCES or EPERM is not put down to the user's rights, so the hint points to
  // policy or mount denials instead.
  if (ErrnoReason(f) && (f.error == kEacces || f.error == kEperm) && r.euid == 0) {
    message += "; as root, so the SELinux policy or a mount denied it (on a device: dmesg | "
               "grep avc, or logcat -b events | grep avc)";
  }
  return message;
}

namespace {

// Builds the finding's main sentence from the report, reading the snapshots, probe and capture
// rather than the finding alone for most codes.
std::string MessageOf(const Finding& f, const Report& r, const Expectations& expected) {
  const Side source = SourceSide(r, expected);
  const Side payload = PayloadSide(r, expected);
  const std::string word = f.word != nullptr ? f.word : "";
  switch (f.code) {
    case FindingCode::kNotRoot:
      return NotRootMessage(r.uid, r.euid);
    case FindingCode::kSourceAbsent:
    case FindingCode::kPayloadAbsent:
      return std::string(f.code == FindingCode::kSourceAbsent ? source.path : payload.path) +
             " does not exist";
    case FindingCode::kSourceInaccessible:
    case FindingCode::kPayloadInaccessible:
    case FindingCode::kStoreInaccessible:
    case FindingCode::kLockInaccessible:
    case FindingCode::kActiveInaccessible: {
      std::string path = PathOf(f.code);
      // PathOf gives "" for the source and payload codes, which use the side's path.
      if (path.empty()) {
        path = f.code == FindingCode::kSourceInaccessible ? source.path : payload.path;
      }
      std::string text = "lstat of " + path + " failed with " + errno_text(f.error);
      // ENOTDIR on the lock or the marker means the store in its path is not a directory.
      if ((f.code == FindingCode::kLockInaccessible ||
           f.code == FindingCode::kActiveInaccessible) && f.error == kEnotdir) {
        text += std::string(": the store ") + kStorePath + " is not a directory";
      }
      return text;
    }
    case FindingCode::kSourceChanged:
      return Changes(r.source_before, r.source_after) + " during the run";
    case FindingCode::kPayloadChanged:
      return Changes(r.payload_before, r.payload_after) + " during the run";
    case FindingCode::kCaptureCloseFailed:
      return text_format("the capture read a label of %" PRIu64
                    " bytes, but closing the source failed with ",
                    r.capture.security_context_bytes) +
             errno_text(f.error);
    case FindingCode::kCaptureRefused:
      if (word == "symlink") {
        return "the source is a symbolic link: the capture refused it with " +
               errno_text(kEinval) + " without opening it, and opening it without following "
               "links for the label query gave " + errno_text(kEloop);
      }
      if (word == "owner") {
        return text_format("the source is owned by uid %" PRIu32 ", not root", r.source_before.uid);
      }
      if (word == "mode") {
        return "mode " + octal_mode(r.source_before.mode) + " is not one of 0700, 0750, 0755";
      }
      if (word == "label-size") {
        // Prints the label length the probe read.
        return text_format("the label is %" PRId64 " bytes: only 1 to 4096 bytes are captured",
                      r.probe.size);
      }
      return NotRegularMessage(r);
    case FindingCode::kCaptureFailed:
      return "the capture failed with " + errno_text(f.error);
    case FindingCode::kPayloadSymlink:
    case FindingCode::kPayloadEmptyOrSpecial:
      return PayloadTypeMessage(r, f.code);
    case FindingCode::kSourceUnlabelled:
      return "the source has no SELinux label (ENODATA (61))";
    case FindingCode::kSourceXattrUnsupported:
      return "the source's filesystem holds no extended attributes (EOPNOTSUPP (95)), so no "
             "SELinux label";
    case FindingCode::kLabelProbeFailed:
      return (r.probe.open_errno != 0 ? "opening the source for the label query failed with "
                                      : "the label query failed with ") +
             errno_text(f.error);
    case FindingCode::kLabelMismatch: {
      // A failed query (size -1) shows as 0, the same count LabelFindings compares.
      const int64_t probe_bytes = r.probe.size >= 0 ? r.probe.size : 0;
      return text_format("the capture kept a label of %" PRIu64
                    " bytes, the direct query found %" PRId64,
                    r.capture.security_context_bytes, probe_bytes);
    }
    case FindingCode::kStoreAbsent:
      return PathOf(f.code) + " does not exist: no transaction is stored";
    case FindingCode::kStoreNotDirectory:
      return PathOf(f.code) + " is not a directory: lstat of the entries in it failed with " +
             errno_text(kEnotdir) + ", and it can hold no transaction";
    case FindingCode::kLockPresent:
      return PathOf(f.code) + " exists";
    case FindingCode::kActivePresent:
      return PathOf(f.code) +
             " exists: a transaction is running, or one was interrupted and left its marker";
    // The digest codes fall through to DigestMessage. The side is chosen by code value, since
    // every source digest code precedes payload-absent in catalogue order.
    default:
      break;
  }
  // Only the digest codes are left.
  return DigestMessage(f.code <= FindingCode::kSourceDigestUnverified ? source : payload, f);
}

}  // namespace

// Gives specific steps for some findings and otherwise falls back to the catalogue's general
// advice. The loop tries the source side, then the payload side.
std::string next_step(const Finding& f, const Report& r) {
  static const Expectations kNone;
  for (const Side& side : {SourceSide(r, kNone), PayloadSide(r, kNone)}) {
    const std::string path = side.path;
    const uint64_t inode = side.before.inode;
    if (f.code == side.changed) {
      std::string members;
      // Turns "size,mtime_sec" into "size, mtime_sec".
      for (char c : differing_member_names(f.members)) members += c == ',' ? ", " : std::string(1, c);
      return path + " changed during the run (" + members + " moved): run again when " +
             (side.has_type_codes ? "no update is being staged" : "no update is installing");
    }
    if (f.code == side.refused && Is(f, "links")) {
      // Example: a payload with inode 1234 gives "find /data -xdev -inum 1234".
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
    // kNothing and kChanged give no settled picture of the source, so they fall through to the
    // catalogue's advice.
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
  // Only a payload of size 0 gets this step; one refused with data in it falls through to the
  // catalogue text.
  if (f.code == FindingCode::kPayloadEmptyOrSpecial && r.payload_before.size == 0) {
    return std::string("ls -l ") + kPayloadPath +
           " shows whether it is an empty file or a named pipe; stage the update file itself "
           "again";
  }
  return finding_next_step(f.code);
}
