// SPDX-License-Identifier: Apache-2.0
#ifndef OTA_EXPLAIN_PARTS_H
#define OTA_EXPLAIN_PARTS_H

// What it takes to sum one large file up on several threads: how many, the
// threads themselves, and what each part found wrong kept until the parts
// before it have been counted.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "malformed.h"

// The most threads --jobs asks for.
constexpr unsigned kMaxJobs = 256;

// A --jobs value: 1 to kMaxJobs threads, or 0 for every processor this
// process may run on. False for anything else.
bool jobs_from_text(const std::string& text, unsigned* jobs);

// Runs work(0) to work(count - 1), each on a thread of its own, the calling
// thread taking the first, and returns when all are done. A part whose
// thread cannot be started runs on the calling thread.
void run_parts(size_t count, const std::function<void(size_t)>& work);

// One part's lines that were not reports, numbered from the part's start:
// per kind the count and the first line, the first few messages, and a read
// failure. Its size is bounded whatever the part holds.
class PartLog {
 public:
  struct Kind {
    uint64_t count = 0;
    uint64_t first_line = 0;
  };
  // The lines of one pretty-printed report give one message, first to
  // last line.
  struct Message {
    uint64_t line = 0;
    uint64_t last = 0;
    std::string text;  // what follows "FILE:LINE" (or "FILE:LINE-LAST")
    bool pretty = false;
  };

  explicit PartLog(size_t max_messages) : max_messages_(max_messages) {}

  void Malformed(MalformedKind kind, uint64_t line, std::string text);
  // The read failed with error after line.
  void ReadFailed(uint64_t line, int error);
  void set_lines(uint64_t lines) { lines_ = lines; }

  uint64_t lines() const { return lines_; }
  uint64_t malformed() const { return malformed_; }
  // Lines that the messages tell of.
  uint64_t told() const { return told_; }
  const Kind& kind(MalformedKind kind) const { return kinds_[static_cast<int>(kind)]; }
  // The first max_messages, in order.
  const std::vector<Message>& messages() const { return messages_; }
  bool read_failed() const { return read_failed_; }
  uint64_t failed_after() const { return failed_after_; }
  int read_error() const { return read_error_; }

 private:
  size_t max_messages_;
  uint64_t lines_ = 0;
  uint64_t malformed_ = 0;
  uint64_t told_ = 0;
  Kind kinds_[kMalformedKindCount];
  std::vector<Message> messages_;
  bool read_failed_ = false;
  uint64_t failed_after_ = 0;
  int read_error_ = 0;
};

#endif  // OTA_EXPLAIN_PARTS_H
