// SPDX-License-Identifier: Apache-2.0
#ifndef OTA_EXPLAIN_GATES_H
#define OTA_EXPLAIN_GATES_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "compare.h"
#include "stats.h"

// A run with gates ends with one line per gate on standard error, and its
// exit status is theirs alone: 1 when any gate fails, 75 (EX_TEMPFAIL: ask
// again with more evidence) when none fails but one had too little to go
// on, 0 when all pass.
constexpr int kGateExitFail = 1;
constexpr int kGateExitTooFew = 75;

enum class GateOutcome { kPass, kFail, kTooFew };
const char* gate_outcome_name(GateOutcome outcome);  // "pass", "fail", "too few"

struct GateResult {
  std::string name;    // the option as given: "--fail-on problem:2", "--parts 4"
  std::string figure;  // what was measured: "59 of 600 devices, 9.83 %"
  std::string limit;   // what it was held to: "2 %"
  GateOutcome outcome = GateOutcome::kPass;
  // A share gate's share and its 95 % Wilson interval, in percent.
  bool has_interval = false;
  double share = 0;
  Interval interval;
};

// 1, 75 or 0 as above; 0 for no gates.
int gate_status(const std::vector<GateResult>& results);

// What was measured, with a share gate's interval: "FIGURE (95 %: LOW to
// HIGH %)".
std::string gate_figure(const GateResult& result);

// "gate NAME: FIGURE[ (95 %: LOW to HIGH %)]; limit LIMIT: OUTCOME", the
// outcome always last, after the last ": ".
std::string gate_line(const GateResult& result);

// The full product of two counts as (high, low) words, so that a share is
// compared with its limit exactly (no 128-bit type on 32-bit ARM).
std::pair<uint64_t, uint64_t> wide_product(uint64_t x, uint64_t y);

// "2", "0.5", "100": a percentage with at most six decimals, in millionths
// of a percent; false for anything else or above 100.
bool parse_percent(const std::string& text, uint64_t* micro);

// A share gate: fails when more than limit_micro millionths of a percent of
// `of` units fail; too few when `of` is under min_units, whatever the
// share. unit: "reports" or "devices". limit_text: the limit as given.
struct ShareGateInput {
  std::string name;
  uint64_t failing = 0;
  uint64_t of = 0;
  std::string unit;
  bool failing_estimated = false;  // either count a sketch's estimate
  bool of_estimated = false;
  uint64_t limit_micro = 0;
  std::string limit_text;
  uint64_t min_units = 0;
};
GateResult share_gate(const ShareGateInput& input);

// --fail-on SEVERITY over a summary: fails on any failing unit, too few
// when there was none to judge.
GateResult any_gate(const std::string& name, uint64_t failing, uint64_t of,
                    const std::string& unit, bool failing_estimated, bool of_estimated);

// Lines that were not reports (or summaries), and parts refused or
// missing: fails when the unreadable share of the lines read is above the
// limit, or when any part was refused or missing; too few when no line was
// read at all.
struct UnreadableInput {
  std::string name;  // "--max-unreadable 1"
  uint64_t unreadable = 0;
  uint64_t lines = 0;  // every line read, unreadable ones included
  uint64_t lost_parts = 0;  // files or summaries refused or missing
  uint64_t limit_micro = 0;
  std::string limit_text;
};
GateResult unreadable_gate(const UnreadableInput& input);

// --merge --parts N: fails unless exactly N summaries were merged.
GateResult parts_gate(uint64_t merged, uint64_t expected);

// --fail-on SEVERITY of a comparison (or of every cohort against the
// baseline's): fails when a row at or above the severity, or an always
// failing one, is clearly worse; else too few when a comparison had a side
// with fewer devices than its minimum. judged: each comparison with its
// name ("" for one comparison of two files).
GateResult comparison_gate(const std::string& name,
                           const std::vector<std::pair<std::string, const Comparison*>>& judged,
                           Severity fail_on);

#endif  // OTA_EXPLAIN_GATES_H
