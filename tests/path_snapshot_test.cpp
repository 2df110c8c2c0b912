// SPDX-License-Identifier: Apache-2.0
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "file_helpers.h"
#include "json_helpers.h"
#include "snapshots.h"
#include "temp_dir.h"

namespace {

// Calls write_path_snapshot with a writer over an in-memory buffer and returns the JSON exactly as
// written, so tests can compare whole strings.
std::string SnapshotText(const std::string& path) {
  rapidjson::StringBuffer buffer;
  ReportWriter writer(buffer);
  write_path_snapshot(writer, path.c_str());
  return buffer.GetString();
}

// Parses the snapshot of path and checks it against lstat of the same path.
void ExpectMatchesLstat(const std::string& path) {
  rapidjson::Document document;
  document.Parse(SnapshotText(path).c_str());
  ASSERT_FALSE(document.HasParseError());
  struct stat st;
  ASSERT_EQ(0, ::lstat(path.c_str(), &st)) << ErrnoText();
  // ExpectSnapshotMatches compares the snapshot's members with the lstat result. The path member
  // is checked separately right after.
  ExpectSnapshotMatches(document, st, path);
  EXPECT_EQ(path, document["path"].GetString());
}

class PathSnapshotTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(PathSnapshotTest, MissingPathGivesThreeMembersExactly) {
  // An absolute path expected not to exist on the test machine. The snapshot then holds only path,
  // result -1 and errno 2 (ENOENT) in that order.
  EXPECT_EQ("{\"path\":\"/data/.hollimar-ota-transactions/active\",\"result\":-1,\"errno\":2}",
            SnapshotText("/data/.hollimar-ota-transactions/active"));
  const std::string missing = dir_.Join("missing");
  EXPECT_EQ("{\"path\":\"" + missing + "\",\"result\":-1,\"errno\":2}", SnapshotText(missing));
}

TEST_F(PathSnapshotTest, ModeKeepsSpecialBitsAndDropsTypeBits) {
  const struct {
    const char* name;
    bool directory;
    mode_t mode;
    // The reported mode is a decimal number. For example, 04755 octal is 2048 + 448 + 40 + 5 =
    // 2541; 0644 is 420, 07777 is 4095, 0755 is 493 and 01777 is 1023.
    unsigned reported;
  } kCases[] = {
      {"setuid", false, 04755, 2541},
      {"plain", false, 0644, 420},
      {"all special bits", false, 07777, 4095},
      {"directory", true, 0755, 493},
      {"sticky directory", true, 01777, 1023},
  };
  // Files are created at 0600 and directories at 0700. chmod then sets the exact mode, so the
  // umask cannot clear bits the case needs.
  for (const auto& c : kCases) {
    const std::string path = dir_.Join(c.name);
    if (c.directory) {
      ASSERT_EQ(0, ::mkdir(path.c_str(), 0700)) << ErrnoText();
    } else {
      ASSERT_TRUE(WriteFile(path, "x", 0600)) << ErrnoText();
    }
    ASSERT_EQ(0, ::chmod(path.c_str(), c.mode)) << ErrnoText();
    rapidjson::Document document;
    document.Parse(SnapshotText(path).c_str());
    // A type bit such as S_IFDIR would push the value past 4095, so matching these numbers shows
    // the type bits were removed.
    EXPECT_EQ(c.reported, document["mode"].GetUint()) << c.name;
    ExpectMatchesLstat(path);
  }
}

TEST_F(PathSnapshotTest, TimeBefore1970IsNegative) {
  const std::string path = dir_.Join("old");
  ASSERT_TRUE(WriteFile(path, "x")) << ErrnoText();
  // UTIME_OMIT leaves the access time alone. The modification time is set to 365 days of seconds
  // (-31536000) before the epoch, with a non-zero nanosecond part.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {-86400 * 365, 123456789}};
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, 0)) << ErrnoText();
  rapidjson::Document document;
  document.Parse(SnapshotText(path).c_str());
  EXPECT_EQ(-86400 * 365, document["mtime_sec"].GetInt64());
  EXPECT_EQ(123456789, document["mtime_nsec"].GetInt64());
  ExpectMatchesLstat(path);
}

