// SPDX-License-Identifier: Apache-2.0
// Writes a tagged fleet for the memory of --latest: every one of DEVICES
// devices reports once, in a shuffled order, and a quarter of them again
// later (a retry, with a later time):
//   latest_lines DEVICES > fleet.tsv
// Lines are DEVICE<TAB>BUILD<TAB>RING<TAB>TIME<TAB>REPORT, the device named
// device-NNNNNNN (14 bytes); memory grows with devices, not with lines.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "report_lines.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: latest_lines DEVICES\n");
    return 64;
  }
  const uint64_t devices = std::strtoull(argv[1], nullptr, 10);
  if (devices == 0) return 64;
  Report problem = report_lines::Healthy();
  problem.payload_after.inode += 1;
  problem.payload_hash = report_lines::NotDigested(0);
  const std::string reports[2] = {report_lines::Line(problem), report_lines::Line(report_lines::Healthy())};
  static const char* const kRings[] = {"canary", "beta", "production"};
  // A stride coprime with the count walks every device once, out of order.
  uint64_t stride = 2654435761u % devices;
  auto gcd = [](uint64_t a, uint64_t b) {
    while (b != 0) {
      const uint64_t t = a % b;
      a = b;
      b = t;
    }
    return a;
  };
  while (stride == 0 || gcd(stride, devices) != 1) ++stride;
  for (int pass = 0; pass < 2; ++pass) {
    for (uint64_t i = 0; i < devices; ++i) {
      const uint64_t device = i * stride % devices;
      if (pass == 1 && device % 4 != 0) continue;
      char tag[128];
      std::snprintf(tag, sizeof(tag), "device-%07llu\tAP2A.24%04llu\t%s\t2026-12-%02dT%02llu:00:00Z\t",
                    static_cast<unsigned long long>(device),
                    static_cast<unsigned long long>(device % 3),
                    kRings[device % 3], 10 + pass, static_cast<unsigned long long>(i % 24));
      std::fputs(tag, stdout);
      std::fputs(reports[pass].c_str(), stdout);
      std::fputc('\n', stdout);
    }
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
