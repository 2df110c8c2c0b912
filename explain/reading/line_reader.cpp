#include "line_reader.h"

#include <errno.h>
#include <unistd.h>

#include <cstring>

namespace {
// Room for one read after the unfinished line that has been kept.
constexpr size_t Capacity(size_t read_size, size_t max_line) { return read_size + max_line + 1; }
}  // namespace

LineReader::LineReader(int fd, size_t max_line)
    : fd_(fd), max_line_(max_line), buffer_(new char[Capacity(kReadSize, max_line)]) {}

LineReader::Status LineReader::Next(std::string_view* line) {
  for (;;) {
    char* data = buffer_.get();
    const void* newline = std::memchr(data + begin_, '\n', end_ - begin_);
    if (newline != nullptr) {
      const size_t stop = static_cast<size_t>(static_cast<const char*>(newline) - data);
      const size_t start = begin_;
      begin_ = stop + 1;
      if (skipping_ || stop - start > max_line_) {
        skipping_ = false;
        return Status::kTooLong;
      }
      *line = std::string_view(data + start, stop - start);
      return Status::kLine;
    }
    // No newline in what is buffered: the rest is an unfinished line.
    if (skipping_ || end_ - begin_ > max_line_) {
      skipping_ = true;
      begin_ = end_ = 0;
    }
    if (eof_) {
      if (skipping_) {
        skipping_ = false;
        return Status::kTooLong;
      }
      if (begin_ < end_) {
        *line = std::string_view(data + begin_, end_ - begin_);
        begin_ = end_;
        return Status::kLine;
      }
      return Status::kEnd;
    }
    std::memmove(data, data + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    ssize_t n;
    do {
      n = ::read(fd_, data + end_, Capacity(kReadSize, max_line_) - end_);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Status::kError;
    if (n == 0) eof_ = true;
    end_ += static_cast<size_t>(n);
  }
}