TEST_F(PathSnapshotTest, SymbolicLinkDescribedItself) {
  const std::string target = dir_.Join("target");
  ASSERT_TRUE(WriteFile(target, std::string(1000, 'x'), 0755)) << ErrnoText();
  const std::string link = dir_.Join("link");
  ASSERT_EQ(0, ::symlink(target.c_str(), link.c_str())) << ErrnoText();
  rapidjson::Document document;
  document.Parse(SnapshotText(link).c_str());
  struct stat target_status;
  ASSERT_EQ(0, ::stat(target.c_str(), &target_status));
  // The link has its own inode, different from its target's, because the snapshot uses lstat.
  EXPECT_NE(static_cast<uint64_t>(target_status.st_ino), document["inode"].GetUint64());
  // The size is the length of the target path string, not the 1000 bytes written to the target.
  EXPECT_EQ(static_cast<int64_t>(target.size()), document["size"].GetInt64());
  // On Linux a symlink's permission bits read 0777, even though the target is 0755.
  EXPECT_EQ(0777u, document["mode"].GetUint());
  ExpectMatchesLstat(link);
}

TEST_F(PathSnapshotTest, DirectoryGivesAllMembersWithItsLinkCount) {
  const std::string store = dir_.Join("store");
  ASSERT_EQ(0, ::mkdir(store.c_str(), 0755)) << ErrnoText();
  ASSERT_EQ(0, ::mkdir((store + "/sub").c_str(), 0755)) << ErrnoText();
  rapidjson::Document document;
  document.Parse(SnapshotText(store).c_str());
  // Three links: the directory's entry in its parent, its own ".", and the ".." in sub.
  EXPECT_EQ(3u, document["links"].GetUint64());
  ExpectMatchesLstat(store);
}

TEST_F(PathSnapshotTest, ComponentThatIsNotADirectoryGivesEnotdir) {
  const std::string file = dir_.Join("file");
  ASSERT_TRUE(WriteFile(file, "x")) << ErrnoText();
  // Going through a regular file as if it were a directory fails with ENOTDIR, reported as errno
  // 20 with the three-member form.
  EXPECT_EQ("{\"path\":\"" + file + "/agent\",\"result\":-1,\"errno\":20}",
            SnapshotText(file + "/agent"));
}

TEST_F(PathSnapshotTest, SuccessReportsErrnoZeroWhateverErrnoHeld) {
  const std::string file = dir_.Join("file");
  ASSERT_TRUE(WriteFile(file, "x")) << ErrnoText();
  // EIO is left in errno before a successful snapshot. A success must therefore not take its errno
  // member from whatever errno held before.
  errno = EIO;
  ExpectMatchesLstat(file);
}

TEST_F(PathSnapshotTest, PathWrittenUnchangedWithJsonEscapes) {
  // Quote, backslash, the short escapes, other control bytes as \u00XX in
  // upper case, and the slash, DEL and high bytes as they are.
  const std::string name = std::string("q\"b\\t\tn\nc\x01\x1f") + "\x7f\xc3\xa9/x";
  // The "/x" at the end puts the name under a directory that does not exist, so lstat fails and
  // the output holds only the escaped path, result and errno.
  const std::string path = dir_.Join(name);
  const std::string text = SnapshotText(path);
  const std::string escaped = dir_.path() + "/q\\\"b\\\\t\\tn\\nc\\u0001\\u001F\x7f\xc3\xa9/x";
  // The raw DEL and UTF-8 bytes appear unchanged in the expected text, alongside the escaped
  // quote, backslash, tab, newline and control bytes.
  EXPECT_EQ("{\"path\":\"" + escaped + "\",\"result\":-1,\"errno\":2}", text);
}

}  // namespace
