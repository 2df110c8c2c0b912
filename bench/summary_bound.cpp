// SPDX-License-Identifier: Apache-2.0
// The most memory a tagged summary by cohort can take, built through the
// summary's own interface rather than from gigabytes of lines:
//   summary_bound
// fills every row of the cohort table (1,000 values, each of 256 bytes) with
// enough devices under every verdict that each device counter holds its
// registers, writes two such summaries (A and B, of different devices) as
// --summary --json does and prints the peak resident memory of one pass.
// bench/explain_bench.sh then measures --merge of the two.

#include <sys/resource.h>

#include <cstdio>
#include <string>
#include <utility>

#include "findings.h"
#include "report_lines.h"
#include "summary.h"

namespace {

long PeakKib() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

Summary Filled(const char* salt) {
  using report_lines::Failed;
  using report_lines::Present;
  Report reports[kVerdictCount];
  Findings findings[kVerdictCount];
  for (int v = 0; v < kVerdictCount; ++v) reports[v] = report_lines::Healthy();
  reports[1].lock = Present(7, 0, 0600, 0);
  reports[2].active = Present(8, 0, 0644, 9);
  reports[3].lock = reports[3].active = Failed(20);
  reports[4].uid = reports[4].euid = 65534;
  reports[4].lock = reports[4].active = Failed(13);
  for (int v = 0; v < kVerdictCount; ++v) derive_findings(reports[v], {}, &findings[v]);
  SummaryShape shape;
  shape.tagged = true;
  shape.fields = {"device", "build"};
  shape.by = "build";
  Summary summary(shape);
  summary.Identify(std::string(31, '0') + salt);
  const size_t devices = DistinctCounter::kExactLimit + 16;
  for (size_t value = 0; value < CohortTable::kCapacity; ++value) {
    const std::string build = std::to_string(value);
    const std::string cohort = std::string(kMaxTagBytes - build.size(), 'b') + build;
    for (int v = 0; v < kVerdictCount; ++v) {
      for (size_t d = 0; d < devices; ++d) {
        const std::string device = salt + std::to_string(value * 100000 + d);
        TagFields fields;
        fields.values[0] = device;
        fields.values[1] = cohort;
        fields.count = 2;
        summary.AddReport(reports[v], findings[v], &fields);
      }
    }
  }
  return summary;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: summary_bound A.sum B.sum\n");
    return 64;
  }
  // One pass at a time, each written out as --summary --json writes it.
  for (int i = 1; i <= 2; ++i) {
    const Summary summary = Filled(i == 1 ? "a" : "b");
    std::FILE* file = std::fopen(argv[i], "w");
    if (file == nullptr || !write_summary_json(file, summary) || std::fclose(file) != 0) {
      std::perror(argv[i]);
      return 1;
    }
  }
  std::printf("one pass, every cohort's device counters full, its JSON line written: "
              "peak %ld KiB\n", PeakKib());
  return 0;
}
