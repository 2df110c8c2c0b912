// The installed command under strace and under valgrind, in a populated
// device: what it asks of the kernel proves that it writes nothing, opens
// safely, closes what it opens and visits the paths in document order.
// Native, uninstrumented builds only: under an emulator or a sanitizer the
// trace would show the tool's calls, not the command's.

#include <errno.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device_root.h"
#include "file_helpers.h"

#ifndef OTA_STAGE_DIR
#error "OTA_STAGE_DIR must name the staged installation"
#endif

namespace {

constexpr char kTrace[] = "/trace.log";

struct Call {
  std::string name;
  std::string args;
  long result = 0;
  std::string line;
};

// One strace line: "PID name(args) = result ...".
std::vector<Call> ParseTrace(const std::string& text) {
  static const std::regex kLine(R"(^\d+\s+(\w+)\((.*)\)\s+=\s+(-?\d+|\?).*$)");
  std::vector<Call> calls;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch match;
    if (!std::regex_match(line, match, kLine)) continue;
    Call call;
    call.name = match[1];
    call.args = match[2];
    call.result = match[3] == "?" ? 0 : std::stol(match[3]);
    call.line = line;
    calls.push_back(call);
  }
  return calls;
}

// The first quoted argument, or "".
std::string PathOf(const Call& call) {
  const size_t open = call.args.find('"');
  if (open == std::string::npos) return "";
  const size_t close = call.args.find('"', open + 1);
  return call.args.substr(open + 1, close - open - 1);
}

long FirstNumber(const std::string& args) { return std::strtol(args.c_str(), nullptr, 10); }

bool IsOpen(const Call& call) { return call.name == "open" || call.name == "openat"; }

bool IsInspected(const std::string& path) {
  for (const char* inspected : {kSource, kPayload, kStore, kLock, kActive}) {
    if (path == inspected) return true;
  }
  return false;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class Audit : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string error = device_.Create(OTA_STAGE_DIR, "");
    if (!error.empty()) {
      if (std::getenv("CI") != nullptr) FAIL() << "the audit cannot run: " << error;
      GTEST_SKIP() << "the audit cannot run here: " << error;
    }
    ASSERT_TRUE(device_.MakeDirs("/system/bin")) << ErrnoText();
    ASSERT_TRUE(device_.MakeFile(kSource, "abc", 0755)) << ErrnoText();
    ASSERT_TRUE(device_.SetLabel(kSource, kSystemFileLabel)) << ErrnoText();
    ASSERT_TRUE(device_.MakeDirs("/data/local/tmp/update_extract")) << ErrnoText();
    ASSERT_TRUE(device_.MakeFile(kPayload, std::string(100000, 'p'), 0644)) << ErrnoText();
    ASSERT_TRUE(device_.MakeDirs(kStore, 0700)) << ErrnoText();
    ASSERT_TRUE(device_.MakeFile(kLock, "", 0600)) << ErrnoText();
    ASSERT_TRUE(device_.MakeFile(kActive, "txn\n", 0644)) << ErrnoText();
  }

  std::vector<Call> Trace(const std::vector<std::string>& args, int expected_status) {
    const DeviceRoot::Run run = device_.RunCommand(
        args, 0, DeviceRoot::Output::kPipe,
        {"/usr/bin/strace", "-f", "-qq", "-s", "64", "-o", kTrace});
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(expected_status, run.exit_status) << run.err;
    EXPECT_EQ("", run.err);
    const std::vector<Call> calls = ParseTrace(ReadAll(device_.Host(kTrace)));
    EXPECT_GT(calls.size(), 10u) << "no usable trace";
    return calls;
  }

  DeviceRoot device_;
};

