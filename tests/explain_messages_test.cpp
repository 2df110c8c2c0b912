// SPDX-License-Identifier: Apache-2.0
// What the findings say: each message with the facts the report holds, and
// each next step, which the manual page gives word for word.

#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "explain_cases.h"
#include "findings.h"
#include "report.h"
#include "report_lines.h"

namespace {

using namespace explain_cases;

TEST(ExplainFindings, MessagesStateTheFacts) {
  Report r = Healthy();
  // Both snapshots get the same mode so before and after still agree; changing only one would add
  // a change between snapshots on top of the refused capture.
  r.source_before.mode = r.source_after.mode = 0644;
  // A capture that failed with errno 22, which other messages in these tests spell EINVAL (22);
  // this message names the allowed modes rather than the errno.
  r.capture = {false, 22, false, 0};
  EXPECT_EQ("mode 0644 is not one of 0700, 0750, 0755", MessageOf(r, "capture-refused"));

  r = Healthy();
  // Two links on both snapshots, with a digest that was not taken and no errno (0), make the
  // digest refusal; the message quotes the link count, 2.
  r.payload_before.links = r.payload_after.links = 2;
  r.payload_hash = NotDigested(0);
  EXPECT_EQ("2 links (a directory, or a file with hard links): only single-link regular "
            "files are digested",
            MessageOf(r, "payload-digest-refused"));

  r = Healthy();
  // Only the after snapshot moves: "size 3 → 5" takes the 3 from the healthy report, mtime is
  // named without numbers, and members that did not change are left out of the message.
  r.source_after.size = 5;
  r.source_after.mtime_sec += 2;
  EXPECT_EQ("size 3 → 5, mtime changed during the run", MessageOf(r, "source-changed"));

  r = Healthy();
  // With euid 2000 the EACCES is not read as a denial to root, so the message is the lstat failure
  // alone; the root case in MessagesSayWhatIsKnown adds a hint about the policy or a mount.
  r.store = Failed(13);
  r.euid = 2000;
  EXPECT_EQ("lstat of /data/.hollimar-ota-transactions failed with EACCES (13)",
            MessageOf(r, "store-inaccessible"));

  // The first list holds expected source digests and the second payload ones; one expected digest
  // gives "is not the expected", while two give "differs from every expected digest (2 given)", as
  // in the last case of MessagesSayWhatIsKnown.
  const Expectations expected{{kOther}, {}};
  EXPECT_EQ("SHA-256 " + kAbc + " is not the expected " + kOther,
            MessageOf(Healthy(), "source-digest-mismatch", expected));
}

// Where the report holds a fact that helps, the next step uses it.
TEST(ExplainFindings, NextStepsUseTheFacts) {
  // Each case changes a healthy report, names the finding code to look up and holds the whole next
  // step, which quotes facts of that report such as paths, inode numbers or link counts.
  const struct {
    const char* name;
    std::function<void(Report&)> change;
    const char* code;
    std::string step;
  } kCases[] = {
      {"hard links at the payload",
       [](Report& r) {
         r.payload_before.links = r.payload_after.links = 2;
         r.payload_hash = NotDigested(0);
       },
       "payload-digest-refused",
       "ls -ld /data/local/tmp/update_extract/agent shows whether it is a directory; a file's "
       "other names show with find /data -xdev -inum 16: only a single-link file is digested"},
      {"a source above 40 MiB",
       [](Report& r) {
         // One byte over 40 MiB (41943040 bytes), so the digest is refused for size with no errno.
         r.source_before.size = r.source_after.size = 41943041;
         r.source_hash = NotDigested(0);
       },
       "source-digest-refused",
       "the digest is taken up to 40 MiB: compare the file on the device with sha256sum "
       "/system/bin/pellacor"},
      {"a payload that moved",
       [](Report& r) {
         // Inode and ctime_nsec differ between the snapshots, and the step lists the moved members
         // in that order.
         r.payload_after.inode = 99;
         r.payload_after.ctime_nsec += 1;
       },
       "payload-changed",
       "/data/local/tmp/update_extract/agent changed during the run (inode, ctime_nsec "
       "moved): run again when no update is being staged"},
      {"a symbolic link at the source",
       [](Report& r) {
         r.capture = {false, 22, false, 0};
         // A probe errno of 40, which the messages give as ELOOP, tells a symbolic link apart from
         // other refusals that share capture errno 22.
         r.probe = {40, -1, 0};
       },
       "capture-refused",
       "restore the executable itself at /system/bin/pellacor from the system image: the "
       "backup never follows a link"},
      {"a directory at the source",
       [](Report& r) {
         // Two links with a refused capture read as a directory or a hard-linked file, so the step
         // gives both ls -ld and a find by the healthy report's inode, 15.
         r.source_before.links = r.source_after.links = 2;
         r.capture = {false, 22, false, 0};
       },
       "capture-refused",
       "ls -ld /system/bin/pellacor shows what stands there (other names of a file: find "
       "/system -xdev -inum 15); restore the executable from the system image in its place"},
      {"a mode", [](Report& r) {
         r.source_before.mode = r.source_after.mode = 0644;
         r.capture = {false, 22, false, 0};
       },
       "capture-refused",
       "the backup takes only mode 0700, 0750 or 0755, as the system image installs it: find "
       "out what changed the mode of /system/bin/pellacor, then install the system image "
       "again"},
      {"a label of 4097 bytes: the label, not the owner and mode",
       [](Report& r) {
         r.capture = {false, 22, false, 0};
         // A label size of 4097 is one past the 4096 the step allows, so the step is about the
         // label and not about owner or mode.
         r.probe = {0, 4097, 0};
       },
       "capture-refused",
       "the backup keeps a label of 1 to 4096 bytes only: on a read-only, verified /system "
       "only the system image can give /system/bin/pellacor its label again; where /system is "
       "writable, restorecon restores it"},
      {"a source replaced as it was looked at: no inode that is gone",
       [](Report& r) {
         // Zero links on both snapshots: the step asks for a rerun and sends nobody to find an
         // inode.
         r.source_before.links = r.source_after.links = 0;
         r.source_hash = NotDigested(0);
       },
       "source-changed",
       "/system/bin/pellacor was being replaced or removed as it was looked at (it had 0 "
       "links): run again when no update is installing"},
  };
  // Findings come from derive_findings with no expected digests; next_step gets the report as well
  // because the step texts quote its facts.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Report r = Healthy();
    c.change(r);
    Findings findings;
    derive_findings(r, {}, &findings);
    FindingCode code;
    // ASSERT rather than EXPECT: an unknown name or an absent finding ends the case before code or
    // the result of find is used.
    ASSERT_TRUE(finding_code_by_name(c.code, &code));
    ASSERT_NE(nullptr, findings.find(code));
    EXPECT_EQ(c.step, next_step(*findings.find(code), r));
  }
}

