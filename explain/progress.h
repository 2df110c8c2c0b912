// SPDX-License-Identifier: Apache-2.0
#ifndef OTA_EXPLAIN_PROGRESS_H
#define OTA_EXPLAIN_PROGRESS_H

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

// What a long read shows on one line of standard error while it runs:
// "1.20 GB of 4.00 GB (30.0 %), 812k reports/s, about 0:42 left". total 0:
// the size is not known (a pipe), so only what was read and the rate.
std::string progress_text(uint64_t bytes, uint64_t total, uint64_t lines, double seconds);

// One progress line for a whole run, shared by the threads that read its
// parts: each adds what it read, and whichever adds when the line is due
// draws it, at most four times a second. On a terminal the line is redrawn
// in place and cleared at the end; elsewhere (--progress=always into a
// file) each update is a line of its own.
class Progress {
 public:
  // Nanoseconds on a clock that never goes back.
  using Clock = uint64_t (*)();
  static constexpr uint64_t kIntervalNs = 250'000'000;

  Progress(std::FILE* err, bool terminal, uint64_t total, Clock now);
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Safe from any thread. Callers batch: a call per line would make the
  // threads of --jobs fight over these counters.
  void Add(uint64_t bytes, uint64_t lines);
  // Clears the line, if one stands, before a message goes to the same
  // stream; the next update draws it again.
  void Interrupt();
  // Clears the line if one stands; nothing is drawn after it.
  void Finish();
  uint64_t updates() const { return updates_; }

 private:
  std::FILE* err_;
  bool terminal_;
  uint64_t total_;
  Clock now_;
  uint64_t start_ns_;
  std::atomic<uint64_t> bytes_{0};
  std::atomic<uint64_t> lines_{0};
  std::atomic<uint64_t> due_ns_;
  std::mutex draw_;  // one drawer at a time, and none after Finish
  bool finished_ = false;
  bool shown_ = false;  // a line stands on the terminal now
  uint64_t updates_ = 0;
};

// The clock Progress uses unless a test gives its own.
uint64_t monotonic_ns();

#endif  // OTA_EXPLAIN_PROGRESS_H
