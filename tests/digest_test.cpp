// SPDX-License-Identifier: Apache-2.0
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_helpers.h"
#include "read_hook.h"
#include "snapshots.h"
#include "temp_dir.h"

namespace {

// Bytes that repeat neither per chunk nor per block: i % 251.
std::string Pattern(size_t size) {
  std::string period(251, '\0');
  for (size_t i = 0; i < period.size(); ++i) period[i] = static_cast<char>(i);
  std::string bytes;
  bytes.reserve(size + period.size());
  while (bytes.size() < size) bytes += period;
  bytes.resize(size);
  return bytes;
}

// A read hook that fails the nth read (counting from 1) with error and lets
// every other read through.
ReadHook FailRead(size_t nth, int error) {
  // The lambda captures nth and error by value, so the hook stays valid after FailRead returns;
  // ReadCount() is compared inside the hook, so the current call is already counted when it is
  // checked.
  return [nth, error](int fd, void* buf, size_t count) -> ssize_t {
    if (ReadCount() == nth) {
      errno = error;
      return -1;
    }
    // Every read that is not the chosen one goes straight to __real_read, so a retry after the
    // injected failure reads the file normally.
    return __real_read(fd, buf, count);
  };
}

// Counts the entries of /proc/self/fd, including "." and ".." and the descriptor opendir holds;
// SetUp and TearDown count the same way, so those extras cancel out. Without /proc both counts are
// 0 and the leak check passes without checking anything.
size_t OpenDescriptors() {
  size_t count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  while (readdir(dir) != nullptr) ++count;
  ::closedir(dir);
  return count;
}

class DigestTest : public ::testing::Test {
 protected:
  void SetUp() override { descriptors_ = OpenDescriptors(); }
  void TearDown() override { EXPECT_EQ(descriptors_, OpenDescriptors()) << "descriptor leaked"; }

  std::string File(const std::string& name, const std::string& content) {
    const std::string path = dir_.Join(name);
    // EXPECT rather than ASSERT: a failed write is recorded, and the path is still returned to the
    // caller.
    EXPECT_TRUE(WriteFile(path, content, 0755)) << ErrnoText();
    return path;
  }

  // Runs the computation with errno cleared first, as the report does.
  bool Digest(const std::string& path, std::string* out) {
    errno = 0;
    const bool ok = sha256_stable_file(path, out);
    // errno is saved right after the call because the EXPECT macros that follow may change it.
    // Tests check both codes left by refusals and an EINTR left behind by a success.
    error_ = errno;
    return ok;
  }

