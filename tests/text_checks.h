// SPDX-License-Identifier: Apache-2.0
#ifndef OTA_TESTS_TEXT_CHECKS_H
#define OTA_TESTS_TEXT_CHECKS_H

// What every text explanation must hold, whatever the report: lines fit 80
// columns, and no area is marked "ok" beside a call that failed.

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace text_checks {

// Columns of a line: one per UTF-8 character, colour codes aside.
inline size_t Columns(const std::string& line) {
  size_t columns = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\033') {
      while (i < line.size() && line[i] != 'm') ++i;
      continue;
    }
    columns += (static_cast<unsigned char>(line[i]) & 0xc0) != 0x80 ? 1 : 0;
  }
  return columns;
}

inline std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Lines wider than 80 columns, unless one word (a path, a digest) alone
// makes them so.
// The head of a verdict line: file, line, tag, verdict and the worst root
// cause's code, which is never broken so that grep finds the code on the
// first line; nothing follows the code on such a line.
inline bool VerdictHead(const std::string& line) {
  for (const char* verdict : {"healthy", "note", "warning", "problem", "inconclusive"}) {
    const std::string mark = std::string(": ") + verdict + ": ";
    const size_t at = line.find(mark);
    if (at != std::string::npos && line.find(' ', at + mark.size()) == std::string::npos) {
      return true;
    }
  }
  return false;
}

inline std::vector<std::string> WideLines(const std::string& text) {
  std::vector<std::string> wide;
  for (const std::string& line : Split(text)) {
    if (Columns(line) <= 80 || VerdictHead(line)) continue;
    const size_t start = line.find_first_not_of(' ');
    if (line.find(' ', start) != std::string::npos) wide.push_back(line);
  }
  return wide;
}

// Areas marked ok whose facts show a failure or a missing fact.
inline std::vector<std::string> MisleadingMarks(const std::string& text) {
  std::vector<std::string> misleading;
  bool in_areas = false;
  bool ok = false;
  std::string head;
  for (const std::string& line : Split(text)) {
    if (line == "areas:") {
      in_areas = true;
      continue;
    }
    if (!in_areas) continue;
    if (line.compare(0, 3, "  [") == 0 || line.compare(0, 3, "  \033") == 0) {
      ok = line.find("[ok]") != std::string::npos;
      head = line;
    } else if (line.find(':') != std::string::npos && line[0] != ' ') {
      in_areas = false;  // the next report's verdict
      continue;
    }
    if (!ok) continue;
    for (const char* sign : {"failed", "not digested", "not known", "not taken"}) {
      if (line.find(sign) != std::string::npos) misleading.push_back(head + " / " + line);
    }
  }
  return misleading;
}

// The place of the first character in text that a terminal acts on rather
// than shows, a newline aside: a C0 control or DEL byte, a C1 control as
// UTF-8 (C2 80 to C2 9F), or a bidirectional embedding, override or
// isolate (U+202A to U+202E: E2 80 AA to AE; U+2066 to U+2069: E2 81 A6 to
// A9); npos for none.
inline size_t RawControl(std::string_view text) {
  const auto byte = [&](size_t i) {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned c = byte(i);
    if ((c < 0x20 && c != '\n') || c == 0x7f) return i;
    if (c == 0xc2 && byte(i + 1) >= 0x80 && byte(i + 1) <= 0x9f) return i;
    if (c == 0xe2 && byte(i + 1) == 0x80 && byte(i + 2) >= 0xaa && byte(i + 2) <= 0xae) return i;
    if (c == 0xe2 && byte(i + 1) == 0x81 && byte(i + 2) >= 0xa6 && byte(i + 2) <= 0xa9) return i;
  }
  return std::string_view::npos;
}

}  // namespace text_checks

#endif  // OTA_TESTS_TEXT_CHECKS_H
