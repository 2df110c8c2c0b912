// SPDX-License-Identifier: Apache-2.0
// The floor for the digest benchmark, in two timed parts: the same 16 KiB
// reads of the same files as the command (nothing done with the bytes), and
// SHA-256 of the same bytes already in memory. With one thread and the read
// size fixed, no reader that digests can beat the sum of the two.
//   digest_floor FILE...
// prints "<read nanoseconds> <hash nanoseconds>" on standard output.

#include <fcntl.h>
#include <openssl/sha.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace {

constexpr size_t kChunk = 16384;

long long Nanoseconds() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// Reads path with kChunk reads; into bytes when given, else into a scratch
// buffer that is overwritten each time.
bool ReadFile(const char* path, std::vector<unsigned char>* bytes) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char scratch[kChunk];
  for (;;) {
    const ssize_t n = read(fd, scratch, kChunk);
    if (n < 0) {
      close(fd);
      return false;
    }
    if (n == 0) break;
    if (bytes != nullptr) bytes->insert(bytes->end(), scratch, scratch + n);
  }
  close(fd);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const long long read_start = Nanoseconds();
  for (int i = 1; i < argc; ++i) {
    if (!ReadFile(argv[i], nullptr)) return 1;
  }
  const long long read_ns = Nanoseconds() - read_start;

  std::vector<std::vector<unsigned char>> contents(static_cast<size_t>(argc > 1 ? argc - 1 : 0));
  for (int i = 1; i < argc; ++i) {
    if (!ReadFile(argv[i], &contents[static_cast<size_t>(i - 1)])) return 1;
  }
  const long long hash_start = Nanoseconds();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  for (const std::vector<unsigned char>& bytes : contents) {
    SHA256_CTX context;
    SHA256_Init(&context);
    for (size_t offset = 0; offset < bytes.size(); offset += kChunk) {
      const size_t count = bytes.size() - offset < kChunk ? bytes.size() - offset : kChunk;
      SHA256_Update(&context, bytes.data() + offset, count);
    }
    SHA256_Final(digest, &context);
  }
  const long long hash_ns = Nanoseconds() - hash_start;
  std::printf("%lld %lld\n", read_ns, hash_ns);
  return 0;
}
