// SPDX-License-Identifier: Apache-2.0
#ifndef OTA_TESTS_SUMMARY_CASES_H
#define OTA_TESTS_SUMMARY_CASES_H

// What the fleet summary's tests share: digests by number, a summary line
// parsed and written, and the fleet the end-to-end scenarios stage.

#include <stdio.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "explain_run.h"
#include "findings.h"
#include "render.h"
#include "report.h"
#include "report_lines.h"
#include "summary.h"

namespace summary_cases {

using report_lines::Digested;
using report_lines::Failed;
using report_lines::Healthy;
using report_lines::Line;
using report_lines::NotDigested;

// Writes n as 64 lowercase hex digits, zero-padded on the left, so 255 gives 62 zeros then "ff";
// the buffer holds the 64 digits and snprintf's terminator.
inline std::string Hex(uint64_t n) {
  char hex[65];
  snprintf(hex, sizeof(hex), "%064llx", static_cast<unsigned long long>(n));
  return hex;
}

// A parse error fails the running test, showing at most the first 300 characters of the text, but
// the document is still returned.
inline rapidjson::Document Json(const std::string& text) {
  rapidjson::Document d;
  d.Parse(text.c_str());
  EXPECT_FALSE(d.HasParseError()) << text.substr(0, 300);
  return d;
}

inline std::string Rendered(const Summary& summary) {
  std::string text;
  render_summary_json(&text, summary);
  return text;
}

// A merge's line less the members that say how many parts it took in and
// refused: what one pass over the same reports writes.
inline std::string WithoutParts(std::string line) {
  // With no merged member the line comes back unchanged; otherwise everything from the comma
  // before "merged" up to the comma before "identities" is erased, so the identities member keeps
  // its leading comma.
  const size_t at = line.find(",\"merged\":");
  if (at == std::string::npos) return line;
  return line.erase(at, line.find(",\"identities\":", at) - at);
}

using SummaryTool = ExplainFiles;

// What the end-to-end scenarios stage, as their reports read.
struct Scenario {
  // Each scenario's report appears copies times in the fleet, and roots holds the finding codes
  // expected for it; healthy lists none.
  const char* name;
  Report report;
  int copies;
  std::vector<FindingCode> roots;
};

// Each broken report starts from Healthy() and changes only the fields its failure touches; the
// copies, 7, 5, 4, 3, 2, 2 and 1, come to 24 lines.
inline std::vector<Scenario> Scenarios() {
  Report symlink = Healthy();
  symlink.source_before.mode = symlink.source_after.mode = 0777;
  symlink.capture = {false, 22, false, 0};
  symlink.probe = {40, -1, 0};
  symlink.source_hash = NotDigested(40);
  Report unreadable_store = Healthy();
  unreadable_store.uid = unreadable_store.euid = 65534;
  unreadable_store.lock = unreadable_store.active = Failed(13);
  Report store_file = Healthy();
  store_file.lock = store_file.active = Failed(20);
  Report directory = Healthy();
  directory.source_before.links = directory.source_after.links = 2;
  directory.capture = {false, 22, false, 0};
  directory.source_hash = NotDigested(0);
  Report no_payload = Healthy();
  no_payload.payload_before = no_payload.payload_after = Failed(2);
  no_payload.payload_hash = NotDigested(2);
  Report wrong_mode = Healthy();
  wrong_mode.source_before.mode = wrong_mode.source_after.mode = 0644;
  wrong_mode.capture = {false, 22, false, 0};
  using C = FindingCode;
  return {
      {"healthy", Healthy(), 7, {}},
      {"symlinked source", symlink, 5, {C::kCaptureRefused}},
      {"store unreadable as uid 65534", unreadable_store, 4, {C::kNotRoot}},
      {"store is a file", store_file, 3, {C::kStoreNotDirectory}},
      {"directory at the source", directory, 2, {C::kCaptureRefused}},
      {"payload absent", no_payload, 2, {C::kPayloadAbsent}},
      {"source of mode 0644", wrong_mode, 1, {C::kCaptureRefused}},
  };
}

// Lines follow scenario order, each ending in a newline; an empty list, or copies of zero or less,
// adds nothing.
inline std::string FleetOf(const std::vector<Scenario>& scenarios) {
  std::string fleet;
  for (const Scenario& s : scenarios) {
    for (int i = 0; i < s.copies; ++i) fleet += Line(s.report) + "\n";
  }
  return fleet;
}

}  // namespace summary_cases

#endif  // OTA_TESTS_SUMMARY_CASES_H
