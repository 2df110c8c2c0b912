// SPDX-License-Identifier: Apache-2.0
// The installed command under an SELinux policy written as a device's is,
// on a real kernel: label sizes as the kernel hands them out, and what the
// policy denies a domain that may not read the payload or the store. Runs
// inside the ARM guest once the policy is loaded: the Permissive suite
// first, then, switched to enforcing, the Enforcing suite. Every report and
// its explanation are printed for the log, each report after a line
// "@@report NAME" for the schema check on the build machine.

#include <errno.h>
#include <sys/mount.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "device_root.h"
#include "file_helpers.h"
#include "installed_explain.h"
#include "json_helpers.h"

#ifndef OTA_STAGE_DIR
#error "OTA_STAGE_DIR must name the staged installation"
#endif

namespace {

// The guest's policy (tests/guest/device_policy.conf).
constexpr char kDomain[] = "u:r:ota_diag:s0";
constexpr char kPayloadLabel[] = "u:object_r:ota_payload_file:s0";
constexpr char kStoreLabel[] = "u:object_r:ota_store_file:s0";
constexpr char kUnlabelled[] = "u:object_r:unlabeled:s0";
// A source copied onto the guest's ext4 disk with no label, mounted there.
constexpr char kUnlabelledBin[] = "/mnt/disk/unlabelled/system/bin";
constexpr char kHelper[] = "/bin/ota-guest";

using Codes = std::vector<std::string>;
const Codes kStoreBusy = {"lock-present", "active-present"};

// What the kernel hands out for the path's label: its size, -1 with errno.
ssize_t LabelSize(const std::string& path) {
  char value[8192];
  return ::lgetxattr(path.c_str(), "security.selinux", value, sizeof(value));
}

class SelinuxDevice : public ::testing::Test {
 protected:
  // enforce: what /sys/fs/selinux/enforce must say for the suite to mean anything.
  explicit SelinuxDevice(int enforce) : enforce_(enforce) {}

  void SetUp() override {
    const std::string error = device_.Create(OTA_STAGE_DIR, "");
    ASSERT_EQ("", error) << "the device harness cannot run";
    std::ifstream enforce("/sys/fs/selinux/enforce");
    int mode = -1;
    enforce >> mode;
    ASSERT_EQ(enforce_, mode) << "SELinux is not in the mode this suite tests";
  }

  // A device whose payload and store carry their own types.
  void Populate() {
    ASSERT_TRUE(device_.MakeDirs("/system/bin")) << ErrnoText();
    ASSERT_TRUE(device_.MakeFile(kSource, "abc", 0755, 0, 2000)) << ErrnoText();
    ASSERT_TRUE(device_.SetLabel(kSource, kSystemFileLabel)) << ErrnoText();
    ASSERT_TRUE(device_.MakeDirs("/data/local/tmp/update_extract", 0771)) << ErrnoText();
    ASSERT_TRUE(device_.MakeFile(kPayload, "payload", 0644, 2000, 2000)) << ErrnoText();
    ASSERT_TRUE(device_.SetLabel(kPayload, kPayloadLabel)) << ErrnoText();
    ASSERT_TRUE(device_.MakeDirs(kStore, 0700)) << ErrnoText();
    ASSERT_TRUE(device_.MakeFile(kLock, "", 0600)) << ErrnoText();
    ASSERT_TRUE(device_.MakeFile(kActive, "txn-0001\n", 0644)) << ErrnoText();
    for (const char* path : {kStore, kLock, kActive}) {
      ASSERT_TRUE(device_.SetLabel(path, kStoreLabel)) << path << ": " << ErrnoText();
    }
  }

  // Runs the command, in the command's own domain or in the harness's, and
  // checks that it printed one line, nothing else, and exited 0.
  void Report(const std::string& name, bool in_domain, rapidjson::Document* document) {
    const std::vector<std::string> wrapper = {kHelper, "exec-context", kDomain};
    const DeviceRoot::Run run =
        device_.RunCommand({}, 0, DeviceRoot::Output::kPipe,
                           in_domain ? wrapper : std::vector<std::string>{});
    std::cout << "@@report " << name << "\n" << run.out << std::flush;
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(0, run.signal);
    EXPECT_EQ(0, run.exit_status);
    EXPECT_EQ("", run.err);
    ASSERT_FALSE(run.out.empty());
    EXPECT_EQ(run.out.size() - 1, run.out.find('\n')) << "exactly one line, one newline";
    document->Parse(run.out.c_str());
    ASSERT_FALSE(document->HasParseError()) << run.out;
    report_ = run.out;
  }

  // The explanation tool on the last report: its text, printed for the log,
  // and its findings as "code(reason)<-cause".
  Codes Explain(std::string* text) {
    TempDir dir;
    const std::string path = dir.Join("report.json");
    EXPECT_TRUE(WriteFile(path, report_)) << ErrnoText();
    const std::string tool = std::string(OTA_STAGE_DIR) + "/bin/ota_backup_explain ";
    int status = 0;
    *text = CommandOutput(tool + path, &status);
    std::cout << *text << std::flush;
    EXPECT_EQ(0, status) << *text;
    const std::string json = CommandOutput(tool + "--json " + path, &status);
    EXPECT_EQ(0, status) << json;
    return FindingCodes(json);
  }

