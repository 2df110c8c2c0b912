// SPDX-License-Identifier: Apache-2.0
#include "executable_permissions/operations.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "file_helpers.h"
#include "temp_dir.h"

using executable_permissions::PosixOperations;

namespace {

// Each test owns a fresh directory and closes what it opens.
class PosixOperationsTest : public ::testing::Test {
 protected:
  // Writes the file with mode 0644. The OpenWithoutCreate test depends on that mode to show that
  // open left it alone.
  std::string File(const std::string& name, const std::string& content = "0123456789") {
    const std::string path = dir_.Join(name);
    EXPECT_TRUE(WriteFile(path, content, 0644)) << ErrnoText();
    return path;
  }
  // Passes mode 0 because none of these callers sets O_CREAT. The fd is returned even when the
  // expectation fails, so callers still run to their own assertions.
  int Open(const std::string& path, int flags) {
    const int fd = ops_.open(path.c_str(), flags, 0);
    EXPECT_GE(fd, 0) << path << ": " << ErrnoText();
    return fd;
  }
  // The mask 07777 drops the file-type bits, keeping permissions plus the setuid, setgid and
  // sticky bits, so results compare directly with octal literals.
  mode_t ModeOf(const std::string& path) {
    struct stat st;
    EXPECT_EQ(0, ::lstat(path.c_str(), &st)) << ErrnoText();
    return st.st_mode & 07777;
  }

