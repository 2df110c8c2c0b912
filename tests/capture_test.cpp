// SPDX-License-Identifier: Apache-2.0
#include "executable_permissions/capture.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "fake_operations.h"
#include "file_helpers.h"
#include "temp_dir.h"

using executable_permissions::capture;
using executable_permissions::CapturedPermissions;
using executable_permissions::errno_or;
using executable_permissions::kMaxSecurityContextBytes;
using executable_permissions::PosixOperations;

namespace {

// Only a name for the fake operations; the real-file tests further down build their paths in a
// temporary directory.
constexpr char kPath[] = "/system/bin/pellacor";
constexpr char kLabel[] = "u:object_r:system_file:s0";
// The group Executable scripts; a complete capture must copy it into record.gid.
constexpr gid_t kGroup = 2000;

// One row of the outcome table: script alters the default executable, then come result, errno, the
// space-separated call names, present and the label the record must hold.
struct CaptureCase {
  const char* name;
  std::function<void(FakeOperations&)> script;
  bool result;
  int error;
  const char* sequence;
  bool present;
  std::string label;  // what the record holds afterwards; empty for none
};

// Lets gtest print a failing case by its name.
void PrintTo(const CaptureCase& c, std::ostream* os) { *os << c.name; }

// A root-owned 0755 executable with a label; each case changes one thing.
void Executable(FakeOperations& ops) { ops.ScriptExecutable(0755, 0, kGroup, kLabel); }

const std::string kFullLabel(kLabel);
// The two fgetxattr calls are the size probe and the read into a buffer of that size.
const char kComplete[] = "lstat open fstat fgetxattr fgetxattr close";
// The call sequence when fstat's result ends the capture: the descriptor is still closed.
const char kOpened[] = "lstat open fstat close";

std::vector<CaptureCase> Cases() {
  // Expected values follow from capture: errno 0 after a complete capture, ENOENT with only lstat
  // for an absent file, EINVAL for a wrong type, owner or mode found by lstat before anything is
  // opened, and an EIO fallback wherever a failing call leaves errno 0.
  return {
      {"CompleteWithLabel", [](FakeOperations&) {}, true, 0, kComplete, true, kFullLabel},
      {"AbsentFileSucceedsWithEnoent",
       [](FakeOperations& ops) { ops.lstat_script = {-1, ENOENT, {}}; }, true, ENOENT, "lstat",
       false, ""},
      {"LstatFailingOtherwiseKeepsItsCode",
       [](FakeOperations& ops) { ops.lstat_script = {-1, EACCES, {}}; }, false, EACCES, "lstat",
       false, ""},
      {"DirectoryRefused",
       [](FakeOperations& ops) { ops.lstat_script.st.st_mode = S_IFDIR | 0755; }, false, EINVAL,
       "lstat", false, ""},
      {"SymbolicLinkRefusedWithoutOpening",
       [](FakeOperations& ops) { ops.lstat_script.st.st_mode = S_IFLNK | 0755; }, false, EINVAL,
       "lstat", false, ""},
      {"FifoRefused", [](FakeOperations& ops) { ops.lstat_script.st.st_mode = S_IFIFO | 0755; },
       false, EINVAL, "lstat", false, ""},
      {"OtherOwnerRefused", [](FakeOperations& ops) { ops.lstat_script.st.st_uid = 1000; }, false,
       EINVAL, "lstat", false, ""},
      {"OpenFailingLeavesNothingToClose",
       [](FakeOperations& ops) {
         // A failed open leaves no descriptor, so close does not appear in the expected sequence.
         ops.open_result = -1;
         ops.open_error = ELOOP;
       },
       false, ELOOP, "lstat open", false, ""},
      {"FstatFailingKeepsItsCode",
       [](FakeOperations& ops) { ops.fstat_script = {-1, EBADF, {}}; }, false, EBADF, kOpened,
       false, ""},
      {"FstatFailingWithoutCauseGivesEio",
       [](FakeOperations& ops) { ops.fstat_script = {-1, 0, {}}; }, false, EIO, kOpened, false,
       ""},
      {"OpenedFileNotRegular",
       [](FakeOperations& ops) { ops.fstat_script.st.st_mode = S_IFIFO | 0755; }, false, EINVAL,
       kOpened, false, ""},
      {"OpenedFileOnAnotherDevice",
       [](FakeOperations& ops) { ops.fstat_script.st.st_dev = static_cast<dev_t>(0x000000001ULL); },
       false, EINVAL, kOpened, false, ""},
      {"OpenedFileAnotherInode",
       [](FakeOperations& ops) { ops.fstat_script.st.st_ino = static_cast<ino_t>(0x300000002ULL); },
       false, EINVAL, kOpened, false, ""},
      {"OpenedFileAnotherOwner", [](FakeOperations& ops) { ops.fstat_script.st.st_uid = 1000; },
       false, EINVAL, kOpened, false, ""},
      {"OpenedFileAnotherMode",
       [](FakeOperations& ops) { ops.fstat_script.st.st_mode = S_IFREG | 0750; }, false, EINVAL,
       kOpened, false, ""},
      {"OpenedFileAnotherGroup", [](FakeOperations& ops) { ops.fstat_script.st.st_gid = 1; },
       false, EINVAL, kOpened, false, ""},
      {"LinkCountSizeAndTimesMayDiffer",
       [](FakeOperations& ops) {
         // is_same_file compares none of link count, size or times, so these changes still capture
         // completely.
         ops.fstat_script.st.st_nlink = 2;
         ops.fstat_script.st.st_size = 1;
         ops.fstat_script.st.st_mtim.tv_sec = 99;
         ops.fstat_script.st.st_ctim.tv_nsec = 5;
       },
       true, 0, kComplete, true, kFullLabel},
      {"NoLabel", [](FakeOperations& ops) { ops.ScriptNoLabel(ENODATA); }, true, 0,
       "lstat open fstat fgetxattr close", true, ""},
      {"NoExtendedAttributes", [](FakeOperations& ops) { ops.ScriptNoLabel(EOPNOTSUPP); }, true,
       0, "lstat open fstat fgetxattr close", true, ""},
      {"LabelProbeFailingOtherwise", [](FakeOperations& ops) { ops.ScriptNoLabel(EACCES); },
       false, EACCES, "lstat open fstat fgetxattr close", false, ""},
      {"LabelProbeFailingWithoutCauseGivesEio", [](FakeOperations& ops) { ops.ScriptNoLabel(0); },
       false, EIO, "lstat open fstat fgetxattr close", false, ""},
      {"EmptyLabelRefused", [](FakeOperations& ops) { ops.ScriptLabel(""); }, false, EINVAL,
       "lstat open fstat fgetxattr close", false, ""},
      {"LabelOf4096BytesKeptWhole",
       [](FakeOperations& ops) { ops.ScriptLabel(std::string(4096, 'x')); }, true, 0, kComplete,
       true, std::string(4096, 'x')},
      {"LabelOf4097BytesRefusedWithoutSecondRead",
       [](FakeOperations& ops) { ops.ScriptLabel(std::string(4097, 'x')); }, false, EINVAL,
       "lstat open fstat fgetxattr close", false, ""},
      {"LabelShrinkingBetweenReads",
       [](FakeOperations& ops) {
         // The probe reports 26 bytes but the read returns kLabel's 25, so the size check fails
         // with EIO and the label is cleared.
         ops.xattr_scripts = {{26, 0, ""}, {25, 0, kLabel}};
       },
       false, EIO, kComplete, false, ""},
      {"LabelGrowingBetweenReads",
       [](FakeOperations& ops) {
         // A negative second read keeps its own ERANGE instead of EIO.
         ops.xattr_scripts = {{20, 0, ""}, {-1, ERANGE, ""}};
       },
       false, ERANGE, kComplete, false, ""},
      {"LabelEndingInNulKeptWithIt",
       [](FakeOperations& ops) { ops.ScriptLabel(std::string(kLabel, sizeof(kLabel))); }, true, 0,
       kComplete, true, std::string(kLabel, sizeof(kLabel))},
      {"CloseFailingAfterCompleteCaptureKeepsLabel",
       [](FakeOperations& ops) {
         // Close fails after the label was read: capture returns false and present stays false,
         // but security_context keeps the label since close is checked after read_security_context
         // filled it.
         ops.close_result = -1;
         ops.close_error = EINTR;
       },
       false, EINTR, kComplete, false, kFullLabel},
      {"CloseFailingWithoutCauseGivesEio",
       [](FakeOperations& ops) { ops.close_result = -1; }, false, EIO, kComplete, false,
       kFullLabel},
      {"CloseFailingAfterEarlierFailureKeepsEarlierCode",
       [](FakeOperations& ops) {
         // The group mismatch sets EINVAL before close runs; that earlier failure is reported
         // instead of close's EBADF.
         ops.fstat_script.st.st_gid = 1;
         ops.close_result = -1;
         ops.close_error = EBADF;
       },
       false, EINVAL, kOpened, false, ""},
  };
}

class CaptureOutcome : public ::testing::TestWithParam<CaptureCase> {};

TEST_P(CaptureOutcome, MatchesTable) {
  const CaptureCase& c = GetParam();
  // The fake starts as the default executable, then the case's script changes one thing.
  FakeOperations ops;
  Executable(ops);
  c.script(ops);

  // A record left over from an earlier capture: nothing of it may survive.
  CapturedPermissions record;
  record.mode = 0755;
  record.gid = 77;
  record.present = true;
  record.has_security_context = true;
  record.security_context.assign(3, 'o');

  // Cleared so errno afterwards shows only what capture set.
  errno = 0;
  const bool result = capture(kPath, &record, 0, ops);
  const int error = errno;

  EXPECT_EQ(c.result, result);
  EXPECT_EQ(c.error, error) << "errno: " << strerror(error);
  EXPECT_EQ(c.sequence, ops.Sequence());
  EXPECT_EQ(c.present, record.present);
  // A complete capture copies mode 0755 and kGroup; any other outcome leaves the defaults 0700 and
  // 0, proving the stale 0755 and 77 were reset.
  if (c.present) {
    EXPECT_EQ(0755u, record.mode);
    EXPECT_EQ(kGroup, record.gid);
  } else {
    EXPECT_EQ(0700u, record.mode);
    EXPECT_EQ(0u, record.gid);
  }
  EXPECT_EQ(c.label, std::string(record.security_context.begin(), record.security_context.end()));
  // has_security_context must agree with a non-empty label in every case.
  EXPECT_EQ(!c.label.empty(), record.has_security_context);
  EXPECT_LE(record.security_context.size(), kMaxSecurityContextBytes);
}

// Each case's name becomes its test name, so names may use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Capture, CaptureOutcome, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<CaptureCase>& info) {
                           return std::string(info.param.name);
                         });

