// SPDX-License-Identifier: Apache-2.0
#include "findings.h"

#include <cinttypes>

#include "errno_names.h"
#include "rules.h"
#include "text_format.h"

using namespace findings_rules;

namespace {

// "size 3 → 5, mtime changed", for a path that changed during the run.
std::string Changes(const Snapshot& b, const Snapshot& a) {
  // The first three returns cover lstat failing at one or both looks, where no members can be
  // compared. Only when both looks succeeded is each member compared, in member order. For
  // example, a size of 3 then 5 with a moved mtime gives "size 3 → 5, mtime changed".
  if (b.present() && !a.present()) return "lstat failed afterwards with " + errno_text(a.error);
  if (!b.present() && a.present()) return "it appeared";
  if (!b.present()) return "lstat's error " + errno_text(b.error) + " → " + errno_text(a.error);
  std::string text;
  // Joins parts with ", ", so the first part has no separator in front of it.
  auto add = [&](const std::string& part) { text += (text.empty() ? "" : ", ") + part; };
  if (b.dev != a.dev) add(text_format("device %" PRIu64 " → %" PRIu64, b.dev, a.dev));
  if (b.inode != a.inode) add(text_format("inode %" PRIu64 " → %" PRIu64, b.inode, a.inode));
  if (b.uid != a.uid) add(text_format("owner %" PRIu32 " → %" PRIu32, b.uid, a.uid));
  if (b.gid != a.gid) add(text_format("group %" PRIu32 " → %" PRIu32, b.gid, a.gid));
  if (b.mode != a.mode) add("mode " + octal_mode(b.mode) + " → " + octal_mode(a.mode));
  if (b.links != a.links) add(text_format("links %" PRIu64 " → %" PRIu64, b.links, a.links));
  if (b.size != a.size) add(text_format("size %" PRId64 " → %" PRId64, b.size, a.size));
  // Seconds and nanoseconds are folded into one part that gives no values, so a change in either
  // one reads the same.
  if (b.mtime_sec != a.mtime_sec || b.mtime_nsec != a.mtime_nsec) add("mtime changed");
  if (b.ctime_sec != a.ctime_sec || b.ctime_nsec != a.ctime_nsec) add("ctime changed");
  return text;
}

// Gives the fixed path of the store, lock and active codes. Every other code gives "", and
// MessageOf then uses the source's or the payload's path from its Side.
std::string PathOf(FindingCode code) {
  switch (code) {
    case FindingCode::kStoreAbsent:
    case FindingCode::kStoreInaccessible:
    case FindingCode::kStoreNotDirectory:
    case FindingCode::kStoreSymlink:
    case FindingCode::kStoreUnprotected:
    case FindingCode::kStoreChanged:
      return kStorePath;
    case FindingCode::kLockSymlink:
    case FindingCode::kLockNotRegular:
      return kLockPath;
    case FindingCode::kActiveSymlink:
    case FindingCode::kActiveNotRegular:
      return kActivePath;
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

// What a symbolic link looks like, with a remark inside its parentheses.
std::string SymlinkLook(const char* remark = "") {
  // The remark goes just before the closing parenthesis: the default "" ends the text with
  // "holds)", and a remark such as "; a regular file of mode 0777 looks alike" is placed inside
  // the parentheses.
  return std::string("what a symbolic link looks like (its mode is always 0777, and its "
                     "size is the length of the path it holds") + remark + ")";
}
// Used both where the store has 1 link and where it looks like a symbolic link, since in both
// cases 1 link already rules out a directory.
constexpr char kDirectoryLinks[] =
    "on ext4 and f2fs, the filesystems of /data, a directory has at least 2 links";

// "mode 0777, 1 link and 13 bytes"
std::string TypeFacts(const Snapshot& s) {
  // The singular is used only for exactly 1, so 0 links reads "0 links". For example, mode 0777, 1
  // link and size 13 give "mode 0777, 1 link and 13 bytes".
  return "mode " + octal_mode(s.mode) +
         text_format(", %" PRIu64 " link%s and %" PRId64 " byte%s", s.links,
                     s.links == 1 ? "" : "s", s.size, s.size == 1 ? "" : "s");
}

// A file unlinked as it was looked at is one that was being replaced or
// removed: its inode is gone, whatever else the snapshots show.
std::string ChangedMessage(const Snapshot& b, const Snapshot& a) {
  // The two parts are independent: the members that moved, when differing_members finds any, and
  // the unlinked remark, when either look had 0 links, joined by "; " when both apply. If the
  // snapshots agree and neither look is unlinked, the result is empty.
  std::string text = differing_members(b, a) != 0 ? Changes(b, a) + " during the run" : "";
  const char* when = Unlinked(b) && Unlinked(a) ? "at both looks"
                     : Unlinked(b)              ? "at the first look"
                     : Unlinked(a)              ? "at the second look"
                                                : nullptr;
  if (when != nullptr) {
    text += std::string(text.empty() ? "" : "; ") + "0 links " + when +
            ": the file was unlinked as it was looked at, so it was being replaced or removed";
  }
  return text;
}

// What lstat of the lock and the marker, which went through the link, saw.
std::string ThroughTheLink(const Report& r) {
  // The lock and the marker are looked up by paths under the store, so when the store is a link,
  // their lstat results describe its target, not the store.
  if (r.lock.absent() && r.active.absent()) {
    return "The lock and the marker, looked up through it, are absent: it points to nothing, "
           "or to a directory without them";
  }
  return "The lock and the marker were looked up through it: they show what stands where "
         "it points, which the report does not name";
}

// The text is built from two separate checks. First the owner: it is mentioned when it is not uid
// 0. Then the mode: 022 tests the group and others write bits, and 002 picks "any user" over the
// group. For example, uid 1000 with mode 0775 gives "it is owned by uid 1000, not root, and its
// mode 0775 lets group <gid> write in it".
std::string UnprotectedMessage(const Snapshot& s) {
  std::string who;
  if (s.uid != 0) who = text_format("it is owned by uid %" PRIu32 ", not root", s.uid);
  if ((s.mode & 022) != 0) {
    who += std::string(who.empty() ? "its" : ", and its") + " mode " + octal_mode(s.mode) +
           " lets " + ((s.mode & 002) != 0 ? "any user" : text_format("group %" PRIu32, s.gid)) +
           " write in it";
  }
  return std::string(kStorePath) + ": " + who + ". Whoever may write there can plant, "
         "change or remove a transaction, its active marker or its lock, which a root process "
         "then acts on, or put a link in their place to steer root's writes";
}

// Three cases are tried in order. First, the store itself had 0 links. Second, the store was
// absent, yet the lock or the marker was not absent afterwards, so the store appeared between the
// lookups. Otherwise, the lock or the marker was unlinked.
std::string StoreChangedMessage(const Report& r) {
  if (WhatStandsAtStore(r) == AtStore::kUnlinked) {
    return std::string(kStorePath) + " had 0 links as it was looked at: it was being removed "
           "or replaced during the run";
  }
  if (r.store.absent() && (!r.lock.absent() || !r.active.absent())) {
    // The lock is preferred when both the lock and the marker were seen, so only one of them is
    // named.
    const bool lock = !r.lock.absent();
    const Snapshot& entry = lock ? r.lock : r.active;
    return "lstat of " + std::string(kStorePath) + " gave " + errno_text(r.store.error) +
           ", then lstat of its " + (lock ? "lock" : "active marker") + " " +
           (entry.present() ? std::string("found it") : "gave " + errno_text(entry.error)) +
           ": the store appeared during the run";
  }
  return std::string("the ") + (Unlinked(r.lock) ? "lock" : "active marker") +
         " had 0 links as it was looked at: it was being removed during the run";
}

// The finding's code is matched against the side's own refused, failed and mismatch codes. Any
// other code reaching here is that side's unverified code.
std::string DigestMessage(const Side& side, const Finding& f) {
  const Snapshot& b = side.before;
  if (f.code == side.refused) {
    const std::string word = f.word;
    // The refusal words handled below are links, empty, too-large and changed. Any other word,
    // such as type-or-changed, gets the generic sentence at the end.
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
      // 41943040 is 40 × 1048576, the same value as kMaxDigestFileSize, written out in the text.
      return text_format("size %" PRId64 " is above 41943040 bytes (40 MiB), the largest digested",
                    b.size);
    }
    if (word == "changed") {
      return ChangedMessage(side.before, side.after) + ": no digest of a moving file";
    }
    return "not digested: not a regular file, or it changed while it was read";
  }
  if (f.code == side.failed) return "the digest failed with " + errno_text(f.error);
  // The wording depends on how many digests were expected. With exactly one, that value is quoted.
  // Otherwise only the count is given, e.g. "(2 given)".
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

// An effective uid of 0 is checked first, because access is then checked as root even though the
// real uid is not. The next case is a plain user, where uid and euid are equal; the last names
// both ids. For example, uid 2000 with euid 2000 gives "run as uid 2000, not root: it sees only
// what uid 2000 may see".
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
  // Passes false for opened_as_link, as next_step does for the same finding, so the message and
  // the step always infer the same thing. kNothing and kChanged share one sentence, because
  // neither lets the snapshots tell what the file is. Every other AtPath value gets the plain
  // sentence.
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

std::string PayloadTypeMessage(const Report& r, FindingCode code) {
  const std::string path = kPayloadPath;
  // The symlink code is checked first. For the empty-or-special code, a size of 0 cannot tell an
  // empty file from a named pipe. Any other size means the digest refused a single-link file that
  // did not change.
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

// Declared here because finding_message, outside the anonymous namespace, calls it before its
// definition in the second anonymous block.
std::string MessageOf(const Finding& f, const Report& r, const Expectations& expected);

}  // namespace

// The reason's kinds are tried in a fixed order: word, then members, then errno. An errno value
// that linux_errno_name cannot name is given as its decimal number, e.g. "9999". With none of the
// three, the reason is "".
std::string finding_reason(const Finding& f) {
  if (f.word != nullptr) return f.word;
  if (f.members != 0) return differing_member_names(f.members);
  if (f.error >= 0) {
    const char* name = linux_errno_name(f.error);
    return name != nullptr ? name : std::to_string(f.error);
  }
  return "";
}

std::string finding_message(const Finding& f, const Report& r, const Expectations& expected) {
  std::string message = MessageOf(f, r, expected);
  // The denial hint is added only when the reason really is an errno and the effective uid is
  // root. Under another uid, EACCES or EPERM is already explained by the not-root finding.
  if (ErrnoReason(f) && (f.error == kEacces || f.error == kEperm) && r.euid == 0) {
    message += "; as root, so the SELinux policy or a mount denied it (on a device: dmesg | "
               "grep avc, or logcat -b events | grep avc)";
  }
  return message;
}

namespace {

std::string MessageOf(const Finding& f, const Report& r, const Expectations& expected) {
  // Both sides are built on every call, because the digest codes at the end need one of them and
  // the absent and inaccessible codes take their paths from them.
  const Side source = SourceSide(r, expected);
  const Side payload = PayloadSide(r, expected);
  // A null word becomes "", so the comparisons below never touch a null pointer.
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
      // PathOf gives "" only for the source and payload codes among these five.
      if (path.empty()) {
        path = f.code == FindingCode::kSourceInaccessible ? source.path : payload.path;
      }
      std::string text = "lstat of " + path + " failed with " + errno_text(f.error);
      // ENOTDIR from an entry's lstat means a component of its path, the store, is not a
      // directory.
      if ((f.code == FindingCode::kLockInaccessible ||
           f.code == FindingCode::kActiveInaccessible) && f.error == kEnotdir) {
        text += std::string(": the store ") + kStorePath + " is not a directory";
      }
      return text;
    }
    case FindingCode::kSourceChanged:
      return ChangedMessage(r.source_before, r.source_after);
    case FindingCode::kPayloadChanged:
      return ChangedMessage(r.payload_before, r.payload_after);
    case FindingCode::kCaptureCloseFailed:
      // Here the read of the label had succeeded, so its size is quoted next to the close error.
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
        return text_format("the label is %" PRId64 " bytes: only 1 to 4096 bytes are captured",
                      r.probe.size);
      }
      // Any word other than symlink, owner, mode and label-size reaches here, and the message is
      // then inferred from the snapshots.
      return NotRegularMessage(r);
    case FindingCode::kCaptureFailed:
      return "the capture failed with " + errno_text(f.error);
    case FindingCode::kPayloadSymlink:
    case FindingCode::kPayloadEmptyOrSpecial:
      return PayloadTypeMessage(r, f.code);
    case FindingCode::kSourceUnlabelled:
      // A probe that opened the source and got size -1 is the ENODATA case. The other case is a
      // label of 1 byte, which next_step also tests.
      if (r.probe.open_errno == 0 && r.probe.size == -1) {
        return "the source has no SELinux label (ENODATA (61))";
      }
      return "the source's label is 1 byte: its terminating NUL alone, or one character, "
             "which no SELinux label is; so it has none";
    case FindingCode::kSourceXattrUnsupported:
      return "the source's filesystem holds no extended attributes (EOPNOTSUPP (95)), so no "
             "SELinux label";
    case FindingCode::kLabelProbeFailed:
      return (r.probe.open_errno != 0 ? "opening the source for the label query failed with "
                                      : "the label query failed with ") +
             errno_text(f.error);
    case FindingCode::kLabelMismatch: {
      // A negative probe size, meaning the query got no size, is shown as 0 bytes.
      const int64_t probe_bytes = r.probe.size >= 0 ? r.probe.size : 0;
      return text_format("the capture kept a label of %" PRIu64
                    " bytes, the direct query found %" PRId64,
                    r.capture.security_context_bytes, probe_bytes);
    }
    case FindingCode::kStoreAbsent:
      return PathOf(f.code) + " does not exist: no transaction is stored";
    case FindingCode::kStoreNotDirectory:
      // A one-link store is told apart from a store shown to be no directory by an entry's
      // ENOTDIR, and each gets its own wording.
      if (WhatStandsAtStore(r) == AtStore::kOneLink) {
        return PathOf(f.code) + " has 1 link: " + kDirectoryLinks +
               ", so it is not one there; with " +
               TypeFacts(r.store) + " it is no symbolic link either (a directory has 1 link "
               "only on filesystems such as btrfs)";
      }
      return PathOf(f.code) + " is not a directory: lstat of the entries in it failed with " +
             errno_text(kEnotdir) + ", and it can hold no transaction";
    case FindingCode::kSourceEmptyOrSpecial:
      // A capture that succeeded found a regular file, so a size of 0 can only mean an empty file,
      // not a named pipe.
      if (r.capture.ok) {
        return std::string(kSourcePath) + " is an empty file: the capture found a regular "
               "file, and its size is 0";
      }
      return std::string(kSourcePath) + " is empty or not a regular file (a named pipe, say): "
             "its size is 0, and an empty file and a named pipe look alike in a report";
    case FindingCode::kStoreSymlink:
      return std::string(kStorePath) + " has " + TypeFacts(r.store) + ": " + SymlinkLook() +
             "; " + kDirectoryLinks + ". " + ThroughTheLink(r) +
             text_format("; the link is owned by uid %" PRIu32, r.store.uid);
    case FindingCode::kStoreUnprotected:
      return UnprotectedMessage(r.store);
    case FindingCode::kStoreChanged:
      return StoreChangedMessage(r);
    case FindingCode::kLockSymlink:
    case FindingCode::kActiveSymlink: {
      const Snapshot& s = f.code == FindingCode::kLockSymlink ? r.lock : r.active;
      return PathOf(f.code) + " has " + TypeFacts(s) + ": " +
             SymlinkLook("; a regular file of mode 0777 looks alike") +
             "; the procedure keeps a regular file there";
    }
    case FindingCode::kLockNotRegular:
    case FindingCode::kActiveNotRegular: {
      const Snapshot& s = f.code == FindingCode::kLockNotRegular ? r.lock : r.active;
      return PathOf(f.code) + text_format(" has %" PRIu64 " links: a directory, or a file with "
                                          "hard links; the procedure keeps a single regular "
                                          "file there",
                                          s.links);
    }
    case FindingCode::kLockPresent:
      return PathOf(f.code) + " exists";
    case FindingCode::kActivePresent:
      return PathOf(f.code) +
             " exists: a transaction is running, or one was interrupted and left its marker";
    // The source's digest codes lie at or below kSourceDigestUnverified in catalogue order, and
    // the payload's lie above it. Every earlier code is handled above, so the comparison after
    // this picks the side.
    default:
      break;
  }
  // Only the digest codes are left.
  return DigestMessage(f.code <= FindingCode::kSourceDigestUnverified ? source : payload, f);
}

}  // namespace
