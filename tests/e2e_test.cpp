// SPDX-License-Identifier: Apache-2.0
// The installed command, run chrooted into small device trees that each
// scenario builds on a fresh tmpfs. Needs root; in CI a missing privilege is
// a failure, elsewhere the scenarios are skipped with the reason.

#include <errno.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

// With an empty tree every path is absent. The raw substring checks pin the exact bytes, including
// ok true beside errno 2 (ENOENT): the capture reports an absent source as nothing to capture, not
// as a failure, and the probe gives open_errno 2 with size -1.
TEST_F(EndToEnd, NothingPresent) {
  rapidjson::Document report;
  ASSERT_NO_FATAL_FAILURE(Report(&report));
  EXPECT_NE(std::string::npos,
            run_.out.find(
                "\"capture\":{\"ok\":true,\"errno\":2,\"has_security_context\":false,"
                "\"security_context_bytes\":0},\"source_security_selinux\":{\"open_errno\":2,"
                "\"size\":-1,\"errno\":0}"))
      << run_.out;
  // A missing payload gives ok false and an empty digest, the form ExpectWellFormed requires
  // whenever ok is false.
  EXPECT_NE(std::string::npos,
            run_.out.find("{\"path\":\"/data/local/tmp/update_extract/agent\",\"ok\":false,"
                          "\"errno\":2,\"sha256\":\"\"}"))
      << run_.out;
  // A snapshot whose lstat fails has only path, result and errno, the three-member form.
  EXPECT_NE(std::string::npos,
            run_.out.find(
                "{\"path\":\"/data/.hollimar-ota-transactions/active\",\"result\":-1,\"errno\":2}"))
      << run_.out;
  // Report defaults to uid 0, so the command runs as root and both ids read 0.
  EXPECT_EQ(0u, report["uid"].GetUint());
  EXPECT_EQ(0u, report["euid"].GetUint());
  ExpectSnapshotsMatchFixture(report);
  // The digest fails outright with ENOENT, while the capture above reported the same absence as
  // ok.
  ExpectHash(report["source_hash"], {false, ENOENT, ""});
  // Each absent area gives one root finding; nothing under the missing store adds lock or active
  // findings.
  EXPECT_EQ((Codes{"source-absent", "payload-absent", "store-absent"}), Findings());
}

TEST_F(EndToEnd, PopulatedDevice) {
  Populate();
  rapidjson::Document report;
  ASSERT_NO_FATAL_FAILURE(Report(&report));
  ExpectSnapshotsMatchFixture(report);
  // The capture and the probe both count the label without its terminating NUL, sizeof(kLabel) -
  // 1, which the label cases below put at 25.
  ExpectCapture(report["capture"], {true, 0, true, sizeof(kLabel) - 1});
  ExpectProbe(report["source_security_selinux"], {0, sizeof(kLabel) - 1, 0});
  ExpectHash(report["source_hash"], {true, 0, kAbcSha256});
  ExpectHash(report["payload_hash"], {true, 0, kMessage448Sha256});
  // Modes are decimal in the report: 493 is 0755, 420 is 0644 and 448 is 0700, the modes Populate
  // gave.
  EXPECT_EQ(493u, report["source_before"]["mode"].GetUint());
  EXPECT_EQ(420u, report["payload_before"]["mode"].GetUint());
  EXPECT_EQ(448u, report["store"]["mode"].GetUint());
  // A directory holding only files has 2 links: its entry in /data and its own ".".
  EXPECT_EQ(2u, report["store"]["links"].GetUint64());
  // Nothing is wrong but the lock and active marker Populate leaves, so the findings are exactly
  // kStoreBusy.
  EXPECT_EQ(kStoreBusy, Findings());
}

