// SPDX-License-Identifier: Apache-2.0
// The findings catalogue: the findings, reasons and causes of one report per
// rule, the verdict they make, and the errno names reasons are given in.

#include <errno.h>
#include <stdint.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "errno_names.h"
#include "explain_cases.h"
#include "findings.h"
#include "report.h"
#include "report_lines.h"

namespace explain_cases {

// Each case starts from Healthy(), applies its change, and must yield exactly the listed codes in
// the order derive_findings emits them, each formatted by Codes below as "code(reason)<-cause".
// Built once as a function-local static, so every caller shares the same vector.
const std::vector<CatalogueCase>& CatalogueCases() {
  // Order matters because CatalogueRules compares whole vectors. The empty-source case below lists
  // its digest refusal before source-empty-or-special, while the payload cases list
  // payload-empty-or-special first.
  static const std::vector<CatalogueCase> kCases = {
      {"healthy", [](Report&) {}, {}},
      {"not root", [](Report& r) { r.euid = 2000; }, {"not-root"}},
      {"source absent: capture, probe and digest say nothing more",
       [](Report& r) {
         // Errno 2 (ENOENT) at both looks, and the capture, probe and digest all carry that same
         // 2. They add no finding of their own, so source-absent stands alone.
         r.source_before = r.source_after = Failed(2);
         r.capture = {true, 2, false, 0};
         r.probe = {2, -1, 0};
         r.source_hash = NotDigested(2);
       },
       {"source-absent"}},
      {"source inaccessible: its code explains the others",
       [](Report& r) {
         // Errno 13 in every step; the reason EACCES is the errno name, and the capture, probe and
         // digest fold into this one finding.
         r.source_before = r.source_after = Failed(13);
         r.capture = {false, 13, false, 0};
         r.probe = {13, -1, 0};
         r.source_hash = NotDigested(13);
       },
       {"source-inaccessible(EACCES)"}},
      {"source changed during the run",
       [](Report& r) {
         // The size and the nanosecond mtime differ between the two looks, so the reason lists
         // "size,mtime_nsec". A digest refused with code 0 on a changed source reads as "changed"
         // and goes back to the change.
         r.source_after.size = 5;
         r.source_after.mtime_nsec += 1;
         r.source_hash = NotDigested(0);
       },
       {"source-changed(size,mtime_nsec)", "source-digest-refused(changed)<-source-changed"}},
      {"source vanished during the run",
       [](Report& r) { r.source_after = Failed(2); },
       {"source-changed(result,errno,dev,inode,uid,gid,mode,links,size,mtime_sec,mtime_nsec,"
        "ctime_sec,ctime_nsec)"}},
      {"close failed after the label was read",
       [](Report& r) { r.capture = {false, 5, true, 25}; },
       {"capture-close-failed(EIO)"}},
      {"capture refused a symbolic link",
       [](Report& r) {
         // Mode 0777 with no file-type bits is this test's symbolic link. Capture 22 (EINVAL)
         // marks a refusal, and the word comes from the lstat results: here "symlink". The probe's
         // and digest's 40 (ELOOP) are traced back to that refusal.
         r.source_before.mode = r.source_after.mode = 0777;
         r.capture = {false, 22, false, 0};
         r.probe = {40, -1, 0};
         r.source_hash = NotDigested(40);
       },
       {"capture-refused(symlink)", "label-probe-failed(ELOOP)<-capture-refused",
        "source-digest-failed(ELOOP)<-capture-refused"}},
      {"capture refused another owner",
       [](Report& r) {
         // Only the owner differs from healthy, so the refusal word is "owner".
         r.source_before.uid = r.source_after.uid = 1000;
         r.capture = {false, 22, false, 0};
       },
       {"capture-refused(owner)"}},
      {"capture refused a mode",
       [](Report& r) {
         // 04755 adds the set-user-ID bit to 0755, so the refusal word is "mode".
         r.source_before.mode = r.source_after.mode = 04755;
         r.capture = {false, 22, false, 0};
       },
       {"capture-refused(mode)"}},
      {"capture refused a label of 4097 bytes",
       [](Report& r) {
         // A probe that saw a 4097-byte label turns the refusal into "label-size".
         r.capture = {false, 22, false, 0};
         r.probe = {0, 4097, 0};
       },
       {"capture-refused(label-size)"}},
      {"capture refused a directory",
       [](Report& r) {
         // Two links plus a refused, unlabelled, undigested source. The probe's 61 becomes
         // source-unlabelled, and the digest refusal's word is "links". Both go back to
         // capture-refused.
         r.source_before.links = r.source_after.links = 2;
         RefusedAsNotRegular(r);
       },
       {"capture-refused(type-or-changed)", "source-unlabelled<-capture-refused",
        "source-digest-refused(links)<-capture-refused"}},
      {"capture refused a socket: the label query and the digest could not open it",
       [](Report& r) {
         // Errno 6 (ENXIO) in the probe and the digest, with nothing odd in the lstat results.
         // That leaves "type-or-changed", and the open failures go back to the refusal.
         r.capture = {false, 22, false, 0};
         r.probe = {6, -1, 0};
         r.source_hash = NotDigested(6);
       },
       {"capture-refused(type-or-changed)", "label-probe-failed(ENXIO)<-capture-refused",
        "source-digest-failed(ENXIO)<-capture-refused"}},
      {"capture refused a file that changed: the change accounts for it",
       [](Report& r) {
         // A new inode after the capture explains the refusal, so source-changed comes first and
         // the refusal is given as caused by it.
         r.source_after.inode = 99;
         r.capture = {false, 22, false, 0};
       },
       {"source-changed(inode)", "capture-refused(type-or-changed)<-source-changed"}},
      {"capture failed on its own",
       [](Report& r) { r.capture = {false, 5, false, 0}; },
       {"capture-failed(EIO)"}},
      {"capture failed with a code the lstat did not show",
       [](Report& r) {
         // The capture's EIO differs from the lstat's EACCES, so capture-failed is kept and gets
         // no cause. The probe and digest, sharing 13, add nothing.
         r.source_before = r.source_after = Failed(13);
         r.capture = {false, 5, false, 0};
         r.probe = {13, -1, 0};
         r.source_hash = NotDigested(13);
       },
       {"source-inaccessible(EACCES)", "capture-failed(EIO)"}},
      {"no label on a filesystem with attributes",
       [](Report& r) {
         // A successful capture with no label and a probe reporting 61 (ENODATA) means the
         // attribute is missing, not unsupported.
         r.capture = {true, 0, false, 0};
         r.probe = {0, -1, 61};
       },
       {"source-unlabelled"}},
      {"no extended attributes",
       [](Report& r) {
         // The same capture with 95 (EOPNOTSUPP) from the probe reports the filesystem as lacking
         // extended attributes.
         r.capture = {true, 0, false, 0};
         r.probe = {0, -1, 95};
       },
       {"source-xattr-unsupported"}},
      {"label query failed", [](Report& r) { r.probe = {0, -1, 5}; }, {"label-probe-failed(EIO)"}},
      {"label open failed with an unnamed code",
       [](Report& r) { r.probe = {41, -1, 0}; },
       {"label-probe-failed(41)"}},
      {"label changed between capture and probe",
       [](Report& r) { r.probe = {0, 30, 0}; },
       {"label-mismatch"}},
      {"label appeared after an unlabelled capture",
       [](Report& r) { r.capture = {true, 0, false, 0}; },
       {"label-mismatch"}},
      {"label kept by a failed close differs from the probe",
       [](Report& r) {
         // The capture kept 25 bytes before its close failed, but the probe found no label (61).
         // That yields three findings: the close failure, source-unlabelled, and a mismatch
         // between the two results.
         r.capture = {false, 5, true, 25};
         r.probe = {0, -1, 61};
       },
       {"capture-close-failed(EIO)", "source-unlabelled", "label-mismatch"}},
      {"a repeated read leaves EINTR beside ok: no finding",
       [](Report& r) {
         // Errno 4 (EINTR) left in the digest beside a success, and a capture that kept its label,
         // produce no finding.
         r.source_hash.error = 4;
         r.capture = {true, 0, true, 25};
       },
       {}},
      {"digest refusals by reason",
       [](Report& r) {
         // Two links refuse the source digest with "links". A payload of size 0 gives
         // payload-empty-or-special, which causes the payload digest's "empty" refusal.
         r.source_before.links = r.source_after.links = 2;
         r.source_hash = NotDigested(0);
         r.payload_before.size = r.payload_after.size = 0;
         r.payload_hash = NotDigested(0);
       },
       {"source-digest-refused(links)", "payload-empty-or-special",
        "payload-digest-refused(empty)<-payload-empty-or-special"}},
      {"payload that is a symbolic link",
       [](Report& r) {
         // The 0777 payload is reported as payload-symlink. The digest's 40 becomes ELOOP with
         // that as its cause.
         r.payload_before.mode = r.payload_after.mode = 0777;
         r.payload_hash = NotDigested(40);
       },
       {"payload-symlink", "payload-digest-failed(ELOOP)<-payload-symlink"}},
      {"payload of size 0 that could not be opened is still no usable file",
       [](Report& r) {
         // With euid 2000 the digest's EACCES is caused by not-root, not by the empty payload. The
         // size of 0 still yields payload-empty-or-special.
         r.euid = 2000;
         r.payload_before.size = r.payload_after.size = 0;
         r.payload_hash = NotDigested(13);
       },
       {"not-root", "payload-empty-or-special", "payload-digest-failed(EACCES)<-not-root"}},
      {"a link that appeared during the run is a change, not what stood there",
       [](Report& r) {
         // The inode changed, so the ELOOP digest failure gets no cause: the link appeared later
         // and is not what lstat saw.
         r.payload_after.inode = 99;
         r.payload_hash = NotDigested(40);
       },
       {"payload-changed(inode)", "payload-digest-failed(ELOOP)"}},
      {"digest refused a file above 40 MiB, and one of unknown cause",
       [](Report& r) {
         // 41943041 is 40 × 1048576 + 1, one byte above 40 MiB, so the word is "too-large". The
         // payload, refused with no visible reason, gets "type-or-changed".
         r.source_before.size = r.source_after.size = 41943041;
         r.source_hash = NotDigested(0);
         r.payload_hash = NotDigested(0);
       },
       {"source-digest-refused(too-large)", "payload-empty-or-special",
        "payload-digest-refused(type-or-changed)<-payload-empty-or-special"}},
      {"digest read failed", [](Report& r) { r.payload_hash = NotDigested(5); },
       {"payload-digest-failed(EIO)"}},
      {"expected digests: one matches in another case, one does not",
       [](Report& r) { (void)r; },
       {"payload-digest-mismatch"},
       {{kAbc}, {std::string(64, 'e')}}},
      {"expected source digest differs", [](Report&) {}, {"source-digest-mismatch"},
       {{kOther}, {}}},
      {"expected digests without digests",
       [](Report& r) {
         // Both digests are expected (kAbc) but neither was taken. Each unverified finding goes
         // back to the failure or refusal that kept its digest from being computed.
         r.source_hash = NotDigested(5);
         r.payload_hash = NotDigested(0);
       },
       {"source-digest-failed(EIO)", "source-digest-unverified<-source-digest-failed",
        "payload-empty-or-special",
        "payload-digest-refused(type-or-changed)<-payload-empty-or-special",
        "payload-digest-unverified<-payload-digest-refused"},
       {{kAbc}, {kAbc}}},
      {"payload absent",
       [](Report& r) {
         // Errno 2 at both looks; the digest's 2 adds nothing beyond payload-absent.
         r.payload_before = r.payload_after = Failed(2);
         r.payload_hash = NotDigested(2);
       },
       {"payload-absent"}},
      {"payload inaccessible, then changed",
       [](Report& r) {
         // The first look gave 13 and the second 20. The errno field itself differs, so a change
         // is reported beside the inaccessibility.
         r.payload_before = Failed(13);
         r.payload_after = Failed(20);
         r.payload_hash = NotDigested(13);
       },
       {"payload-inaccessible(EACCES)", "payload-changed(errno)"}},
      {"payload replaced during the run",
       [](Report& r) {
         // Both the inode and the change time moved, and the reason lists the two fields in that
         // order.
         r.payload_after.inode = 99;
         r.payload_after.ctime_sec += 1;
       },
       {"payload-changed(inode,ctime_sec)"}},
      {"store absent", [](Report& r) { r.store = Failed(2); }, {"store-absent"}},
      {"store inaccessible hides lock and active",
       [](Report& r) { r.store = r.lock = r.active = Failed(13); },
       {"store-inaccessible(EACCES)"}},
      {"lock and active present",
       [](Report& r) {
         // Present's arguments are used as they stand. An existing lock is only a note and an
         // existing marker a warning, as the verdict test below shows.
         r.lock = Present(17, 0, 0644, 0);
         r.active = Present(18, 0, 0644, 9);
       },
       {"lock-present", "active-present"}},
      {"lock and active inaccessible in a readable store",
       [](Report& r) {
         // An ENOTDIR entry inside a readable store yields store-not-directory, listed first. Only
         // the ENOTDIR entry is caused by it; the lock's EIO stays without a cause.
         r.lock = Failed(5);
         r.active = Failed(20);
       },
       {"store-not-directory", "lock-inaccessible(EIO)",
        "active-inaccessible(ENOTDIR)<-store-not-directory"}},
      {"the store is a file: both entries give ENOTDIR",
       [](Report& r) { r.lock = r.active = Failed(20); },
       {"store-not-directory", "lock-inaccessible(ENOTDIR)<-store-not-directory",
        "active-inaccessible(ENOTDIR)<-store-not-directory"}},
      {"not root: refusals go back to the runner, the unverified digest to the refusal",
       [](Report& r) {
         // Everything refused with EACCES while uid and euid are 2000, so each refusal goes back
         // to not-root. The expected payload digest goes back to the payload's inaccessibility.
         r.uid = r.euid = 2000;
         r.payload_before = r.payload_after = Failed(13);
         r.payload_hash = NotDigested(13);
         r.store = r.lock = r.active = Failed(13);
       },
       {"not-root", "payload-inaccessible(EACCES)<-not-root",
        "payload-digest-unverified<-payload-inaccessible", "store-inaccessible(EACCES)<-not-root"},
       {{}, {kAbc}}},
      {"euid 0 is root for access checks: a refusal is not the runner's",
       [](Report& r) {
         // Only uid is 2000 and euid keeps Healthy()'s value. not-root is still reported, but
         // EPERM from the capture is not blamed on it.
         r.uid = 2000;
         r.capture = {false, 1, false, 0};
       },
       {"not-root", "capture-failed(EPERM)"}},
      {"a refusal through another euid",
       [](Report& r) {
         // Once euid is 2000, the probe's EPERM is traced to not-root.
         r.euid = 2000;
         r.probe = {1, -1, 0};
       },
       {"not-root", "label-probe-failed(EPERM)<-not-root"}},
      {"digest of a moving payload goes back to its change",
       [](Report& r) {
         // A payload whose size moved gets a "changed" digest refusal, and the expected digest's
         // unverified finding chains back through that refusal.
         r.payload_after.size = 99;
         r.payload_hash = NotDigested(0);
       },
       {"payload-changed(size)", "payload-digest-refused(changed)<-payload-changed",
        "payload-digest-unverified<-payload-digest-refused"},
       {{}, {kAbc}}},
      {"an absent source leaves its expected digest unverified",
       [](Report& r) {
         // Absent source with an expected digest: unverified is caused directly by source-absent.
         r.source_before = r.source_after = Failed(2);
         r.capture = {true, 2, false, 0};
         r.probe = {2, -1, 0};
         r.source_hash = NotDigested(2);
       },
       {"source-absent", "source-digest-unverified<-source-absent"},
       {{kAbc}, {}}},
      {"several expected digests: any one of them is accepted", [](Report&) {}, {},
       {{kOther, kAbc}, {kOther, report_lines::kMessage448}}},
      // A name with 0 links was unlinked as lstat looked at it: a change of
      // the path, not a kind of file, and its digest goes back to it.
      {"source with 0 links at both looks",
       [](Report& r) {
         // Zero links at both looks means the name was unlinked, reported as a change of links
         // rather than a file type.
         r.source_before.links = r.source_after.links = 0;
         r.source_hash = NotDigested(0);
       },
       {"source-changed(links)", "source-digest-refused(changed)<-source-changed"}},
      {"payload with 0 links, then another file",
       [](Report& r) {
         // Zero links before and a new inode after both appear in the reason, and the refused
         // digest goes back to the change.
         r.payload_before.links = 0;
         r.payload_after.inode = 99;
         r.payload_hash = NotDigested(0);
       },
       {"payload-changed(inode,links)", "payload-digest-refused(changed)<-payload-changed"}},
      {"payload with 2 links, then another file: the change, not the links",
       [](Report& r) {
         // Two links would otherwise refuse with "links". Because the inode changed, the codes
         // match the zero-link case exactly.
         r.payload_before.links = 2;
         r.payload_after.inode = 99;
         r.payload_hash = NotDigested(0);
       },
       {"payload-changed(inode,links)", "payload-digest-refused(changed)<-payload-changed"}},
      {"store absent, then its lock gives ENOTDIR: a file appeared",
       [](Report& r) {
         // ENOENT for the store followed by ENOTDIR for its lock means something appeared between
         // the looks. store-changed is listed last yet causes the other two.
         r.store = Failed(2);
         r.lock = Failed(20);
       },
       {"store-absent<-store-changed", "lock-inaccessible(ENOTDIR)<-store-changed",
        "store-changed"}},
      {"source refused with 0 links: the change, not its type",
       [](Report& r) {
         // Zero links outrank the refusal word: the capture refusal and the digest refusal both go
         // back to source-changed.
         r.source_before.links = r.source_after.links = 0;
         r.capture = {false, 22, false, 0};
         r.source_hash = NotDigested(0);
       },
       {"source-changed(links)", "capture-refused(type-or-changed)<-source-changed",
        "source-digest-refused(changed)<-source-changed"}},
      {"label of 1 byte, its NUL alone: an empty label",
       [](Report& r) {
         // The capture kept 1 byte and the probe sees 1 byte, only the terminator, so the label
         // counts as empty and causes no mismatch.
         r.capture = {true, 0, true, 1};
         r.probe = {0, 1, 0};
       },
       {"source-unlabelled"}},
      {"label of 4097 bytes",
       [](Report& r) {
         r.capture = {false, 22, false, 0};
         r.probe = {0, 4097, 0};
       },
       {"capture-refused(label-size)"}},
      {"label of 0 bytes",
       [](Report& r) {
         // A label of 0 bytes also gives "label-size", like 4097.
         r.capture = {false, 22, false, 0};
         r.probe = {0, 0, 0};
       },
       {"capture-refused(label-size)"}},
      {"empty source that the capture took",
       [](Report& r) {
         // An empty source that the capture accepted; the digest refusal, caused by
         // source-empty-or-special, is emitted before it.
         r.source_before.size = r.source_after.size = 0;
         r.source_hash = NotDigested(0);
       },
       {"source-digest-refused(empty)<-source-empty-or-special", "source-empty-or-special"}},
      {"store with a symbolic link's look, nothing behind it",
       [](Report& r) { r.store = Present(11, 2000, 0777, 13, 1); },
       {"store-symlink"}},
      {"store with a symbolic link's look and entries behind it",
       [](Report& r) {
         // A lock found behind a store with a symbolic link's look is given as caused by
         // store-symlink.
         r.store = Present(11, 2000, 0777, 13, 1);
         r.lock = Present(17, 2000, 0666, 0);
       },
       {"lock-present<-store-symlink", "store-symlink"}},
      {"store with 1 link and a directory's mode: no directory on ext4 or f2fs",
       [](Report& r) { r.store = Present(11, 0, 0700, 60, 1); },
       {"store-not-directory"}},
      {"store of mode 0777 and 1 link but no size: no symbolic link",
       [](Report& r) { r.store = Present(11, 0, 0777, 0, 1); },
       {"store-not-directory"}},
      {"store unlinked as it was looked at",
       [](Report& r) { r.store = Present(11, 0, 0700, 60, 0); },
       {"store-changed"}},
      {"store absent, then its lock found",
       [](Report& r) {
         // A lock found after the store was absent also points to a store that changed, but
         // lock-present keeps no cause.
         r.store = Failed(2);
         r.lock = Present(17, 0, 0600, 0);
       },
       {"store-absent<-store-changed", "lock-present", "store-changed"}},
      {"lock unlinked as it was looked at",
       [](Report& r) { r.lock = Present(17, 0, 0600, 0, 0); },
       {"lock-present<-store-changed", "store-changed"}},
      {"store owned by the shell user", [](Report& r) { r.store.uid = 2000; },
       {"store-unprotected"}},
      {"store its group may write in", [](Report& r) { r.store.mode = 0770; },
       {"store-unprotected"}},
      {"store anyone may write in, sticky", [](Report& r) { r.store.mode = 01777; },
       {"store-unprotected"}},
      {"store others may read and search: closed to writes", [](Report& r) { r.store.mode = 0755; },
       {}},
      {"lock and marker with a symbolic link's look",
       [](Report& r) { r.lock = r.active = Present(17, 0, 0777, 20); },
       {"lock-present<-lock-symlink", "active-present<-active-symlink", "lock-symlink",
        "active-symlink"}},
      {"lock and marker with 2 links",
       [](Report& r) { r.lock = r.active = Present(17, 0, 0700, 4096, 2); },
       {"lock-present<-lock-not-regular", "active-present<-active-not-regular",
        "lock-not-regular", "active-not-regular"}},
      {"an empty lock of mode 0777: no symbolic link",
       [](Report& r) { r.lock = Present(17, 0, 0777, 0); },
       {"lock-present"}},
  };
  // Returns a reference to the static table, valid for the rest of the program.
  return kCases;
}

}  // namespace explain_cases