  TempDir dir_;
  PosixOperations ops_;
};

TEST_F(PosixOperationsTest, OpenWithoutCreateIgnoresMode) {
  const std::string path = File("existing");
  // Without O_CREAT the mode argument is ignored, so even 0 or a setuid mode leaves the file at
  // 0644.
  for (mode_t mode : {mode_t{0}, mode_t{0777}, mode_t{04755}}) {
    const int fd = ops_.open(path.c_str(), O_RDONLY | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << ErrnoText();
    EXPECT_EQ(0, ops_.close(fd));
    EXPECT_EQ(0644u, ModeOf(path));
  }
  errno = 0;
  // A missing path with no O_CREAT fails with ENOENT rather than creating the file, even though a
  // mode is given.
  EXPECT_EQ(-1, ops_.open(dir_.Join("missing").c_str(), O_RDONLY | O_CLOEXEC, 0644));
  EXPECT_EQ(ENOENT, errno);
}

TEST_F(PosixOperationsTest, OpenWithCreateAppliesModeLessUmask) {
  // With umask 027, the request for 0666 gives 0666 & ~027 = 0640.
  const mode_t old_mask = ::umask(027);
  const std::string path = dir_.Join("created");
  const int fd = ops_.open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  // errno is captured straight after open, before umask and the assertion's message could run
  // other code.
  const int saved = errno;
  ::umask(old_mask);
  // The umask is restored before this ASSERT, because a failed ASSERT returns from the test and
  // would leave the process mask changed.
  ASSERT_GE(fd, 0) << strerror(saved);
  EXPECT_EQ(0, ops_.close(fd));
  EXPECT_EQ(0640u, ModeOf(path));
}

TEST_F(PosixOperationsTest, OpenNoFollowRefusesSymbolicLink) {
  const std::string target = File("target");
  const std::string link = dir_.Join("link");
  ASSERT_EQ(0, ::symlink(target.c_str(), link.c_str())) << ErrnoText();
  errno = 0;
  // O_NOFOLLOW refuses a symlink as the last path component with ELOOP instead of opening its
  // target.
  EXPECT_EQ(-1, ops_.open(link.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0));
  EXPECT_EQ(ELOOP, errno);
}

TEST_F(PosixOperationsTest, SetCloexecLeavesExactlyFdCloexec) {
  const std::string path = File("file");
  // Checked from both starting states, without and with O_CLOEXEC, so the call neither fails to
  // set the flag nor toggles it off.
  for (int flags : {O_RDONLY, O_RDONLY | O_CLOEXEC}) {
    const int fd = Open(path, flags);
    ASSERT_EQ(0, ops_.set_cloexec(fd)) << ErrnoText();
    // F_GETFD has to return exactly FD_CLOEXEC: no other descriptor flag may be set.
    EXPECT_EQ(FD_CLOEXEC, ::fcntl(fd, F_GETFD));
    ops_.close(fd);
  }
  errno = 0;
  EXPECT_EQ(-1, ops_.set_cloexec(-1));
  EXPECT_EQ(EBADF, errno);
}

TEST_F(PosixOperationsTest, ExtendedAttributesSizeProbeReadAndMissing) {
  const std::string path = File("file");
  const int fd = Open(path, O_RDWR | O_CLOEXEC);
  const char kName[] = "user.ota_test";
  errno = 0;
  // A null buffer of size 0 asks only for the size; an absent attribute gives ENODATA.
  EXPECT_EQ(-1, ops_.fgetxattr(fd, kName, nullptr, 0));
  EXPECT_EQ(ENODATA, errno) << strerror(errno);

  ASSERT_EQ(0, ops_.fsetxattr(fd, kName, "first", 5)) << ErrnoText();
  // The size probe returns 5, the value's length, without copying anything.
  EXPECT_EQ(5, ops_.fgetxattr(fd, kName, nullptr, 0));
  char value[16] = {};
  EXPECT_EQ(5, ops_.fgetxattr(fd, kName, value, 5));
  EXPECT_EQ("first", std::string(value, 5));

  // Flags 0: an existing attribute is replaced, not refused.
  ASSERT_EQ(0, ops_.fsetxattr(fd, kName, "replaced", 8)) << ErrnoText();
  EXPECT_EQ(8, ops_.fgetxattr(fd, kName, value, sizeof(value)));
  EXPECT_EQ("replaced", std::string(value, 8));
  errno = 0;
  // A 4-byte buffer is smaller than the 8-byte value, so the call fails with ERANGE instead of
  // truncating.
  EXPECT_EQ(-1, ops_.fgetxattr(fd, kName, value, 4));
  EXPECT_EQ(ERANGE, errno);
  ops_.close(fd);
}

TEST_F(PosixOperationsTest, ReadReturnsShortCountThenEndOfFile) {
  const int fd = Open(File("ten", "0123456789"), O_RDONLY | O_CLOEXEC);
  char buffer[64];
  // Only 10 bytes exist, so a 64-byte read returns the short count as is, without looping for
  // more.
  EXPECT_EQ(10, ops_.read(fd, buffer, sizeof(buffer)));
  // A second read at end of file returns 0, not -1.
  EXPECT_EQ(0, ops_.read(fd, buffer, sizeof(buffer)));
  ops_.close(fd);
}

TEST_F(PosixOperationsTest, WriteReturnsShortCountUnchanged) {
  int fds[2];
  // O_NONBLOCK makes a full pipe fail at once instead of blocking the test.
  ASSERT_EQ(0, ::pipe2(fds, O_CLOEXEC | O_NONBLOCK)) << ErrnoText();
  // F_GETPIPE_SZ gives the pipe's buffer size in bytes, so the test knows exactly how much one
  // write can take.
  const int capacity = ::fcntl(fds[1], F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0) << ErrnoText();
  const std::string big(static_cast<size_t>(capacity) * 2, 'x');
  // Writing twice the capacity returns just the capacity. The wrapper passes on the partial count
  // and does not retry.
  EXPECT_EQ(capacity, ops_.write(fds[1], big.data(), big.size()));
  errno = 0;
  // The pipe is now full, so a nonblocking write fails with EAGAIN.
  EXPECT_EQ(-1, ops_.write(fds[1], big.data(), big.size()));
  EXPECT_EQ(EAGAIN, errno);
  ops_.close(fds[0]);
  ops_.close(fds[1]);
}

TEST_F(PosixOperationsTest, MkstempRewritesTemplateInPlace) {
  std::string tmpl = dir_.Join("tmp.XXXXXX");
  const std::string before = tmpl;
  // mkstemp edits the characters in place, so the string's own buffer is passed and then read
  // back.
  const int fd = ops_.mkstemp(&tmpl[0]);
  ASSERT_GE(fd, 0) << ErrnoText();
  EXPECT_EQ(before.size(), tmpl.size());
  EXPECT_NE(before, tmpl);
  // Only the six trailing X characters change; the directory and the "tmp." prefix stay as they
  // were.
  EXPECT_EQ(before.substr(0, before.size() - 6), tmpl.substr(0, tmpl.size() - 6));
  struct stat by_fd, by_path;
  ASSERT_EQ(0, ops_.fstat(fd, &by_fd));
  ASSERT_EQ(0, ops_.lstat(tmpl.c_str(), &by_path));
  // Matching inodes show that the descriptor and the rewritten name refer to the same new file.
  EXPECT_EQ(by_fd.st_ino, by_path.st_ino);
  ops_.close(fd);
}

TEST_F(PosixOperationsTest, LstatDescribesTheLinkItself) {
  const std::string target = File("target", std::string(100, 'x'));
  const std::string link = dir_.Join("link");
  ASSERT_EQ(0, ::symlink(target.c_str(), link.c_str())) << ErrnoText();
  struct stat st;
  ASSERT_EQ(0, ops_.lstat(link.c_str(), &st)) << ErrnoText();
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // A symlink's size is the length of the target path it stores. That is target.size(), not the
  // 100 bytes of content.
  EXPECT_EQ(static_cast<off_t>(target.size()), st.st_size);
}

TEST_F(PosixOperationsTest, FchownFchmodFsyncChangeWhatTheySay) {
  const std::string path = File("file");
  const int fd = Open(path, O_RDWR | O_CLOEXEC);
  // Root may give the file away; anyone may "change" it to themselves.
  const uid_t uid = geteuid() == 0 ? 1234 : geteuid();
  const gid_t gid = geteuid() == 0 ? 5678 : getegid();
  ASSERT_EQ(0, ops_.fchown(fd, uid, gid)) << ErrnoText();
  ASSERT_EQ(0, ops_.fchmod(fd, 0750)) << ErrnoText();
  EXPECT_EQ(0, ops_.fsync(fd)) << ErrnoText();
  struct stat st;
  ASSERT_EQ(0, ops_.fstat(fd, &st));
  EXPECT_EQ(uid, st.st_uid);
  EXPECT_EQ(gid, st.st_gid);
  EXPECT_EQ(0750u, st.st_mode & 07777);
  ops_.close(fd);
  errno = 0;
  // fsync on the just-closed descriptor fails with EBADF.
  EXPECT_EQ(-1, ops_.fsync(fd));
  EXPECT_EQ(EBADF, errno);
}

TEST_F(PosixOperationsTest, RenameMovesAndUnlinkRemoves) {
  const std::string from = File("from");
  const std::string to = dir_.Join("to");
  struct stat before, after;
  ASSERT_EQ(0, ::lstat(from.c_str(), &before));
  ASSERT_EQ(0, ops_.rename(from.c_str(), to.c_str())) << ErrnoText();
  EXPECT_EQ(-1, ::lstat(from.c_str(), &after));
  ASSERT_EQ(0, ::lstat(to.c_str(), &after));
  // Same inode before and after, so rename moved the entry rather than copying the data.
  EXPECT_EQ(before.st_ino, after.st_ino);
  ASSERT_EQ(0, ops_.unlink(to.c_str())) << ErrnoText();
  errno = 0;
  EXPECT_EQ(-1, ::lstat(to.c_str(), &after));
  EXPECT_EQ(ENOENT, errno);
}

TEST_F(PosixOperationsTest, FailureLeavesTheCallsErrnoAndSuccessLeavesErrnoAlone) {
  errno = 0;
  EXPECT_EQ(-1, ops_.unlink(dir_.Join("missing").c_str()));
  EXPECT_EQ(ENOENT, errno);
  const std::string path = File("file");
  struct stat st;
  // A sentinel that no call sets, so any change to errno on success would show.
  errno = 1234;
  EXPECT_EQ(0, ops_.lstat(path.c_str(), &st));
  // errno still holds the sentinel, so the successful lstat did not clear or overwrite it.
  EXPECT_EQ(1234, errno);
}

TEST(Operations, DestroyedThroughTheInterface) {
  executable_permissions::Operations* ops = new PosixOperations();
  delete ops;  // A leak or a mismatched delete shows under the sanitizers.
}

}  // namespace
