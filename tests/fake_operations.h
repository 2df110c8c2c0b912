// SPDX-License-Identifier: Apache-2.0
#ifndef OTA_TESTS_FAKE_OPERATIONS_H
#define OTA_TESTS_FAKE_OPERATIONS_H

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "executable_permissions/operations.h"

// A scripted filesystem for the capture logic: each knob says what the
// operation returns and which errno it leaves (0 leaves errno alone, as a
// call that fails without a cause would), and every call is recorded.
class FakeOperations : public executable_permissions::Operations {
 public:
  struct Call {
    std::string name;
    std::string path;      // open, lstat
    int fd = -1;           // descriptor operations
    int flags = 0;         // open
    mode_t mode = 0;       // open
    bool has_buffer = false;  // fgetxattr
    size_t size = 0;       // fgetxattr
    std::string attribute;  // fgetxattr
  };
  struct StatScript {
    int result = 0;
    int error = 0;
    struct stat st;
  };
  struct XattrScript {
    ssize_t result = 0;
    int error = 0;
    std::string value;  // copied into the buffer on a read with one
  };

  static constexpr int kFd = 7;

  StatScript lstat_script;
  StatScript fstat_script;
  int open_result = kFd;
  int open_error = 0;
  // Consumed one per fgetxattr call, first to last.
  std::deque<XattrScript> xattr_scripts;
  int close_result = 0;
  int close_error = 0;

  std::vector<Call> calls;

  FakeOperations() {
    std::memset(&lstat_script.st, 0, sizeof(lstat_script.st));
    std::memset(&fstat_script.st, 0, sizeof(fstat_script.st));
  }

  // The names of the calls made, in order, joined by spaces.
  std::string Sequence() const {
    std::string out;
    for (const Call& call : calls) {
      if (!out.empty()) out += ' ';
      out += call.name;
    }
    return out;
  }

  // A regular file at the path and behind the descriptor alike, with a label.
  void ScriptExecutable(mode_t mode, uid_t uid, gid_t gid, const std::string& label) {
    struct stat st;
    std::memset(&st, 0, sizeof(st));
    st.st_mode = S_IFREG | mode;
    st.st_uid = uid;
    st.st_gid = gid;
    // High bits set, so that a comparison at a narrower width would show.
    st.st_dev = static_cast<dev_t>(0x100000001ULL);
    st.st_ino = static_cast<ino_t>(0x200000002ULL);
    st.st_nlink = 1;
    st.st_size = 4096;
    lstat_script.st = st;
    fstat_script.st = st;
    ScriptLabel(label);
  }

  void ScriptLabel(const std::string& label) {
    xattr_scripts.clear();
    xattr_scripts.push_back({static_cast<ssize_t>(label.size()), 0, ""});
    xattr_scripts.push_back({static_cast<ssize_t>(label.size()), 0, label});
  }

  void ScriptNoLabel(int error) {
    xattr_scripts.clear();
    xattr_scripts.push_back({-1, error, ""});
  }

  int open(const char* path, int flags, mode_t mode) override {
    Call& call = Record("open");
    call.path = path;
    call.flags = flags;
    call.mode = mode;
    return Finish(open_result, open_error);
  }
  int close(int fd) override {
    RecordFd("close", fd);
    return Finish(close_result, close_error);
  }
  int fstat(int fd, struct stat* st) override {
    RecordFd("fstat", fd);
    if (fstat_script.result == 0) *st = fstat_script.st;
    return Finish(fstat_script.result, fstat_script.error);
  }
  int lstat(const char* path, struct stat* st) override {
    Record("lstat").path = path;
    if (lstat_script.result == 0) *st = lstat_script.st;
    return Finish(lstat_script.result, lstat_script.error);
  }
  ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) override {
    Call& call = RecordFd("fgetxattr", fd);
    call.attribute = name;
    call.has_buffer = value != nullptr;
    call.size = size;
    if (xattr_scripts.empty()) {
      errno = ENOTSUP;
      return -1;
    }
    const XattrScript script = xattr_scripts.front();
    xattr_scripts.pop_front();
    if (value != nullptr && script.result > 0) {
      std::memcpy(value, script.value.data(), std::min(script.value.size(), size));
    }
    return static_cast<ssize_t>(Finish(static_cast<int>(script.result), script.error));
  }

  // Nothing in the capture may use these; a call shows up in the record.
  ssize_t read(int fd, void*, size_t) override { return Unexpected("read", fd); }
  ssize_t write(int fd, const void*, size_t) override { return Unexpected("write", fd); }
  int set_cloexec(int fd) override { return Unexpected("set_cloexec", fd); }
  int mkstemp(char*) override { return Unexpected("mkstemp", -1); }
  int fchown(int fd, uid_t, gid_t) override { return Unexpected("fchown", fd); }
  int fchmod(int fd, mode_t) override { return Unexpected("fchmod", fd); }
  int fsetxattr(int fd, const char*, const void*, size_t) override {
    return Unexpected("fsetxattr", fd);
  }
  int fsync(int fd) override { return Unexpected("fsync", fd); }
  int rename(const char*, const char*) override { return Unexpected("rename", -1); }
  int unlink(const char*) override { return Unexpected("unlink", -1); }

 private:
  Call& Record(const char* name) {
    calls.push_back(Call());
    calls.back().name = name;
    return calls.back();
  }
  Call& RecordFd(const char* name, int fd) {
    Call& call = Record(name);
    call.fd = fd;
    return call;
  }
  static int Finish(int result, int error) {
    if (error != 0) errno = error;
    return result;
  }
  int Unexpected(const char* name, int fd) {
    RecordFd(name, fd);
    errno = ENOSYS;
    return -1;
  }
};

#endif  // OTA_TESTS_FAKE_OPERATIONS_H