// Every refusal's reason has a step of its own that speaks of that reason,
// and of no other reason of the same code.
TEST(ExplainFindings, EveryReasonGetsTheStepForIt) {
  // words points at kRefusalWordCount reason words for the code, and about holds, at the same
  // index, a phrase the step for that word must contain.
  const struct {
    FindingCode code;
    const char* const* words;
    // Per word, in the order of the words: what its step must speak of.
    const char* about[kRefusalWordCount];
  } kCodes[] = {
      {FindingCode::kCaptureRefused, kCaptureRefusedWords,
       {"link", "owner", "mode", "label", "stands there"}},
      {FindingCode::kSourceDigestRefused, kDigestRefusedWords,
       {"single-link", "empty", "40 MiB", "changed", "stands there"}},
      {FindingCode::kPayloadDigestRefused, kDigestRefusedWords,
       {"single-link", "empty", "40 MiB", "changed", "stands there"}},
  };
  // Words that belong to one reason of capture-refused only.
  const char* const kOwnWords[] = {"owner", "mode", "label"};
  // One report serves every case; the findings are built by hand below, so the two-link snapshots
  // only supply facts that the steps may quote.
  Report r = Healthy();
  r.source_before.links = r.source_after.links = 2;
  r.payload_before.links = r.payload_after.links = 2;
  for (const auto& c : kCodes) {
    for (int i = 0; i < kRefusalWordCount; ++i) {
      SCOPED_TRACE(std::string(finding_info(c.code).code) + " (" + c.words[i] + ")");
      // The word is set straight on the finding, so each reason is tried whether or not
      // derive_findings would produce it from this report.
      Finding f{c.code};
      f.word = c.words[i];
      const std::string step = next_step(f, r);
      EXPECT_NE(std::string::npos, step.find(c.about[i])) << step;
      // A reason's step must differ from finding_next_step, the code's generic step, so no reason
      // falls back to it.
      EXPECT_NE(finding_next_step(c.code), step) << "the catalogue's step, for any reason";
      // Only capture-refused has reasons about owner, mode or label; its step for one of them must
      // not mention the words of the other two.
      if (c.code != FindingCode::kCaptureRefused) continue;
      for (const char* other : kOwnWords) {
        if (std::string(other) != c.about[i]) {
          EXPECT_EQ(std::string::npos, step.find(other)) << step;
        }
      }
    }
  }
}