struct ModeCase {
  mode_t mode;
  bool accepted;
};

// Modes print in octal, as they are written.
void PrintTo(const ModeCase& c, std::ostream* os) { *os << std::oct << c.mode; }

class CaptureMode : public ::testing::TestWithParam<ModeCase> {};

// Accepted modes must match st_mode & 07777 exactly, so a set-user-ID, set-group-ID or sticky bit
// on 0755 is refused, and refusal happens right after lstat.
TEST_P(CaptureMode, OnlyThreeExactModesAccepted) {
  FakeOperations ops;
  ops.ScriptExecutable(GetParam().mode, 0, kGroup, kLabel);
  CapturedPermissions record;
  errno = 0;
  EXPECT_EQ(GetParam().accepted, capture(kPath, &record, 0, ops)) << std::oct << GetParam().mode;
  if (GetParam().accepted) {
    EXPECT_EQ(0, errno);
    EXPECT_EQ(GetParam().mode, record.mode);
  } else {
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ("lstat", ops.Sequence());
  }
}

INSTANTIATE_TEST_SUITE_P(Capture, CaptureMode,
                         ::testing::Values(ModeCase{0700, true}, ModeCase{0750, true},
                                           ModeCase{0755, true}, ModeCase{0644, false},
                                           ModeCase{0555, false}, ModeCase{0711, false},
                                           ModeCase{0775, false}, ModeCase{0777, false},
                                           ModeCase{04755, false}, ModeCase{02755, false},
                                           ModeCase{01755, false}, ModeCase{0, false}),
                         [](const ::testing::TestParamInfo<ModeCase>& info) {
                           char name[32];
                           // Gives names such as Mode0755Accepted or Mode4755Refused.
                           std::snprintf(name, sizeof(name), "Mode%04o%s",
                                         static_cast<unsigned>(info.param.mode),
                                         info.param.accepted ? "Accepted" : "Refused");
                           return std::string(name);
                         });

