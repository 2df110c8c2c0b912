// SPDX-License-Identifier: Apache-2.0
// The installed command under strace and under valgrind, in a populated
// device: what it asks of the kernel proves that it writes nothing, opens
// safely, closes what it opens and visits the paths in document order.
// Native, uninstrumented builds only: under an emulator or a sanitizer the
// trace would show the tool's calls, not the command's.

#include <errno.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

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

// Kept for the schema validation that runs after the scenarios.
void SaveReport(const std::string& text) {
#ifdef OTA_REPORT_DIR
  static int serial = 0;
  ::mkdir(OTA_REPORT_DIR, 0755);
  std::ofstream(std::string(OTA_REPORT_DIR) + "/injected-" + std::to_string(++serial) + ".json",
                std::ios::binary)
      << text;
#else
  (void)text;
#endif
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

// ------------------------------------------------------------ fault injection

// Where a call of the command stands in the document, which decides how its
// failure must show there.
enum class Site {
  kSnapshot,      // lstat of a snapshot member
  kCaptureStep,   // capture's lstat, open, fstat or attribute reads
  kCaptureClose,  // capture's close: the label read stays in the record
  kProbeOpen,
  kProbeQuery,
  kProbeClose,    // ignored by the command
  kDigestStep,    // a digest's open or fstat
  kDigestRead,    // an interrupted read is repeated
  kDigestClose,   // the guard's close leaves its code beside the result
  kStdoutStatus,  // the C library's look at standard output
  kWrite,         // the report itself
};

struct Injectable {
  std::string name;  // the system call
  int when;          // its ordinal among calls of that name, from 1
  Site site;
  std::string member;  // the document member it serves
  std::string line;
};

bool IsStatus(const std::string& name) {
  return name == "newfstatat" || name == "fstatat64" || name == "lstat" || name == "fstat" ||
         name == "stat" || name == "statx" || name == "fstat64" || name == "lstat64";
}

// Walks an undisturbed trace and names the site of every call from the
// first getuid on that the command makes on an inspected path, a
// descriptor it opened, or standard output. Calls it cannot place are
// returned in *unplaced: a new call in the sequence must be looked at, not
// skipped.
std::vector<Injectable> Sites(const std::vector<Call>& calls, std::vector<std::string>* unplaced) {
  std::vector<Injectable> sites;
  std::map<std::string, int> ordinal;
  std::map<std::string, int> lstats;
  std::map<std::string, int> opens;
  std::map<long, std::string> fd_member;  // open descriptor -> its member
  const std::string source(kSource), payload(kPayload);
  const std::map<std::string, std::vector<std::string>> kLstatMembers = {
      {source, {"source_before", "capture", "source_after"}},
      {payload, {"payload_before", "payload_after"}},
      {kStore, {"store"}}, {kLock, {"lock"}}, {kActive, {"active"}}};
  const std::map<std::string, std::vector<std::string>> kOpenMembers = {
      {source, {"capture", "source_security_selinux", "source_hash"}},
      {payload, {"payload_hash"}}};
  bool own_code = false;
  for (const Call& call : calls) {
    const int when = ++ordinal[call.name];
    if (call.name == "getuid") own_code = true;
    if (!own_code) continue;
    const std::string path = PathOf(call);
    const bool by_path = IsInspected(path) && call.args.find("AT_EMPTY_PATH") == std::string::npos;
    std::string member;
    Site site = Site::kSnapshot;
    // The nth visit of a path by one kind of call serves the nth member of
    // its list; a visit beyond the list is unplaced.
    auto visit = [&](const std::map<std::string, std::vector<std::string>>& table,
                     std::map<std::string, int>& visits) {
      const auto& members = table.at(path);
      const size_t n = static_cast<size_t>(visits[path]++);
      return n < members.size() ? members[n] : std::string();
    };
    if (by_path && IsStatus(call.name)) {
      member = visit(kLstatMembers, lstats);
      if (member.empty()) {
        unplaced->push_back(call.line);
        continue;
      }
      site = member == "capture" ? Site::kCaptureStep : Site::kSnapshot;
    } else if (by_path && IsOpen(call)) {
      member = visit(kOpenMembers, opens);
      if (member.empty()) {
        unplaced->push_back(call.line);
        continue;
      }
      site = member == "capture" ? Site::kCaptureStep
             : member == "source_security_selinux" ? Site::kProbeOpen
                                                   : Site::kDigestStep;
      if (call.result >= 0) fd_member[call.result] = member;
    } else if (call.name == "write" || call.name == "writev") {
      member = "";
      site = Site::kWrite;
    } else if (IsStatus(call.name) || call.name == "read" || call.name == "fgetxattr" ||
               call.name == "close") {
      const long fd = FirstNumber(call.args);
      if (fd == 1 && IsStatus(call.name)) {
        site = Site::kStdoutStatus;
      } else if (fd_member.count(fd) == 0) {
        unplaced->push_back(call.line);
        continue;
      } else {
        member = fd_member[fd];
        const bool closing = call.name == "close";
        if (member == "capture") {
          site = closing ? Site::kCaptureClose : Site::kCaptureStep;
        } else if (member == "source_security_selinux") {
          site = closing ? Site::kProbeClose : Site::kProbeQuery;
        } else {
          site = closing ? Site::kDigestClose
                 : call.name == "read" ? Site::kDigestRead
                                       : Site::kDigestStep;
        }
        if (closing) fd_member.erase(fd);
      }
    } else {
      continue;  // identity, signal disposition, memory: not inspections
    }
    sites.push_back({call.name, when, site, member, call.line});
  }
  return sites;
}

// The codes each kind of call is made to fail with.
std::vector<int> CodesFor(const std::string& name) {
  if (IsStatus(name)) return {EIO, EACCES};
  if (name == "openat" || name == "open") return {EIO, EINTR, EACCES};
  if (name == "read" || name == "fgetxattr" || name == "close") return {EIO, EINTR};
  return {EIO};  // the write
}

std::string Text(const rapidjson::Value& value) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  value.Accept(writer);
  return buffer.GetString();
}

