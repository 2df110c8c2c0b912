// SPDX-License-Identifier: Apache-2.0
// Every input kept for the fuzz targets, the seeds and each crash they found
// (tests/fuzz/corpus/TARGET and its regressions/), through the same checks
// in every build, so that a fixed crash stays fixed without clang.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "fuzz_checks.h"

#ifndef OTA_FUZZ_CORPUS
#error "OTA_FUZZ_CORPUS must name tests/fuzz/corpus"
#endif

namespace {

struct Target {
  const char* name;
  std::string (*check)(std::string_view input);
};

class FuzzCorpus : public testing::TestWithParam<Target> {};

TEST_P(FuzzCorpus, EveryKeptInputKeepsTheRules) {
  const std::filesystem::path corpus = std::filesystem::path(OTA_FUZZ_CORPUS) / GetParam().name;
  size_t inputs = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(corpus)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    ASSERT_TRUE(in) << entry.path();
    const std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ("", GetParam().check(input)) << entry.path();
    ++inputs;
  }
  EXPECT_GE(inputs, 5u) << "the seeds are missing from " << corpus;
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzCorpus,
                         testing::Values(Target{"report_line", fuzz_checks::ReportLine},
                                         Target{"summary_merge", fuzz_checks::SummaryMerge},
                                         Target{"malformed_line", fuzz_checks::MalformedLine},
                                         Target{"line_reader", fuzz_checks::LineReaderChunks}),
                         [](const testing::TestParamInfo<Target>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