// A null record returns before any operation, and errno keeps its sentinel.
TEST(Capture, NullRecordCallsNothingAndKeepsErrno) {
  FakeOperations ops;
  Executable(ops);
  errno = 1234;
  EXPECT_FALSE(capture(kPath, nullptr, 0, ops));
  EXPECT_EQ(1234, errno);
  EXPECT_TRUE(ops.calls.empty());
}

TEST(Capture, CallsCarryPathFlagsDescriptorAndAttributeName) {
  FakeOperations ops;
  Executable(ops);
  CapturedPermissions record;
  ASSERT_TRUE(capture(kPath, &record, 0, ops)) << strerror(errno);
  // lstat, open, fstat, two fgetxattr and close.
  ASSERT_EQ(6u, ops.calls.size());
  EXPECT_EQ(kPath, ops.calls[0].path);
  EXPECT_EQ(kPath, ops.calls[1].path);
  // O_NONBLOCK keeps a FIFO swapped in after lstat from blocking the open.
  EXPECT_EQ(O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, ops.calls[1].flags);
  // No O_CREAT, so the mode passed is 0.
  EXPECT_EQ(0u, ops.calls[1].mode);
  // Every call after open uses the descriptor the fake returned.
  for (size_t i = 2; i < ops.calls.size(); ++i) {
    EXPECT_EQ(FakeOperations::kFd, ops.calls[i].fd) << ops.calls[i].name;
  }
  EXPECT_EQ("security.selinux", ops.calls[3].attribute);
  // The probe passes no buffer and size 0; the read passes a buffer of kLabel's length without its
  // terminator.
  EXPECT_FALSE(ops.calls[3].has_buffer);
  EXPECT_EQ(0u, ops.calls[3].size);
  EXPECT_EQ("security.selinux", ops.calls[4].attribute);
  EXPECT_TRUE(ops.calls[4].has_buffer);
  EXPECT_EQ(sizeof(kLabel) - 1, ops.calls[4].size);
}