  const int enforce_;
  DeviceRoot device_;
  std::string report_;
};

class Permissive : public SelinuxDevice {
 protected:
  Permissive() : SelinuxDevice(0) {}
};

class Enforcing : public SelinuxDevice {
 protected:
  Enforcing() : SelinuxDevice(1) {}
};

// Whatever was written, the kernel hands out the context it maps to, with a
// trailing NUL; a file that never got a label reads as the unlabelled one.
TEST_F(Permissive, LabelSizesAreTheKernels) {
  Populate();
  const struct {
    const char* name;
    std::string label;  // empty: the unlabelled copy on the ext4 disk
    uint64_t bytes;
  } kCases[] = {
      {"device label", kSystemFileLabel, sizeof(kSystemFileLabel)},
      {"device label ending in NUL", std::string(kSystemFileLabel, sizeof(kSystemFileLabel)),
       sizeof(kSystemFileLabel)},
      {"payload type on the source", kPayloadLabel, sizeof(kPayloadLabel)},
      {"no label on ext4", "", sizeof(kUnlabelled)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.label.empty()) {
      ASSERT_EQ(0, ::mount(kUnlabelledBin, device_.Host("/system/bin").c_str(), nullptr, MS_BIND,
                           nullptr))
          << ErrnoText();
    } else {
      ASSERT_TRUE(device_.SetLabel(kSource, c.label)) << ErrnoText();
    }
    EXPECT_EQ(static_cast<ssize_t>(c.bytes), LabelSize(device_.Host(kSource))) << ErrnoText();
    rapidjson::Document report;
    ASSERT_NO_FATAL_FAILURE(Report(std::string("permissive-") + c.name, true, &report));
    const rapidjson::Value& capture = report["capture"];
    EXPECT_TRUE(capture["ok"].GetBool());
    EXPECT_EQ(0, capture["errno"].GetInt());
    EXPECT_TRUE(capture["has_security_context"].GetBool());
    EXPECT_EQ(c.bytes, capture["security_context_bytes"].GetUint64());
    const rapidjson::Value& probe = report["source_security_selinux"];
    EXPECT_EQ(0, probe["open_errno"].GetInt());
    EXPECT_EQ(static_cast<int64_t>(c.bytes), probe["size"].GetInt64());
    EXPECT_EQ(0, probe["errno"].GetInt());
    EXPECT_TRUE(report["source_hash"]["ok"].GetBool());
    EXPECT_TRUE(report["payload_hash"]["ok"].GetBool());
    // Permissive lets the domain read everything: only the busy store shows.
    std::string text;
    EXPECT_EQ(kStoreBusy, Explain(&text));
  }
}

// The domain may not look at the payload's or the store's type: exactly the
// members that touch them fail with EACCES, each as the same tree reads to
// the harness's own, unconfined domain otherwise.
TEST_F(Enforcing, DomainDeniedPayloadAndStore) {
  Populate();
  rapidjson::Document unconfined;
  ASSERT_NO_FATAL_FAILURE(Report("enforcing-unconfined", false, &unconfined));
  EXPECT_TRUE(unconfined["payload_hash"]["ok"].GetBool());
  EXPECT_EQ(0, unconfined["active"]["result"].GetInt());
  rapidjson::Document confined;
  ASSERT_NO_FATAL_FAILURE(Report("enforcing-in-domain", true, &confined));

  const std::vector<std::string> kDenied = {"payload_before", "payload_hash", "payload_after",
                                            "store",          "lock",         "active"};
  for (const std::string& member : MemberNames(confined)) {
    SCOPED_TRACE(member);
    const rapidjson::Value& value = confined[member.c_str()];
    if (std::find(kDenied.begin(), kDenied.end(), member) == kDenied.end()) {
      EXPECT_TRUE(value == unconfined[member.c_str()]);
      continue;
    }
    EXPECT_EQ(EACCES, value["errno"].GetInt());
    if (value.HasMember("result")) {
      EXPECT_EQ(-1, value["result"].GetInt());
      EXPECT_EQ(3u, value.MemberCount());
    } else {
      EXPECT_FALSE(value["ok"].GetBool());
    }
  }
  EXPECT_EQ(0u, confined["uid"].GetUint());
  EXPECT_EQ(sizeof(kSystemFileLabel), confined["capture"]["security_context_bytes"].GetUint64());

  std::string text;
  EXPECT_EQ((Codes{"payload-inaccessible(EACCES)", "store-inaccessible(EACCES)"}),
            Explain(&text));
  // As root, a refusal is the policy's or a mount's, and the text says so.
  EXPECT_NE(std::string::npos, text.find("SELinux policy")) << text;
}

}  // namespace
