// SPDX-License-Identifier: Apache-2.0
// The report reader against the one it replaced (tests/legacy_report_parser):
// the same accepts and rejects, values, messages and fault kinds, on every
// input kept for the fuzz targets and on lines mutated from report lines
// byte by byte, integer by integer and at random. And the word operations
// that the new reader is made of, at the edges of each byte range.

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "heavy_hitters.h"
#include "legacy_report_parser.h"
#include "report.h"
#include "report_fast.h"
#include "report_lines.h"
#include "tags.h"
#include "word_scan.h"

#ifndef OTA_FUZZ_CORPUS
#error "OTA_FUZZ_CORPUS must name tests/fuzz/corpus"
#endif

namespace {

using report_lines::Digested;
using report_lines::Failed;
using report_lines::Healthy;
using report_lines::NotDigested;
using report_lines::Present;

std::string Shown(const std::string& line) {
  std::string text;
  for (unsigned char c : line.substr(0, 200)) {
    text += c >= 0x20 && c < 0x7f ? std::string(1, static_cast<char>(c))
                                  : "\\x" + std::to_string(c);
  }
  return text;
}

DigestKey KeyOf(const std::string& hex) {
  DigestKey key = {};
  EXPECT_TRUE(digest_key_from_hex(hex, &key)) << hex;
  return key;
}

// A line read before its end is known (read_report_at), in a buffer that
// holds it, its newline and what follows, filled up to the longest report
// so that it reads at all: it must take exactly the lines that the fast
// reader takes in place, with their newline after them (no CR), and give
// the same report and the newline's place.
void ReadsAheadAlike(const std::string& line, const std::string& buffer, const Report& read) {
  std::string ahead = buffer + std::string(4096 + kLinePadding, '7');
  const char* limit = ahead.data() + ahead.size() - kLinePadding;
  Report in_place;
  const bool fast = buffer[line.size()] == '\n' &&
                    parse_report_fast(std::string_view(buffer.data(), line.size()), &in_place,
                                      LineEnd::kFromLineReader);
  Report early;
  const char* end = read_report_at(ahead.data(), limit, &early);
  EXPECT_EQ(fast, end != nullptr) << Shown(line);
  if (end == nullptr || !fast) return;
  EXPECT_EQ(line.size(), static_cast<size_t>(end - ahead.data())) << Shown(line);
  EXPECT_EQ(report_lines::Line(read), report_lines::Line(early)) << Shown(line);
}

// Both readers on one line: the same verdict, and then the same report or
// the same message and fault. Returns whether the line was a report.
// With a buffer, line is read in place as a LineReader's line: the buffer
// holds it, a newline and whatever follows (kLinePadding bytes at least).
bool ReadAlike(const std::string& line, const std::string* buffer = nullptr) {
  Report fresh, legacy;
  std::string fresh_error = "unset", legacy_error = "unset";
  ReportFault fresh_fault = ReportFault::kStructure, legacy_fault = ReportFault::kStructure;
  const bool fresh_ok =
      buffer == nullptr
          ? parse_report(line, &fresh, &fresh_error, &fresh_fault)
          : parse_report(std::string_view(buffer->data(), line.size()), &fresh, &fresh_error,
                         &fresh_fault, LineEnd::kFromLineReader);
  const bool legacy_ok = legacy_parse_report(line, &legacy, &legacy_error, &legacy_fault);
  EXPECT_EQ(legacy_ok, fresh_ok) << Shown(line) << "\nlegacy: " << legacy_error
                                 << "\nnew: " << fresh_error;
  if (buffer != nullptr) ReadsAheadAlike(line, *buffer, fresh);
  if (fresh_ok != legacy_ok) return false;
  if (!fresh_ok) {
    EXPECT_EQ(legacy_error, fresh_error) << Shown(line);
    EXPECT_EQ(legacy_fault, fresh_fault) << Shown(line);
    return false;
  }
  EXPECT_EQ(report_lines::Line(legacy), report_lines::Line(fresh)) << Shown(line);
  // The binary key is the new reader's own: it must say what the digits say.
  for (const Digest* d : {&fresh.source_hash, &fresh.payload_hash}) {
    EXPECT_EQ(d->ok ? KeyOf(std::string(d->hex())) : DigestKey{}, d->key) << Shown(line);
  }
  return true;
}

// The lines of a kept input, and the report after a tag's last TAB.
std::vector<std::string> LinesOf(const std::string& input) {
  std::vector<std::string> lines = {input};
  for (size_t begin = 0; begin <= input.size();) {
    const size_t newline = std::min(input.find('\n', begin), input.size());
    std::string line = input.substr(begin, newline - begin);
    const size_t tab = line.rfind('\t');
    if (tab != std::string::npos) lines.push_back(line.substr(tab + 1));
    lines.push_back(std::move(line));
    begin = newline + 1;
  }
  return lines;
}

std::vector<std::string> CorpusLines() {
  std::vector<std::string> lines;
  for (const char* target : {"report_line", "malformed_line", "line_reader"}) {
    const auto corpus = std::filesystem::path(OTA_FUZZ_CORPUS) / target;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(corpus)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string input((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
      for (std::string& line : LinesOf(input)) lines.push_back(std::move(line));
    }
  }
  return lines;
}

// Report lines of every shape a member takes: present and failed
// snapshots, digests and none, a probe that failed, extreme values.
std::vector<std::string> ShapedLines() {
  std::vector<Report> reports(6, Healthy());
  reports[1].source_before = reports[1].source_after = Failed(2);
  reports[1].capture = {false, 2, false, 0};
  reports[1].probe = {2, -1, 0};
  reports[1].source_hash = NotDigested(2);
  reports[1].payload_hash = NotDigested(13);
  reports[2].payload_before = Present(UINT64_MAX / 3, UINT32_MAX, 07777, INT64_MAX, 9);
  reports[2].payload_after = Present(1234567890123456789, 0, 0, INT64_MIN);
  reports[2].payload_after.mtime_nsec = -1;
  reports[2].payload_after.ctime_sec = -9223372036854775807;
  reports[3].lock = Present(99999999, 1000, 0600, 0);
  reports[3].active = Failed(INT32_MAX);
  reports[3].uid = reports[3].euid = UINT32_MAX;
  const std::string zeros(64, '0');
  const std::string mixed = std::string(32, 'f') + "0123456789abcdef0123456789abcdef";
  reports[4].payload_hash = Digested(zeros.c_str());
  reports[4].source_hash = Digested(mixed.c_str());
  reports[5].store = Failed(0);
  reports[5].capture = {false, 95, false, 0};
  reports[5].probe = {0, -1, 61};
  std::vector<std::string> lines;
  for (const Report& r : reports) lines.push_back(report_lines::Line(r));
  return lines;
}

TEST(ReportReader, ReadsTheKeptFuzzInputsAsTheLegacyReader) {
  size_t reports = 0, lines = 0;
  for (const std::string& line : CorpusLines()) {
    reports += ReadAlike(line) ? 1 : 0;
    ++lines;
  }
  EXPECT_GE(lines, 40u) << "the fuzz inputs are missing";
  EXPECT_GE(reports, 5u) << "no report among the fuzz inputs";
}

// Every line the command writes, as far as the shapes above go, is the fast
// reader's: a line it leaves to the slow one costs several times as much.
TEST(ReportReader, TakesTheCommandsLinesInTheFastReader) {
  for (const std::string& line : ShapedLines()) {
    Report report;
    EXPECT_TRUE(parse_report_fast(line, &report)) << Shown(line);
    EXPECT_TRUE(ReadAlike(line));
    EXPECT_TRUE(ReadAlike(line + "\r"));
  }
}

// Every prefix; every byte replaced by bytes that sit at the edges of what
// the reader tells apart; every byte dropped, doubled, or a digit put
// before it.
TEST(ReportReader, ReadsBytewiseMutationsAsTheLegacyReader) {
  static const char kBytes[] = {'0', '9', '/', ':', '-', '"', ',', '}', 'a', 'f', 'g', 'A', '`',
                                '.', 'e', ' ', '\\', '\0', '\x80', '\xb0', '\xff'};
  for (const std::string& line : ShapedLines()) {
    for (size_t at = 0; at <= line.size(); ++at) {
      ReadAlike(line.substr(0, at));
      if (at == line.size()) break;
      for (char byte : kBytes) {
        std::string changed = line;
        changed[at] = byte;
        ReadAlike(changed);
      }
      ReadAlike(line.substr(0, at) + line.substr(at + 1));
      ReadAlike(line.substr(0, at + 1) + line.substr(at));
      ReadAlike(line.substr(0, at) + "7" + line.substr(at));
    }
  }
}

// Read in place, a line cut anywhere is followed by its own rest after the
// newline: the reader must stop at the newline, not read on into the rest.
TEST(ReportReader, ReadsInPlaceUpToTheNewlineOnly) {
  for (const std::string& line : ShapedLines()) {
    for (size_t at = 0; at <= line.size(); ++at) {
      const std::string prefix = line.substr(0, at);
      for (const char* end : {"\n", "\r\n"}) {
        const std::string read = prefix + (end[0] == '\r' ? "\r" : "");
        const std::string buffer = read + "\n" + line.substr(at) + std::string(kLinePadding, '0');
        ReadAlike(read, &buffer);
      }
    }
    const std::string whole = line + "\n" + std::string(kLinePadding, '\0');
    EXPECT_TRUE(ReadAlike(line, &whole));
  }
}

// A tagged line read in one pass from the front: whenever that says yes,
// the fields, the report's text and the report are those of the split at
// the last TAB and the usual reader. Lines whose tags look like a report's
// start, or whose report holds a TAB, must not fool it.
TEST(ReportReader, ReadsTaggedLinesInOnePassAsInTwo) {
  const std::string report = ShapedLines()[0];
  const std::string tags[] = {
      "d-1\tAP2A\tcanary\t", "d\t", "{\t", "d-1\t{\t", "d-1\t\tx\t", std::string(256, 'd') + "\t",
      std::string(257, 'd') + "\t", "d\0x\t", "d\nx\t", "", "\t"};
  std::vector<std::string> lines;
  for (const std::string& tag : tags) {
    lines.push_back(tag + report);
    lines.push_back(tag + report + "\r");
    lines.push_back(tag + report.substr(0, 100) + "\t" + report.substr(100));
    lines.push_back(tag + report + "\t" + report);
  }
  std::string sixteen, seventeen;
  for (int i = 0; i < 17; ++i) (i < 16 ? sixteen : seventeen) += "f\t";
  lines.push_back(sixteen + report);
  lines.push_back(sixteen + seventeen + report);
  std::mt19937 random(17);
  for (int i = 0; i < 3000; ++i) {
    std::string line = lines[random() % lines.size()];
    const size_t at = random() % std::min<size_t>(line.size(), 300);
    line[at] = "\t{}0\r\nx"[random() % 7];
    lines.push_back(std::move(line));
  }
  size_t taken = 0;
  for (const std::string& line : lines) {
    const std::string buffer = line + "\n" + std::string(kLinePadding, '\0');
    const std::string_view in_place(buffer.data(), line.size());
    TagFields fast_fields, fields;
    std::string_view fast_text, text;
    Report fast_report, report_read;
    const bool fast = split_and_read_fast(in_place, LineEnd::kFromLineReader, &fast_fields,
                                          &fast_text, &fast_report);
    // Before the line's end is known (no line a reader hands out holds a
    // newline): the same, but a CR before the newline is left to the rest.
    if (line.find('\n') == std::string::npos) {
      const std::string ahead = line + "\n" + std::string(4096 + kLinePadding, '\t');
      TagFields early_fields;
      std::string_view early_text;
      Report early_report;
      const char* end = split_and_read_at(ahead.data(), ahead.data() + ahead.size() - kLinePadding,
                                          &early_fields, &early_text, &early_report);
      EXPECT_EQ(fast && line.back() != '\r', end != nullptr) << Shown(line);
      if (end != nullptr && fast) {
        EXPECT_EQ(line.size(), static_cast<size_t>(end - ahead.data())) << Shown(line);
        ASSERT_EQ(fast_fields.count, early_fields.count) << Shown(line);
        for (size_t f = 0; f < fast_fields.count; ++f) {
          EXPECT_EQ(fast_fields.values[f], early_fields.values[f]);
        }
        EXPECT_EQ(fast_text, early_text) << Shown(line);
        EXPECT_EQ(report_lines::Line(fast_report), report_lines::Line(early_report));
      }
    }
    if (!fast) continue;
    ++taken;
    std::string error;
    ASSERT_TRUE(split_fields(in_place, &fields, &text)) << Shown(line);
    ASSERT_TRUE(parse_report(text, &report_read, &error, nullptr, LineEnd::kFromLineReader))
        << Shown(line);
    ASSERT_EQ(fields.count, fast_fields.count) << Shown(line);
    for (size_t f = 0; f < fields.count; ++f) EXPECT_EQ(fields.values[f], fast_fields.values[f]);
    EXPECT_EQ(text.data(), fast_text.data()) << Shown(line);
    EXPECT_EQ(text, fast_text) << Shown(line);
    EXPECT_EQ(report_lines::Line(report_read), report_lines::Line(fast_report)) << Shown(line);
  }
  EXPECT_GE(taken, 10u) << "the one-pass reader took almost no line";
}

// Each integer of a line replaced by values at the edge of a kind's range,
// of the eight-digit words, or of the grammar (leading zeros, "-0", a
// fraction).
TEST(ReportReader, ReadsEdgeIntegersAsTheLegacyReader) {
  static const char* const kValues[] = {
      "0", "-0", "00", "01", "-1", "-01", "-2", "9", "10", "4095", "4096", "4097",
      "99999999", "100000000", "-99999999", "-100000000", "999999999999999",
      "2147483647", "2147483648", "-2147483648", "-2147483649",
      "4294967295", "4294967296", "1234567890123456789", "-1234567890123456789",
      "9223372036854775807", "9223372036854775808", "-9223372036854775808",
      "-9223372036854775809", "9999999999999999999", "10000000000000000000",
      "18446744073709551615", "18446744073709551616", "-18446744073709551616",
      "99999999999999999999999", "1.5", "1e3", "2E1", "--1", "-", "+1", "0x1", " 1", "1 "};
  size_t integers = 0;
  for (const std::string& line : ShapedLines()) {
    for (size_t at = line.find("\":"); at != std::string::npos; at = line.find("\":", at + 1)) {
      const size_t begin = at + 2;
      size_t end = begin;
      while (end < line.size() && (line[end] == '-' || (line[end] >= '0' && line[end] <= '9'))) {
        ++end;
      }
      if (end == begin) continue;
      ++integers;
      for (const char* value : kValues) {
        ReadAlike(line.substr(0, begin) + value + line.substr(end));
      }
    }
  }
  EXPECT_GE(integers, 6u * 60u);
}

// Several changes at once, drawn with a fixed seed: runs of bytes replaced
// by ones from the line itself, pieces cut or repeated.
TEST(ReportReader, ReadsRandomMutationsAsTheLegacyReader) {
  std::mt19937 random(20261217);
  const std::vector<std::string> lines = ShapedLines();
  for (int i = 0; i < 30000; ++i) {
    std::string line = lines[random() % lines.size()];
    const int changes = 1 + static_cast<int>(random() % 3);
    for (int c = 0; c < changes && !line.empty(); ++c) {
      const size_t at = random() % line.size();
      const size_t length = 1 + random() % 12;
      const size_t from = random() % line.size();
      switch (random() % 3) {
        case 0:
          line.replace(at, length, line.substr(from, length));
          break;
        case 1:
          line.erase(at, length);
          break;
        default:
          line.insert(at, line.substr(from, length));
          break;
      }
    }
    ReadAlike(line);
    // In place too, with another line's text after the newline.
    const std::string buffer = line + "\n" + lines[random() % lines.size()] +
                               std::string(kLinePadding, '\0');
    ReadAlike(line, &buffer);
  }
}

// Words from text of eight bytes (shorter text padded with ','): how many
// digits lead, their value, and the hexadecimal digits' bytes.
uint64_t WordOf(const std::string& text) {
  const std::string padded = (text + std::string(8, ',')).substr(0, 8);
  return word_scan::Load(padded.data());
}

TEST(WordScan, CountsAndConvertsLeadingDigits) {
  const struct {
    const char* text;
    unsigned digits;
    uint32_t value;
  } kCases[] = {
      {"", 0, 0},
      {"0", 1, 0},
      {"7,", 1, 7},
      {"493}", 3, 493},
      {"12345678", 8, 12345678},
      {"99999999", 8, 99999999},
      {"0000001", 7, 1},
      {"1234567/", 7, 1234567},  // '/' and ':' are the bytes beside the digits
      {"123:", 3, 123},
      {"12\xb0", 2, 12},  // '0' with the high bit set is no digit
      {"1\x80", 1, 1},
      {"-1", 0, 0},
      {"\xff\xff\xff\xff\xff\xff\xff\xff", 0, 0},
      {"5\xfa\xff\xff", 1, 5},  // a carry out of a non-digit goes on, not back
  };
  for (const auto& c : kCases) {
    const uint64_t unzoned = word_scan::Unzoned(WordOf(c.text));
    EXPECT_EQ(c.digits, word_scan::LeadingDigits(unzoned)) << Shown(c.text);
    if (c.digits > 0) {
      EXPECT_EQ(c.value, word_scan::DigitsValue(unzoned, c.digits)) << Shown(c.text);
    }
  }
}

TEST(WordScan, TakesOnlyLowerCaseHexadecimalDigits) {
  const struct {
    const char* text;
    bool hex;
    std::array<uint8_t, 4> bytes;
  } kCases[] = {
      {"0123abcd", true, {0x01, 0x23, 0xab, 0xcd}},
      {"ffffffff", true, {0xff, 0xff, 0xff, 0xff}},
      {"00000000", true, {0, 0, 0, 0}},
      {"9a0f9a0f", true, {0x9a, 0x0f, 0x9a, 0x0f}},
      {"0123abcD", false, {}},
      {"g0000000", false, {}},
      {"0000000`", false, {}},
      {"/0000000", false, {}},
      {"000:0000", false, {}},
      {"0000\xe1" "000", false, {}},  // 'a' with the high bit set
      {"000000\xb0" "0", false, {}},
  };
  for (const auto& c : kCases) {
    std::array<uint8_t, 4> bytes = {7, 7, 7, 7};
    EXPECT_EQ(c.hex, word_scan::HexBytes(WordOf(c.text), bytes.data())) << Shown(c.text);
    const std::array<uint8_t, 4> expected = c.hex ? c.bytes : std::array<uint8_t, 4>{7, 7, 7, 7};
    EXPECT_EQ(expected, bytes) << Shown(c.text);
  }
}

// Sixteen digits at once (SSE2 where the processor has it): each edge byte
// in each place is refused, and good digits give the bytes two words give.
TEST(WordScan, TakesSixteenHexadecimalDigitsOrNone) {
  const std::string good = "0123456789abcdef";
  std::array<uint8_t, 8> bytes = {};
  ASSERT_TRUE(word_scan::HexBytes16(good.data(), bytes.data()));
  EXPECT_EQ((std::array<uint8_t, 8>{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}), bytes);
  ASSERT_TRUE(word_scan::HexBytes16("f0e1d2c3b4a59687", bytes.data()));
  EXPECT_EQ((std::array<uint8_t, 8>{0xf0, 0xe1, 0xd2, 0xc3, 0xb4, 0xa5, 0x96, 0x87}), bytes);
  static const char kOthers[] = {'/', ':', '`', 'g', 'A', 'F', '\0', ' ', '\x80', '\xb0', '\xe1', '\xff'};
  for (size_t at = 0; at < good.size(); ++at) {
    for (char other : kOthers) {
      std::string text = good;
      text[at] = other;
      std::array<uint8_t, 8> untouched = {7, 7, 7, 7, 7, 7, 7, 7};
      EXPECT_FALSE(word_scan::HexBytes16(text.data(), untouched.data())) << Shown(text);
      EXPECT_EQ((std::array<uint8_t, 8>{7, 7, 7, 7, 7, 7, 7, 7}), untouched) << Shown(text);
    }
  }
}

// No digits at all is a value of zero, so that a 9-digit integer is its
// first eight and one more.
TEST(WordScan, ValueOfNoDigitsIsZero) {
  for (const char* text : {",", "}", "\"a"}) {
    EXPECT_EQ(0u, word_scan::DigitsValueOrZero(word_scan::Unzoned(WordOf(text)), 0)) << text;
  }
  EXPECT_EQ(4095u, word_scan::DigitsValueOrZero(word_scan::Unzoned(WordOf("4095,")), 4));
  EXPECT_EQ(99999999u, word_scan::DigitsValueOrZero(word_scan::Unzoned(WordOf("99999999")), 8));
}

}  // namespace