  TempDir dir_;
  int error_ = 0;
  size_t descriptors_ = 0;
};

// A case is a Pattern file when pattern_size is nonzero, otherwise text. For example, "abc" takes
// 2 reads: one returning 3 bytes and one returning 0; three whole chunks take 4.
struct KnownAnswer {
  const char* name;
  std::string text;     // the content, unless pattern_size is set
  size_t pattern_size;  // made when the test runs, not for every test
  const char* sha256;
  size_t reads;  // including the one that returns 0
};

// Lets gtest print only the name, so a failure never prints a million-byte parameter.
void PrintTo(const KnownAnswer& answer, std::ostream* os) { *os << answer.name; }

// "abc", the 448-bit message and one million "a" are the SHA-256 examples
// published with FIPS 180-2/180-4 (NIST CSRC "Examples with Intermediate
// Values"); the pattern files' digests were computed once with coreutils'
// sha256sum and Python's hashlib, which agreed.
std::vector<KnownAnswer> KnownAnswers() {
  return {
      {"Abc", "abc", 0, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", 2},
      {"Message448Bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 0,
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1", 2},
      {"MillionA", std::string(1000000, 'a'), 0,
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0", 63},
      {"OneByte", "", 1, "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d",
       2},
      {"ThreeWholeChunks", "", 3 * kDigestChunkSize,
       "664d1e34fe80e8713fefa2b9c30df7d7877bbffd850411ffda14f54bd1ce847c", 4},
      {"LargestAccepted", "", static_cast<size_t>(kMaxDigestFileSize),
       "c166c8bf0d23dbd874f6c0d54d09a7adc61992f9fe94c29e5b56a762ddec26cd", 2561},
  };
}

class KnownAnswerTest : public DigestTest, public ::testing::WithParamInterface<KnownAnswer> {};

TEST_P(KnownAnswerTest, DigestMatchesInLowerCaseWithChunkedReads) {
  const KnownAnswer& answer = GetParam();
  const std::string path =
      File("file", answer.pattern_size > 0 ? Pattern(answer.pattern_size) : answer.text);
  // Prefilled so that the equality check proves the digest replaced the string rather than
  // appending to it.
  std::string out = "left over";
  // A pass-through hook: reads behave normally and are only counted.
  ScopedIoHooks count_only(__real_read);
  ASSERT_TRUE(Digest(path, &out)) << strerror(error_);
  EXPECT_EQ(0, error_);
  EXPECT_EQ(GetParam().sha256, out);
  EXPECT_EQ(GetParam().reads, ReadCount());
}

// Test names come from KnownAnswer::name, which therefore must be a valid identifier.
INSTANTIATE_TEST_SUITE_P(Digest, KnownAnswerTest, ::testing::ValuesIn(KnownAnswers()),
                         [](const ::testing::TestParamInfo<KnownAnswer>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(DigestTest, RefusalsLeaveTheFailingCallsCode) {
  const std::string good = File("good", "abc");
  const std::string link = dir_.Join("link");
  ASSERT_EQ(0, ::symlink(good.c_str(), link.c_str())) << ErrnoText();
  const std::string directory = dir_.Join("directory");
  ASSERT_EQ(0, ::mkdir(directory.c_str(), 0755)) << ErrnoText();
  const std::string fifo = dir_.Join("fifo");
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0644)) << ErrnoText();
  const std::string socket_path = dir_.Join("socket");
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0) << ErrnoText();
  struct sockaddr_un address;
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.size(), sizeof(address.sun_path));
  std::strcpy(address.sun_path, socket_path.c_str());
  ASSERT_EQ(0, ::bind(sock, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)))
      << ErrnoText();
  const std::string empty = File("empty", "");
  const std::string linked = File("linked", "abc");
  ASSERT_EQ(0, ::link(linked.c_str(), dir_.Join("second-link").c_str())) << ErrnoText();
  // Pattern(kMaxDigestFileSize + 1) is the smallest size that must be refused; LargestAccepted
  // covers the size just below it.
  const std::string too_large = File("too-large", Pattern(kMaxDigestFileSize + 1));

  const struct {
    const char* what;
    std::string path;
    int error;
    size_t reads;
  } kRefusals[] = {
      {"missing", dir_.Join("missing"), ENOENT, 0},
      {"symbolic link to a good file", link, ELOOP, 0},
      {"directory", directory, 0, 0},
      {"FIFO without a writer", fifo, 0, 0},
      {"socket", socket_path, ENXIO, 0},
      {"empty file", empty, 0, 0},
      {"two hard links", linked, 0, 0},
      {"one byte over the limit", too_large, 0, 0},
  };
  // Each case expects zero reads, so every kind is turned away before any content is read. An
  // error of 0 means errno is left as it was cleared, which separates a refused kind of file from
  // a failed call.
  for (const auto& refusal : kRefusals) {
    std::string out = "untouched";
    ScopedIoHooks count_only(__real_read);
    EXPECT_FALSE(Digest(refusal.path, &out)) << refusal.what;
    EXPECT_EQ(refusal.error, error_) << refusal.what << ": " << strerror(error_);
    EXPECT_EQ("untouched", out) << refusal.what;
    EXPECT_EQ(refusal.reads, ReadCount()) << refusal.what;
  }
  ::close(sock);
}

TEST_F(DigestTest, NullOutputRefusedAfterOpening) {
  const std::string path = File("file", "abc");
  EXPECT_FALSE(Digest(path, nullptr));
  // errno 0 shows the refusal comes from the null output rather than from a system call, and
  // TearDown's descriptor count checks that the opened file was closed.
  EXPECT_EQ(0, error_);
}

TEST_F(DigestTest, UnreadableFileGivesEacces) {
  if (geteuid() != 0) {
    // Under CI a missing root fails the test instead of skipping it, so the check cannot drop out
    // unnoticed.
    if (std::getenv("CI") != nullptr) FAIL() << "needs root to run as a second user id";
    GTEST_SKIP() << "needs root to run as a second user id";
  }
  const std::string path = File("secret", "abc");
  ASSERT_EQ(0, ::chmod(path.c_str(), 0600)) << ErrnoText();
  // The directory is made traversable so that the child fails on the file's 0600 mode and not on
  // the directory.
  ASSERT_EQ(0, ::chmod(dir_.path().c_str(), 0755)) << ErrnoText();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0) << ErrnoText();
  if (child == 0) {
    // Exit codes 100 and 101 mark failing to switch ids and an unexpected success. Otherwise errno
    // is passed out as the exit status, and EACCES fits in the 8 bits that waitpid reports.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
    std::string out;
    errno = 0;
    const bool ok = sha256_stable_file(path, &out);
    ::_exit(ok ? 101 : errno);
  }
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(EACCES, WEXITSTATUS(status));
}

