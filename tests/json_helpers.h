// SPDX-License-Identifier: Apache-2.0
#ifndef OTA_TESTS_JSON_HELPERS_H
#define OTA_TESTS_JSON_HELPERS_H

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

// A line of JSON parsed, a failure to parse it a test failure.
inline rapidjson::Document ParsedJson(const std::string& text) {
  rapidjson::Document d;
  d.Parse(text.c_str());
  // A parse error fails the test but does not stop it: the document comes back with its error set,
  // and the message shows at most the first 300 characters of the text.
  EXPECT_FALSE(d.HasParseError()) << text.substr(0, 300);
  return d;
}

// The names of an object's members in document order.
inline std::vector<std::string> MemberNames(const rapidjson::Value& object) {
  std::vector<std::string> names;
  for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it) {
    // Built from the pointer and the stored length, so a name holding a NUL byte is kept whole
    // rather than cut at it.
    names.emplace_back(it->name.GetString(), it->name.GetStringLength());
  }
  return names;
}

// The exact members a successful snapshot has, in this order; built once on first call and shared
// by every caller.
inline const std::vector<std::string>& SnapshotMembers() {
  static const std::vector<std::string> kNames = {
      "path", "result", "errno", "dev", "inode", "uid", "gid", "mode",
      "links", "size", "mtime_sec", "mtime_nsec", "ctime_sec", "ctime_nsec"};
  return kNames;
}

// A successful snapshot object against what lstat says of the same path now.
inline void ExpectSnapshotMatches(const rapidjson::Value& snapshot, const struct stat& st,
                                  const std::string& where) {
  SCOPED_TRACE(where);
  ASSERT_TRUE(snapshot.IsObject());
  // An ASSERT returns from the helper on failure, so the member reads below only run on an object
  // that has exactly these members.
  ASSERT_EQ(SnapshotMembers(), MemberNames(snapshot));
  EXPECT_EQ(0, snapshot["result"].GetInt());
  EXPECT_EQ(0, snapshot["errno"].GetInt());
  // Each stat field is widened to the type its JSON getter returns, so the comparison does not
  // depend on how wide this platform's dev_t, ino_t or time fields are.
  EXPECT_EQ(static_cast<uint64_t>(st.st_dev), snapshot["dev"].GetUint64());
  EXPECT_EQ(static_cast<uint64_t>(st.st_ino), snapshot["inode"].GetUint64());
  EXPECT_EQ(st.st_uid, snapshot["uid"].GetUint());
  EXPECT_EQ(st.st_gid, snapshot["gid"].GetUint());
  // Only the permission, setuid, setgid and sticky bits are compared; the file-type bits are
  // masked off, so a regular file's 0100644 becomes 0644.
  EXPECT_EQ(st.st_mode & 07777u, snapshot["mode"].GetUint());
  EXPECT_EQ(static_cast<uint64_t>(st.st_nlink), snapshot["links"].GetUint64());
  EXPECT_EQ(static_cast<int64_t>(st.st_size), snapshot["size"].GetInt64());
  EXPECT_EQ(static_cast<int64_t>(st.st_mtim.tv_sec), snapshot["mtime_sec"].GetInt64());
  EXPECT_EQ(static_cast<int64_t>(st.st_mtim.tv_nsec), snapshot["mtime_nsec"].GetInt64());
  EXPECT_EQ(static_cast<int64_t>(st.st_ctim.tv_sec), snapshot["ctime_sec"].GetInt64());
  EXPECT_EQ(static_cast<int64_t>(st.st_ctim.tv_nsec), snapshot["ctime_nsec"].GetInt64());
}

#endif  // OTA_TESTS_JSON_HELPERS_H
