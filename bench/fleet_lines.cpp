// SPDX-License-Identifier: Apache-2.0
// Writes a fleet file of valid report lines for the explanation benchmark:
//   fleet_lines BYTES SEED [DEVICES] > fleet.json
// Lines vary in every member and, across the file, raise every finding code;
// digests come from a pool larger than the summary tracks. With DEVICES,
// every line is tagged DEVICE<TAB>BUILD<TAB>RING<TAB>REPORT: reports of that
// many devices, some retried, each device on one ring (canary 5 %, beta
// 15 %, production) and its ring's build; the canary build leaves the active
// transaction behind more often.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "report_lines.h"

namespace {

using report_lines::Digested;
using report_lines::Failed;
using report_lines::NotDigested;
using report_lines::Present;

// Each changes a healthy report into one state a device can be in.
const std::vector<std::function<void(Report&)>>& States() {
  static const std::vector<std::function<void(Report&)>> kStates = {
      [](Report&) {},
      [](Report& r) { r.uid = r.euid = 2000; },
      [](Report& r) {
        r.source_before = r.source_after = Failed(2);
        r.capture = {true, 2, false, 0};
        r.probe = {2, -1, 0};
        r.source_hash = NotDigested(2);
      },
      [](Report& r) {
        r.source_before = r.source_after = Failed(13);
        r.capture = {false, 13, false, 0};
        r.probe = {13, -1, 0};
        r.source_hash = NotDigested(13);
      },
      [](Report& r) {
        r.source_after.size += 2;
        r.source_after.mtime_nsec += 1;
        r.source_hash = NotDigested(0);
      },
      [](Report& r) { r.capture = {false, 5, true, 25}; },
      [](Report& r) {
        r.source_before.mode = r.source_after.mode = 0777;
        r.capture = {false, 22, false, 0};
        r.probe = {40, -1, 0};
        r.source_hash = NotDigested(40);
      },
      [](Report& r) {
        r.source_before.mode = r.source_after.mode = 0644;
        r.capture = {false, 22, false, 0};
      },
      [](Report& r) { r.capture = {false, 5, false, 0}; },
      [](Report& r) {
        r.capture = {true, 0, false, 0};
        r.probe = {0, -1, 61};
      },
      [](Report& r) {
        r.capture = {true, 0, false, 0};
        r.probe = {0, -1, 95};
      },
      [](Report& r) { r.probe = {0, -1, 5}; },
      [](Report& r) { r.probe = {0, 31, 0}; },
      [](Report& r) {
        r.source_before.links = r.source_after.links = 2;
        r.source_hash = NotDigested(0);
      },
      [](Report& r) { r.source_hash = NotDigested(5); },
      [](Report& r) {
        r.payload_before = r.payload_after = Failed(2);
        r.payload_hash = NotDigested(2);
      },
      [](Report& r) {
        r.payload_before = r.payload_after = Failed(13);
        r.payload_hash = NotDigested(13);
      },
      [](Report& r) {
        r.payload_after.inode += 1;
        r.payload_hash = NotDigested(0);
      },
      [](Report& r) {
        r.payload_before.size = r.payload_after.size = 0;
        r.payload_hash = NotDigested(0);
      },
      [](Report& r) {
        r.payload_before.mode = r.payload_after.mode = 0777;
        r.payload_hash = NotDigested(40);
      },
      [](Report& r) { r.payload_hash = NotDigested(5); },
      [](Report& r) { r.store = r.lock = r.active = Failed(2); },
      [](Report& r) { r.store = r.lock = r.active = Failed(13); },
      [](Report& r) { r.lock = Failed(5); r.active = Failed(20); },
  };
  return kStates;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: fleet_lines BYTES SEED [DEVICES]\n");
    return 64;
  }
  const uint64_t devices = argc == 4 ? std::strtoull(argv[3], nullptr, 10) : 0;
  const uint64_t target = std::strtoull(argv[1], nullptr, 10);
  std::mt19937_64 random(std::strtoull(argv[2], nullptr, 10));
  auto below = [&](uint64_t n) { return random() % n; };
  // 1500 payload digests: more than the summary tracks. Four source builds.
  std::vector<std::string> pool;
  for (int i = 0; i < 1500; ++i) {
    char hex[65];
    std::snprintf(hex, sizeof(hex), "%016llx%016llx%016llx%016llx",
                  static_cast<unsigned long long>(random()),
                  static_cast<unsigned long long>(random()),
                  static_cast<unsigned long long>(random()),
                  static_cast<unsigned long long>(random()));
    pool.push_back(hex);
  }
  uint64_t written = 0;
  while (written < target) {
    Report r = report_lines::Healthy();
    const int64_t now = 1700000000 + static_cast<int64_t>(below(100000000));
    for (Snapshot* s : {&r.source_before, &r.payload_before, &r.store}) {
      s->dev = 64768 + below(8);
      s->inode = below(1ULL << 40);
      s->mtime_sec = s->ctime_sec = now - static_cast<int64_t>(below(1000000));
      s->mtime_nsec = static_cast<int64_t>(below(1000000000));
      s->ctime_nsec = static_cast<int64_t>(below(1000000000));
    }
    r.payload_before.size = 1 + static_cast<int64_t>(below(41943040));
    r.source_after = r.source_before;
    r.payload_after = r.payload_before;
    r.source_hash = Digested(pool[below(4)].c_str());
    r.payload_hash = Digested(pool[below(pool.size())].c_str());
    if (below(4) == 0) {
      r.lock = Present(below(1000000), 0, 0600, 0);
      r.active = Present(below(1000000), 0, 0644, 9);
    }
    std::string tag;
    bool canary = false;
    if (devices != 0) {
      // A device's ring and build follow from its number, so its retries
      // agree; some builds of production lag behind.
      const uint64_t device = below(devices);
      const uint64_t place = device * 0x9e3779b97f4a7c15ULL >> 54;  // 0 to 1023
      static const char* const kBuilds[] = {"AP2A.241005.015", "AP2A.240905.003",
                                            "AP1A.240805.019", "AP1A.240705.004"};
      const char* ring = place < 51 ? "canary" : place < 205 ? "beta" : "production";
      const char* build = place < 51 ? kBuilds[0] : place < 205 ? kBuilds[1] : kBuilds[2 + place % 2];
      canary = place < 51;
      char name[64];
      std::snprintf(name, sizeof(name), "device-%06llu", static_cast<unsigned long long>(device));
      tag = std::string(name) + "\t" + build + "\t" + ring + "\t";
    }
    // Most devices are healthy; the rest spread over every state.
    if (below(3) == 0) States()[below(States().size())](r);
    if (canary && below(8) == 0) r.active = Present(below(1000000), 0, 0644, 9);
    const std::string line = tag + report_lines::Line(r) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    written += line.size();
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
