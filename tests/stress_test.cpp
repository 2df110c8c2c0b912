// SPDX-License-Identifier: Apache-2.0
// The installed command run again and again while other processes' writes
// race it: a writer changes the payload in every way its status records can
// show, another changes the source's mode, owner and label and renames new
// files over it. Whatever the interleaving, a digest reported "ok" must be
// the digest of a state the file really had, a capture reported "ok" must
// be of a file that was root-owned with an accepted mode while it stood at
// the path, and every report must be one the command could have written.
// Native builds only; needs root like every device test.

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "device_root.h"
#include "file_helpers.h"
#include "report.h"

#ifndef OTA_STAGE_DIR
#error "OTA_STAGE_DIR must name the staged installation"
#endif

namespace {

constexpr int kRuns = 150;
constexpr size_t kPage = 4096;
// Every label the source writer sets has a length no other label had, so
// that "security_context_bytes" names the file that was captured; there are
// 4096 such lengths, so the writer paces itself.
constexpr size_t kMaxLabel = 4096;
constexpr useconds_t kSourcePause = 300;

std::string Sha256Hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : digest) {
    hex += kHex[byte >> 4];
    hex += kHex[byte & 15];
  }
  return hex;
}

std::string Pattern(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed * 7919) >> 3);
  return bytes;
}

// What the writers let exist, recorded before they make it exist.
class History {
 public:
  void Digest(const std::string& content) {
    std::lock_guard<std::mutex> lock(mutex_);
    digests_.insert(Sha256Hex(content));
  }
  bool HadDigest(const std::string& hex) {
    std::lock_guard<std::mutex> lock(mutex_);
    return digests_.count(hex) != 0;
  }
  // Source file number `file` carries (or is about to carry) a label of
  // this length.
  void Label(size_t length, size_t file) {
    std::lock_guard<std::mutex> lock(mutex_);
    labels_[length] = file;
  }
  // The file that carried a label of this length; false if none did.
  bool FileOfLabel(size_t length, size_t* file) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = labels_.find(length);
    if (found == labels_.end()) return false;
    *file = found->second;
    return true;
  }
  // Source file number `file` stood at the path with this mode and owner.
  void State(size_t file, mode_t mode, uid_t owner) {
    std::lock_guard<std::mutex> lock(mutex_);
    states_[file].insert({mode & 07777, owner});
  }
  bool WasCapturable(size_t file) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& state : states_[file]) {
      const mode_t mode = state.first;
      if (state.second == 0 && (mode == 0700 || mode == 0750 || mode == 0755)) return true;
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::set<std::string> digests_;
  std::map<size_t, std::set<std::pair<mode_t, uid_t>>> states_;
  std::map<size_t, size_t> labels_;
};

bool WriteWhole(int fd, const std::string& bytes) {
  return ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

// Changes the payload in every way the digest's status records can see.
// Every change is one system call that the page cache makes atomic (whole
// pages appended at page boundaries, one page rewritten from empty, a
// truncation, a rename), so the states that exist are exactly the ones
// recorded.
void PayloadWriter(const std::string& path, History* history, std::atomic<bool>* stop,
                   std::atomic<long>* changes) {
  std::string content = Pattern(8 * kPage, 1);
  for (unsigned i = 2; !stop->load(); ++i) {
    switch (i % 6) {
      case 0: {  // append a page
        if (content.size() >= 64 * kPage) break;
        const std::string page = Pattern(kPage, i);
        history->Digest(content + page);
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd >= 0 && WriteWhole(fd, page)) content += page;
        if (fd >= 0) ::close(fd);
        break;
      }
      case 1: {  // truncate to fewer pages
        const size_t size = std::max<size_t>(1, content.size() / kPage / 2) * kPage;
        history->Digest(content.substr(0, size));
        if (::truncate(path.c_str(), static_cast<off_t>(size)) == 0) content.resize(size);
        break;
      }
      case 2: {  // another file of another size renamed over it
        const std::string next = Pattern((1 + i % 24) * kPage, i);
        const std::string temporary = path + ".next";
        history->Digest(next);
        if (WriteFile(temporary, next, 0644) && ::rename(temporary.c_str(), path.c_str()) == 0) {
          content = next;
        }
        break;
      }
      case 3: {  // a second link, and gone again
        const std::string link = path + ".link";
        if (::link(path.c_str(), link.c_str()) == 0) ::unlink(link.c_str());
        break;
      }
      case 4:
        ::chmod(path.c_str(), i % 4 == 0 ? 0600 : 0644);
        break;
      default: {  // rewritten from empty to one page
        const std::string page = Pattern(kPage, i);
        history->Digest(page);
        const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd >= 0 && WriteWhole(fd, page)) content = page;
        if (fd >= 0) ::close(fd);
        break;
      }
    }
    ++*changes;
  }
}

