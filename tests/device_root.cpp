// SPDX-License-Identifier: Apache-2.0
#include "device_root.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "file_helpers.h"

namespace {

constexpr char kStageMount[] = "/stage";
constexpr char kBinary[] = "/stage/bin/ota_backup_diagnostic";
// Far beyond any honest run, even under emulation; a hang is a failure.
constexpr int kDeadlineSeconds = 60;

std::string Failure(const std::string& what) { return what + ": " + strerror(errno); }

bool BindReadOnly(const std::string& from, const std::string& to) {
  if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return false;
  return ::mount(nullptr, to.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | MS_REC,
                 nullptr) == 0;
}

double Now() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// In a plain chroot / is a directory, not a mount point, so it cannot be made
// private, and anything mounted on it would reach the mount that holds it,
// which may be shared with the host. A mount point below / that can be made
// private instead carries a recursive copy of /; that copy is made private
// and becomes this process's root. Empty on success.
std::string RootOnPrivateCopy() {
  char cwd[4096];
  if (::getcwd(cwd, sizeof(cwd)) == nullptr) return Failure("getcwd");
  for (const char* anchor : {"/proc", "/dev", "/sys", "/run", "/tmp"}) {
    if (::mount(nullptr, anchor, nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) continue;
    if (::mount("/", anchor, nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
        ::mount(nullptr, anchor, nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return Failure(std::string("copying / onto ") + anchor);
    }
    if (::chdir(anchor) != 0 || ::chroot(".") != 0 || ::chdir(cwd) != 0) {
      return Failure(std::string("entering the copy of / on ") + anchor);
    }
    return std::string();
  }
  return "/ is not a mount point (a chroot?) and neither is /proc, /dev, /sys, /run or "
         "/tmp: nothing here can be made private";
}

}  // namespace

std::string DeviceRoot::EnterMountNamespace() {
  static std::string result = [] {
    if (geteuid() != 0) return std::string("needs root for a private mount namespace");
    if (::unshare(CLONE_NEWNS) != 0) return Failure("unshare(CLONE_NEWNS)");
    // Nothing mounted from here on may reach the host's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) return std::string();
    if (errno != EINVAL) return Failure("making / private");
    return RootOnPrivateCopy();
  }();
  return result;
}

std::string DeviceRoot::Create(const std::string& stage_dir, const std::string& emulator) {
  emulator_ = emulator;
  const std::string namespace_error = EnterMountNamespace();
  if (!namespace_error.empty()) return namespace_error;
  const std::string root = root_.path();
  // OTA_DEVICE_ON_TMPDIR keeps the tree on $TMPDIR's own filesystem (a disk
  // under test), bound onto itself so that it comes away as the tmpfs does.
  if (std::getenv("OTA_DEVICE_ON_TMPDIR") != nullptr) {
    if (::mount(root.c_str(), root.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::chmod(root.c_str(), 0755) != 0) {
      return Failure("binding " + root);
    }
  } else if (::mount("tmpfs", root.c_str(), "tmpfs", 0, "mode=0755") != 0) {
    return Failure("tmpfs");
  }
  mounted_ = true;

  if (!MakeDirs("/usr") || !BindReadOnly("/usr", Host("/usr"))) return Failure("binding /usr");
  // The loader and libraries are reached through /lib and friends: links on
  // a merged-/usr system, directories elsewhere.
  for (const char* top : {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"}) {
    struct stat st;
    if (::lstat(top, &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      char target[256] = {};
      const ssize_t n = ::readlink(top, target, sizeof(target) - 1);
      if (n < 0 || ::symlink(target, Host(top).c_str()) != 0) return Failure(top);
    } else if (!MakeDirs(top) || !BindReadOnly(top, Host(top))) {
      return Failure(top);
    }
  }
  if (!MakeDirs(kStageMount) || !BindReadOnly(stage_dir, Host(kStageMount))) {
    return Failure("binding " + stage_dir);
  }
  // A device has /proc; the emulator and the sanitizers' runtime read it too.
  if (!MakeDirs("/proc") ||
      ::mount("proc", Host("/proc").c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC,
              nullptr) != 0) {
    return Failure("mounting /proc");
  }
  return std::string();
}

std::string DeviceRoot::HideArmLibraries() {
  // Where Debian's multiarch and cross packages keep them; the loader
  // /lib/ld-linux-armhf.so.3 points into the first.
  for (const char* dir : {"/usr/lib/arm-linux-gnueabihf", "/usr/arm-linux-gnueabihf"}) {
    struct stat st;
    if (::lstat(Host(dir).c_str(), &st) != 0) continue;
    if (::mount("tmpfs", Host(dir).c_str(), "tmpfs", MS_RDONLY, "size=4k") != 0) {
      return Failure(std::string("hiding ") + dir);
    }
  }
  struct stat st;
  if (::stat(Host("/lib/ld-linux-armhf.so.3").c_str(), &st) == 0) {
    return "the ARM loader is still visible in the device";
  }
  return std::string();
}

DeviceRoot::~DeviceRoot() {
  // Takes every bind below it along; the directory itself goes with root_.
  if (mounted_) ::umount2(root_.path().c_str(), MNT_DETACH);
}

bool DeviceRoot::MakeDirs(const std::string& device_path, mode_t mode) {
  std::string partial = root_.path();
  size_t start = 1;
  while (start <= device_path.size()) {
    size_t end = device_path.find('/', start);
    if (end == std::string::npos) end = device_path.size();
    partial += "/" + device_path.substr(start, end - start);
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
    start = end + 1;
  }
  return ::chmod(partial.c_str(), mode) == 0;
}

bool DeviceRoot::MakeFile(const std::string& device_path, const std::string& content,
                          mode_t mode, uid_t uid, gid_t gid) {
  const std::string path = Host(device_path);
  if (!WriteFile(path, content, 0600)) return false;
  // Owner first: chown clears set-user-id and set-group-id bits.
  return ::chown(path.c_str(), uid, gid) == 0 && ::chmod(path.c_str(), mode) == 0;
}

bool DeviceRoot::SetLabel(const std::string& device_path, const std::string& label) {
  return ::lsetxattr(Host(device_path).c_str(), "security.selinux", label.data(), label.size(),
                     0) == 0;
}

bool DeviceRoot::MountRamfs(const std::string& device_path) {
  return MakeDirs(device_path) &&
         ::mount("ramfs", Host(device_path).c_str(), "ramfs", 0, "mode=0755") == 0;
}

DeviceRoot::Run DeviceRoot::RunCommand(const std::vector<std::string>& extra_args, uid_t uid,
                                       Output output,
                                       const std::vector<std::string>& wrapper) const {
  Run run;
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    run.err = Failure("pipe2");
    return run;
  }
  if (output == Output::kReaderGone) {
    ::close(out_pipe[0]);
    out_pipe[0] = -1;
  }

  std::vector<std::string> args(wrapper);
  if (!emulator_.empty()) args.push_back(emulator_);
  args.push_back(kBinary);
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  const std::string root = root_.path();

  const pid_t child = ::fork();
  if (child < 0) {
    run.err = Failure("fork");
    return run;
  }
  if (child == 0) {
    // Only async-signal-safe calls from here to exec.
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd < 0 || ::dup2(null_fd, 0) < 0) ::_exit(120);
    if (output == Output::kClosed) {
      ::close(1);
    } else if (output == Output::kFull) {
      // Opened before the chroot: the device has no /dev.
      const int full_fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
      if (full_fd < 0 || ::dup2(full_fd, 1) < 0) ::_exit(121);
    } else if (::dup2(out_pipe[1], 1) < 0) {
      ::_exit(121);
    }
    if (::dup2(err_pipe[1], 2) < 0) ::_exit(122);
    // Nothing but the three standard descriptors reaches the command, however
    // the test itself was started.
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    if (::chroot(root.c_str()) != 0 || ::chdir("/") != 0) ::_exit(123);
    if (uid != 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(124);
    }
    // The default disposition, as a shell would hand it over.
    ::signal(SIGPIPE, SIG_DFL);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  const double deadline = Now() + kDeadlineSeconds;
  int open_count = (out_pipe[0] >= 0 ? 1 : 0) + 1;
  while (open_count > 0) {
    const double left = deadline - Now();
    if (left <= 0) {
      run.timed_out = true;
      ::kill(child, SIGKILL);
      break;
    }
    const int ready = ::poll(fds, 2, static_cast<int>(left * 1000) + 1);
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof(buffer));
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (const struct pollfd& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  int status = 0;
  // The output is closed; the command should be gone soon, or is made to.
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (Now() > deadline) {
      run.timed_out = true;
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      break;
    }
    struct timespec pause = {0, 1000000};
    nanosleep(&pause, nullptr);
  }
  if (WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  return run;
}