// Owner 1000 on both sides: the comparison uses expected_owner, not a fixed root owner.
TEST(Capture, ExpectedOwnerIsCompared) {
  FakeOperations ops;
  ops.ScriptExecutable(0755, 1000, kGroup, kLabel);
  CapturedPermissions record;
  EXPECT_TRUE(capture(kPath, &record, 1000, ops)) << strerror(errno);
  EXPECT_TRUE(record.present);
}

// A null record returns before fgetxattr, leaving errno alone.
TEST(ReadSecurityContext, NullRecordKeepsErrno) {
  FakeOperations ops;
  errno = 1234;
  EXPECT_FALSE(executable_permissions::read_security_context(3, nullptr, ops));
  EXPECT_EQ(1234, errno);
  EXPECT_TRUE(ops.calls.empty());
}

// Only the label fields change; mode, group and present keep what the caller set.
TEST(ReadSecurityContext, LeavesModeGroupAndPresenceAlone) {
  FakeOperations ops;
  ops.ScriptLabel(kLabel);
  CapturedPermissions record;
  record.mode = 0750;
  record.gid = 9;
  record.present = true;
  ASSERT_TRUE(executable_permissions::read_security_context(3, &record, ops));
  EXPECT_EQ(0750u, record.mode);
  EXPECT_EQ(9u, record.gid);
  EXPECT_TRUE(record.present);
  EXPECT_TRUE(record.has_security_context);
}

// errno_or reads errno but never writes it.
TEST(ErrnoOr, FallsBackOnlyWithoutCauseAndLeavesErrno) {
  errno = 0;
  EXPECT_EQ(EIO, errno_or(EIO));
  EXPECT_EQ(0, errno);
  errno = ENOENT;
  EXPECT_EQ(ENOENT, errno_or(EIO));
  EXPECT_EQ(ENOENT, errno);
}

// Real files from here on: the owner expected is whoever runs the test.

TEST(Capture, RealExecutableWithoutLabelCaptured) {
  TempDir dir;
  const std::string path = dir.Join("tool");
  // Written with 0750 so the captured mode can be told apart from the default 0700.
  ASSERT_TRUE(WriteFile(path, "#!/bin/true\n", 0750)) << ErrnoText();
  struct stat st;
  // lstat gives the group the filesystem assigned, which the capture must report.
  ASSERT_EQ(0, ::lstat(path.c_str(), &st)) << ErrnoText();
  CapturedPermissions record;
  errno = 0;
  ASSERT_TRUE(capture(path, &record, geteuid())) << strerror(errno);
  EXPECT_EQ(0, errno);
  EXPECT_TRUE(record.present);
  EXPECT_EQ(0750u, record.mode);
  EXPECT_EQ(st.st_gid, record.gid);
}

