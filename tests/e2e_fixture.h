// SPDX-License-Identifier: Apache-2.0
#ifndef OTA_TESTS_E2E_FIXTURE_H
#define OTA_TESTS_E2E_FIXTURE_H

// The end-to-end fixture: the installed command, run chrooted into small
// device trees that each scenario builds on a fresh tmpfs, and the installed
// explanation tool on its report. Needs root; in CI a missing privilege is a
// failure, elsewhere the scenarios are skipped with the reason.

#include <errno.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "device_root.h"
#include "file_helpers.h"
#include "installed_explain.h"
#include "json_helpers.h"
#include "text_checks.h"

#ifndef OTA_STAGE_DIR
#error "OTA_STAGE_DIR must name the staged installation"
#endif
#ifndef OTA_EMULATOR
#define OTA_EMULATOR ""
#endif


namespace e2e {


inline constexpr auto& kLabel = kSystemFileLabel;
inline constexpr char kAbcSha256[] =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
inline constexpr char kMessage448[] = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
inline constexpr char kMessage448Sha256[] =
    "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1";
inline constexpr char kTail[] = "\"filesystem_writes\":0,\"store_open_or_begin_called\":false}\n";
inline constexpr uid_t kNobody = 65534;

inline const std::vector<std::pair<const char*, const char*>>& SnapshotPaths() {
  static const std::vector<std::pair<const char*, const char*>> kPaths = {
      {"source_before", kSource}, {"payload_before", kPayload}, {"source_after", kSource},
      {"payload_after", kPayload}, {"store", kStore},           {"lock", kLock},
      {"active", kActive}};
  return kPaths;
}

inline bool IsLowerHex64(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// What every report must be, whatever the device holds.
inline void ExpectWellFormed(const DeviceRoot::Run& run, rapidjson::Document* document) {
  EXPECT_FALSE(run.timed_out) << "the command hung";
  EXPECT_EQ(0, run.signal);
  EXPECT_EQ(0, run.exit_status);
  EXPECT_EQ("", run.err);
  ASSERT_FALSE(run.out.empty());
  EXPECT_EQ(run.out.size() - 1, run.out.find('\n')) << "exactly one line, one newline";
  const std::string tail(kTail);
  ASSERT_GE(run.out.size(), tail.size());
  EXPECT_EQ(tail, run.out.substr(run.out.size() - tail.size()));

  document->Parse(run.out.c_str());
  ASSERT_FALSE(document->HasParseError()) << run.out;
  const std::vector<std::string> kMembers = {
      "schema", "uid", "euid", "source_before", "payload_before", "capture",
      "source_security_selinux", "source_hash", "payload_hash", "source_after",
      "payload_after", "store", "lock", "active", "filesystem_writes",
      "store_open_or_begin_called"};
  ASSERT_EQ(kMembers, MemberNames(*document));
  EXPECT_STREQ("brisvane-ota-backup-readonly-diagnostic-v1", (*document)["schema"].GetString());

  for (const auto& member : SnapshotPaths()) {
    const rapidjson::Value& snapshot = (*document)[member.first];
    EXPECT_STREQ(member.second, snapshot["path"].GetString());
    const size_t members = snapshot["result"].GetInt() == 0 ? 14 : 3;
    EXPECT_EQ(std::vector<std::string>(SnapshotMembers().begin(),
                                       SnapshotMembers().begin() + members),
              MemberNames(snapshot))
        << member.first;
  }
  EXPECT_EQ((std::vector<std::string>{"ok", "errno", "has_security_context",
                                      "security_context_bytes"}),
            MemberNames((*document)["capture"]));
  EXPECT_EQ((std::vector<std::string>{"open_errno", "size", "errno"}),
            MemberNames((*document)["source_security_selinux"]));
  for (const char* member : {"source_hash", "payload_hash"}) {
    const rapidjson::Value& hash = (*document)[member];
    EXPECT_EQ((std::vector<std::string>{"path", "ok", "errno", "sha256"}), MemberNames(hash));
    const std::string digest = hash["sha256"].GetString();
    if (hash["ok"].GetBool()) {
      EXPECT_TRUE(IsLowerHex64(digest)) << digest;
    } else {
      EXPECT_EQ("", digest);
    }
  }
  EXPECT_STREQ(kSource, (*document)["source_hash"]["path"].GetString());
  EXPECT_STREQ(kPayload, (*document)["payload_hash"]["path"].GetString());
}

struct Capture {
  bool ok;
  int error;
  bool has_security_context;
  uint64_t bytes;
};
struct Probe {
  int open_errno;
  int64_t size;
  int error;
};
struct Hash {
  bool ok;
  int error;
  const char* sha256;  // a literal: GCC 12 misreads tables of strings as uninitialized
};

inline void ExpectCapture(const rapidjson::Value& capture, const Capture& expected) {
  EXPECT_EQ(expected.ok, capture["ok"].GetBool());
  EXPECT_EQ(expected.error, capture["errno"].GetInt()) << strerror(capture["errno"].GetInt());
  EXPECT_EQ(expected.has_security_context, capture["has_security_context"].GetBool());
  EXPECT_EQ(expected.bytes, capture["security_context_bytes"].GetUint64());
}

inline void ExpectProbe(const rapidjson::Value& probe, const Probe& expected) {
  EXPECT_EQ(expected.open_errno, probe["open_errno"].GetInt());
  EXPECT_EQ(expected.size, probe["size"].GetInt64());
  EXPECT_EQ(expected.error, probe["errno"].GetInt()) << strerror(probe["errno"].GetInt());
}

inline void ExpectHash(const rapidjson::Value& hash, const Hash& expected) {
  EXPECT_EQ(expected.ok, hash["ok"].GetBool());
  EXPECT_EQ(expected.error, hash["errno"].GetInt()) << strerror(hash["errno"].GetInt());
  EXPECT_EQ(std::string(expected.sha256), hash["sha256"].GetString());
}

// The text with its wrapping undone: each line break and the indent after
// it become one space.
inline std::string Flat(const std::string& text) {
  std::string flat;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') {
      flat += text[i];
      continue;
    }
    flat += ' ';
    while (i + 1 < text.size() && text[i + 1] == ' ') ++i;
  }
  return flat;
}

