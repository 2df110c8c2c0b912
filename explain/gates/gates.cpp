// SPDX-License-Identifier: Apache-2.0
#include "gates.h"

#include <cinttypes>
#include <string>

#include "text_format.h"

namespace {

// The 95 % of every interval a gate shows.
constexpr double kIntervalLevel = 0.95;

// Prefixes "about " when the count is a sketch's estimate, so 42 estimated reads "about 42".
std::string Counted(uint64_t count, bool estimated) {
  return (estimated ? "about " : "") + std::to_string(count);
}

// Gives 0 for an empty total rather than dividing by zero, so an empty input still formats as
// "0.00 %".
double Percent(uint64_t count, uint64_t of) {
  return of == 0 ? 0.0 : 100.0 * static_cast<double>(count) / static_cast<double>(of);
}

}  // namespace

// Indexes by the enum's value, so this array's order must stay that of GateOutcome: pass, fail,
// too few.
const char* gate_outcome_name(GateOutcome outcome) {
  static constexpr const char* kNames[] = {"pass", "fail", "too few"};
  return kNames[static_cast<int>(outcome)];
}

// Returns on the first failure, so a fail outranks any too-few result wherever it sits in the
// list.
int gate_status(const std::vector<GateResult>& results) {
  bool too_few = false;
  for (const GateResult& r : results) {
    if (r.outcome == GateOutcome::kFail) return kGateExitFail;
    too_few = too_few || r.outcome == GateOutcome::kTooFew;
  }
  return too_few ? kGateExitTooFew : 0;
}

// The interval is held as fractions and is scaled by 100 to print as percent.
std::string gate_figure(const GateResult& r) {
  if (!r.has_interval) return r.figure;
  return r.figure + text_format(" (95 %%: %.2f to %.2f %%)", 100.0 * r.interval.low,
                                100.0 * r.interval.high);
}

std::string gate_line(const GateResult& r) {
  return "gate " + r.name + ": " + gate_figure(r) + "; limit " + r.limit + ": " +
         gate_outcome_name(r.outcome);
}

// Schoolbook multiplication on 32-bit halves: each partial product fits in 64 bits, and the middle
// sum carries into the high word. For x = y = 2^32 only p11 is 1, giving (1, 0), that is 2^64.
std::pair<uint64_t, uint64_t> wide_product(uint64_t x, uint64_t y) {
  const uint64_t x0 = x & 0xffffffffu, x1 = x >> 32, y0 = y & 0xffffffffu, y1 = y >> 32;
  const uint64_t p00 = x0 * y0, p01 = x0 * y1, p10 = x1 * y0, p11 = x1 * y1;
  const uint64_t middle = (p00 >> 32) + (p01 & 0xffffffffu) + (p10 & 0xffffffffu);
  return {p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32), middle << 32 | (p00 & 0xffffffffu)};
}

// An empty fraction passes the digit test, so "5." needs its own check, and at most three whole
// digits keep stoull from overflowing. "0.5" pads to "500000" and gives 500000. "999" writes
// *micro before being refused as above 100.
bool parse_percent(const std::string& text, uint64_t* micro) {
  const size_t dot = text.find('.');
  const std::string whole = text.substr(0, dot);
  const std::string part = dot == std::string::npos ? "" : text.substr(dot + 1);
  const auto digits = [](const std::string& t) {
    return t.find_first_not_of("0123456789") == std::string::npos;
  };
  if (whole.empty() || whole.size() > 3 || !digits(whole) || part.size() > 6 || !digits(part) ||
      (dot != std::string::npos && part.empty())) {
    return false;
  }
  *micro = std::stoull(whole) * 1000000 +
           (part.empty() ? 0 : std::stoull(part + std::string(6 - part.size(), '0')));
  return *micro <= 100000000;
}

// Too few is tested before fail, so a small sample never fails even when its share is over the
// limit. Fail means failing × 10^8 > limit_micro × of, compared as pairs, high word first. With
// limit "2" (2000000) and 600 devices, 12 failing gives 1.2e9 on both sides and passes, while 13
// fails.
GateResult share_gate(const ShareGateInput& in) {
  GateResult r;
  r.name = in.name;
  r.figure = Counted(in.failing, in.failing_estimated) + " of " +
             Counted(in.of, in.of_estimated) + " " +
             in.unit + text_format(", %.2f %%", Percent(in.failing, in.of));
  r.limit = in.limit_text + " % of at least " + std::to_string(in.min_units) + " " + in.unit;
  // Without a total there is no share, so no interval is shown.
  if (in.of != 0) {
    r.has_interval = true;
    // An estimate can put more failing devices than devices: the share is
    // at most all of them.
    const double failing = static_cast<double>(in.failing < in.of ? in.failing : in.of);
    r.share = failing / static_cast<double>(in.of);
    r.interval = wilson(failing, static_cast<double>(in.of),
                        normal_quantile_two_sided(kIntervalLevel));
  }
  if (in.of < in.min_units || in.of == 0) {
    r.outcome = GateOutcome::kTooFew;
  } else if (wide_product(in.failing, 100000000) > wide_product(in.limit_micro, in.of)) {
    r.outcome = GateOutcome::kFail;
  }
  return r;
}

