// SPDX-License-Identifier: Apache-2.0
#ifndef OTA_EXPLAIN_LINE_READER_H
#define OTA_EXPLAIN_LINE_READER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

// Longest line taken as a possible report; a report is about 1.5 KiB.
constexpr size_t kMaxLineBytes = 65536;
// Every line a LineReader hands out is followed in its buffer by a newline
// and then by at least this many bytes that can be read, so that a reader
// may look a little past a line's end without copying it first.
constexpr size_t kLinePadding = 128;

// Splits a descriptor's bytes into lines in one fixed buffer: memory stays
// the same whatever the input, and a line longer than kMaxLineBytes is
// skipped as it streams past instead of being held.
class LineReader {
 public:
  enum class Status { kLine, kTooLong, kEnd, kError };

  // max_line: the longest line handed out; longer ones are skipped.
  explicit LineReader(int fd, size_t max_line = kMaxLineBytes);
  // Only the bytes from begin up to end of a file that can be read at an
  // offset (pread), so that several readers may share its descriptor.
  LineReader(int fd, uint64_t begin, uint64_t end, size_t max_line = kMaxLineBytes);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // kLine: *line is the next line without its newline, valid until the next
  // call; a newline follows it in memory (see kLinePadding). kTooLong: a line over kMaxLineBytes was skipped. kEnd: no more
  // input. kError: a read failed, its code in errno. A last line without a
  // newline still counts as a line.
  Status Next(std::string_view* line);
  // The same, but first asks find_end(begin, limit) for the next line's
  // newline, where the bytes from begin up to limit were read and
  // kLinePadding more can be read: a caller that reads the line anyway
  // finds it on the way, and it is not searched for twice. nullptr: it is
  // searched for as by Next(line).
  template <typename FindEnd>
  Status Next(std::string_view* line, FindEnd find_end) {
    if (!skipping_ && begin_ < end_) {
      char* data = buffer_.get();
      const char* newline = find_end(static_cast<const char*>(data + begin_),
                                     static_cast<const char*>(data + end_));
      const size_t start = begin_;
      if (newline != nullptr && newline >= data + start && newline < data + end_ &&
          *newline == '\n' && static_cast<size_t>(newline - (data + start)) <= max_line_) {
        begin_ = static_cast<size_t>(newline - data) + 1;
        *line = std::string_view(data + start, static_cast<size_t>(newline - (data + start)));
        return Status::kLine;
      }
    }
    return Next(line);
  }
  // Bytes read from the descriptor so far: what a progress line counts, at
  // most one read ahead of the lines handed out.
  uint64_t bytes_read() const { return bytes_read_; }

 private:
  // Small enough that what one read brings stays in a processor's own
  // cache until the lines are parsed: with 1 MiB a summary took a quarter
  // longer, its bytes fetched from memory twice.
  static constexpr size_t kReadSize = 1 << 17;
  int fd_;
  size_t max_line_;
  std::unique_ptr<char[]> buffer_;
  size_t begin_ = 0;  // start of what has not been handed out yet
  size_t end_ = 0;    // end of what has been read
  bool eof_ = false;
  bool skipping_ = false;  // inside a line that was too long
  bool ranged_ = false;    // reads at offset_, up to stop_
  uint64_t offset_ = 0;
  uint64_t stop_ = 0;
  uint64_t bytes_read_ = 0;
};

// Where the first size bytes of a regular file split into at most parts
// pieces of whole lines, for a reader each: about size / parts bytes each,
// every boundary moved on to just after the next newline, so that a line
// (a too-long one too) stays in one piece. *starts gets each piece's first
// byte in order, 0 first (none for size 0); a piece ends where the next one
// starts, the last at size. False with errno when a read failed.
bool split_at_lines(int fd, uint64_t size, size_t parts, std::vector<uint64_t>* starts);

#endif  // OTA_EXPLAIN_LINE_READER_H