TEST_F(Audit, ReportRunWritesNothingOpensSafelyAndKeepsDocumentOrder) {
  const std::vector<Call> calls = Trace({}, 0);

  static const std::set<std::string> kChanging = {
      "creat", "rename", "renameat", "renameat2", "unlink", "unlinkat", "mkdir", "mkdirat",
      "rmdir", "chmod", "fchmod", "fchmodat", "chown", "fchown", "lchown", "fchownat",
      "setxattr", "lsetxattr", "fsetxattr", "removexattr", "lremovexattr", "fremovexattr",
      "truncate", "ftruncate", "link", "linkat", "symlink", "symlinkat", "mknod", "mknodat",
      "utime", "utimes", "utimensat", "futimesat", "fallocate", "mount", "umount2"};
  static const std::set<std::string> kWrites = {"write", "writev", "pwrite64", "pwritev",
                                                "pwritev2", "sendfile", "splice"};
  // The command's own code starts with its first getuid; before that only
  // the dynamic loader runs.
  bool own_code = false;
  std::map<long, std::string> open_fds;
  std::vector<std::string> visits;
  for (const Call& call : calls) {
    SCOPED_TRACE(call.line);
    if (call.name == "getuid") own_code = true;
    EXPECT_EQ(0u, kChanging.count(call.name)) << "changes the filesystem";
    if (kWrites.count(call.name) != 0) {
      EXPECT_EQ(1, FirstNumber(call.args)) << "writes";
    }
    if (IsOpen(call)) {
      for (const char* flag : {"O_CREAT", "O_TRUNC", "O_WRONLY", "O_RDWR"}) {
        EXPECT_EQ(std::string::npos, call.args.find(flag)) << flag;
      }
      if (own_code) {
        EXPECT_NE(std::string::npos, call.args.find("O_NOFOLLOW"));
        EXPECT_NE(std::string::npos, call.args.find("O_CLOEXEC"));
      }
      if (call.result >= 0) open_fds[call.result] = call.line;
    }
    if (call.name == "close") open_fds.erase(FirstNumber(call.args));
    const std::string path = PathOf(call);
    if (IsInspected(path)) {
      if (IsOpen(call)) {
        visits.push_back("open " + path);
      } else if (call.args.find("AT_SYMLINK_NOFOLLOW") != std::string::npos ||
                 call.name == "lstat") {
        visits.push_back("lstat " + path);
      } else {
        visits.push_back(call.name + " " + path);
      }
    }
  }
  EXPECT_TRUE(own_code) << "getuid never called";
  for (const auto& fd : open_fds) ADD_FAILURE() << "never closed: " << fd.second;

  const std::string source(kSource), payload(kPayload);
  const std::vector<std::string> kDocumentOrder = {
      "lstat " + source,       // source_before
      "lstat " + payload,      // payload_before
      "lstat " + source,       // capture
      "open " + source,        // capture
      "open " + source,        // source_security_selinux
      "open " + source,        // source_hash
      "open " + payload,       // payload_hash
      "lstat " + source,       // source_after
      "lstat " + payload,      // payload_after
      "lstat " + std::string(kStore),
      "lstat " + std::string(kLock),
      "lstat " + std::string(kActive),
  };
  EXPECT_EQ(kDocumentOrder, visits);
}

TEST_F(Audit, WrongArgumentCountTouchesNoInspectedPath) {
  const std::vector<Call> calls = Trace({"extra"}, 64);
  for (const Call& call : calls) {
    EXPECT_EQ(std::string::npos, call.args.find("/system/")) << call.line;
    EXPECT_EQ(std::string::npos, call.args.find("/data/")) << call.line;
    EXPECT_NE("getuid", call.name) << call.line;
    EXPECT_NE("write", call.name) << call.line;
  }
}

#ifdef OTA_MEMCHECK_COMMAND
TEST_F(Audit, MemcheckFindsNoErrorLeakOrOpenDescriptor) {
  // valgrind keeps a few files of its own in /tmp.
  ASSERT_TRUE(device_.MakeDirs("/tmp", 01777)) << ErrnoText();
  const DeviceRoot::Run run = device_.RunCommand(
      {}, 0, DeviceRoot::Output::kPipe,
      {"/usr/bin/valgrind", "-q", "--error-exitcode=99", "--leak-check=full",
       "--errors-for-leak-kinds=definite,indirect", "--track-fds=yes", "--vgdb=no",
       "--log-file=/memcheck.log"});
  EXPECT_FALSE(run.timed_out);
  const std::string log = ReadAll(device_.Host("/memcheck.log"));
  EXPECT_EQ(0, run.exit_status) << log;
  EXPECT_EQ("", run.err);
  ASSERT_NE(std::string::npos, log.find("FILE DESCRIPTORS:")) << log;
  // Every descriptor still open at exit must be one the command was given.
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find("Open file descriptor") == std::string::npos &&
        line.find("Open AF_") == std::string::npos) {
      continue;
    }
    std::string origin;
    std::getline(lines, origin);
    EXPECT_NE(std::string::npos, origin.find("inherited from parent")) << line << "\n" << origin;
  }
  EXPECT_NE(std::string::npos, run.out.find("\"store_open_or_begin_called\":false}\n"));
}
#endif  // OTA_MEMCHECK_COMMAND

}  // namespace