// Removes whatever stands at a host path (a file, link, pipe or empty
// directory); true when nothing stands there afterwards.
inline bool RemoveAt(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  return errno == EISDIR && ::rmdir(path.c_str()) == 0;
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error = device_.Create(OTA_STAGE_DIR, OTA_EMULATOR);
#ifdef OTA_ISOLATED_DEVICE
    // The device binary runs with nothing of this machine's ARM userland: no
    // library directory, no loader, no prefix for the emulator to search.
    if (error.empty()) error = device_.HideArmLibraries();
    ::unsetenv("QEMU_LD_PREFIX");
#endif
    if (error.empty()) return;
    if (std::getenv("CI") != nullptr) FAIL() << "the end-to-end harness cannot run: " << error;
    GTEST_SKIP() << "the end-to-end harness cannot run here: " << error;
  }

  // Runs the command and checks the report's form; the document is parsed.
  // Every report is kept for the schema validation that runs after.
  void Report(rapidjson::Document* document, uid_t uid = 0) {
    run_ = device_.RunCommand({}, uid);
    SaveReport(run_.out);
    ExpectWellFormed(run_, document);
  }

  static void SaveReport(const std::string& text) {
#ifdef OTA_REPORT_DIR
    static int serial = 0;
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string path = std::string(OTA_REPORT_DIR) + "/" + test->name() + "-" +
                             std::to_string(++serial) + ".json";
    ::mkdir(OTA_REPORT_DIR, 0755);
    std::ofstream(path, std::ios::binary) << text;
#else
    (void)text;
#endif
  }

  // Every snapshot against lstat of the fixture, as the harness (root) sees it.
  void ExpectSnapshotsMatchFixture(const rapidjson::Document& document) {
    for (const auto& member : SnapshotPaths()) {
      SCOPED_TRACE(member.first);
      const rapidjson::Value& snapshot = document[member.first];
      struct stat st;
      errno = 0;
      if (::lstat(device_.Host(member.second).c_str(), &st) == 0) {
        ExpectSnapshotMatches(snapshot, st, member.first);
      } else {
        EXPECT_EQ(-1, snapshot["result"].GetInt());
        EXPECT_EQ(errno, snapshot["errno"].GetInt());
      }
    }
  }

  void Populate() {
    ASSERT_TRUE(device_.MakeDirs("/system/bin")) << strerror(errno);
    ASSERT_TRUE(device_.MakeFile(kSource, "abc", 0755, 0, 2000)) << strerror(errno);
    ASSERT_TRUE(device_.SetLabel(kSource, kLabel)) << strerror(errno);
    ASSERT_TRUE(device_.MakeDirs("/data/local/tmp/update_extract", 0771)) << strerror(errno);
    ASSERT_TRUE(device_.MakeFile(kPayload, kMessage448, 0644, 2000, 2000)) << strerror(errno);
    ASSERT_TRUE(device_.MakeDirs(kStore, 0700)) << strerror(errno);
    ASSERT_TRUE(device_.MakeFile(kLock, "", 0600)) << strerror(errno);
    ASSERT_TRUE(device_.MakeFile(kActive, "txn-0001\n", 0644)) << strerror(errno);
  }

  // The installed explanation tool's output for the last report.
  static std::string Explain(const std::string& report, const std::string& options) {
    TempDir dir;
    const std::string path = dir.Join("report.json");
    EXPECT_TRUE(WriteFile(path, report)) << ErrnoText();
    const std::string emulator = OTA_EMULATOR;
    const std::string command = (emulator.empty() ? "" : emulator + " ") + OTA_STAGE_DIR +
                                "/bin/ota_backup_explain " + options + " " + path;
    int status = 0;
    const std::string out = CommandOutput(command, &status);
    EXPECT_EQ(0, status) << command;
    return out;
  }

  // Its findings for the last report, as "code(reason)<-cause" in its
  // --json order; its verdict and texts are kept in verdict_, text_ and
  // brief_. The text must fit 80 columns and mark no area ok beside a failed
  // call; its first line names the verdict and the worst root cause's code,
  // and the brief form is that line and the root causes alone.
  std::vector<std::string> Findings() {
    text_ = Explain(run_.out, "");
    brief_ = Explain(run_.out, "--brief");
    EXPECT_EQ(std::vector<std::string>{}, text_checks::WideLines(text_)) << text_;
    EXPECT_EQ(std::vector<std::string>{}, text_checks::MisleadingMarks(text_)) << text_;
    const std::string json = Explain(run_.out, "--json");
    rapidjson::Document document;
    document.Parse(json.c_str());
    verdict_ = document.IsObject() && document.HasMember("verdict")
                   ? document["verdict"].GetString()
                   : "no verdict";
    const std::string first = text_.substr(0, text_.find('\n') + 1);
    const std::string worst = WorstRootCause(document);
    EXPECT_NE(std::string::npos, first.find(": ")) << text_;
    EXPECT_EQ(first.find(": "), first.find(": " + verdict_ + (worst.empty() ? "\n" : ": " + worst)))
        << text_;
    EXPECT_EQ(std::string::npos, first.find_first_of("\x01\x02\x1b\x7f")) << first;
    // The full text before its areas, without what each root cause accounts
    // for; each form reads its own copy of the report, so names differ.
    std::string expected_brief;
    bool consequences = false;
    for (const std::string& line : text_checks::Split(text_.substr(0, text_.find("areas:")))) {
      if (line == "    accounts for:") consequences = true;
      if (line.size() > 2 && line.compare(0, 2, "  ") == 0 && line[2] != ' ') {
        consequences = false;
      }
      if (!consequences) expected_brief += line + "\n";
    }
    const auto unnamed = [](const std::string& text) { return text.substr(text.find(":1: ")); };
    EXPECT_EQ(unnamed(expected_brief), unnamed(brief_));
    EXPECT_EQ(std::string::npos, brief_.find("areas:")) << brief_;
    EXPECT_EQ(std::string::npos, brief_.find("accounts for:")) << brief_;
    if (verdict_ == "healthy") {
      EXPECT_EQ(1u, text_checks::Split(brief_).size()) << brief_;
    }
    return FindingCodes(json);
  }

  // The code of the root cause whose consequences are most severe; among
  // equals the device's before not-root, then the first in catalogue order;
  // empty when there is none.
  static std::string WorstRootCause(const rapidjson::Document& document) {
    if (!document.IsObject() || !document.HasMember("findings")) return "";
    const auto& findings = document["findings"].GetArray();
    auto rank = [](const std::string& severity) {
      return severity == "problem" ? 2 : severity == "warning" ? 1 : 0;
    };
    auto root_of = [&](const rapidjson::Value& f) {
      std::string code = f["code"].GetString();
      for (int hops = 0; hops < 40; ++hops) {
        const rapidjson::Value* next = nullptr;
        for (const rapidjson::Value& g : findings) {
          if (code == g["code"].GetString() && g.HasMember("cause")) next = &g;
        }
        if (next == nullptr) break;
        code = (*next)["cause"].GetString();
      }
      return code;
    };
    std::string worst;
    int worst_rank = -1;
    for (const rapidjson::Value& root : findings) {
      if (root.HasMember("cause")) continue;
      int tree = -1;
      for (const rapidjson::Value& f : findings) {
        if (root_of(f) == root["code"].GetString()) {
          tree = std::max(tree, rank(f["severity"].GetString()));
        }
      }
      if (tree > worst_rank || (tree == worst_rank && worst == "not-root")) {
        worst_rank = tree;
        worst = root["code"].GetString();
      }
    }
    return worst;
  }

  // The installed tool's exit status for the last report under --fail-on.
  int FailOnStatus(const std::string& severity) const {
    TempDir dir;
    EXPECT_TRUE(WriteFile(dir.Join("r"), run_.out)) << ErrnoText();
    int status = 0;
    const std::string emulator = OTA_EMULATOR;
    CommandOutput((emulator.empty() ? "" : emulator + " ") + OTA_STAGE_DIR +
                      "/bin/ota_backup_explain --fail-on " + severity + " " + dir.Join("r"),
                  &status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The mark of an area in the text, "ok" or a severity, say.
  std::string Mark(const std::string& area) const {
    for (const std::string& line : text_checks::Split(text_)) {
      const size_t open = line.find("  [");
      const size_t close = line.find("] ");
      if (open != 0 || close == std::string::npos) continue;
      const size_t name = line.find_first_not_of(' ', close + 1);
      if (line.compare(name, area.size() + 1, area + " ") == 0) {
        return line.substr(3, close - 3);
      }
    }
    return "no area " + area;
  }

  DeviceRoot device_;
  DeviceRoot::Run run_;
  std::string text_;
  std::string brief_;
  std::string verdict_;
};

using Codes = std::vector<std::string>;
// A populated device keeps its lock and active marker.
inline const Codes kStoreBusy = {"lock-present", "active-present"};
inline Codes With(Codes first, const Codes& more = kStoreBusy) {
  first.insert(first.end(), more.begin(), more.end());
  return first;
}

}  // namespace e2e

#endif  // OTA_TESTS_E2E_FIXTURE_H
