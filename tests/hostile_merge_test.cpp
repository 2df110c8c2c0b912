// SPDX-License-Identifier: Apache-2.0
// A merge fed hostile parts: 20,000 lines that are no summary, from files
// named by 1 to 200 bytes. Each refused line must cost the same small work
// and memory whatever the name (once it cost a summary's tables, heap grown
// and given back on every line), and be told as --summary tells broken
// lines: the first few, then their count. Work is counted in allocations
// and bytes asked of the heap, never in time (bench/ times it).

#include <malloc.h>
#include <stdlib.h>

#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "explain.h"
#include "explain_run.h"

namespace {

// What the heap was asked for while counting: this binary's own operator
// new below adds to it (a test binary's only global state).
struct HeapCount {
  bool on = false;
  uint64_t allocations = 0;
  uint64_t bytes = 0;
  uint64_t in_use = 0;  // usable bytes of the blocks still held
  uint64_t peak = 0;
};
HeapCount heap;

void* Allocate(size_t size) {
  void* p = malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  if (heap.on) {
    ++heap.allocations;
    heap.bytes += size;
    heap.in_use += malloc_usable_size(p);
    if (heap.in_use > heap.peak) heap.peak = heap.in_use;
  }
  return p;
}

void Free(void* p) {
  if (p == nullptr) return;
  if (heap.on) {
    const uint64_t size = malloc_usable_size(p);
    heap.in_use = heap.in_use > size ? heap.in_use - size : 0;
  }
  free(p);
}

}  // namespace

void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
void operator delete(void* p) noexcept { Free(p); }
void operator delete[](void* p) noexcept { Free(p); }
void operator delete(void* p, size_t) noexcept { Free(p); }
void operator delete[](void* p, size_t) noexcept { Free(p); }

namespace {

struct Cost {
  int status = -1;
  uint64_t allocations = 0;
  uint64_t bytes = 0;
  uint64_t peak = 0;
  std::string err;
};

class HostileMerge : public ExplainFiles {
 protected:
  Cost Merge(const std::string& name, const std::string& line, int lines) {
    std::string text;
    for (int i = 0; i < lines; ++i) text += line + "\n";
    const std::string path = File(name, text);
    heap = {};
    heap.on = true;
    const Outcome run = Explain({"--merge", path});
    heap.on = false;
    return {run.status, heap.allocations, heap.bytes, heap.peak, run.err};
  }
};

TEST_F(HostileMerge, ARefusedLineCostsTheSameWhateverTheFilesName) {
  const std::string start = "{\"format\":\"ota-backup-explain-summary\",\"version\":3,";
  const std::string shape = "\"options\":{\"source_sha256\":[],\"payload_sha256\":[],"
                            "\"where\":[],\"tagged\":false,\"fields\":[],\"by\":\"\"},";
  const struct {
    const char* what;
    std::string line;
    // Per line past the first few: at most these allocations and bytes.
    uint64_t allocations;
    uint64_t bytes;
  } kCases[] = {
      {"no JSON object", "[]", 2, 64},
      {"no identity", start + "\"identities\":[]," + shape + "\"reports\":0}", 4, 512},
      // Refused only once its shape is known, which makes a summary's
      // tables: more work, still the same on every line.
      {"broken past its shape",
       start + "\"identities\":[\"" + std::string(32, 'a') + "\"]," + shape + "\"reports\":x}",
       16, 256 * 1024},
  };
  constexpr int kFew = 2000;
  constexpr int kMany = 20000;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string& line = c.line;
    uint64_t per_line_allocations = 0;
    for (size_t length : {1, 22, 30, 38, 100, 200}) {
      SCOPED_TRACE("a name of " + std::to_string(length) + " bytes");
      const std::string name(length, 'n');
      const Cost few = Merge(name, line, kFew);
      const Cost many = Merge(name, line, kMany);
      ASSERT_EQ(kExitMalformed, many.status) << many.err;
      // Told as a summary tells: ten lines one by one, then their count.
      std::vector<std::string> told;
      for (size_t begin = 0, end; (end = many.err.find('\n', begin)) != std::string::npos;
           begin = end + 1) {
        told.push_back(many.err.substr(begin, end - begin));
      }
      ASSERT_EQ(11u, told.size()) << many.err.substr(0, 2000);
      EXPECT_NE(std::string::npos, told[0].find("/" + name + ":1: not a summary: ")) << told[0];
      EXPECT_NE(std::string::npos, told[9].find("/" + name + ":10: not a summary: ")) << told[9];
      EXPECT_EQ("ota_backup_explain: " + std::to_string(kMany - 10) +
                    " more lines were refused (not shown)",
                told[10]);
      // Each line past the first few: the same allocations whatever the
      // name, a few hundred bytes at most (a summary's tables are tens of
      // kilobytes), and memory held that does not grow with lines.
      const uint64_t extra = kMany - kFew;
      const uint64_t allocations = (many.allocations - few.allocations) / extra;
      if (per_line_allocations == 0) per_line_allocations = allocations;
      EXPECT_EQ(per_line_allocations, allocations);
      EXPECT_LE((many.bytes - few.bytes) / extra, c.bytes)
          << "bytes asked of the heap per refused line";
      EXPECT_LE(many.peak, few.peak + 4096) << "memory held grows with the lines refused";
    }
    EXPECT_LE(per_line_allocations, c.allocations);
  }
}

}  // namespace