TEST_F(EndToEnd, SourceIsSymbolicLinkToGoodExecutable) {
  Populate();
  // The target sits beside the source and the link is relative, so it resolves alike inside the
  // chroot and for the harness.
  ASSERT_TRUE(device_.MakeFile("/system/bin/pellacor.real", "abc", 0755)) << strerror(errno);
  ASSERT_EQ(0, ::unlink(device_.Host(kSource).c_str()));
  ASSERT_EQ(0, ::symlink("pellacor.real", device_.Host(kSource).c_str()));
  rapidjson::Document report;
  ASSERT_NO_FATAL_FAILURE(Report(&report));
  ExpectSnapshotsMatchFixture(report);
  // source_before describes the link itself: 511 is mode 0777, and 13 is the length of
  // "pellacor.real".
  EXPECT_EQ(511u, report["source_before"]["mode"].GetUint());
  EXPECT_EQ(13, report["source_before"]["size"].GetInt64());
  // The capture refuses, and the probe and digest fail with ELOOP rather than reading the good
  // target.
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
  // Each case builds a different kind of file at the source; refused is the reason code the digest
  // finding must carry, message a phrase the text must contain.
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
         // The second name raises the link count to 2, so the digest refuses by links rather than
         // by the pipe's empty size.
         return ::mkfifo(path.c_str(), 0755) == 0 ? ::link(path.c_str(), (path + ".2").c_str())
                                                  : -1;
       },
       "links", "and it has 2 links: a directory, or another kind of file with hard links"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left, the .2 name included; RemoveAt also takes an empty
    // directory and succeeds when nothing is there.
    ASSERT_TRUE(RemoveAt(device_.Host(kSource)) && RemoveAt(device_.Host(kSource) + ".2"))
        << strerror(errno);
    ASSERT_EQ(0, c.make(device_.Host(kSource))) << strerror(errno);
    rapidjson::Document report;
    ASSERT_NO_FATAL_FAILURE(Report(&report));
    ExpectSnapshotsMatchFixture(report);
    // All three were made with mode 0755, reported as 493 for a directory and a pipe alike.
    EXPECT_EQ(493u, report["source_before"]["mode"].GetUint());
    ExpectCapture(report["capture"], {false, EINVAL, false, 0});
    // The probe does not look at the type: it opens the file and asks.
    ExpectProbe(report["source_security_selinux"], {0, -1, ENODATA});
    // ok false with errno 0: the digest refused without a failing call, so the reason shows only
    // in its finding code.
    ExpectHash(report["source_hash"], {false, 0, ""});
    // Both other findings trace back to the capture's refusal, leaving it the single root cause
    // beside the busy lock and marker.
    EXPECT_EQ(With({"capture-refused(type-or-changed)", "source-unlabelled<-capture-refused",
                    std::string("source-digest-refused(") + c.refused + ")<-capture-refused"}),
              Findings());
    EXPECT_EQ("problem", verdict_);
    EXPECT_EQ("problem", Mark("source"));
    EXPECT_NE(std::string::npos, Flat(text_).find(": problem: capture-refused (type-or-changed): "
                                                  "the source is not a regular file, "))
        << text_;
    EXPECT_NE(std::string::npos, Flat(text_).find(c.message)) << text_;
    // The missing label is accounted for by the refusal, so the text must not suggest relabelling.
    EXPECT_EQ(std::string::npos, text_.find("restorecon")) << text_;
  }
}

// What stands at the payload: each kind gives one root cause that names
// it, and the digest's finding goes back to it.
TEST_F(EndToEnd, PayloadThatIsNoUsableFile) {
  Populate();
  // Host path of the payload, captured by reference in every make lambda; the lambdas run only
  // inside the loop below.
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
         // The good file goes beside the payload as agent.real, and the link names it relatively.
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
  // Cases share one device and run in order; each starts by clearing what earlier cases left at
  // the payload.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Removes the payload and the .2 and .real names earlier cases made; a directory payload is
    // empty, so RemoveAt's rmdir takes it.
    for (const char* suffix : {"", ".2", ".real"}) {
      ASSERT_TRUE(RemoveAt(payload + suffix)) << strerror(errno);
    }
    // Each make returns 0 or -1 like the calls it wraps; the large case grows a one-byte file with
    // truncate to 41943041 bytes, 40 × 1048576 + 1, one byte over 40 MiB.
    ASSERT_EQ(0, c.make()) << strerror(errno);
    rapidjson::Document report;
    ASSERT_NO_FATAL_FAILURE(Report(&report));
    ExpectSnapshotsMatchFixture(report);
    ExpectHash(report["payload_hash"], c.hash);
    EXPECT_EQ(With(c.findings), Findings());
    EXPECT_EQ(c.verdict, verdict_);
    EXPECT_EQ(c.mark, Mark("payload"));
    // Only the payload changes, so the source area stays ok in every case.
    EXPECT_EQ("ok", Mark("source"));
    EXPECT_NE(std::string::npos, Flat(text_).find(c.says)) << text_;
    // A staged file that can never match fails a gate on problems.
    int status = 0;
    TempDir dir;
    ASSERT_TRUE(WriteFile(dir.Join("r"), run_.out));
    CommandOutput(std::string(OTA_EMULATOR) + " " + OTA_STAGE_DIR +
                      "/bin/ota_backup_explain --fail-on problem " + dir.Join("r"),
                  &status);
    // The symbolic link, empty file and named pipe give problem and exit 1; the directory, two
    // links and oversized cases only warn, so the problem gate exits 0.
    EXPECT_EQ(verdict_ == "problem" ? 1 : 0, WEXITSTATUS(status));
  }
}

