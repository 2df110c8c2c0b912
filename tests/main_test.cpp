// SPDX-License-Identifier: Apache-2.0
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "json_helpers.h"
#include "main.h"

// The test binary is linked with --wrap for the calls that reach a path, so
// that a run can be checked for touching none. The names are the ones glibc's
// headers give these calls with _FILE_OFFSET_BITS=64.
namespace {
int g_path_calls = 0;
}  // namespace

extern "C" {
int __real_lstat64(const char* path, struct stat* st);
int __real_open64(const char* path, int flags, ...);
int __wrap_lstat64(const char* path, struct stat* st) {
  ++g_path_calls;
  return __real_lstat64(path, st);
}
int __wrap_open64(const char* path, int flags, ...) {
  ++g_path_calls;
  // Nothing in the command creates files, so there is never a mode to pass.
  return __real_open64(path, flags);
}
}

namespace {

TEST(Main, WrongArgumentCountReturns64WithoutOutputOrFileAccess) {
  for (int argc : {0, 2, 3, 100}) {
    std::ostringstream out;
    g_path_calls = 0;
    EXPECT_EQ(64, diagnostic_main(argc, out)) << "argc " << argc;
    EXPECT_EQ("", out.str()) << "argc " << argc;
    EXPECT_EQ(0, g_path_calls) << "argc " << argc;
  }
}

TEST(Main, ReportIsOneLineWithAllMembersInOrder) {
  std::ostringstream out;
  g_path_calls = 0;
  ASSERT_EQ(0, diagnostic_main(1, out));
  // Also proves that the wrapping above sees the command's calls at all.
  EXPECT_GT(g_path_calls, 7);
  const std::string text = out.str();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ('\n', text.back());
  EXPECT_EQ(text.size() - 1, text.find('\n'));
  const std::string kEnd = "\"filesystem_writes\":0,\"store_open_or_begin_called\":false}\n";
  ASSERT_GE(text.size(), kEnd.size());
  EXPECT_EQ(kEnd, text.substr(text.size() - kEnd.size()));

  rapidjson::Document document;
  document.Parse(text.c_str());
  ASSERT_FALSE(document.HasParseError()) << text;
  const std::vector<std::string> kMembers = {
      "schema", "uid", "euid", "source_before", "payload_before", "capture",
      "source_security_selinux", "source_hash", "payload_hash", "source_after",
      "payload_after", "store", "lock", "active", "filesystem_writes",
      "store_open_or_begin_called"};
  EXPECT_EQ(kMembers, MemberNames(document));
  EXPECT_STREQ("brisvane-ota-backup-readonly-diagnostic-v1", document["schema"].GetString());
  EXPECT_EQ(getuid(), document["uid"].GetUint());
  EXPECT_EQ(geteuid(), document["euid"].GetUint());
}

// Standard output that is closed, full or a pipe without a reader refuses
// the text at once (unbuffered) or only when the buffer is flushed.
class FailingBuffer : public std::streambuf {
 public:
  explicit FailingBuffer(bool buffered) : buffered_(buffered) {}

 protected:
  int_type overflow(int_type c) override { return buffered_ ? c : traits_type::eof(); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return buffered_ ? n : 0; }
  int sync() override { return -1; }

 private:
  bool buffered_;
};

TEST(Main, UnwrittenReportReturns74) {
  for (bool buffered : {false, true}) {
    FailingBuffer failing(buffered);
    std::ostream out(&failing);
    EXPECT_EQ(74, diagnostic_main(1, out)) << (buffered ? "buffered" : "unbuffered");
  }
}

}  // namespace