// Changes the source's mode, owner and label, and renames new files over
// it, some of which never have a mode or owner the capture accepts.
void SourceWriter(const std::string& path, History* history, std::atomic<bool>* stop,
                  std::atomic<long>* changes) {
  static const mode_t kModes[] = {0755, 0644, 0750, 04755, 0700, 0777, 0711};
  size_t file = 0;
  size_t next_label = 2;  // the first file carries a label of 1 byte
  mode_t mode = 0755;
  uid_t owner = 0;
  for (unsigned i = 1; !stop->load(); ++i) {
    ::usleep(kSourcePause);
    switch (i % 5) {
      case 0:
      case 1: {  // a new file, fully made, renamed over the old one
        if (next_label > kMaxLabel) break;
        const std::string temporary = path + ".next";
        const size_t next = file + 1;
        const mode_t next_mode = kModes[i % 7];
        const uid_t next_owner = i % 3 == 0 ? 1000 : 0;
        const std::string content = Pattern(100 + i % 900, i);
        const std::string label(next_label++, 'l');
        history->Digest(content);
        history->State(next, next_mode, next_owner);
        history->Label(label.size(), next);
        if (!WriteFile(temporary, content, 0600) ||
            ::chown(temporary.c_str(), next_owner, 2000) != 0 ||
            ::chmod(temporary.c_str(), next_mode) != 0 ||
            ::lsetxattr(temporary.c_str(), "security.selinux", label.data(), label.size(), 0) !=
                0 ||
            ::rename(temporary.c_str(), path.c_str()) != 0) {
          break;
        }
        file = next;
        mode = next_mode;
        owner = next_owner;
        break;
      }
      case 2: {  // mode
        const mode_t next = kModes[(i / 5) % 7];
        history->State(file, next, owner);
        if (::chmod(path.c_str(), next) == 0) mode = next;
        break;
      }
      case 3: {  // owner; chown also drops set-user-id
        const uid_t next = owner == 0 ? 1000 : 0;
        history->State(file, mode, next);
        history->State(file, mode & ~06000, next);
        if (::chown(path.c_str(), next, 2000) == 0) {
          owner = next;
          mode &= ~06000;
        }
        break;
      }
      default: {  // a new label on the same file
        if (next_label > kMaxLabel) break;
        const std::string label(next_label++, 'l');
        history->Label(label.size(), file);
        ::lsetxattr(path.c_str(), "security.selinux", label.data(), label.size(), 0);
        break;
      }
    }
    ++*changes;
  }
}

TEST(Stress, ReportsStayTrueWhileWritersRace) {
  DeviceRoot device;
  const std::string error = device.Create(OTA_STAGE_DIR, "");
  if (!error.empty()) {
    if (std::getenv("CI") != nullptr) FAIL() << "the stress test cannot run: " << error;
    GTEST_SKIP() << "the stress test cannot run here: " << error;
  }
  History history;
  ASSERT_TRUE(device.MakeDirs("/system/bin")) << ErrnoText();
  ASSERT_TRUE(device.MakeDirs("/data/local/tmp/update_extract")) << ErrnoText();
  ASSERT_TRUE(device.MakeDirs(kStore, 0700)) << ErrnoText();
  const std::string first_source = Pattern(100, 0);
  history.Digest(first_source);
  history.State(0, 0755, 0);
  history.Label(1, 0);
  ASSERT_TRUE(device.MakeFile(kSource, first_source, 0755)) << ErrnoText();
  ASSERT_TRUE(device.SetLabel(kSource, "l")) << ErrnoText();
  const std::string first_payload = Pattern(8 * kPage, 1);
  history.Digest(first_payload);
  ASSERT_TRUE(device.MakeFile(kPayload, first_payload, 0644)) << ErrnoText();

  std::atomic<bool> stop(false);
  std::atomic<long> payload_changes(0), source_changes(0);
  std::thread payload_writer(PayloadWriter, device.Host(kPayload), &history, &stop,
                             &payload_changes);
  std::thread source_writer(SourceWriter, device.Host(kSource), &history, &stop,
                            &source_changes);
  // The writers stop on every way out, a failed assertion included.
  struct Joiner {
    std::atomic<bool>& stop;
    std::thread& a;
    std::thread& b;
    ~Joiner() {
      stop = true;
      a.join();
      b.join();
    }
  };
  std::unique_ptr<Joiner> joiner(new Joiner{stop, payload_writer, source_writer});

  int payload_ok = 0, source_ok = 0, captured = 0;
  for (int run = 0; run < kRuns; ++run) {
    const DeviceRoot::Run result = device.RunCommand();
    SCOPED_TRACE(result.out);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(0, result.exit_status);
    EXPECT_EQ("", result.err);
    ASSERT_FALSE(result.out.empty());
    Report report;
    std::string why;
    ASSERT_TRUE(parse_report(result.out.substr(0, result.out.size() - 1), &report, &why)) << why;
    EXPECT_EQ('\n', result.out.back());
    if (report.payload_hash.ok) {
      ++payload_ok;
      EXPECT_TRUE(history.HadDigest(std::string(report.payload_hash.hex())))
          << "payload digest of bytes that never stood in the file together";
    }
    if (report.source_hash.ok) {
      ++source_ok;
      EXPECT_TRUE(history.HadDigest(std::string(report.source_hash.hex())))
          << "source digest of bytes that never stood in the file together";
    }
    if (report.capture.ok && report.capture.error == 0) {
      ++captured;
      ASSERT_TRUE(report.capture.has_security_context);
      size_t file = 0;
      ASSERT_TRUE(history.FileOfLabel(report.capture.security_context_bytes, &file))
          << "a label no file carried";
      EXPECT_TRUE(history.WasCapturable(file))
          << "captured source file " << file << ", which was never root-owned with an "
          << "accepted mode";
    }
  }
  joiner.reset();
  std::cout << "[ stress ] " << kRuns << " runs; " << payload_changes << " payload and "
            << source_changes << " source changes; digests ok: payload " << payload_ok
            << ", source " << source_ok << "; captures ok: " << captured << "\n";
  // The writers must really have raced the runs.
  EXPECT_GT(payload_changes.load(), kRuns);
  EXPECT_GT(source_changes.load(), kRuns);
  EXPECT_GT(captured, 0);
}

}  // namespace
