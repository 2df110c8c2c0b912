#ifndef OTA_EXPLAIN_LINE_READER_H
#define OTA_EXPLAIN_LINE_READER_H

#include <cstddef>
#include <memory>
#include <string_view>

// Longest line taken as a possible report; a report is about 1.5 KiB.
constexpr size_t kMaxLineBytes = 65536;

// Splits a descriptor's bytes into lines in one fixed buffer: memory stays
// the same whatever the input, and a line longer than kMaxLineBytes is
// skipped as it streams past instead of being held.
class LineReader {
 public:
  enum class Status { kLine, kTooLong, kEnd, kError };

  // max_line: the longest line handed out; longer ones are skipped.
  explicit LineReader(int fd, size_t max_line = kMaxLineBytes);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // kLine: *line is the next line without its newline, valid until the next
  // call. kTooLong: a line over kMaxLineBytes was skipped. kEnd: no more
  // input. kError: a read failed, its code in errno. A last line without a
  // newline still counts as a line.
  Status Next(std::string_view* line);

 private:
  static constexpr size_t kReadSize = 1 << 20;
  int fd_;
  size_t max_line_;
  std::unique_ptr<char[]> buffer_;
  size_t begin_ = 0;  // start of what has not been handed out yet
  size_t end_ = 0;    // end of what has been read
  bool eof_ = false;
  bool skipping_ = false;  // inside a line that was too long
};

#endif  // OTA_EXPLAIN_LINE_READER_H