// A file replaced as it was looked at is told by its change: no root
// cause's step sends anyone looking for an inode that the report shows gone.
TEST(ExplainFindings, NoStepNamesAnInodeShownGone) {
  // Cases from the shared catalogue; only those whose change leaves zero links or a different
  // inode between snapshots are checked.
  for (const auto& c : CatalogueCases()) {
    Report r = Healthy();
    c.change(r);
    const bool gone = r.source_before.links == 0 || r.source_after.links == 0 ||
                      r.payload_before.links == 0 || r.payload_after.links == 0 ||
                      r.source_before.inode != r.source_after.inode ||
                      r.payload_before.inode != r.payload_after.inode;
    if (!gone) continue;
    SCOPED_TRACE(c.name);
    Findings findings;
    derive_findings(r, c.expected, &findings);
    // kFindingCodeCount slots hold at most one root cause per code; root_causes fills them and
    // returns how many it filled.
    const Finding* roots[kFindingCodeCount];
    const int count = root_causes(findings, roots);
    for (int i = 0; i < count; ++i) {
      // "-inum" marks a step that asks find for an inode, which would send the reader after a file
      // the report shows replaced or removed.
      EXPECT_EQ(std::string::npos, next_step(*roots[i], r).find("-inum")) << next_step(*roots[i], r);
    }
  }
}