// Changes made to the file from outside while it is read, each at a fixed
// point of the read loop.
class UnstableFileTest : public DigestTest {
 protected:
  void SetUp() override {
    DigestTest::SetUp();
    // Three whole chunks, so the loop makes three full reads and one that returns 0, which gives
    // the hooks fixed points to act at.
    path_ = File("file", Pattern(3 * kDigestChunkSize));
  }
  void Append() {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0) << ErrnoText();
    ASSERT_EQ(1, ::write(fd, "x", 1)) << ErrnoText();
    ::close(fd);
  }
  // The file is refused with this errno, and the output stays as it was.
  void ExpectRefused(int error) {
    std::string out = "untouched";
    EXPECT_FALSE(Digest(path_, &out));
    EXPECT_EQ(error, error_) << strerror(error_);
    EXPECT_EQ("untouched", out);
  }

  std::string path_;
};

TEST_F(UnstableFileTest, GrownBeforeTheLastRead) {
  ScopedIoHooks hook([&](int fd, void* buf, size_t count) {
    if (ReadCount() == 1) Append();
    return __real_read(fd, buf, count);
  });
  ExpectRefused(0);
  EXPECT_EQ(4u, ReadCount());  // the fourth chunk passes the size and ends it
}

// The size grows only after the read that returned 0, so the refusal must come from a check made
// after the loop.
TEST_F(UnstableFileTest, GrownAfterTheLastRead) {
  ScopedIoHooks hook([&](int fd, void* buf, size_t count) {
    const ssize_t n = __real_read(fd, buf, count);
    if (n == 0) Append();
    return n;
  });
  ExpectRefused(0);
}

TEST_F(UnstableFileTest, Truncated) {
  ScopedIoHooks hook([&](int fd, void* buf, size_t count) {
    // Before the second read the file shrinks to one chunk plus one byte. The second read then
    // returns 1 byte and the third returns 0, so kDigestChunkSize + 1 bytes were read against a
    // size of three chunks.
    if (ReadCount() == 2) {
      EXPECT_EQ(0, ::truncate(path_.c_str(), kDigestChunkSize + 1)) << ErrnoText();
    }
    return __real_read(fd, buf, count);
  });
  ExpectRefused(0);
}

TEST_F(UnstableFileTest, RewrittenInPlaceAtTheSameSize) {
  ScopedIoHooks hook([&](int fd, void* buf, size_t count) {
    const ssize_t n = __real_read(fd, buf, count);
    if (n == 0) {
      // Same bytes, same size: only the times tell. Set them explicitly so
      // the test does not depend on the clock ticking between two writes.
      const int writer = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
      const std::string head = Pattern(16);
      EXPECT_EQ(16, ::pwrite(writer, head.data(), head.size(), 0));
      // atime is left alone and mtime is set to a fixed time in the past, so the change is seen
      // however little time passed.
      const struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
      EXPECT_EQ(0, ::futimens(writer, times)) << ErrnoText();
      ::close(writer);
    }
    return n;
  });
  ExpectRefused(0);
}

TEST_F(UnstableFileTest, InterruptedReadRepeatedAndLeavesEintr) {
  ScopedIoHooks hook(FailRead(2, EINTR));
  std::string out;
  EXPECT_TRUE(Digest(path_, &out));
  EXPECT_EQ(EINTR, error_);
  EXPECT_EQ("664d1e34fe80e8713fefa2b9c30df7d7877bbffd850411ffda14f54bd1ce847c", out);
  // Four reads as in ThreeWholeChunks plus the one that was interrupted and repeated. The digest
  // matches that case, and EINTR stays in errno after a success.
  EXPECT_EQ(5u, ReadCount());
}

TEST_F(UnstableFileTest, ReadErrorEndsWithItsCode) {
  ScopedIoHooks hook(FailRead(3, EIO));
  ExpectRefused(EIO);
  // The third read fails and no read follows it, so the first error ends the loop.
  EXPECT_EQ(3u, ReadCount());
}

