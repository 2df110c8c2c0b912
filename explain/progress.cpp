// SPDX-License-Identifier: Apache-2.0
#include "progress.h"

#include <time.h>

#include <cinttypes>

#include "text_format.h"

namespace {

// Bytes in decimal units, as disks and file managers give sizes.
std::string Bytes(uint64_t bytes) {
  static const char* const kUnits[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  // The loop stops at EB, index 6. 1,234,567 bytes show as "1.23 MB".
  while (value >= 1000.0 && unit < 6) {
    value /= 1000.0;
    ++unit;
  }
  // Below 1000 the exact byte count is printed, without decimals.
  return unit == 0 ? text_format("%" PRIu64 " B", bytes)
                   : text_format("%.2f %s", value, kUnits[unit]);
}

std::string Rate(double per_second) {
  // 1.5e6 shows as "1.5M", 12,345 as "12k" and 950 as "950".
  if (per_second >= 1e6) return text_format("%.1fM", per_second / 1e6);
  if (per_second >= 1e3) return text_format("%.0fk", per_second / 1e3);
  return text_format("%.0f", per_second);
}

std::string Duration(double seconds) {
  // Rounded to the nearest second. 3725 s gives "1:02:05", and 125 s gives "2:05".
  const uint64_t s = static_cast<uint64_t>(seconds + 0.5);
  if (s >= 3600) {
    return text_format("%" PRIu64 ":%02" PRIu64 ":%02" PRIu64, s / 3600, s / 60 % 60, s % 60);
  }
  return text_format("%" PRIu64 ":%02" PRIu64, s / 60, s % 60);
}

}  // namespace

std::string progress_text(uint64_t bytes, uint64_t total, uint64_t lines, double seconds) {
  std::string text = Bytes(bytes);
  if (total != 0) {
    // A file that grew while it was read is at 100 % until it ends.
    const uint64_t shown = bytes < total ? bytes : total;
    text += " of " + Bytes(total) +
            text_format(" (%.1f %%)", 100.0 * static_cast<double>(shown) /
                                          static_cast<double>(total));
  }
  // Before any time has passed there is neither a rate nor an estimate, which also keeps the
  // division below from using zero.
  if (seconds <= 0.0) return text;
  text += ", " + Rate(static_cast<double>(lines) / seconds) + " reports/s";
  // The time left assumes the rate so far holds. 250 MB of 1000 MB read in 10 s leaves 750 × 10 /
  // 250 = 30 s, shown as "0:30".
  if (total != 0 && bytes > 0 && bytes < total) {
    const double left = static_cast<double>(total - bytes) * seconds / static_cast<double>(bytes);
    text += ", about " + Duration(left) + " left";
  }
  return text;
}

uint64_t monotonic_ns() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(now.tv_nsec);
}

// The first draw is due one interval after start, so a short run prints nothing.
Progress::Progress(std::FILE* err, bool terminal, uint64_t total, Clock now)
    : err_(err), terminal_(terminal), total_(total), now_(now), start_ns_(now()),
      due_ns_(start_ns_ + kIntervalNs) {}

void Progress::Add(uint64_t bytes, uint64_t lines) {
  // Both counters are added atomically, and each call sees the running totals that include its own
  // share.
  const uint64_t read = bytes_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  const uint64_t counted = lines_.fetch_add(lines, std::memory_order_relaxed) + lines;
  const uint64_t now = now_();
  uint64_t due = due_ns_.load(std::memory_order_relaxed);
  // The thread that moves the time due on draws; the others go on reading.
  if (now < due || !due_ns_.compare_exchange_strong(due, now + kIntervalNs)) return;
  std::lock_guard<std::mutex> lock(draw_);
  // After Finish, no further progress is drawn.
  if (finished_) return;
  const std::string text =
      "ota_backup_explain: " +
      progress_text(read, total_, counted, static_cast<double>(now - start_ns_) / 1e9);
  // \r and erase to the end of the line: a shorter text leaves nothing of
  // the longer one before it.
  std::fprintf(err_, terminal_ ? "\r%s\033[K" : "%s\n", text.c_str());
  std::fflush(err_);
  // Only a terminal line needs clearing later, so shown_ stays false otherwise.
  shown_ = terminal_;
  ++updates_;
}

void Progress::Interrupt() {
  std::lock_guard<std::mutex> lock(draw_);
  // Clears a progress line left on the terminal so that other output starts at the beginning of a
  // clean line.
  if (!shown_) return;
  std::fputs("\r\033[K", err_);
  std::fflush(err_);
  shown_ = false;
}

void Progress::Finish() {
  // Finish clears the line first, then marks the progress finished under the lock, so later calls
  // to Add draw nothing.
  Interrupt();
  std::lock_guard<std::mutex> lock(draw_);
  finished_ = true;
}
