// SPDX-License-Identifier: Apache-2.0
// How often a digest reported "ok" is of bytes that never stood in the file
// together, for writers whose changes the status records cannot show:
//   ok_rates ROOT COMMAND mmap|inplace RUNS
// ROOT is a device tree whose payload already exists; COMMAND the command's
// path inside it. A child process keeps rewriting the whole payload with two
// versions of the same size, A and B, either through a shared mapping or
// with in-place writes; the command runs RUNS times chrooted into ROOT, and
// each "payload_hash" is sorted into refused, A or B, or torn (neither).

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <openssl/sha.h>

namespace {

constexpr char kPayload[] = "/data/local/tmp/update_extract/agent";

std::string Hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  char hex[2 * SHA256_DIGEST_LENGTH + 1];
  for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return hex;
}

[[noreturn]] void Writer(const std::string& path, const std::string& a, const std::string& b,
                         bool mapped) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) _exit(1);
  const std::string* versions[] = {&a, &b};
  if (mapped) {
    void* map = mmap(nullptr, a.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) _exit(2);
    for (unsigned i = 0;; ++i) std::memcpy(map, versions[i % 2]->data(), a.size());
  }
  for (unsigned i = 0;; ++i) {
    if (pwrite(fd, versions[i % 2]->data(), a.size(), 0) < 0) _exit(3);
  }
}

// One run's report, read from the command's standard output.
std::string RunCommand(const char* root, const char* command) {
  int out[2];
  if (pipe(out) != 0) return "";
  const pid_t child = fork();
  if (child == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    if (chroot(root) != 0 || chdir("/") != 0) _exit(126);
    execl(command, command, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof(buffer))) > 0) text.append(buffer, n);
  close(out[0]);
  waitpid(child, nullptr, 0);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: ok_rates ROOT COMMAND mmap|inplace RUNS\n");
    return 64;
  }
  const std::string path = std::string(argv[1]) + kPayload;
  const bool mapped = std::strcmp(argv[3], "mmap") == 0;
  const int runs = std::atoi(argv[4]);
  constexpr size_t kSize = 4 << 20;
  const std::string a(kSize, 'a'), b(kSize, 'b');
  const std::string hex_a = Hex(a), hex_b = Hex(b);
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr || std::fwrite(a.data(), 1, a.size(), file) != a.size()) return 1;
  std::fclose(file);

  const pid_t writer = fork();
  if (writer == 0) Writer(path, a, b, mapped);
  int refused = 0, whole = 0, torn = 0;
  for (int i = 0; i < runs; ++i) {
    const std::string report = RunCommand(argv[1], argv[2]);
    const size_t at = report.find("\"payload_hash\":");
    if (at == std::string::npos) {
      std::fprintf(stderr, "no report: %s\n", report.c_str());
      continue;
    }
    const std::string hash = report.substr(at, report.find('}', at) - at);
    if (hash.find("\"ok\":true") == std::string::npos) {
      ++refused;
    } else if (hash.find(hex_a) != std::string::npos || hash.find(hex_b) != std::string::npos) {
      ++whole;
    } else {
      ++torn;
    }
  }
  kill(writer, SIGKILL);
  waitpid(writer, nullptr, 0);
  std::printf("%s writer, %d runs, 4 MiB payload: refused %d (%.1f%%), ok and whole %d (%.1f%%), "
              "ok but torn %d (%.1f%%)\n",
              mapped ? "shared-mapping" : "in-place", runs, refused, 100.0 * refused / runs, whole,
              100.0 * whole / runs, torn, 100.0 * torn / runs);
  return 0;
}