TEST_F(UnstableFileTest, StatusFailuresAndASecondLink) {
  const struct {
    const char* what;
    FstatHook hook;
    int error;
    size_t reads;
  } kCases[] = {
      {"first fstat fails",
       [](int, struct stat*) {
         errno = EIO;
         return -1;
       },
       EIO, 0},
      {"second fstat fails",
       [](int fd, struct stat* st) {
         // The second fstat comes after all 4 reads, so it checks the file once reading has
         // finished.
         if (FstatCount() == 2) {
           errno = EOVERFLOW;
           return -1;
         }
         return __real_fstat64(fd, st);
       },
       EOVERFLOW, 4},
      {"second link made between open and first fstat",
       [&](int fd, struct stat* st) {
         // The link is made during the first fstat, so a link count of 2 is seen before any read.
         // The unlink after each case removes it and is a no-op for the other cases.
         EXPECT_EQ(0, ::link(path_.c_str(), (path_ + ".second").c_str())) << ErrnoText();
         return __real_fstat64(fd, st);
       },
       0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // Reads pass through and are counted, while fstat goes through the case's hook.
    ScopedIoHooks hooks(__real_read, c.hook);
    std::string out = "untouched";
    EXPECT_FALSE(Digest(path_, &out));
    EXPECT_EQ(c.error, error_) << strerror(error_);
    EXPECT_EQ("untouched", out);
    EXPECT_EQ(c.reads, ReadCount());
    ::unlink((path_ + ".second").c_str());
  }
}

TEST(StatIdentity, EachIdentityFieldAloneBreaksIt) {
  struct stat base;
  std::memset(&base, 0, sizeof(base));
  // Each value has nonzero high and low 32-bit halves. The first two changes keep the low half and
  // drop only the high one.
  base.st_dev = static_cast<dev_t>(0x100000001ULL);
  base.st_ino = static_cast<ino_t>(0x200000002ULL);
  base.st_size = 4096;
  base.st_mtim = {1000, 1};
  base.st_ctim = {2000, 2};
  const std::function<void(struct stat&)> kChanges[] = {
      // High bits only: a comparison at 32 bits would miss these two.
      [](struct stat& st) { st.st_dev = static_cast<dev_t>(0x000000001ULL); },
      [](struct stat& st) { st.st_ino = static_cast<ino_t>(0x000000002ULL); },
      [](struct stat& st) { st.st_size = 4097; },
      [](struct stat& st) { st.st_mtim.tv_sec += 1; },
      [](struct stat& st) { st.st_mtim.tv_nsec += 1; },
      [](struct stat& st) { st.st_ctim.tv_sec += 1; },
      [](struct stat& st) { st.st_ctim.tv_nsec += 1; },
  };
  EXPECT_TRUE(stat_identity_unmodified(base, base));
  for (size_t i = 0; i < sizeof(kChanges) / sizeof(kChanges[0]); ++i) {
    struct stat changed = base;
    kChanges[i](changed);
    EXPECT_FALSE(stat_identity_unmodified(base, changed)) << "field " << i;
  }
  // Type, link count, owner, group, atime and block count all differ here, yet the identity must
  // still match: none of these fields is part of it.
  struct stat other = base;
  other.st_mode = S_IFDIR | 0777;
  other.st_nlink = 2;
  other.st_uid = 5;
  other.st_gid = 6;
  other.st_atim.tv_sec = 7;
  other.st_blocks = 8;
  EXPECT_TRUE(stat_identity_unmodified(base, other));
}

std::string DigestObject(const char* path) {
  rapidjson::StringBuffer buffer;
  ReportWriter writer(buffer);
  // The snapshot is serialised into the buffer, and GetString returns its complete text.
  write_digest_snapshot(writer, path);
  return buffer.GetString();
}

TEST(DigestSnapshot, MissingPayloadTextIsExact) {
  EXPECT_EQ(
      "{\"path\":\"/data/local/tmp/update_extract/agent\",\"ok\":false,\"errno\":2,"
      "\"sha256\":\"\"}",
      DigestObject("/data/local/tmp/update_extract/agent"));
}

TEST(DigestSnapshot, SuccessAndInterruptedReadText) {
  TempDir dir;
  const std::string path = dir.Join("abc");
  ASSERT_TRUE(WriteFile(path, "abc")) << ErrnoText();
  const std::string expected = "{\"path\":\"" + path +
                               "\",\"ok\":true,\"errno\":0,\"sha256\":"
                               "\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"}";
  EXPECT_EQ(expected, DigestObject(path.c_str()));

  // The first read is interrupted and repeated, so the snapshot is still ok with the same digest
  // and only its errno field changes.
  ScopedIoHooks hook(FailRead(1, EINTR));
  std::string interrupted = expected;
  // 9 is the length of "\"errno\":0"; 4 is EINTR's value on Linux.
  interrupted.replace(interrupted.find("\"errno\":0"), 9, "\"errno\":4");
  EXPECT_EQ(interrupted, DigestObject(path.c_str()));
}

}  // namespace
