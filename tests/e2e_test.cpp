// The installed command, run chrooted into small device trees that each
// scenario builds on a fresh tmpfs. Needs root; in CI a missing privilege is
// a failure, elsewhere the scenarios are skipped with the reason.

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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
  std::string sha256;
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
  EXPECT_EQ(expected.sha256, hash["sha256"].GetString());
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
  // --json order. Its text for the report must fit 80 columns and mark no
  // area ok beside a failed call.
  std::vector<std::string> Findings() {
    const std::string text = Explain(run_.out, "");
    EXPECT_EQ(std::vector<std::string>{}, text_checks::WideLines(text)) << text;
    EXPECT_EQ(std::vector<std::string>{}, text_checks::MisleadingMarks(text)) << text;
    return FindingCodes(Explain(run_.out, "--json"));
  }

  DeviceRoot device_;
  DeviceRoot::Run run_;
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

TEST_F(EndToEnd, SourceIsDirectory) {
  Populate();
  ASSERT_EQ(0, ::unlink(device_.Host(kSource).c_str()));
  ASSERT_TRUE(device_.MakeDirs(kSource, 0755)) << strerror(errno);
  rapidjson::Document report;
  ASSERT_NO_FATAL_FAILURE(Report(&report));
  ExpectSnapshotsMatchFixture(report);
  EXPECT_EQ(493u, report["source_before"]["mode"].GetUint());
  ExpectCapture(report["capture"], {false, EINVAL, false, 0});
  // The probe does not look at the type: it opens the directory and asks.
  ExpectProbe(report["source_security_selinux"], {0, -1, ENODATA});
  ExpectHash(report["source_hash"], {false, 0, ""});
  // A directory's links show in the snapshot; its type does not.
  EXPECT_EQ(With({"capture-refused(type-or-changed)", "source-unlabelled",
                  "source-digest-refused(links)"}),
            Findings());
}

TEST_F(EndToEnd, SourceIsFifoWithoutWriterDoesNotHang) {
  Populate();
  ASSERT_EQ(0, ::unlink(device_.Host(kSource).c_str()));
  ASSERT_EQ(0, ::mkfifo(device_.Host(kSource).c_str(), 0755)) << strerror(errno);
  rapidjson::Document report;
  ASSERT_NO_FATAL_FAILURE(Report(&report));
  ExpectSnapshotsMatchFixture(report);
  ExpectCapture(report["capture"], {false, EINVAL, false, 0});
  ExpectProbe(report["source_security_selinux"], {0, -1, ENODATA});
  ExpectHash(report["source_hash"], {false, 0, ""});
  EXPECT_EQ(With({"capture-refused(type-or-changed)", "source-unlabelled",
                  "source-digest-refused(empty)"}),
            Findings());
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
  // runner's uid accounts for every refusal.
  EXPECT_EQ((Codes{"not-root", "payload-inaccessible(EACCES)<-not-root",
                   "store-inaccessible(EACCES)<-not-root"}),
            Findings());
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

TEST_F(EndToEnd, FailedOutputStillExitsZero) {
  Populate();
  for (DeviceRoot::Output output : {DeviceRoot::Output::kClosed, DeviceRoot::Output::kReaderGone}) {
    const DeviceRoot::Run run = device_.RunCommand({}, 0, output);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(0, run.signal) << strsignal(run.signal);
    EXPECT_EQ(0, run.exit_status);
    EXPECT_EQ("", run.err);
  }
}

}  // namespace
