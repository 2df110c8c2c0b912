// SPDX-License-Identifier: Apache-2.0
#include "line_reader.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace {
// Room for one read after the unfinished line that has been kept.
constexpr size_t Capacity(size_t read_size, size_t max_line) { return read_size + max_line + 1; }
}  // namespace

LineReader::LineReader(int fd, size_t max_line)
    : fd_(fd),
      max_line_(max_line),
      buffer_(new char[Capacity(kReadSize, max_line) + kLinePadding]()) {}

LineReader::LineReader(int fd, uint64_t begin, uint64_t end, size_t max_line)
    : LineReader(fd, max_line) {
  ranged_ = true;
  offset_ = begin;
  stop_ = std::max(begin, end);
}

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
        // A last line without a newline gets one after it all the same.
        data[end_] = '\n';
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
    const size_t room = Capacity(kReadSize, max_line_) - end_;
    do {
      if (!ranged_) {
        n = ::read(fd_, data + end_, room);
      } else if (offset_ == stop_) {
        n = 0;
      } else {
        const uint64_t want = std::min<uint64_t>(room, stop_ - offset_);
        n = ::pread(fd_, data + end_, static_cast<size_t>(want), static_cast<off_t>(offset_));
      }
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Status::kError;
    offset_ += static_cast<uint64_t>(n);
    bytes_read_ += static_cast<uint64_t>(n);
    if (n == 0) eof_ = true;
    end_ += static_cast<size_t>(n);
  }
}

bool split_at_lines(int fd, uint64_t size, size_t parts, std::vector<uint64_t>* starts) {
  starts->clear();
  if (size == 0 || parts == 0) return true;
  starts->push_back(0);
  char buffer[1 << 14];
  for (size_t i = 1; i < parts; ++i) {
    // i * size / parts, without overflow.
    const uint64_t nominal = size / parts * i + size % parts * i / parts;
    // A piece starts just after a newline: look from the byte before the
    // nominal boundary, but never before the last piece's start, which a
    // long line may have carried past this boundary already.
    uint64_t at = std::max(nominal, starts->back());
    if (at == 0) continue;
    --at;
    uint64_t newline = size;
    while (at < size) {
      const uint64_t want = std::min<uint64_t>(sizeof(buffer), size - at);
      const ssize_t n = ::pread(fd, buffer, static_cast<size_t>(want), static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) break;  // shorter than it was: the rest is one line
      const void* found = std::memchr(buffer, '\n', static_cast<size_t>(n));
      if (found != nullptr) {
        newline = at + static_cast<uint64_t>(static_cast<const char*>(found) - buffer);
        break;
      }
      at += static_cast<uint64_t>(n);
    }
    if (newline + 1 >= size) break;
    if (newline + 1 > starts->back()) starts->push_back(newline + 1);
  }
  return true;
}