namespace {

using namespace explain_cases;

// Rebuilds each finding as the catalogue spells it, for example
// "payload-digest-failed(ELOOP)<-payload-symlink". The parentheses appear only when finding_reason
// is non-empty, and the arrow only when has_cause is set.
std::vector<std::string> Codes(const Report& r, const Expectations& expected = {}) {
  Findings findings;
  derive_findings(r, expected, &findings);
  std::vector<std::string> codes;
  for (const Finding& f : findings) {
    const std::string reason = finding_reason(f);
    codes.push_back(std::string(finding_info(f.code).code) +
                    (reason.empty() ? "" : "(" + reason + ")") +
                    (f.has_cause ? std::string("<-") + finding_info(f.cause).code : ""));
  }
  return codes;
}

// A refusal's word is one of those its code lists, which the summary counts by.
void ExpectListedWords(const Report& r, const Expectations& expected) {
  // Checks every finding that carries a word. Capture refusals are checked against their own word
  // list, and every other worded finding against the digest refusal words.
  Findings findings;
  derive_findings(r, expected, &findings);
  for (const Finding& f : findings) {
    if (f.word == nullptr) continue;
    const char* const* words = f.code == FindingCode::kCaptureRefused ? kCaptureRefusedWords
                                                                       : kDigestRefusedWords;
    // find_if returns the end pointer when no entry matches, so inequality means the word is
    // listed.
    EXPECT_NE(words + kRefusalWordCount,
              std::find_if(words, words + kRefusalWordCount,
                           [&](const char* w) { return std::string(w) == f.word; }))
        << finding_info(f.code).code << ": " << f.word;
  }
}

// Each case gets a fresh Healthy() report, so no change leaks into the next case. SCOPED_TRACE
// names the failing case.
TEST(ExplainFindings, CatalogueRules) {
  for (const auto& c : CatalogueCases()) {
    SCOPED_TRACE(c.name);
    Report r = Healthy();
    c.change(r);
    EXPECT_EQ(c.codes, Codes(r, c.expected));
    ExpectListedWords(r, c.expected);
  }
}

// Each name in the table must match what linux_errno_name returns for the host's macro value.
TEST(ExplainFindings, ErrnoNamesFollowLinuxNumbering) {
  const struct {
    int value;
    const char* name;
  } kNames[] = {{EPERM, "EPERM"},         {ENOENT, "ENOENT"},       {EINTR, "EINTR"},
                {EIO, "EIO"},             {EAGAIN, "EAGAIN"},       {EACCES, "EACCES"},
                {ENOTDIR, "ENOTDIR"},     {EINVAL, "EINVAL"},       {ERANGE, "ERANGE"},
                {EDEADLK, "EDEADLK"},     {ELOOP, "ELOOP"},         {ENODATA, "ENODATA"},
                {EOVERFLOW, "EOVERFLOW"}, {EOPNOTSUPP, "EOPNOTSUPP"}, {ESTALE, "ESTALE"},
                {EHWPOISON, "EHWPOISON"}};
  // The host is Linux too, so its macros must agree with the table.
  for (const auto& n : kNames) EXPECT_STREQ(n.name, linux_errno_name(n.value)) << n.value;
  // Pins two numbers that the catalogue cases use directly: 95 in a probe result, and 11 on Linux.
  EXPECT_EQ(11, EAGAIN);
  EXPECT_EQ(95, EOPNOTSUPP);
  // Zero, numbers with no name, a negative value and one beyond the int range all give nullptr
  // rather than a name.
  for (long long unnamed : {0LL, 41LL, 58LL, 134LL, -1LL, 1LL << 40}) {
    EXPECT_EQ(nullptr, linux_errno_name(unnamed)) << unnamed;
  }
  // A named code prints as "NAME (number)" and an unnamed one as the bare number, which is why a
  // reason above reads "41".
  EXPECT_EQ("EACCES (13)", errno_text(13));
  EXPECT_EQ("41", errno_text(41));
}

// The verdict is the worst finding's severity, unless every finding of
// that severity goes back to how the command was run.
TEST(ExplainFindings, VerdictsSayWhatTheRunCouldShow) {
  // Each case changes a healthy report and is checked only for the verdict, with no expected
  // digests.
  const struct {
    const char* name;
    std::function<void(Report&)> change;
    Verdict verdict;
  } kCases[] = {
      {"healthy", [](Report&) {}, Verdict::kHealthy},
      {"a note", [](Report& r) { r.lock = Present(17, 0, 0600, 0); }, Verdict::kNote},
      {"not root, but nothing refused: a note", [](Report& r) { r.euid = 2000; },
       Verdict::kNote},
      {"a warning", [](Report& r) { r.active = Present(18, 0, 0644, 9); }, Verdict::kWarning},
      {"a problem", [](Report& r) { r.store = Failed(13); }, Verdict::kProblem},
      {"every problem from the runner",
       [](Report& r) {
         // Uid and euid 65534 with EACCES everywhere: every problem goes back to the runner, so
         // the run shows nothing about the device.
         r.uid = r.euid = 65534;
         r.store = r.lock = r.active = Failed(13);
       },
       Verdict::kInconclusive},
      {"the runner's problems hide a warning of the device",
       [](Report& r) {
         // The payload's EIO is a device warning, but the runner's store problem still makes the
         // result inconclusive.
         r.uid = r.euid = 65534;
         r.store = Failed(13);
         r.payload_hash = NotDigested(5);
       },
       Verdict::kInconclusive},
      {"every warning from the runner, through another euid",
       [](Report& r) {
         // Only euid differs. The digest's EACCES is a warning caused by not-root, and with no
         // other warning the result is inconclusive.
         r.euid = 2000;
         r.payload_hash = NotDigested(13);
       },
       Verdict::kInconclusive},
      {"a problem of the device beside the runner's",
       [](Report& r) {
         // An absent source is not caused by the runner, so one device problem beside the runner's
         // keeps the verdict at problem.
         r.uid = r.euid = 65534;
         r.store = Failed(13);
         r.source_before = r.source_after = Failed(2);
         r.capture = {true, 2, false, 0};
         r.probe = {2, -1, 0};
         r.source_hash = NotDigested(2);
       },
       Verdict::kProblem},
      {"euid 0: refusals are not the runner's",
       [](Report& r) {
         // With euid still at Healthy()'s value, the store's EACCES is not the runner's, so the
         // verdict is problem.
         r.uid = 2000;
         r.store = Failed(13);
       },
       Verdict::kProblem},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Report r = Healthy();
    c.change(r);
    Findings findings;
    derive_findings(r, {}, &findings);
    // The names are compared as strings, so a failure shows the verdict names rather than enum
    // values.
    EXPECT_STREQ(verdict_name(c.verdict), verdict_name(report_verdict(findings)));
  }
}

}  // namespace
