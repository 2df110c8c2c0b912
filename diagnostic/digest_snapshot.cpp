// SPDX-License-Identifier: Apache-2.0
#include <errno.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "snapshots.h"
#include "unique_fd.h"

// True only when device, inode, size and both timestamps match to the nanosecond; mode, owner and
// link count are not compared.
bool stat_identity_unmodified(const struct stat& before, const struct stat& after) {
  return before.st_dev == after.st_dev && before.st_ino == after.st_ino &&
         before.st_size == after.st_size && before.st_mtim.tv_sec == after.st_mtim.tv_sec &&
         before.st_mtim.tv_nsec == after.st_mtim.tv_nsec &&
         before.st_ctim.tv_sec == after.st_ctim.tv_sec &&
         before.st_ctim.tv_nsec == after.st_ctim.tv_nsec;
}

// Writes the lowercase hex digest to out and returns true only when the opened file is a regular,
// singly linked, nonempty file within kMaxDigestFileSize and still matches its fstat identity
// after reading; every refusal returns false with out untouched.
bool sha256_stable_file(const std::string& path, std::string* out) {
  // O_NONBLOCK: a FIFO without a writer opens at once and is refused below.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (out == nullptr || fd.get() < 0) return false;

  struct stat before;
  if (::fstat(fd.get(), &before) != 0) return false;
  if ((before.st_mode & S_IFMT) != S_IFREG) return false;
  if (before.st_nlink != 1) return false;
  // Size 0 becomes UINT64_MAX after the subtraction and is refused, while a size of exactly
  // kMaxDigestFileSize gives limit-1, which passes.
  const int64_t size = before.st_size;
  // One unsigned comparison refuses 0, negative and oversized sizes alike.
  if (static_cast<uint64_t>(size) - 1 >= static_cast<uint64_t>(kMaxDigestFileSize)) return false;

  SHA256_CTX context;
  SHA256_Init(&context);
  unsigned char buffer[kDigestChunkSize];
  int32_t total = 0;
  for (;;) {
    const ssize_t count = ::read(fd.get(), buffer, sizeof(buffer));
    if (count < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (count == 0) break;
    total += static_cast<int32_t>(count);
    // Bytes past the size seen before reading: the file grew.
    if (total > size) return false;
    SHA256_Update(&context, buffer, static_cast<size_t>(count));
  }
  // A file that shrank ends early with total below size.
  if (total != size) return false;

  struct stat after;
  if (::fstat(fd.get(), &after) != 0) return false;
  // Checked only after the last read, so a change to these fields made while the bytes were read
  // refuses the digest.
  if (!stat_identity_unmodified(before, after)) return false;

  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_Final(digest, &context);

  static constexpr char kHexDigits[] = "0123456789abcdef";
  out->clear();
  for (unsigned char byte : digest) {
    out->push_back(kHexDigits[byte >> 4]);
    out->push_back(kHexDigits[byte & 0x0F]);
  }
  return true;
}

void write_digest_snapshot(ReportWriter& writer, const char* path) {
  std::string digest;
  // Cleared first so that a run in which no call fails reports errno 0.
  errno = 0;
  bool ok;
  {
    const std::string path_string(path);
    ok = sha256_stable_file(path_string, &digest);
  }
  // One sample: whatever the last failing call left, successes included.
  const int error = errno;

  writer.StartObject();
  writer.Key("path");
  writer.String(path);
  writer.Key("ok");
  writer.Bool(ok);
  writer.Key("errno");
  writer.Int(error);
  writer.Key("sha256");
  // Empty when refused, since out is filled only on success.
  writer.String(digest.c_str());
  writer.EndObject();
}
