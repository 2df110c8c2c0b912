// SPDX-License-Identifier: Apache-2.0
// What stands at the store, the lock and the active marker, and a run that
// is not root's beside a problem of the device: each staged for real, with
// its root cause, the marks of the areas, the verdict and a gate on notes.

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "e2e_fixture.h"

namespace e2e {
namespace {

constexpr uid_t kShell = 2000;

struct PathCase {
  const char* name;
  std::function<bool(DeviceRoot&)> make;  // false with errno
  Codes findings;
  const char* first;                      // what the first line says after the verdict
  std::vector<std::pair<const char*, const char*>> marks;
};

// Clears the store that Populate made, so a case can stand something else
// at its path.
bool ClearStore(DeviceRoot& d) {
  return ::unlink(d.Host(kLock).c_str()) == 0 && ::unlink(d.Host(kActive).c_str()) == 0 &&
         ::rmdir(d.Host(kStore).c_str()) == 0;
}

constexpr char kTxn[] = "/data/local/tmp/txn";

// Removes whatever an earlier case stood at the store's paths, through a
// link at the store too, and the directory such a link pointed to.
bool RemoveStore(DeviceRoot& d) {
  for (const std::string& path : {std::string(kLock), std::string(kActive), std::string(kStore),
                                  std::string(kTxn) + "/.reclaim.lock",
                                  std::string(kTxn) + "/active", std::string(kTxn)}) {
    if (!RemoveAt(d.Host(path))) return false;
  }
  return true;
}

// Links are relative to /data, so that they resolve alike in the device and
// for the harness outside it.
bool LinkAt(DeviceRoot& d, const char* target, const char* device_path) {
  return ::symlink(target, d.Host(device_path).c_str()) == 0;
}

TEST_F(EndToEnd, WhatStandsAtTheStoreTheLockAndTheMarker) {
  const PathCase kCases[] = {
      {"store: a dangling symbolic link",
       [](DeviceRoot& d) { return ClearStore(d) && LinkAt(d, "local/tmp/gone", kStore); },
       {"store-symlink"},
       "store-symlink: /data/.hollimar-ota-transactions has mode 0777, 1 link and 14 bytes",
       {{"store", "problem"}, {"lock", "unknown"}, {"active", "unknown"}}},
      {"store: a symbolic link to a directory of the shell user under /data/local/tmp",
       [](DeviceRoot& d) {
         const std::string txn = kTxn;
         return ClearStore(d) && d.MakeDirs(txn, 0777) &&
                ::chown(d.Host(txn).c_str(), kShell, kShell) == 0 &&
                d.MakeFile(txn + "/.reclaim.lock", "", 0666, kShell, kShell) &&
                d.MakeFile(txn + "/active", "txn-0002\n", 0666, kShell, kShell) &&
                LinkAt(d, "local/tmp/txn", kStore);
       },
       {"lock-present<-store-symlink", "active-present<-store-symlink", "store-symlink"},
       "store-symlink: /data/.hollimar-ota-transactions has mode 0777, 1 link and 13 bytes",
       {{"store", "problem"}, {"lock", "note"}, {"active", "warning"}}},
      {"store: a directory of mode 0777 owned by uid 2000",
       [](DeviceRoot& d) {
         return ClearStore(d) && d.MakeDirs(kStore, 0777) &&
                ::chown(d.Host(kStore).c_str(), kShell, kShell) == 0 &&
                ::chmod(d.Host(kStore).c_str(), 0777) == 0;
       },
       {"store-unprotected"},
       "store-unprotected: /data/.hollimar-ota-transactions: it is owned by uid 2000, not "
       "root, and its mode 0777 lets any user write in it",
       {{"store", "problem"}, {"lock", "ok"}, {"active", "ok"}}},
      {"lock: a directory",
       [](DeviceRoot& d) {
         return ::unlink(d.Host(kLock).c_str()) == 0 && d.MakeDirs(kLock, 0700);
       },
       {"lock-present<-lock-not-regular", "active-present", "lock-not-regular"},
       "lock-not-regular: /data/.hollimar-ota-transactions/.reclaim.lock has 2 links",
       {{"store", "ok"}, {"lock", "problem"}, {"active", "warning"}}},
      {"lock: a symbolic link to the source",
       [](DeviceRoot& d) {
         return ::unlink(d.Host(kLock).c_str()) == 0 && LinkAt(d, "/system/bin/pellacor", kLock);
       },
       {"lock-present<-lock-symlink", "active-present", "lock-symlink"},
       "lock-symlink: /data/.hollimar-ota-transactions/.reclaim.lock has mode 0777, 1 link "
       "and 20 bytes",
       {{"store", "ok"}, {"lock", "problem"}, {"active", "warning"}}},
      {"active: a directory",
       [](DeviceRoot& d) {
         return ::unlink(d.Host(kActive).c_str()) == 0 && d.MakeDirs(kActive, 0700);
       },
       {"lock-present", "active-present<-active-not-regular", "active-not-regular"},
       "active-not-regular: /data/.hollimar-ota-transactions/active has 2 links",
       {{"store", "ok"}, {"lock", "note"}, {"active", "problem"}}},
  };
  for (const PathCase& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(RemoveStore(device_)) << strerror(errno);
    Populate();
    ASSERT_TRUE(c.make(device_)) << strerror(errno);
    rapidjson::Document report;
    ASSERT_NO_FATAL_FAILURE(Report(&report));
    ExpectSnapshotsMatchFixture(report);
    EXPECT_EQ(c.findings, Findings());
    EXPECT_EQ("problem", verdict_);
    EXPECT_NE(std::string::npos, Flat(text_).find(": problem: " + std::string(c.first)))
        << text_;
    for (const auto& mark : c.marks) EXPECT_EQ(mark.second, Mark(mark.first)) << mark.first;
    EXPECT_EQ("ok", Mark("source"));
    EXPECT_EQ("ok", Mark("payload"));
    EXPECT_EQ(1, FailOnStatus("note"));
  }
}

// Run as the shell user on a source of mode 0644: the store's entries are
// hidden from it, yet what makes the verdict is the source, and the first
// line says so.
TEST_F(EndToEnd, ShellUserOnASourceOfMode0644) {
  Populate();
  ASSERT_EQ(0, ::unlink(device_.Host(kSource).c_str()));
  ASSERT_TRUE(device_.MakeFile(kSource, "abc", 0644, 0, 2000)) << strerror(errno);
  ASSERT_TRUE(device_.SetLabel(kSource, kLabel)) << strerror(errno);
  rapidjson::Document report;
  ASSERT_NO_FATAL_FAILURE(Report(&report, kShell));
  ExpectCapture(report["capture"], {false, EINVAL, false, 0});
  EXPECT_EQ((Codes{"not-root", "capture-refused(mode)", "lock-inaccessible(EACCES)<-not-root",
                   "active-inaccessible(EACCES)<-not-root"}),
            Findings());
  EXPECT_EQ("problem", verdict_);
  const std::string first = text_.substr(0, text_.find('\n'));
  EXPECT_NE(std::string::npos, first.find(": problem: capture-refused (mode):")) << text_;
  EXPECT_NE(std::string::npos, Flat(text_).find("(and 1 more root cause)")) << text_;
  EXPECT_EQ("note", Mark("runner"));
  EXPECT_EQ("problem", Mark("source"));
  EXPECT_EQ("unknown", Mark("lock"));
  EXPECT_EQ("unknown", Mark("active"));
  EXPECT_EQ(1, FailOnStatus("note"));
}

}  // namespace
}  // namespace e2e
