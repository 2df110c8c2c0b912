// SPDX-License-Identifier: Apache-2.0
#ifndef OTA_TESTS_FUZZ_CHECKS_H
#define OTA_TESTS_FUZZ_CHECKS_H

// The rules the explanation tool keeps whatever bytes it is given, one
// function per fuzz target. Each takes one input as libFuzzer hands it over
// and returns "" when every rule held, else the first one broken, so that
// the fuzz targets abort on it and tests/fuzz_corpus_test.cpp reports it.

#include <string>
#include <string_view>

namespace fuzz_checks {

// A report line, or TAG<TAB>REPORT: refused with a one-line message, or
// accepted only as the command writes it; then its findings in text (lines
// within 80 columns unless one word alone is wider, no raw control bytes,
// colour only added) and as a JSON line that parses, against no, matching
// and differing expected digests.
std::string ReportLine(std::string_view input);

// A --summary --json line: refused with a reason, or read back as it is
// rendered; then merged both ways with valid summaries: every total of the
// merge is the sum of the two (never wrapped), and the merge renders a line
// that reads back, or the merge is refused and nothing changed.
std::string SummaryMerge(std::string_view input);

// Any line through the malformed-line classifier under every kind of
// refusal: a kind and its name, a hint exactly for the kinds that have one,
// and a tag split that agrees with a plain reading of TAG<TAB>.
std::string MalformedLine(std::string_view input);

// A byte stream read by LineReader in pieces the input chooses, with
// interrupted and failed reads: the same lines and too-long lines as a
// plain split at newlines, no read after the end, and a failed read told.
// Input: one byte for the longest line, one for the number of pieces, that
// many piece sizes (0: EINTR, its retry then served; 255: EIO; else the
// bytes handed over; used in turn, again from the first), then the stream.
std::string LineReaderChunks(std::string_view input);

}  // namespace fuzz_checks

#endif  // OTA_TESTS_FUZZ_CHECKS_H
