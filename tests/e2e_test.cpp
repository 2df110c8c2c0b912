// SPDX-License-Identifier: Apache-2.0
// The installed command, run chrooted into small device trees that each
// scenario builds on a fresh tmpfs. Needs root; in CI a missing privilege is
// a failure, elsewhere the scenarios are skipped with the reason.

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

namespace {

constexpr auto& kLabel = kSystemFileLabel;
constexpr char kAbcSha256[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr char kMessage448[] = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
constexpr char kMessage448Sha256[] =
    "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1";
constexpr char kTail[] = "\"filesystem_writes\":0,\"store_open_or_begin_called\":false}\n";
constexpr uid_t kNobody = 65534;

const std::vector<std::pair<const char*, const char*>>& SnapshotPaths() {
  static const std::vector<std::pair<const char*, const char*>> kPaths = {
      {"source_before", kSource}, {"payload_before", kPayload}, {"source_after", kSource},
      {"payload_after", kPayload}, {"store", kStore},           {"lock", kLock},
      {"active", kActive}};
  return kPaths;
}

bool IsLowerHex64(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// What every report must be, whatever the device holds.
void ExpectWellFormed(const DeviceRoot::Run& run, rapidjson::Document* document) {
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

void ExpectCapture(const rapidjson::Value& capture, const Capture& expected) {
  EXPECT_EQ(expected.ok, capture["ok"].GetBool());
  EXPECT_EQ(expected.error, capture["errno"].GetInt()) << strerror(capture["errno"].GetInt());
  EXPECT_EQ(expected.has_security_context, capture["has_security_context"].GetBool());
  EXPECT_EQ(expected.bytes, capture["security_context_bytes"].GetUint64());
}

void ExpectProbe(const rapidjson::Value& probe, const Probe& expected) {
  EXPECT_EQ(expected.open_errno, probe["open_errno"].GetInt());
  EXPECT_EQ(expected.size, probe["size"].GetInt64());
  EXPECT_EQ(expected.error, probe["errno"].GetInt()) << strerror(probe["errno"].GetInt());
}

void ExpectHash(const rapidjson::Value& hash, const Hash& expected) {
  EXPECT_EQ(expected.ok, hash["ok"].GetBool());
  EXPECT_EQ(expected.error, hash["errno"].GetInt()) << strerror(hash["errno"].GetInt());
  EXPECT_EQ(std::string(expected.sha256), hash["sha256"].GetString());
}

// The text with its wrapping undone: each line break and the indent after
// it become one space.
std::string Flat(const std::string& text) {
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
bool RemoveAt(const std::string& path) {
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

  // The code of the root cause whose consequences are most severe, the
  // first in catalogue order among equals; empty when there is none.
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
      if (tree > worst_rank) {
        worst_rank = tree;
        worst = root["code"].GetString();
      }
    }
    return worst;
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
const Codes kStoreBusy = {"lock-present", "active-present"};
Codes With(Codes first, const Codes& more = kStoreBusy) {
  first.insert(first.end(), more.begin(), more.end());
  return first;
}

TEST_F(EndToEnd, NothingPresent) {
  rapidjson::Document report;
  ASSERT_NO_FATAL_FAILURE(Report(&report));
  EXPECT_NE(std::string::npos,
            run_.out.find(
                "\"capture\":{\"ok\":true,\"errno\":2,\"has_security_context\":false,"
                "\"security_context_bytes\":0},\"source_security_selinux\":{\"open_errno\":2,"
                "\"size\":-1,\"errno\":0}"))
      << run_.out;
  EXPECT_NE(std::string::npos,
            run_.out.find("{\"path\":\"/data/local/tmp/update_extract/agent\",\"ok\":false,"
                          "\"errno\":2,\"sha256\":\"\"}"))
      << run_.out;
  EXPECT_NE(std::string::npos,
            run_.out.find(
                "{\"path\":\"/data/.hollimar-ota-transactions/active\",\"result\":-1,\"errno\":2}"))
      << run_.out;
  EXPECT_EQ(0u, report["uid"].GetUint());
  EXPECT_EQ(0u, report["euid"].GetUint());
  ExpectSnapshotsMatchFixture(report);
  ExpectHash(report["source_hash"], {false, ENOENT, ""});
  EXPECT_EQ((Codes{"source-absent", "payload-absent", "store-absent"}), Findings());
}

TEST_F(EndToEnd, PopulatedDevice) {
  Populate();
  rapidjson::Document report;
  ASSERT_NO_FATAL_FAILURE(Report(&report));
  ExpectSnapshotsMatchFixture(report);
  ExpectCapture(report["capture"], {true, 0, true, sizeof(kLabel) - 1});
  ExpectProbe(report["source_security_selinux"], {0, sizeof(kLabel) - 1, 0});
  ExpectHash(report["source_hash"], {true, 0, kAbcSha256});
  ExpectHash(report["payload_hash"], {true, 0, kMessage448Sha256});
  EXPECT_EQ(493u, report["source_before"]["mode"].GetUint());
  EXPECT_EQ(420u, report["payload_before"]["mode"].GetUint());
  EXPECT_EQ(448u, report["store"]["mode"].GetUint());
  EXPECT_EQ(2u, report["store"]["links"].GetUint64());
  EXPECT_EQ(kStoreBusy, Findings());
}

TEST_F(EndToEnd, SourceIsSymbolicLinkToGoodExecutable) {
  Populate();
  ASSERT_TRUE(device_.MakeFile("/system/bin/pellacor.real", "abc", 0755)) << strerror(errno);
  ASSERT_EQ(0, ::unlink(device_.Host(kSource).c_str()));
  ASSERT_EQ(0, ::symlink("pellacor.real", device_.Host(kSource).c_str()));
  rapidjson::Document report;
  ASSERT_NO_FATAL_FAILURE(Report(&report));
  ExpectSnapshotsMatchFixture(report);
  EXPECT_EQ(511u, report["source_before"]["mode"].GetUint());
  EXPECT_EQ(13, report["source_before"]["size"].GetInt64());
  ExpectCapture(report["capture"], {false, EINVAL, false, 0});
  ExpectProbe(report["source_security_selinux"], {ELOOP, -1, 0});
  ExpectHash(report["source_hash"], {false, ELOOP, ""});
  // One root cause: the link.
  EXPECT_EQ(With({"capture-refused(symlink)", "label-probe-failed(ELOOP)<-capture-refused",
                  "source-digest-failed(ELOOP)<-capture-refused"}),
            Findings());
}

// What stands at the source, when it is not a regular file: the capture's
// refusal is the one root cause, and names it.
TEST_F(EndToEnd, SourceThatIsNoRegularFile) {
  Populate();
  const struct {
    const char* name;
    std::function<int(const std::string&)> make;
    const char* refused;  // the digest's reason
    const char* message;
  } kCases[] = {
      {"directory", [](const std::string& path) { return ::mkdir(path.c_str(), 0755); }, "links",
       "and it has 2 links: a directory, or another kind of file with hard links"},
      // The digest opens it without waiting for a writer.
      {"named pipe", [](const std::string& path) { return ::mkfifo(path.c_str(), 0755); },
       "empty", "and its size is 0: a named pipe or a device node, say"},
      {"named pipe with two links",
       [](const std::string& path) {
         return ::mkfifo(path.c_str(), 0755) == 0 ? ::link(path.c_str(), (path + ".2").c_str())
                                                  : -1;
       },
       "links", "and it has 2 links: a directory, or another kind of file with hard links"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(RemoveAt(device_.Host(kSource)) && RemoveAt(device_.Host(kSource) + ".2"))
        << strerror(errno);
    ASSERT_EQ(0, c.make(device_.Host(kSource))) << strerror(errno);
    rapidjson::Document report;
    ASSERT_NO_FATAL_FAILURE(Report(&report));
    ExpectSnapshotsMatchFixture(report);
    EXPECT_EQ(493u, report["source_before"]["mode"].GetUint());
    ExpectCapture(report["capture"], {false, EINVAL, false, 0});
    // The probe does not look at the type: it opens the file and asks.
    ExpectProbe(report["source_security_selinux"], {0, -1, ENODATA});
    ExpectHash(report["source_hash"], {false, 0, ""});
    EXPECT_EQ(With({"capture-refused(type-or-changed)", "source-unlabelled<-capture-refused",
                    std::string("source-digest-refused(") + c.refused + ")<-capture-refused"}),
              Findings());
    EXPECT_EQ("problem", verdict_);
    EXPECT_EQ("problem", Mark("source"));
    EXPECT_NE(std::string::npos, Flat(text_).find(": problem: capture-refused (type-or-changed): "
                                                  "the source is not a regular file, "))
        << text_;
    EXPECT_NE(std::string::npos, Flat(text_).find(c.message)) << text_;
    EXPECT_EQ(std::string::npos, text_.find("restorecon")) << text_;
  }
}

// What stands at the payload: each kind gives one root cause that names
// it, and the digest's finding goes back to it.
TEST_F(EndToEnd, PayloadThatIsNoUsableFile) {
  Populate();
  const std::string payload = device_.Host(kPayload);
  const struct {
    const char* name;
    std::function<int()> make;
    Hash hash;
    Codes findings;
    const char* verdict;
    const char* mark;
    const char* says;
  } kCases[] = {
      {"symbolic link to a good file",
       [&] {
         return WriteFile(payload + ".real", kMessage448) ? ::symlink("agent.real", payload.c_str())
                                                          : -1;
       },
       {false, ELOOP, ""},
       {"payload-symlink", "payload-digest-failed(ELOOP)<-payload-symlink"},
       "problem", "problem", "is a symbolic link"},
      {"empty file", [&] { return WriteFile(payload, "") ? 0 : -1; }, {false, 0, ""},
       {"payload-empty-or-special", "payload-digest-refused(empty)<-payload-empty-or-special"},
       "problem", "problem", "is empty or not a regular file (a named pipe, say)"},
      {"named pipe", [&] { return ::mkfifo(payload.c_str(), 0644); }, {false, 0, ""},
       {"payload-empty-or-special", "payload-digest-refused(empty)<-payload-empty-or-special"},
       "problem", "problem", "is empty or not a regular file (a named pipe, say)"},
      {"directory", [&] { return ::mkdir(payload.c_str(), 0755); }, {false, 0, ""},
       {"payload-digest-refused(links)"}, "warning", "warning",
       "2 links (a directory, or a file with hard links)"},
      {"file with two links",
       [&] {
         return WriteFile(payload, kMessage448) ? ::link(payload.c_str(), (payload + ".2").c_str())
                                                : -1;
       },
       {false, 0, ""}, {"payload-digest-refused(links)"}, "warning", "warning",
       "-xdev -inum"},
      {"more than 40 MiB",
       [&] { return WriteFile(payload, "x") ? ::truncate(payload.c_str(), 41943041) : -1; },
       {false, 0, ""}, {"payload-digest-refused(too-large)"}, "warning", "warning",
       "sha256sum /data/local/tmp/update_extract/agent"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const char* suffix : {"", ".2", ".real"}) {
      ASSERT_TRUE(RemoveAt(payload + suffix)) << strerror(errno);
    }
    ASSERT_EQ(0, c.make()) << strerror(errno);
    rapidjson::Document report;
    ASSERT_NO_FATAL_FAILURE(Report(&report));
    ExpectSnapshotsMatchFixture(report);
    ExpectHash(report["payload_hash"], c.hash);
    EXPECT_EQ(With(c.findings), Findings());
    EXPECT_EQ(c.verdict, verdict_);
    EXPECT_EQ(c.mark, Mark("payload"));
    EXPECT_EQ("ok", Mark("source"));
    EXPECT_NE(std::string::npos, Flat(text_).find(c.says)) << text_;
    // A staged file that can never match fails a gate on problems.
    int status = 0;
    TempDir dir;
    ASSERT_TRUE(WriteFile(dir.Join("r"), run_.out));
    CommandOutput(std::string(OTA_EMULATOR) + " " + OTA_STAGE_DIR +
                      "/bin/ota_backup_explain --fail-on problem " + dir.Join("r"),
                  &status);
    EXPECT_EQ(verdict_ == "problem" ? 1 : 0, WEXITSTATUS(status));
  }
}

// One source after another in the same device: labels, owners and modes.
TEST_F(EndToEnd, SourceLabelsOwnersAndModes) {
  Populate();
  const std::string nul_ended(kLabel, sizeof(kLabel));
  const struct {
    const char* name;
    uid_t owner;
    mode_t mode;
    bool labelled;
    std::string label;
    Capture capture;
    Probe probe;
    Codes findings;
  } kCases[] = {
      {"no label", 0, 0755, false, "", {true, 0, false, 0}, {0, -1, ENODATA},
       {"source-unlabelled"}},
      {"label", 0, 0750, true, kLabel, {true, 0, true, 25}, {0, 25, 0}, {}},
      {"label ending in NUL", 0, 0700, true, nul_ended, {true, 0, true, 26}, {0, 26, 0}, {}},
      {"label of 4096 bytes", 0, 0755, true, std::string(4096, 'l'), {true, 0, true, 4096},
       {0, 4096, 0}, {}},
      {"label of 4097 bytes", 0, 0755, true, std::string(4097, 'l'), {false, EINVAL, false, 0},
       {0, 4097, 0}, {"capture-refused(label-size)"}},
      {"mode 0644", 0, 0644, true, kLabel, {false, EINVAL, false, 0}, {0, 25, 0},
       {"capture-refused(mode)"}},
      {"set-user-id", 0, 04755, true, kLabel, {false, EINVAL, false, 0}, {0, 25, 0},
       {"capture-refused(mode)"}},
      {"another owner", 1000, 0755, true, kLabel, {false, EINVAL, false, 0}, {0, 25, 0},
       {"capture-refused(owner)"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, ::unlink(device_.Host(kSource).c_str()));
    ASSERT_TRUE(device_.MakeFile(kSource, "abc", c.mode, c.owner, 2000)) << strerror(errno);
    if (c.labelled) {
      ASSERT_TRUE(device_.SetLabel(kSource, c.label)) << strerror(errno);
    }
    rapidjson::Document report;
    ASSERT_NO_FATAL_FAILURE(Report(&report));
    ExpectSnapshotsMatchFixture(report);
    ExpectCapture(report["capture"], c.capture);
    ExpectProbe(report["source_security_selinux"], c.probe);
    ExpectHash(report["source_hash"], {true, 0, kAbcSha256});
    EXPECT_EQ(With(c.findings), Findings());
  }
}

TEST_F(EndToEnd, SourceOnFilesystemWithoutExtendedAttributes) {
  ASSERT_TRUE(device_.MountRamfs("/system/bin")) << strerror(errno);
  ASSERT_TRUE(device_.MakeFile(kSource, "abc", 0755)) << strerror(errno);
  rapidjson::Document report;
  ASSERT_NO_FATAL_FAILURE(Report(&report));
  ExpectSnapshotsMatchFixture(report);
  ExpectCapture(report["capture"], {true, 0, false, 0});
  ExpectProbe(report["source_security_selinux"], {0, -1, EOPNOTSUPP});
  ExpectHash(report["source_hash"], {true, 0, kAbcSha256});
  EXPECT_EQ((Codes{"source-xattr-unsupported", "payload-absent", "store-absent"}), Findings());
}

TEST_F(EndToEnd, PathComponentThatIsAFile) {
  ASSERT_TRUE(device_.MakeDirs("/data/local/tmp")) << strerror(errno);
  ASSERT_TRUE(device_.MakeFile("/data/local/tmp/update_extract", "not a directory", 0644));
  rapidjson::Document report;
  ASSERT_NO_FATAL_FAILURE(Report(&report));
  ExpectSnapshotsMatchFixture(report);
  EXPECT_EQ(ENOTDIR, report["payload_before"]["errno"].GetInt());
  EXPECT_EQ(ENOTDIR, report["payload_after"]["errno"].GetInt());
  ExpectHash(report["payload_hash"], {false, ENOTDIR, ""});
  EXPECT_EQ((Codes{"source-absent", "payload-inaccessible(ENOTDIR)", "store-absent"}),
            Findings());
}

TEST_F(EndToEnd, UnsearchableDirectoryForAnotherUser) {
  Populate();
  ASSERT_EQ(0, ::chmod(device_.Host("/data").c_str(), 0700)) << strerror(errno);
  rapidjson::Document report;
  ASSERT_NO_FATAL_FAILURE(Report(&report, kNobody));
  EXPECT_EQ(kNobody, report["uid"].GetUint());
  EXPECT_EQ(kNobody, report["euid"].GetUint());
  for (const char* member : {"payload_before", "payload_after", "store", "lock", "active"}) {
    EXPECT_EQ(-1, report[member]["result"].GetInt()) << member;
    EXPECT_EQ(EACCES, report[member]["errno"].GetInt()) << member;
  }
  ExpectHash(report["payload_hash"], {false, EACCES, ""});
  // The source stays readable: root-owned 0755 is what the capture wants.
  ExpectCapture(report["capture"], {true, 0, true, 25});
  ExpectHash(report["source_hash"], {true, 0, kAbcSha256});
  struct stat st;
  ASSERT_EQ(0, ::lstat(device_.Host(kSource).c_str(), &st));
  ExpectSnapshotMatches(report["source_before"], st, "source_before");
  // Lock and active are hidden behind the store, which says so once; the
  // runner's uid accounts for every refusal, so nothing shows how the
  // device stands.
  EXPECT_EQ((Codes{"not-root", "payload-inaccessible(EACCES)<-not-root",
                   "store-inaccessible(EACCES)<-not-root"}),
            Findings());
  EXPECT_EQ("inconclusive", verdict_);
  EXPECT_EQ("note", Mark("runner"));
  EXPECT_EQ("ok", Mark("source"));
  // What the runner could not see is unknown, not a problem of the device.
  EXPECT_EQ("unknown", Mark("payload"));
  EXPECT_EQ("unknown", Mark("store"));
  EXPECT_EQ("unknown", Mark("lock"));
}

TEST_F(EndToEnd, StoreThatIsAFile) {
  ASSERT_TRUE(device_.MakeDirs("/data")) << strerror(errno);
  ASSERT_TRUE(device_.MakeFile(kStore, "not a directory", 0600)) << strerror(errno);
  rapidjson::Document report;
  ASSERT_NO_FATAL_FAILURE(Report(&report));
  ExpectSnapshotsMatchFixture(report);
  EXPECT_EQ(ENOTDIR, report["lock"]["errno"].GetInt());
  EXPECT_EQ(ENOTDIR, report["active"]["errno"].GetInt());
  EXPECT_EQ((Codes{"source-absent", "payload-absent", "store-not-directory",
                   "lock-inaccessible(ENOTDIR)<-store-not-directory",
                   "active-inaccessible(ENOTDIR)<-store-not-directory"}),
            Findings());
}

TEST_F(EndToEnd, WrongArgumentCountPrintsNothingAndExits64) {
  Populate();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, std::vector<std::string>{"a", "b"}}) {
    const DeviceRoot::Run run = device_.RunCommand(args);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(64, run.exit_status) << args.size() + 1 << " arguments";
    EXPECT_EQ("", run.out);
    EXPECT_EQ("", run.err);
  }
}

// A collector must tell a lost report from a delivered one: every way the
// write can fail exits 74 (EX_IOERR), never by SIGPIPE, and still writes
// nothing to standard error.
TEST_F(EndToEnd, LostReportExits74) {
  Populate();
  const struct {
    const char* name;
    DeviceRoot::Output output;
  } kCases[] = {{"closed standard output", DeviceRoot::Output::kClosed},
                {"a reader that closed early", DeviceRoot::Output::kReaderGone},
                {"/dev/full", DeviceRoot::Output::kFull}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const DeviceRoot::Run run = device_.RunCommand({}, 0, c.output);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(0, run.signal) << strsignal(run.signal);
    EXPECT_EQ(74, run.exit_status);
    EXPECT_EQ("", run.err);
  }
  // The same device delivered: status 0.
  const DeviceRoot::Run run = device_.RunCommand();
  EXPECT_EQ(0, run.exit_status);
  EXPECT_NE(std::string::npos, run.out.find("\"store_open_or_begin_called\":false}\n"));
}

}  // namespace
