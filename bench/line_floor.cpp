// SPDX-License-Identifier: Apache-2.0
// The floor under --jobs: counts a file's newlines on THREADS threads, each
// reading its own byte range by pread in reads of 128 KiB into a buffer made
// before the threads start, as the reader's parts do, and doing nothing else
// with the bytes. What it takes on N threads is what reading the file from
// the page cache at all takes there; its speed-up over one thread is what
// the machine allows any reader of the file.
//
// The buffers and the ranges start on a page: on some processors (AMD's
// here) the kernel's copy into a buffer a few bytes past where the file's
// page starts runs three times slower, and the floor should not measure that.
//   line_floor THREADS FILE   (prints the count of newlines)

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <thread>
#include <vector>

namespace {

constexpr size_t kReadSize = 1 << 17;
constexpr size_t kPage = 4096;

// Newlines from begin up to end of fd; -1 when a read failed.
int64_t CountRange(int fd, uint64_t begin, uint64_t end, char* buffer) {
  int64_t lines = 0;
  while (begin < end) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kReadSize, end - begin));
    const ssize_t n = ::pread(fd, buffer, want, static_cast<off_t>(begin));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0 ? lines : -1;
    for (const char* at = buffer; (at = static_cast<const char*>(
                                       std::memchr(at, '\n', buffer + n - at))) != nullptr;
         ++at) {
      ++lines;
    }
    begin += static_cast<uint64_t>(n);
  }
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  const long threads = argc == 3 ? std::strtol(argv[1], nullptr, 10) : 0;
  if (threads < 1 || threads > 256) {
    std::fprintf(stderr, "usage: line_floor THREADS FILE (1 to 256 threads)\n");
    return 64;
  }
  const int fd = ::open(argv[2], O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    std::fprintf(stderr, "line_floor: %s: %s\n", argv[2], std::strerror(errno));
    return 1;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const size_t count = static_cast<size_t>(threads);
  std::vector<char*> buffers;
  for (size_t i = 0; i < count; ++i) {
    void* buffer = nullptr;
    if (posix_memalign(&buffer, kPage, kReadSize) != 0) {
      std::fprintf(stderr, "line_floor: out of memory\n");
      return 1;
    }
    std::memset(buffer, 0, kReadSize);
    buffers.push_back(static_cast<char*>(buffer));
  }
  std::vector<int64_t> lines(count, 0);
  const uint64_t pages = (size + kPage - 1) / kPage;
  const auto part = [&](size_t i) {
    const uint64_t begin = std::min(size, pages / count * i * kPage);
    const uint64_t end = i + 1 == count ? size : std::min(size, pages / count * (i + 1) * kPage);
    lines[i] = CountRange(fd, begin, end, buffers[i]);
  };
  std::vector<std::thread> started;
  for (size_t i = 1; i < count; ++i) started.emplace_back(part, i);
  part(0);
  for (std::thread& thread : started) thread.join();
  int64_t total = 0;
  for (const int64_t n : lines) {
    if (n < 0) {
      std::fprintf(stderr, "line_floor: %s: a read failed\n", argv[2]);
      return 1;
    }
    total += n;
  }
  std::printf("%lld\n", static_cast<long long>(total));
  return 0;
}
