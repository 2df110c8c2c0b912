// SPDX-License-Identifier: Apache-2.0
#include "parts.h"

#include <sched.h>

#include <algorithm>
#include <system_error>
#include <thread>

namespace {

unsigned AvailableCores() {
  cpu_set_t set;
  // The affinity mask counts the processors this process may actually run on. If it fails,
  // hardware_concurrency is used, and 1 when that reports 0.
  if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
  const unsigned cores = std::thread::hardware_concurrency();
  return cores > 0 ? cores : 1;
}

}  // namespace

bool jobs_from_text(const std::string& text, unsigned* jobs) {
  // Only one to three digits are accepted, so the value stays below 1000 and cannot overflow.
  // "+4", " 4" and "1000" are refused.
  if (text.empty() || text.size() > 3) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  // "256" is accepted, while "257" is refused as above kMaxJobs.
  if (value > kMaxJobs) return false;
  *jobs = value == 0 ? std::min(AvailableCores(), kMaxJobs) : value;
  return true;
}

void run_parts(size_t count, const std::function<void(size_t)>& work) {
  std::vector<std::thread> threads;
  std::vector<size_t> left;  // parts no thread could be started for
  // Threads are started for parts 1 to count - 1. A part whose thread fails to start is queued for
  // the calling thread.
  for (size_t i = 1; i < count; ++i) {
    try {
      threads.emplace_back(work, i);
    } catch (const std::system_error&) {
      left.push_back(i);
    }
  }
  // Part 0 runs on the caller first, then any queued parts, and only then are the threads joined.
  // A count of 0 runs nothing.
  if (count > 0) work(0);
  for (size_t i : left) work(i);
  for (std::thread& thread : threads) thread.join();
}

void PartLog::Malformed(MalformedKind kind, uint64_t line, std::string text) {
  ++malformed_;
  Kind& tally = kinds_[static_cast<int>(kind)];
  // The first line of a kind is taken only on that kind's first occurrence.
  if (tally.count++ == 0) tally.first_line = line;
  const bool pretty = kind == MalformedKind::kPrettyPrinted;
  if (pretty && !messages_.empty() && messages_.back().pretty &&
      messages_.back().last + 1 == line) {
    messages_.back().last = line;
    ++told_;
  } else if (messages_.size() < max_messages_) {
    messages_.push_back({line, line, std::move(text), pretty});
    ++told_;
  }
}

void PartLog::ReadFailed(uint64_t line, int error) {
  // Only the latest failure is kept. A later call overwrites an earlier one.
  read_failed_ = true;
  failed_after_ = line;
  read_error_ = error;
}
