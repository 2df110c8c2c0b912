// SPDX-License-Identifier: Apache-2.0
/* What the ARM guest needs beside busybox, which has none of it:
 *   ota-guest label PATH               prints the size and bytes of PATH's
 *                                      "security.selinux", as the kernel gives them
 *   ota-guest exec-context CTX CMD...  runs CMD in the SELinux context CTX
 *   ota-guest no-statx CMD...          runs CMD with statx answering ENOSYS, as
 *                                      kernels before 4.11 do
 *   ota-same-without-statx CMD...      (or ota-guest same-without-statx) runs
 *                                      CMD once as is and once without statx,
 *                                      each into a pipe; any difference in
 *                                      output or status goes to standard
 *                                      error; then runs CMD as is on the
 *                                      descriptors it was given. Only the
 *                                      diagnostic is compared: the explanation
 *                                      tool, started the same way, reads a
 *                                      file it is handed and runs as is
 * Exit status 125 when the helper itself failed. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#define HELPER_FAILED 125

static int fail(const char* what) {
  dprintf(2, "ota-guest: %s: %s\n", what, strerror(errno));
  return HELPER_FAILED;
}

static int print_label(const char* path) {
  char value[8192];
  const ssize_t size = lgetxattr(path, "security.selinux", value, sizeof(value));
  if (size < 0) {
    printf("%s: no label: %s\n", path, strerror(errno));
    return 0;
  }
  printf("%s: %zd bytes: ", path, size);
  for (ssize_t i = 0; i < size; ++i) {
    if (value[i] == '\0') {
      fputs("\\0", stdout);
    } else {
      putchar(value[i]);
    }
  }
  putchar('\n');
  return 0;
}

static int exec_in_context(const char* context, char** command) {
  const int fd = open("/proc/self/attr/exec", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return fail("/proc/self/attr/exec");
  if (write(fd, context, strlen(context)) < 0) return fail(context);
  close(fd);
  execv(command[0], command);
  return fail(command[0]);
}

/* statx answers ENOSYS, everything else passes. Only ARM's EABI call
 * numbers are looked at; another architecture is let through untouched. */
static int deny_statx(void) {
  struct sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_ARM, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_statx, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {sizeof(code) / sizeof(code[0]), code};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) return -1;
  /* The filter must be what the command meets: statx gone, the old call there. */
  union {
    long long align;
    char bytes[512]; /* room for struct statx and the kernel's struct stat64 */
  } buffer;
  if (syscall(__NR_statx, AT_FDCWD, "/", 0, 0x7ff, &buffer) != -1 || errno != ENOSYS) {
    errno = EPROTO;
    return -1;
  }
  return syscall(__NR_fstatat64, AT_FDCWD, "/", &buffer, 0);
}

static int exec_without_statx(char** command) {
  if (deny_statx() != 0) return fail("seccomp filter");
  execv(command[0], command);
  return fail(command[0]);
}

/* A pipe whose ends stay clear of descriptors 0 to 2, which may be closed
 * on purpose and must stay so for the command. */
static int high_pipe(int ends[2]) {
  int raw[2];
  if (pipe2(raw, O_CLOEXEC) != 0) return -1;
  for (int i = 0; i < 2; ++i) {
    ends[i] = fcntl(raw[i], F_DUPFD_CLOEXEC, 3);
    if (ends[i] < 0) return -1;
    close(raw[i]);
  }
  return 0;
}

struct outcome {
  char* out;
  size_t out_size;
  char* err;
  size_t err_size;
  int status;
};

static void append(char** text, size_t* size, const char* more, size_t n) {
  char* grown = realloc(*text, *size + n + 1);
  if (grown == NULL) abort();
  memcpy(grown + *size, more, n);
  *size += n;
  grown[*size] = '\0';
  *text = grown;
}

static int capture(char** command, int without_statx, struct outcome* result) {
  int out[2], err[2];
  memset(result, 0, sizeof(*result));
  append(&result->out, &result->out_size, "", 0);
  append(&result->err, &result->err_size, "", 0);
  if (high_pipe(out) != 0 || high_pipe(err) != 0) return -1;
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0) _exit(HELPER_FAILED);
    if (without_statx) _exit(exec_without_statx(command));
    execv(command[0], command);
    _exit(fail(command[0]));
  }
  close(out[1]);
  close(err[1]);
  struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  char** sinks[2] = {&result->out, &result->err};
  size_t* sizes[2] = {&result->out_size, &result->err_size};
  int open_count = 2;
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
      if (n > 0) {
        append(sinks[i], sizes[i], buffer, (size_t)n);
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  return waitpid(child, &result->status, 0) == child ? 0 : -1;
}

static int same_outcome(const struct outcome* a, const struct outcome* b) {
  return a->status == b->status && a->out_size == b->out_size && a->err_size == b->err_size &&
         memcmp(a->out, b->out, a->out_size) == 0 && memcmp(a->err, b->err, a->err_size) == 0;
}

static int same_without_statx(char** command) {
  const char* name = strrchr(command[0], '/');
  if (strcmp(name != NULL ? name + 1 : command[0], "ota_backup_diagnostic") != 0) {
    execv(command[0], command);
    return fail(command[0]);
  }
  struct outcome as_is, without;
  if (capture(command, 0, &as_is) != 0 || capture(command, 1, &without) != 0) {
    return fail("running the command twice");
  }
  if (!same_outcome(&as_is, &without)) {
    dprintf(2,
            "ota-guest: without statx the command answered differently\n"
            "as is (status %#x):\n%s%s\nwithout statx (status %#x):\n%s%s\n",
            as_is.status, as_is.out, as_is.err, without.status, without.out, without.err);
  }
  execv(command[0], command);
  return fail(command[0]);
}

int main(int argc, char** argv) {
  const char* name = strrchr(argv[0], '/');
  name = name != NULL ? name + 1 : argv[0];
  if (strcmp(name, "ota-same-without-statx") == 0 && argc >= 2) {
    return same_without_statx(argv + 1);
  }
  if (argc >= 3 && strcmp(argv[1], "label") == 0) return print_label(argv[2]);
  if (argc >= 4 && strcmp(argv[1], "exec-context") == 0) return exec_in_context(argv[2], argv + 3);
  if (argc >= 3 && strcmp(argv[1], "no-statx") == 0) return exec_without_statx(argv + 2);
  if (argc >= 3 && strcmp(argv[1], "same-without-statx") == 0) {
    return same_without_statx(argv + 2);
  }
  dprintf(2,
          "usage: ota-guest label PATH | exec-context CONTEXT COMMAND... | no-statx COMMAND... |"
          " same-without-statx COMMAND...\n");
  return 64;
}