// The first root cause names what makes the verdict: among causes of the
// same severity the device's come before how the command was run, unless
// nothing of the device could be seen.
TEST(ExplainFindings, FirstRootCauseIsWhatMakesTheVerdict) {
  const struct {
    const char* name;
    std::function<void(Report&)> change;
    const char* verdict;
    const char* first;
  } kCases[] = {
      {"not root with a source of mode 0644: both problems, the source first",
       [](Report& r) {
         r.uid = r.euid = 2000;
         r.source_before.mode = r.source_after.mode = 0644;
         r.capture = {false, 22, false, 0};
         // With lock and active also failing with EACCES the non-root run saw little of the store,
         // yet the source's own problem still comes first.
         r.lock = r.active = Failed(13);
       },
       "problem", "capture-refused"},
      {"not root with a warning of the device: not-root's problems come first",
       [](Report& r) {
         r.uid = r.euid = 2000;
         // The device shows only a warning here (the source digest failed with errno 5) beside
         // not-root's failures, so not-root leads.
         r.store = r.lock = r.active = Failed(13);
         r.source_hash = NotDigested(5);
       },
       "inconclusive", "not-root"},
      {"inconclusive: not-root first",
       [](Report& r) {
         r.uid = r.euid = 2000;
         r.store = r.lock = r.active = Failed(13);
       },
       "inconclusive", "not-root"},
      {"a note of the runner beside a note of the device",
       [](Report& r) {
         r.uid = r.euid = 2000;
         // Store and marker stay readable, so not-root is only a note; between two notes the
         // device's lock-present comes first.
         r.lock = Present(17, 0, 0600, 0);
       },
       "note", "lock-present"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Report r = Healthy();
    c.change(r);
    // VerdictAndCode gives "verdict: first code"; the text form's verdict line must carry the same
    // pair after the location.
    EXPECT_EQ(std::string(c.verdict) + ": " + c.first, VerdictAndCode(r, {}));
    EXPECT_NE(std::string::npos,
              VerdictLine(Text(r)).find(std::string(": ") + c.verdict + ": " + c.first))
        << Text(r);
  }
}

// The manual page lists every code with what to do next, word for word.
TEST(ExplainFindings, EveryNextStepStandsInTheManualPage) {
  // OTA_EXPLAIN_MAN_PAGE is a macro naming the page's path; a page that cannot be opened fails the
  // test instead of passing with nothing checked.
  std::ifstream in(OTA_EXPLAIN_MAN_PAGE);
  ASSERT_TRUE(in) << OTA_EXPLAIN_MAN_PAGE;
  const std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A backslash before '-' is dropped, so roff's "\-" reads as '-', and each newline becomes a
  // space, so "run\nagain" is found as "run again".
  std::string text;  // roff's escapes and line breaks undone
  for (size_t i = 0; i < page.size(); ++i) {
    if (page[i] == '\\' && i + 1 < page.size() && page[i + 1] == '-') continue;
    text += page[i] == '\n' ? ' ' : page[i];
  }
  // Walks the codes by casting 0 to kFindingCodeCount - 1, which relies on FindingCode values
  // running contiguously from 0.
  for (int i = 0; i < kFindingCodeCount; ++i) {
    const FindingCode code = static_cast<FindingCode>(i);
    // The trailing space keeps a code from matching as the prefix of a longer one.
    EXPECT_NE(std::string::npos,
              text.find(std::string(".B ") + finding_info(code).code + " "))
        << finding_info(code).code;
    // "Next: ", the step and a full stop must appear as one run, so any wording that differs
    // between page and catalogue fails.
    EXPECT_NE(std::string::npos, text.find(std::string("Next: ") + finding_next_step(code) + "."))
        << finding_info(code).code;
  }
}

TEST(ExplainFindings, MessagesSayWhatIsKnown) {
  const struct {
    const char* name;
    std::function<void(Report&)> change;
    const char* code;
    std::string message;
  } kCases[] = {
      {"uid and euid alike", [](Report& r) { r.uid = r.euid = 2000; }, "not-root",
       "run as uid 2000, not root: it sees only what uid 2000 may see"},
      {"another euid", [](Report& r) { r.uid = 2000, r.euid = 1000; }, "not-root",
       "run as uid 2000, euid 1000, not root: access is checked for euid 1000, so it sees "
       "only what that user may see"},
      {"root's uid, another euid", [](Report& r) { r.euid = 1000; }, "not-root",
       "run as uid 0, euid 1000, not root: access is checked for euid 1000, so it sees "
       "only what that user may see"},
      {"euid 0", [](Report& r) { r.uid = 2000; }, "not-root",
       "run as uid 2000 with euid 0: access is checked as root, so it sees what root may "
       "see, but the real uid is not root"},
      {"EACCES as root",
       [](Report& r) {
         // The runner stays root (the healthy uid and euid 0), so the EACCES gets the hint that a
         // policy or a mount denied it.
         r.payload_before = r.payload_after = Failed(13);
         r.payload_hash = NotDigested(13);
       },
       "payload-inaccessible",
       "lstat of /data/local/tmp/update_extract/agent failed with EACCES (13); as root, so "
       "the SELinux policy or a mount denied it (on a device: dmesg | grep avc, or logcat -b "
       "events | grep avc)"},
      {"a directory at the source, by its links",
       [](Report& r) {
         // RefusedAsNotRegular makes the capture refuse the source as not regular; the link count
         // of 2 then narrows it to a directory or a hard-linked special file.
         r.source_before.links = r.source_after.links = 2;
         RefusedAsNotRegular(r);
       },
       "capture-refused",
       "the source is not a regular file, and it has 2 links: a directory, or another kind of "
       "file with hard links (a named pipe, say)"},
      {"a named pipe at the source",
       [](Report& r) {
         // Size 0 with the same refusal points at a named pipe or device node instead.
         r.source_before.size = r.source_after.size = 0;
         RefusedAsNotRegular(r);
       },
       "capture-refused",
       "the source is not a regular file, and its size is 0: a named pipe or a device node, "
       "say"},
      {"a symbolic link at the source: both errno values as the report gives them",
       [](Report& r) {
         // Capture errno 22 and probe errno 40 are both quoted, each with its name and number.
         r.capture = {false, 22, false, 0};
         r.probe = {40, -1, 0};
         r.source_hash = NotDigested(40);
       },
       "capture-refused",
       "the source is a symbolic link: the capture refused it with EINVAL (22) without "
       "opening it, and opening it without following links for the label query gave ELOOP "
       "(40)"},
      {"a symbolic link at the payload",
       [](Report& r) { r.payload_hash = NotDigested(40); }, "payload-symlink",
       "/data/local/tmp/update_extract/agent is a symbolic link: opening it without following "
       "links gave ELOOP (40), and a staged update is the file itself"},
      {"an empty file or a named pipe at the payload",
       [](Report& r) {
         // Size 0 with a digest refused without errno: an empty file and a named pipe look alike
         // here, and the message says so.
         r.payload_before.size = r.payload_after.size = 0;
         r.payload_hash = NotDigested(0);
       },
       "payload-empty-or-special",
       "/data/local/tmp/update_extract/agent is empty or not a regular file (a named pipe, "
       "say): its size is 0, and an empty file and a named pipe look alike in a report"},
      {"a special file with a size at the payload",
       [](Report& r) { r.payload_hash = NotDigested(0); }, "payload-empty-or-special",
       "/data/local/tmp/update_extract/agent is not a regular file: the digest refused it "
       "with 1 link, 56 bytes and no change during the run"},
      {"not a regular file, one link",
       [](Report& r) {
         // No probe errno, no label size and unchanged snapshots leave only "not a regular file"
         // to say.
         r.capture = {false, 22, false, 0};
         r.probe = {0, -1, 61};
       },
       "capture-refused", "the source is not a regular file"},
      {"changed between the snapshots: the type is not known",
       [](Report& r) {
         // A ctime one nanosecond later in the second snapshot means the file may have changed
         // between lstat and open, so its type is not claimed.
         r.source_after.ctime_nsec += 1;
         r.capture = {false, 22, false, 0};
       },
       "capture-refused",
       "the source is not a regular file, or it changed between lstat and open"},
      {"the store is a file",
       [](Report& r) { r.lock = r.active = Failed(20); }, "lock-inaccessible",
       "lstat of /data/.hollimar-ota-transactions/.reclaim.lock failed with ENOTDIR (20): the "
       "store /data/.hollimar-ota-transactions is not a directory"},
      {"a label of 1 byte", [](Report& r) { r.capture = {true, 0, true, 1}, r.probe = {0, 1, 0}; },
       "source-unlabelled",
       "the source's label is 1 byte: its terminating NUL alone, or one character, which no "
       "SELinux label is; so it has none"},
      {"0 links at the second look",
       [](Report& r) {
         // Links fall from 1 to 0 only in the second snapshot, together with the ctime bump, which
         // the message reads as an unlink during the run.
         r.source_after.links = 0;
         r.source_after.ctime_sec += 1;
       },
       "source-changed",
       "links 1 → 0, ctime changed during the run; 0 links at the second look: the file was "
       "unlinked as it was looked at, so it was being replaced or removed"},
      {"an empty source the capture took",
       [](Report& r) {
         // The healthy capture succeeded, so with size 0 the source is called an empty regular
         // file rather than possibly a named pipe.
         r.source_before.size = r.source_after.size = 0;
         r.source_hash = NotDigested(0);
       },
       "source-empty-or-special",
       "/system/bin/pellacor is an empty file: the capture found a regular file, and its size "
       "is 0"},
      {"a store with 1 link and mode 0700",
       [](Report& r) { r.store = Present(11, 0, 0700, 60, 1); }, "store-not-directory",
       "/data/.hollimar-ota-transactions has 1 link: on ext4 and f2fs, the filesystems of "
       "/data, a directory has at least 2 links, so it is not one there; with mode 0700, 1 link "
       "and 60 bytes it is no symbolic link either (a directory has 1 link only on filesystems "
       "such as btrfs)"},
      {"a store its group may write in", [](Report& r) { r.store.mode = 0770; },
       "store-unprotected",
       "/data/.hollimar-ota-transactions: its mode 0770 lets group 2000 write in it. Whoever "
       "may write there can plant, change or remove a transaction, its active marker or its "
       "lock, which a root process then acts on, or put a link in their place to steer root's "
       "writes"},
      {"a store that appeared",
       [](Report& r) {
         // ENOENT for the store but EACCES for its marker means the store existed by the second
         // lstat.
         r.store = Failed(2);
         r.active = Failed(13);
       },
       "store-changed",
       "lstat of /data/.hollimar-ota-transactions gave ENOENT (2), then lstat of its active "
       "marker gave EACCES (13): the store appeared during the run"},
      {"a marker with a symbolic link's look",
       [](Report& r) { r.active = Present(18, 2000, 0777, 20); }, "active-symlink",
       "/data/.hollimar-ota-transactions/active has mode 0777, 1 link and 20 bytes: what a "
       "symbolic link looks like (its mode is always 0777, and its size is the length of the "
       "path it holds; a regular file of mode 0777 looks alike); the procedure keeps a "
       "regular file there"},
      {"a lock with 2 links", [](Report& r) { r.lock = Present(17, 0, 0700, 4096, 2); },
       "lock-not-regular",
       "/data/.hollimar-ota-transactions/.reclaim.lock has 2 links: a directory, or a file "
       "with hard links; the procedure keeps a single regular file there"},
      {"several expected digests, none matching", [](Report&) {}, "source-digest-mismatch",
       "SHA-256 " + kAbc + " differs from every expected digest (2 given)"},
  };
  // Every case gets two expected source digests, kOther and 64 'd's, neither matching; only the
  // last case asks for the mismatch message, which then says "2 given".
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Report r = Healthy();
    c.change(r);
    EXPECT_EQ(c.message, MessageOf(r, c.code, {{kOther, std::string(64, 'd')}, {}}));
  }
}

}  // namespace
