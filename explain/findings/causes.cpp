// SPDX-License-Identifier: Apache-2.0
#include "findings.h"

#include "rules.h"

namespace findings_rules {

// Binds the report's source snapshots, its digest and the expected source digests to the source's
// finding codes. has_type_codes is false, so PathFindings returns before it reads the last two
// codes. For the source, the capture's and the label query's findings tell what stands at the path
// instead.
Side SourceSide(const Report& r, const Expectations& e) {
  return {kSourcePath, r.source_before, r.source_after, r.source_hash,
          e.source_sha256, FindingCode::kSourceAbsent, FindingCode::kSourceInaccessible,
          FindingCode::kSourceChanged, FindingCode::kSourceDigestRefused,
          FindingCode::kSourceDigestFailed, FindingCode::kSourceDigestMismatch,
          FindingCode::kSourceDigestUnverified, false, FindingCode::kNotRoot,
          FindingCode::kNotRoot, "/system"};
}

// The payload counterpart. has_type_codes is true, so PathFindings also gives payload-symlink and
// payload-empty-or-special. "/data" is the tree next_step searches for other names of the
// payload's inode.
Side PayloadSide(const Report& r, const Expectations& e) {
  return {kPayloadPath, r.payload_before, r.payload_after,
          r.payload_hash, e.payload_sha256, FindingCode::kPayloadAbsent,
          FindingCode::kPayloadInaccessible, FindingCode::kPayloadChanged,
          FindingCode::kPayloadDigestRefused, FindingCode::kPayloadDigestFailed,
          FindingCode::kPayloadDigestMismatch, FindingCode::kPayloadDigestUnverified, true,
          FindingCode::kPayloadSymlink, FindingCode::kPayloadEmptyOrSpecial, "/data"};
}

namespace {

// WhatStands with the snapshots' comparison already made: a report's rules
// ask it of the same pair several times.
AtPath Stands(const Snapshot& before, bool changed, const Digest& hash, bool opened_as_link) {
  // The first test that matches decides, so the order matters. A file with 2 links and size 0 is
  // kLinks, not kEmptyOrSpecial. A digest that failed with ELOOP makes the path kSymlink whatever
  // its size.
  if (!before.present()) return AtPath::kNothing;
  if (changed) return AtPath::kChanged;
  if (opened_as_link || (!hash.ok && hash.error == kEloop)) return AtPath::kSymlink;
  if (before.links >= 2) return AtPath::kLinks;
  if (before.size > kMaxDigestFileSize) return AtPath::kTooLarge;
  if (before.size == 0) return AtPath::kEmptyOrSpecial;
  // A refused digest (ok false, error 0) reaching this test is for an unchanged file with exactly
  // one link and 1 byte to 40 MiB. Zero links already counted as a change, so only the file's type
  // is left to blame.
  if (!hash.ok && hash.error == 0) return AtPath::kNotRegular;
  return AtPath::kFile;
}

}  // namespace

AtPath WhatStands(const Snapshot& before, const Snapshot& after, const Digest& hash,
                  bool opened_as_link) {
  // Compares the pair only when before is present, since Stands returns kNothing first otherwise.
  // Changed also counts a snapshot with 0 links as a change, even when both snapshots agree.
  return Stands(before, before.present() && Changed(before, after), hash, opened_as_link);
}

AtPath WhatStands(const Side& side) {
  // Passes false for opened_as_link, so a link shows here only through the digest's ELOOP.
  return WhatStands(side.before, side.after, side.hash, false);
}

// A failure code that the before snapshot already accounts for: its own
// lstat failed the same way, and the path's finding says so.
bool ExplainedBy(const Snapshot& before, int32_t error) {
  // Example: lstat failed with ENOENT and the digest then failed with ENOENT too. The path's
  // absent finding already tells this, so the digest gets no failed finding of its own. A
  // different errno still gets one.
  return before.result != 0 && before.error == error;
}

// lstat saw an inode that had lost its last name while it was looked at. This counts as a change
// even between equal snapshots.
bool Unlinked(const Snapshot& s) { return s.present() && s.links == 0; }

bool Changed(const Snapshot& before, const Snapshot& after) {
  return differing_members(before, after) != 0 || Unlinked(before) || Unlinked(after);
}

bool LooksLikeSymlink(const Snapshot& s) {
  // The report carries no file type, so a link is inferred from what lstat shows for a symbolic
  // link on Linux. That is permission bits 0777 and one link, with the size being the target's
  // length, accepted here from 1 to 4095 bytes. Example: 0777, 1 link and size 27 match.
  return s.present() && s.mode == 0777 && s.links == 1 && s.size >= 1 && s.size < 4096;
}

bool EntryShowsStoreNoDirectory(const Snapshot& entry) {
  // ENOTDIR from an entry's lstat means a component of its path, the store, is not a directory.
  return entry.inaccessible() && entry.error == kEnotdir;
}

// The order decides. The entries' ENOTDIR outranks the store's own metadata, and 0 links means the
// store vanished as it was looked at. The symlink look comes next, and it requires exactly 1 link,
// so it must precede kOneLink. Only 2 or more links give kDirectory.
AtStore WhatStandsAtStore(const Report& r) {
  const Snapshot& s = r.store;
  if (!s.present()) return AtStore::kNothing;
  if (EntryShowsStoreNoDirectory(r.lock) || EntryShowsStoreNoDirectory(r.active)) {
    return AtStore::kNoDirectory;
  }
  if (s.links == 0) return AtStore::kUnlinked;
  if (LooksLikeSymlink(s)) return AtStore::kSymlink;
  if (s.links == 1) return AtStore::kOneLink;
  return AtStore::kDirectory;
}

bool StoreOpenToOthers(const Snapshot& store) {
  // The store is open when it is not owned by root, or when group or others may write to it. A
  // root-owned 0775 store has bit 020 set and is open; a root-owned 0755 store is not.
  return store.uid != 0 || (store.mode & 022) != 0;
}

// The reason is an errno value only when the finding carries neither a word nor a changed-members
// mask.
bool ErrnoReason(const Finding& f) { return f.word == nullptr && f.members == 0 && f.error >= 0; }
// A finding with no word never matches.
bool Is(const Finding& f, const char* word) {
  return f.word != nullptr && std::string_view(f.word) == word;
}

}  // namespace findings_rules