TEST(Capture, RealAbsentFileSucceedsWithEnoent) {
  TempDir dir;
  CapturedPermissions record;
  errno = 0;
  // A missing parent directory also makes lstat fail with ENOENT, which counts as absent.
  EXPECT_TRUE(capture(dir.Join("missing/tool"), &record, geteuid()));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_FALSE(record.present);
}

// Changes the file on the real filesystem right after lstat has seen it, the
// window in which another process may swap or alter the executable, and
// records which operations ran.
class ChangeAfterLstat : public PosixOperations {
 public:
  // change runs on the path right after the real lstat and returns whether it took effect.
  explicit ChangeAfterLstat(std::function<bool(const char* path)> change)
      : change_(std::move(change)) {}
  int lstat(const char* path, struct stat* st) override {
    calls += "lstat";
    const int result = PosixOperations::lstat(path, st);
    // errno is saved around the change so its own calls cannot alter what capture reads from
    // lstat.
    const int saved = errno;
    changed_ = change_(path);
    errno = saved;
    return result;
  }
  // Each override appends its name to calls; fgetxattr is not overridden, so it never appears, and
  // no case here reaches it anyway.
  int open(const char* path, int flags, mode_t mode) override {
    calls += " open";
    return PosixOperations::open(path, flags, mode);
  }
  int fstat(int fd, struct stat* st) override {
    calls += " fstat";
    return PosixOperations::fstat(fd, st);
  }
  int close(int fd) override {
    calls += " close";
    return PosixOperations::close(fd);
  }
  bool changed() const { return changed_; }

  std::string calls;

 private:
  std::function<bool(const char* path)> change_;
  bool changed_ = false;
};

TEST(Capture, FileChangedBetweenLstatAndOpenRefused) {
  TempDir dir;
  const std::string fifo = dir.Join("fifo");
  const std::string other = dir.Join("other");
  const std::string link = dir.Join("link");
  // The FIFO, the other executable and the link are each moved over one tool file by a change.
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0755)) << ErrnoText();
  ASSERT_TRUE(WriteFile(other, "#!/bin/true\n", 0755)) << ErrnoText();
  ASSERT_EQ(0, ::symlink(other.c_str(), link.c_str())) << ErrnoText();

  // Each change happens in the lstat-to-open window: a FIFO opens at once thanks to O_NONBLOCK and
  // is refused by the type check, another file by its inode, a link by O_NOFOLLOW's ELOOP before
  // any descriptor exists, and a chmod to 0750 by the mode comparison.
  const struct {
    const char* what;
    std::function<bool(const char* path)> change;
    int error;
    const char* sequence;
  } kChanges[] = {
      // Without O_NONBLOCK this open would wait for a writer for ever.
      {"FIFO moved over it", [&](const char* path) { return ::rename(fifo.c_str(), path) == 0; },
       EINVAL, "lstat open fstat close"},
      {"another executable moved over it",
       [&](const char* path) { return ::rename(other.c_str(), path) == 0; }, EINVAL,
       "lstat open fstat close"},
      {"symbolic link moved over it",
       [&](const char* path) { return ::rename(link.c_str(), path) == 0; }, ELOOP,
       "lstat open"},
      {"mode changed", [](const char* path) { return ::chmod(path, 0750) == 0; }, EINVAL,
       "lstat open fstat close"},
  };
  for (const auto& change : kChanges) {
    SCOPED_TRACE(change.what);
    // A fresh file per case, tool-0 to tool-3 from the row's index, since each rename replaces and
    // consumes its source.
    const std::string path = dir.Join(std::string("tool-") + std::to_string(&change - kChanges));
    ASSERT_TRUE(WriteFile(path, "#!/bin/true\n", 0755)) << ErrnoText();
    ChangeAfterLstat ops(change.change);
    CapturedPermissions record;
    errno = 0;
    EXPECT_FALSE(capture(path, &record, geteuid(), ops));
    EXPECT_EQ(change.error, errno) << strerror(errno);
    // Confirms the change really happened, so the refusal comes from it.
    EXPECT_TRUE(ops.changed());
    EXPECT_EQ(change.sequence, ops.calls);
    // present is set only at the end of a complete capture.
    EXPECT_FALSE(record.present);
  }
}

}  // namespace
