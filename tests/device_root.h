// SPDX-License-Identifier: Apache-2.0
#ifndef OTA_TESTS_DEVICE_ROOT_H
#define OTA_TESTS_DEVICE_ROOT_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "temp_dir.h"

// The paths the command inspects, as the tests expect them: stated here, not
// taken from the command's own constants, since they are the contract.
inline constexpr char kSource[] = "/system/bin/pellacor";
inline constexpr char kPayload[] = "/data/local/tmp/update_extract/agent";
inline constexpr char kStore[] = "/data/.hollimar-ota-transactions";
inline constexpr char kLock[] = "/data/.hollimar-ota-transactions/.reclaim.lock";
inline constexpr char kActive[] = "/data/.hollimar-ota-transactions/active";
// A label as a device's system files carry it.
inline constexpr char kSystemFileLabel[] = "u:object_r:system_file:s0";

// A small device tree on a fresh tmpfs, in this process's own mount
// namespace, into which the installed command is run chrooted: the command
// sees its fixed paths without the host's real /system or /data being
// touched. Needs root (mounts, chroot, a second user id).
class DeviceRoot {
 public:
  // How standard output is handed to the command: a pipe read to its end,
  // closed, a pipe whose reader has gone, or /dev/full.
  enum class Output { kPipe, kClosed, kReaderGone, kFull };

  struct Run {
    int exit_status = -1;  // -1 when it did not exit normally
    int signal = 0;        // the signal that ended it, if any
    bool timed_out = false;
    std::string out;
    std::string err;
  };

  // Enters a private mount namespace once per process. Empty on success,
  // otherwise why the harness cannot run here.
  static std::string EnterMountNamespace();

  // Mounts the tmpfs and binds in /usr and the staged installation.
  // Empty on success, otherwise what failed.
  std::string Create(const std::string& stage_dir, const std::string& emulator);
  ~DeviceRoot();

  // Host-side path of a path inside the device.
  std::string Host(const std::string& device_path) const { return root_.path() + device_path; }

  // Hides this machine's 32-bit ARM libraries from the device behind empty
  // read-only mounts, so that only a binary that needs none of them can run
  // there. Empty on success, otherwise what failed.
  std::string HideArmLibraries();

  // Fixture builders; each returns false with errno on failure.
  bool MakeDirs(const std::string& device_path, mode_t mode = 0755);
  bool MakeFile(const std::string& device_path, const std::string& content, mode_t mode,
                uid_t uid = 0, gid_t gid = 0);
  bool SetLabel(const std::string& device_path, const std::string& label);
  bool MountRamfs(const std::string& device_path);

  // Runs the installed command chrooted into the device as uid (and gid) with
  // the given extra arguments, behind the wrapper command (a tracer, say) if
  // one is given; it is killed after a generous deadline.
  Run RunCommand(const std::vector<std::string>& extra_args = {}, uid_t uid = 0,
                 Output output = Output::kPipe,
                 const std::vector<std::string>& wrapper = {}) const;

 private:
  TempDir root_;
  bool mounted_ = false;
  std::string emulator_;
};

#endif  // OTA_TESTS_DEVICE_ROOT_H