using namespace findings_rules;

namespace {

// Only an exact match counts, so extra bits fail. 04755 and 0644 both give false, and
// CaptureFindings then says "mode".
bool ModeAccepted(uint32_t mode) {
  for (uint32_t accepted : kAcceptedModes) {
    if (mode == accepted) return true;
  }
  return false;
}


// Appends findings in the order the rule functions run. That order is the list's order, and it
// decides which finding find returns first for a code.
class Collector {
 public:
  // Clearing the count on construction makes each derive_findings call start from an empty list,
  // even when findings is reused.
  explicit Collector(Findings* findings) : findings_(findings) { findings_->count = 0; }
  const Finding* Find(FindingCode code) const { return findings_->find(code); }
  Finding& Add(FindingCode code) {
    // Resets the whole slot to a fresh Finding with only the code set, so no reason or cause from
    // an earlier use lingers. The caller sets the reason through the returned reference.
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
  // Absent and inaccessible come from the before snapshot alone. The change finding compares the
  // pair.
  if (side.before.absent()) out->Add(side.absent);
  if (side.before.inaccessible()) out->AddErrno(side.inaccessible, side.before.error);
  uint32_t members = differing_members(side.before, side.after);
  // Snapshots alike but without a link: the links member shows the change.
  if (members == 0 && (Unlinked(side.before) || Unlinked(side.after))) members = kLinks;
  // The finding keeps the mask, so finding_reason and next_step can name the members that moved.
  if (members != 0) out->Add(side.changed).members = members;
  if (!side.has_type_codes) return;
  // Reuses the mask already computed, including the links adjustment, instead of comparing the
  // pair again.
  const AtPath at = Stands(side.before, members != 0, side.hash, false);
  if (at == AtPath::kSymlink) out->Add(side.symlink);
  // Empty and not-regular share the one special code; the payload's message tells them apart by
  // size.
  if (at == AtPath::kEmptyOrSpecial || at == AtPath::kNotRegular) out->Add(side.special);
}

// A digest with ok false and error 0 was refused and gets a word; one with an errno failed. When
// expected digests are given, a taken digest may mismatch. A missing digest is unverified even
// beside a refused or failed finding, and LinkCauses then links the two.
void DigestFindings(const Side& side, Collector* out) {
  const Digest& hash = side.hash;
  if (!hash.ok && hash.error == 0) {
    const Snapshot& b = side.before;
    const char* word = "type-or-changed";
    // A path replaced during the run is told by its change: its other
    // facts are of a file that may be gone.
    if (b.present() && Changed(side.before, side.after)) {
      word = "changed";
    } else if (b.present() && b.links != 1) {
      word = "links";
    } else if (b.present() && b.size == 0) {
      word = "empty";
    } else if (b.present() && b.size > kMaxDigestFileSize) {
      word = "too-large";
    } else if (Changed(side.before, side.after)) {
      word = "changed";
    }
    out->AddWord(side.refused, word);
  }
  // Skipped when the before lstat failed with the same errno, which the path's own finding already
  // reports.
  if (!hash.ok && hash.error != 0 && !ExplainedBy(side.before, hash.error)) {
    out->AddErrno(side.failed, hash.error);
  }
  if (!side.expected.empty() && hash.ok && !digest_expected(hash, side.expected)) {
    out->Add(side.mismatch);
  }
  if (!side.expected.empty() && !hash.ok) out->Add(side.unverified);
}

// Three disjoint cases. A label read but a capture not ok means closing failed. EINVAL with no
// label means a refusal. Any other errno with no label is a failure, unless lstat failed the same
// way.
void CaptureFindings(const Report& r, Collector* out) {
  const CaptureOutcome& c = r.capture;
  const LabelProbe& probe = r.probe;
  const Snapshot& before = r.source_before;
  if (!c.ok && c.has_security_context) out->AddErrno(FindingCode::kCaptureCloseFailed, c.error);
  if (!c.ok && c.error == kEinval && !c.has_security_context) {
    const char* word = "type-or-changed";
    // The word is the first reason that matches: ELOOP from the label query's open, then owner,
    // then mode, then a probed label size of 0 or above kMaxLabelBytes. Example: a root-owned file
    // of mode 0644 with a readable label gives "mode".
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
  if (!c.ok && c.error != kEinval && !c.has_security_context && !ExplainedBy(before, c.error)) {
    out->AddErrno(FindingCode::kCaptureFailed, c.error);
  }
}

void LabelFindings(const Report& r, Collector* out) {
  const LabelProbe& probe = r.probe;
  // A probe size of -1 means the query failed with probe.error. ENODATA and EOPNOTSUPP are answers
  // about the label; any other errno is a failed probe.
  const bool opened = probe.open_errno == 0;
  // A label of 1 byte is its terminating NUL alone (or one character, which
  // no SELinux label is): as good as none.
  const bool empty_label = (opened && probe.size == 1) ||
                           (r.capture.has_security_context &&
                            r.capture.security_context_bytes == 1);
  if ((opened && probe.size == -1 && probe.error == kEnodata) || empty_label) {
    out->Add(FindingCode::kSourceUnlabelled);
  }
  if (opened && probe.size == -1 && probe.error == kEopnotsupp) {
    out->Add(FindingCode::kSourceXattrUnsupported);
  }
  // An open failure that the lstat already failed with adds nothing. Once the source is opened,
  // only an unexplained query errno is listed.
  if (!opened && !ExplainedBy(r.source_before, probe.open_errno)) {
    out->AddErrno(FindingCode::kLabelProbeFailed, probe.open_errno);
  } else if (opened && probe.size == -1 && probe.error != kEnodata &&
             probe.error != kEopnotsupp) {
    out->AddErrno(FindingCode::kLabelProbeFailed, probe.error);
  }

  const CaptureOutcome& c = r.capture;
  // Sizes are compared only where both are known. The capture must have succeeded or read a label.
  // The probe must have read a size or learned there is none, which counts as 0 bytes.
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
  // Example: the capture kept 32 bytes and the probe got ENODATA, so probe_bytes stays 0 and
  // label-mismatch is added beside source-unlabelled.
  if (capture_known && probe_known && c.security_context_bytes != probe_bytes) {
    out->Add(FindingCode::kLabelMismatch);
  }
}

void StoreFindings(const Report& r, Collector* out) {
  if (r.store.absent()) out->Add(FindingCode::kStoreAbsent);
  if (r.store.inaccessible()) out->AddErrno(FindingCode::kStoreInaccessible, r.store.error);
  const AtStore at = WhatStandsAtStore(r);
  // A single-link store counts as no directory, as does one whose entries' lookups gave ENOTDIR.
  if (at == AtStore::kNoDirectory || at == AtStore::kOneLink) {
    out->Add(FindingCode::kStoreNotDirectory);
  }
  if (r.lock.present()) out->Add(FindingCode::kLockPresent);
  // The lock and the marker are looked up through the store, so their failure is not listed again
  // when the store itself could not be looked at.
  if (r.lock.inaccessible() && !r.store.inaccessible()) {
    out->AddErrno(FindingCode::kLockInaccessible, r.lock.error);
  }
  if (r.active.present()) out->Add(FindingCode::kActivePresent);
  if (r.active.inaccessible() && !r.store.inaccessible()) {
    out->AddErrno(FindingCode::kActiveInaccessible, r.active.error);
  }
}

// The codes added after the first catalogue, in their catalogue order:
// what stands at the source when it is empty, and what stands at the
// store, the lock and the active marker.
void LaterFindings(const Report& r, Collector* out) {
  // A capture refused for its type or as a symlink already tells what stands at the source, so
  // source-empty-or-special is not added beside it.
  const Finding* refused = out->Find(FindingCode::kCaptureRefused);
  const bool refused_for_type = refused != nullptr && (Is(*refused, "type-or-changed") ||
                                                       Is(*refused, "symlink"));
  // Empty expectations are enough here, since WhatStands reads only the snapshots and the digest.
  static const Expectations kNone;
  if (WhatStands(SourceSide(r, kNone)) == AtPath::kEmptyOrSpecial && !refused_for_type) {
    out->Add(FindingCode::kSourceEmptyOrSpecial);
  }
  const AtStore at = WhatStandsAtStore(r);
  if (at == AtStore::kSymlink) out->Add(FindingCode::kStoreSymlink);
  if (at == AtStore::kDirectory && StoreOpenToOthers(r.store)) {
    out->Add(FindingCode::kStoreUnprotected);
  }
  // One snapshot each: a change shows only where the store and its entries
  // disagree, or where a name had lost its last link as it was looked at.
  const bool entry_without_store = r.store.absent() && (!r.lock.absent() || !r.active.absent());
  if (at == AtStore::kUnlinked || entry_without_store || Unlinked(r.lock) ||
      Unlinked(r.active)) {
    out->Add(FindingCode::kStoreChanged);
  }
  // Regular files both; 2 or more links: a directory, or a file with hard
  // links, which a root process writing it would write through.
  const struct {
    const Snapshot& entry;
    FindingCode symlink, not_regular;
  } kEntries[] = {
      {r.lock, FindingCode::kLockSymlink, FindingCode::kLockNotRegular},
      {r.active, FindingCode::kActiveSymlink, FindingCode::kActiveNotRegular},
  };
  // Each entry is checked on its own. A link look adds its symlink code, and 2 or more links add
  // its not-regular code.
  for (const auto& e : kEntries) {
    if (LooksLikeSymlink(e.entry)) out->Add(e.symlink);
    if (e.entry.present() && e.entry.links >= 2) out->Add(e.not_regular);
  }
}

// Links each finding to the finding of the same report that accounts for
// it, by the first rule that matches. Access is checked for the effective
// uid, so only a non-root euid accounts for a refusal.
void LinkCauses(const Report& r, Findings* findings) {
  static const Expectations kNone;
  const Side sides[] = {SourceSide(r, kNone), PayloadSide(r, kNone)};
  auto present = [&](FindingCode code) { return findings->find(code) != nullptr; };
  const Finding* refused = findings->find(FindingCode::kCaptureRefused);
  // True when the capture refused the source as "type-or-changed" while its snapshots agree. Only
  // the source's type is then left to explain the refusal.
  const bool source_not_regular = refused != nullptr && Is(*refused, "type-or-changed") &&
                                  r.source_before.present() &&
                                  !Changed(r.source_before, r.source_after);
  for (int i = 0; i < findings->count; ++i) {
    Finding& f = findings->items[i];
    auto cause = [&](FindingCode code) {
      f.has_cause = true;
      f.cause = code;
    };
    const FindingCode c = f.code;
    // Permission errors go back to not-root only when the euid was not 0. As root, finding_message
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
    if ((c == FindingCode::kLockInaccessible || c == FindingCode::kActiveInaccessible) &&
        f.error == kEnotdir && present(FindingCode::kStoreNotDirectory)) {
      cause(FindingCode::kStoreNotDirectory);
      continue;
    }
    if (c == FindingCode::kSourceDigestRefused && present(FindingCode::kSourceEmptyOrSpecial)) {
      cause(FindingCode::kSourceEmptyOrSpecial);
      continue;
    }
    // With the store gone, store-absent and an entry's failed lookup go back to store-changed,
    // which is listed when the store and its entries disagreed.
    if ((c == FindingCode::kStoreAbsent ||
         ((c == FindingCode::kLockInaccessible || c == FindingCode::kActiveInaccessible) &&
          r.store.absent())) &&
        present(FindingCode::kStoreChanged)) {
      cause(FindingCode::kStoreChanged);
      continue;
    }
    // What stands at an entry's path, or at the store it was looked up
    // through, accounts for its presence.
    const struct {
      FindingCode present, symlink, not_regular;
      const Snapshot& entry;
    } kEntries[] = {
        {FindingCode::kLockPresent, FindingCode::kLockSymlink, FindingCode::kLockNotRegular,
         r.lock},
        {FindingCode::kActivePresent, FindingCode::kActiveSymlink,
         FindingCode::kActiveNotRegular, r.active},
    };
    for (const auto& e : kEntries) {
      if (c != e.present) continue;
      // Only the first present cause is kept, trying symlink, then not-regular, then
      // store-symlink: once has_cause is set, each later one is skipped. Store-changed is tried
      // only when all three are absent.
      for (FindingCode why : {e.symlink, e.not_regular, FindingCode::kStoreSymlink}) {
        if (!f.has_cause && present(why)) cause(why);
      }
      if (!f.has_cause && Unlinked(e.entry) && present(FindingCode::kStoreChanged)) {
        cause(FindingCode::kStoreChanged);
      }
    }
    if (f.has_cause) continue;
    // A "changed" refusal goes back to the side's change finding. An unverified digest goes back
    // to the first present of absent, inaccessible, refused and failed, so an absent payload
    // outranks its failed digest.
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


}  // namespace

void derive_findings(const Report& r, const Expectations& expected, Findings* findings) {
  // The order matters. LaterFindings looks up the capture-refused finding, so it runs after
  // CaptureFindings. LinkCauses runs last, so every finding a cause might name is already listed.
  Collector out(findings);
  // Either a non-root uid or a non-root euid gives the note; NotRootMessage words the
  // combinations.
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
  LaterFindings(r, &out);
  LinkCauses(r, findings);
}