// The member's text as the command must write it with code failing the
// call at site, given the undisturbed run's member.
std::string Expected(Site site, int code, const rapidjson::Value& base) {
  const std::string e = std::to_string(code);
  auto path = [&] { return std::string("\"") + base["path"].GetString() + "\""; };
  switch (site) {
    case Site::kSnapshot:
      return "{\"path\":" + path() + ",\"result\":-1,\"errno\":" + e + "}";
    case Site::kCaptureStep:
      return "{\"ok\":false,\"errno\":" + e +
             ",\"has_security_context\":false,\"security_context_bytes\":0}";
    case Site::kCaptureClose:
      return "{\"ok\":false,\"errno\":" + e + ",\"has_security_context\":true," +
             "\"security_context_bytes\":" +
             std::to_string(base["security_context_bytes"].GetUint64()) + "}";
    case Site::kProbeOpen:
      return "{\"open_errno\":" + e + ",\"size\":-1,\"errno\":0}";
    case Site::kProbeQuery:
      return "{\"open_errno\":0,\"size\":-1,\"errno\":" + e + "}";
    case Site::kDigestRead:
      if (code == EINTR) {
        return "{\"path\":" + path() + ",\"ok\":true,\"errno\":" + e + ",\"sha256\":\"" +
               base["sha256"].GetString() + "\"}";
      }
      return "{\"path\":" + path() + ",\"ok\":false,\"errno\":" + e + ",\"sha256\":\"\"}";
    case Site::kDigestStep:
      return "{\"path\":" + path() + ",\"ok\":false,\"errno\":" + e + ",\"sha256\":\"\"}";
    case Site::kDigestClose:
      return "{\"path\":" + path() + ",\"ok\":true,\"errno\":" + e + ",\"sha256\":\"" +
             base["sha256"].GetString() + "\"}";
    default:
      return Text(base);  // failures the command does not report
  }
}

TEST_F(Audit, EveryCallFailingOnceLandsInItsOwnMember) {
  const DeviceRoot::Run base_run = device_.RunCommand(
      {}, 0, DeviceRoot::Output::kPipe, {"/usr/bin/strace", "-f", "-qq", "-o", kTrace});
  ASSERT_EQ(0, base_run.exit_status) << base_run.err;
  rapidjson::Document base;
  base.Parse(base_run.out.c_str());
  ASSERT_FALSE(base.HasParseError()) << base_run.out;
  ASSERT_TRUE(base["source_hash"]["ok"].GetBool() && base["payload_hash"]["ok"].GetBool() &&
              base["capture"]["has_security_context"].GetBool())
      << "the undisturbed run must succeed everywhere: " << base_run.out;

  std::vector<std::string> unplaced;
  const std::vector<Injectable> sites = Sites(ParseTrace(ReadAll(device_.Host(kTrace))), &unplaced);
  for (const std::string& line : unplaced) ADD_FAILURE() << "a call of no known site: " << line;
  // Every site the document has must be among them.
  std::set<Site> seen;
  for (const Injectable& s : sites) seen.insert(s.site);
  EXPECT_EQ(11u, seen.size()) << "some kind of call is missing from the trace";

  int injections = 0;
  for (const Injectable& s : sites) {
    for (int code : CodesFor(s.name)) {
      SCOPED_TRACE(s.line + " failing with " + strerror(code));
      const std::string inject = "inject=" + s.name + ":error=" + strerrorname_np(code) +
                                 ":when=" + std::to_string(s.when);
      const DeviceRoot::Run run = device_.RunCommand(
          {}, 0, DeviceRoot::Output::kPipe,
          {"/usr/bin/strace", "-f", "-qq", "-o", "/injected.log", "-e", inject});
      ++injections;
      EXPECT_FALSE(run.timed_out);
      // Only a failed write of the report itself is a lost report.
      EXPECT_EQ(s.site == Site::kWrite ? 74 : 0, run.exit_status);
      EXPECT_EQ("", run.err);
      if (s.site == Site::kWrite) {
        EXPECT_EQ("", run.out);
        continue;
      }
      ASSERT_EQ(run.out.size() - 1, run.out.find('\n')) << "one line: " << run.out;
      SaveReport(run.out);
      rapidjson::Document report;
      report.Parse(run.out.c_str());
      ASSERT_FALSE(report.HasParseError()) << run.out;
      ASSERT_EQ(base.MemberCount(), report.MemberCount());
      auto b = base.MemberBegin();
      for (auto r = report.MemberBegin(); r != report.MemberEnd(); ++r, ++b) {
        const std::string name = r->name.GetString();
        ASSERT_EQ(b->name.GetString(), name) << "member order";
        const std::string expected =
            name == s.member ? Expected(s.site, code, b->value) : Text(b->value);
        EXPECT_EQ(expected, Text(r->value)) << name;
      }
    }
  }
  std::cout << "[ fault injection ] " << sites.size() << " calls, " << injections
            << " injections\n";
  RecordProperty("injections", injections);
  EXPECT_GT(injections, 60);
}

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
