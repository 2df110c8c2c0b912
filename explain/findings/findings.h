// SPDX-License-Identifier: Apache-2.0
#ifndef OTA_EXPLAIN_FINDINGS_H
#define OTA_EXPLAIN_FINDINGS_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "report.h"

// What a report means, as a list of findings from a fixed catalogue. Codes,
// severities and reasons are a stable interface for fleet tooling.

enum class Severity { kNote, kWarning, kProblem };

// The report's areas, in document order; every finding belongs to one. A
// file's digest belongs to its file's area.
enum class Area { kRunner, kSource, kPayload, kStore, kLock, kActive };
constexpr int kAreaCount = 6;

// In catalogue order.
enum class FindingCode {
  kNotRoot,
  kSourceAbsent,
  kSourceInaccessible,
  kSourceChanged,
  kCaptureCloseFailed,
  kCaptureRefused,
  kCaptureFailed,
  kSourceUnlabelled,
  kSourceXattrUnsupported,
  kLabelProbeFailed,
  kLabelMismatch,
  kSourceDigestRefused,
  kSourceDigestFailed,
  kSourceDigestMismatch,
  kSourceDigestUnverified,
  kPayloadAbsent,
  kPayloadInaccessible,
  kPayloadChanged,
  kPayloadSymlink,
  kPayloadEmptyOrSpecial,
  kPayloadDigestRefused,
  kPayloadDigestFailed,
  kPayloadDigestMismatch,
  kPayloadDigestUnverified,
  kStoreAbsent,
  kStoreInaccessible,
  kStoreNotDirectory,
  kLockPresent,
  kLockInaccessible,
  kActivePresent,
  kActiveInaccessible,
  // Added later; codes only ever join at the end.
  kSourceEmptyOrSpecial,
  kStoreSymlink,
  kStoreUnprotected,
  kStoreChanged,
  kLockSymlink,
  kLockNotRegular,
  kActiveSymlink,
  kActiveNotRegular,
};
constexpr int kFindingCodeCount = 39;

struct FindingInfo {
  const char* code;  // "source-digest-refused"
  Severity severity;
  Area area;
};
const FindingInfo& finding_info(FindingCode code);
const char* severity_name(Severity severity);  // "note", "warning", "problem"
// The words a refusal's reason can be, in a fixed order: what the rules
// give for capture-refused, and for source- and payload-digest-refused.
constexpr int kRefusalWordCount = 5;
extern const char* const kCaptureRefusedWords[kRefusalWordCount];
extern const char* const kDigestRefusedWords[kRefusalWordCount];

// The code whose name is given, e.g. "capture-refused"; false for none.
bool finding_code_by_name(std::string_view name, FindingCode* code);
// What an operator does next about a root cause of this code: one sentence,
// the same for every report (the manual page lists it).
const char* finding_next_step(FindingCode code);
const char* area_name(Area area);              // "runner", "source", ...

// Bits of a snapshot's members other than "path", in member order, as they
// are named in a differing-members reason.
enum SnapshotMember : uint32_t {
  kResult = 1u << 0, kErrno = 1u << 1, kDev = 1u << 2, kInode = 1u << 3, kUid = 1u << 4,
  kGid = 1u << 5, kMode = 1u << 6, kLinks = 1u << 7, kSize = 1u << 8, kMtimeSec = 1u << 9,
  kMtimeNsec = 1u << 10, kCtimeSec = 1u << 11, kCtimeNsec = 1u << 12,
};
// The members in which two snapshots of one path differ or stand in only
// one of them; 0 when they agree.
uint32_t differing_members(const Snapshot& before, const Snapshot& after);
// "size,mtime_sec", in member order.
std::string differing_member_names(uint32_t members);

// The digests a healthy device may show, when the operator knows them: any
// of the given values is accepted (a rollout has an old and a new build).
struct Expectations {
  std::vector<std::string> source_sha256;   // 64 lower-case hexadecimal digits each
  std::vector<std::string> payload_sha256;  // 64 lower-case hexadecimal digits each
};
// True when the digest was taken and equals one of the expected values.
bool digest_expected(const Digest& digest, const std::vector<std::string>& expected);

// One finding. Its reason, when the code has one, is a fixed word, an errno
// value or a set of differing members; the message is built only on demand.
struct Finding {
  FindingCode code;
  const char* word = nullptr;  // "symlink", "links", ...
  int32_t error = -1;          // reason is an errno name when >= 0
  uint32_t members = 0;        // reason is the differing members when non-zero
  // The finding of the same report that accounts for this one; a finding
  // without a cause is one of the report's root causes.
  bool has_cause = false;
  FindingCode cause = FindingCode::kNotRoot;
};

// At most one finding per code, in catalogue order; no allocation.
struct Findings {
  Finding items[kFindingCodeCount];
  int count = 0;
  const Finding* begin() const { return items; }
  const Finding* end() const { return items + count; }
  const Finding* find(FindingCode code) const;
  // The most severe finding's severity; false when there is none.
  bool worst(Severity* severity) const;
  int count_of(Severity severity) const;
};

void derive_findings(const Report& report, const Expectations& expected, Findings* findings);

// The worst severity of a finding and of all that it accounts for, directly
// or through others.
Severity tree_severity(const Findings& findings, const Finding& root);
// The root causes (findings without a cause), those whose consequences are
// most severe first; among equals, those of the device before not-root,
// then catalogue order. Returns how many.
int root_causes(const Findings& findings, const Finding* roots[kFindingCodeCount]);
// The finding at the end of f's chain of causes: one of the root causes.
const Finding& root_cause_of(const Findings& findings, const Finding& f);
// True when f is a consequence of how the command was run (its root cause
// is not-root): it says what the run could not see, not how the device is.
bool from_how_run(const Findings& findings, const Finding& f);

// What to do next about this root cause in this report: the catalogue's
// step, or a more precise one where the report holds a fact that helps (an
// inode to look for, the members that moved).
std::string next_step(const Finding& finding, const Report& report);

// A report's answer in one word. kInconclusive: the report's most severe
// findings (warnings or problems) all trace back, through their causes, to
// how the command was run (not as root): what decides the answer could not
// be seen, so nothing shows whether the device is healthy.
enum class Verdict { kHealthy, kNote, kWarning, kProblem, kInconclusive };
constexpr int kVerdictCount = 5;
Verdict report_verdict(const Findings& findings);
const char* verdict_name(Verdict verdict);  // "healthy", ..., "inconclusive"

// The reason field ("" for a code without one) and the message in words.
std::string finding_reason(const Finding& finding);
std::string finding_message(const Finding& finding, const Report& report,
                            const Expectations& expected);

// 0755 as text, with its leading zero.
std::string octal_mode(uint32_t mode);

#endif  // OTA_EXPLAIN_FINDINGS_H