// One source after another in the same device: labels, owners and modes.
TEST_F(EndToEnd, SourceLabelsOwnersAndModes) {
  Populate();
  // kLabel with its terminating NUL kept: sizeof(kLabel) bytes, 26, one more than the plain
  // label's 25.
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
  // Each case replaces the source in the same populated device, so beyond the case's own findings
  // there are only kStoreBusy.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Unlinking first removes the previous case's file and the label it carried.
    ASSERT_EQ(0, ::unlink(device_.Host(kSource).c_str()));
    ASSERT_TRUE(device_.MakeFile(kSource, "abc", c.mode, c.owner, 2000)) << strerror(errno);
    if (c.labelled) {
      ASSERT_TRUE(device_.SetLabel(kSource, c.label)) << strerror(errno);
    }
    rapidjson::Document report;
    ASSERT_NO_FATAL_FAILURE(Report(&report));
    ExpectSnapshotsMatchFixture(report);
    // The capture accepts up to 4096 label bytes and refuses 4097 with EINVAL, while the probe
    // still reports all 4097.
    ExpectCapture(report["capture"], c.capture);
    ExpectProbe(report["source_security_selinux"], c.probe);
    // The digest does not depend on mode, owner or label: even a refused capture leaves the source
    // hashed.
    ExpectHash(report["source_hash"], {true, 0, kAbcSha256});
    EXPECT_EQ(With(c.findings), Findings());
  }
}

TEST_F(EndToEnd, SourceOnFilesystemWithoutExtendedAttributes) {
  // On this ramfs the source carries no extended attribute: the capture succeeds without a context
  // and the probe fails with EOPNOTSUPP.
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
  // A regular file where the payload's parent directory should be makes every payload lookup fail
  // with ENOTDIR instead of ENOENT.
  ASSERT_TRUE(device_.MakeFile("/data/local/tmp/update_extract", "not a directory", 0644));
  rapidjson::Document report;
  ASSERT_NO_FATAL_FAILURE(Report(&report));
  ExpectSnapshotsMatchFixture(report);
  EXPECT_EQ(ENOTDIR, report["payload_before"]["errno"].GetInt());
  EXPECT_EQ(ENOTDIR, report["payload_after"]["errno"].GetInt());
  ExpectHash(report["payload_hash"], {false, ENOTDIR, ""});
  // ENOTDIR stays in the finding's reason, where an absent payload gives payload-absent.
  EXPECT_EQ((Codes{"source-absent", "payload-inaccessible(ENOTDIR)", "store-absent"}),
            Findings());
}

TEST_F(EndToEnd, UnsearchableDirectoryForAnotherUser) {
  Populate();
  // With /data at mode 0700, uid 65534 cannot search it, so every path beneath fails with EACCES
  // while /system stays reachable.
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
  // Only the source is compared against the harness's lstat: as root it sees the entries under
  // /data that the runner was refused.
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
  // A regular file at the store's path makes both entries beneath it fail with ENOTDIR, and their
  // findings name the store as cause.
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
  // The command takes no arguments: one (even --help) and two are both wrong, and the message
  // counts argv[0], giving 2 and 3.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, std::vector<std::string>{"a", "b"}}) {
    const DeviceRoot::Run run = device_.RunCommand(args);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(64, run.exit_status) << args.size() + 1 << " arguments";
    // A usage error prints nothing at all, on either stream.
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
    // Still uid 0; only the standard output handed to the command changes.
    const DeviceRoot::Run run = device_.RunCommand({}, 0, c.output);
    EXPECT_FALSE(run.timed_out);
    // Signal 0 means the command ended by itself, not killed by SIGPIPE from the reader that
    // closed early.
    EXPECT_EQ(0, run.signal) << strsignal(run.signal);
    EXPECT_EQ(74, run.exit_status);
    EXPECT_EQ("", run.err);
  }
  // The same device delivered: status 0.
  const DeviceRoot::Run run = device_.RunCommand();
  // Status 0 and the report's final member show the failures came from the output alone, not from
  // this device.
  EXPECT_EQ(0, run.exit_status);
  EXPECT_NE(std::string::npos, run.out.find("\"store_open_or_begin_called\":false}\n"));
}

}  // namespace
}  // namespace e2e