// Any failing unit fails, even with a total of 0, and too few applies only when nothing failed.
GateResult any_gate(const std::string& name, uint64_t failing, uint64_t of,
                    const std::string& unit, bool failing_estimated, bool of_estimated) {
  GateResult r;
  r.name = name;
  r.figure = Counted(failing, failing_estimated) + " of " + Counted(of, of_estimated) + " " + unit;
  r.limit = "none";
  r.outcome = failing != 0 ? GateOutcome::kFail : of == 0 ? GateOutcome::kTooFew
                                                          : GateOutcome::kPass;
  return r;
}

// Fail is tested before the empty case, so a lost part fails even when no line was read. With no
// lines and none unreadable both products are 0 and compare equal.
GateResult unreadable_gate(const UnreadableInput& in) {
  GateResult r;
  r.name = in.name;
  r.figure = std::to_string(in.unreadable) + " of " + std::to_string(in.lines) +
             text_format(" lines unreadable, %.2f %%", Percent(in.unreadable, in.lines));
  if (in.lost_parts != 0) {
    r.figure += ", " + std::to_string(in.lost_parts) +
                (in.lost_parts == 1 ? " part" : " parts") + " refused or missing";
  }
  r.limit = in.limit_text + " %, no part lost";
  if (in.lost_parts != 0 ||
      wide_product(in.unreadable, 100000000) > wide_product(in.limit_micro, in.lines)) {
    r.outcome = GateOutcome::kFail;
  } else if (in.lines == 0) {
    r.outcome = GateOutcome::kTooFew;  // nothing read is no answer
  }
  return r;
}

// The outcome stays pass unless the counts differ.
GateResult parts_gate(uint64_t merged, uint64_t expected) {
  GateResult r;
  r.name = "--parts " + std::to_string(expected);
  r.figure = std::to_string(merged) + (merged == 1 ? " summary" : " summaries") + " merged";
  r.limit = "exactly " + std::to_string(expected);
  if (merged != expected) r.outcome = GateOutcome::kFail;
  return r;
}

// Keeps pointers into the rows and names of `judged`, which stay valid only for this call.
GateResult comparison_gate(const std::string& name,
                           const std::vector<std::pair<std::string, const Comparison*>>& judged,
                           Severity fail_on) {
  GateResult r;
  r.name = name;
  uint64_t worse = 0;
  const JudgedRow* worst = nullptr;
  const std::string* worst_of = nullptr;
  for (const auto& [of, c] : judged) {
    for (const JudgedRow& j : c->rows) {
      // A row counts when it is judged worse and is either always failing or at or above the
      // chosen severity.
      if (j.word != Word::kWorse || !(j.row.always_fails || j.row.severity >= fail_on)) continue;
      ++worse;
      // The lowest Holm-adjusted p-value is named as the most clearly worse, and on a tie the
      // first one found stays.
      if (worst == nullptr || j.p_holm < worst->p_holm) {
        worst = &j;
        worst_of = &of;
      }
    }
  }
  r.figure = std::to_string(worse) + (worse == 1 ? " row" : " rows") + " clearly worse";
  if (worst != nullptr) {
    // The comparison's name and a colon come first only for named comparisons, and the difference
    // is printed as signed percentage points.
    r.figure += text_format(" (the most: %s%s %s %+.2f points)",
                            worst_of->empty() ? "" : (*worst_of + ": ").c_str(),
                            worst->row.name.c_str(), worst->unit.c_str(),
                            100.0 * worst->difference);
  }
  r.limit = std::string("no row at ") + severity_name(fail_on) + " or worse clearly worse";
  if (worse != 0) {
    r.outcome = GateOutcome::kFail;
    return r;
  }
  // Nothing worse, but a comparison whose side had too few devices could
  // not have told: ask again when more have reported.
  for (const auto& [of, c] : judged) {
    if (comparison_outcome(*c, fail_on) != CompareOutcome::kTooFew) continue;
    const TooFewSide& side = c->too_few.front();
    r.figure += text_format("; too few to judge%s%s: the %s has %llu %s, fewer than %llu",
                            of.empty() ? "" : " ", of.c_str(), side.side.c_str(),
                            static_cast<unsigned long long>(side.count), side.unit.c_str(),
                            static_cast<unsigned long long>(c->min_devices));
    r.outcome = GateOutcome::kTooFew;
    break;
  }
  return r;
}
