// SPDX-License-Identifier: Apache-2.0
// How the tool reads its input and gives up its output: files and standard
// input, short reads from a pipe, overlong and malformed lines, file names of
// any bytes, and a reader that went away.

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "explain.h"
#include "explain_cases.h"
#include "explain_run.h"
#include "file_helpers.h"
#include "line_reader.h"
#include "report_lines.h"

namespace {

using namespace explain_cases;

TEST_F(ExplainTool, MalformedLineMessageNamesFileAndLine) {
  const std::string path = File("fleet", good_ + "\n" + Replace(good_, "\"source_security_selinux\"", "\"capture\""));
  const Outcome outcome = Explain({"--json", path});
  EXPECT_EQ(kExitMalformed, outcome.status);
  EXPECT_EQ("ota_backup_explain: " + path +
                ":3: not a report: member 7 is \"capture\", expected \"source_security_selinux\"\n",
            outcome.err);
}

TEST_F(ExplainTool, StandardInputBlankLinesCrLfAndSeveralFiles) {
  const std::string first = File("first", "\n" + good_ + "  \r\n");
  const std::string crlf = Line(Healthy()) + "\r\n";
  const Outcome outcome = Explain({"--json", first, "-", first}, crlf + crlf);
  EXPECT_EQ(0, outcome.status) << outcome.err;
  const std::string findings = ",\"verdict\":\"healthy\",\"findings\":[]}\n";
  EXPECT_EQ("{\"file\":\"" + first + "\",\"line\":2" + findings +
                "{\"file\":\"-\",\"line\":1" + findings + "{\"file\":\"-\",\"line\":2" + findings +
                "{\"file\":\"" + first + "\",\"line\":2" + findings,
            outcome.out);
}

// A pipe hands lines over in pieces of any size; each report must still be
// read whole, whichever piece its newline arrives in.
TEST_F(ExplainTool, LinesSplitAcrossShortReadsFromAPipe) {
  std::string input;
  for (int i = 0; i < 300; ++i) input += i % 7 == 3 ? "{}\r\n" : good_;
  int fds[2];
  ASSERT_EQ(0, ::pipe(fds)) << ErrnoText();
  std::thread writer([&] {
    std::mt19937 random(7);
    for (size_t at = 0; at < input.size();) {
      const size_t piece = std::min(input.size() - at, size_t{1} + random() % 3000);
      const ssize_t n = ::write(fds[1], input.data() + at, piece);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::close(fds[1]);
  });
  char* out_text = nullptr;
  size_t out_size = 0;
  FILE* out = open_memstream(&out_text, &out_size);
  FILE* err = tmpfile();
  ExplainIo io;
  io.stdin_fd = fds[0];
  io.out = out;
  io.err = err;
  const int status = explain_main({"--summary", "--json"}, io);
  writer.join();
  ::close(fds[0]);
  fclose(out);
  fclose(err);
  const std::string text(out_text, out_size);
  free(out_text);
  EXPECT_EQ(kExitMalformed, status);
  EXPECT_EQ(0u, text.find("{\"format\":\"ota-backup-explain-summary\",\"version\":3,"))
      << text;
  EXPECT_NE(std::string::npos, text.find(",\"reports\":257,")) << text;
  EXPECT_NE(std::string::npos, text.find(",\"malformed\":43,")) << text;
}

TEST_F(ExplainTool, LastLineWithoutNewlineIsRead) {
  const Outcome outcome = Explain({"--json"}, good_ + Line(Healthy()));
  EXPECT_EQ(0, outcome.status) << outcome.err;
  EXPECT_EQ(2u, Lines(outcome.out));
}

TEST_F(ExplainTool, OverlongLinesAreRefusedAsTheyStreamPast) {
  // The second line is far longer than the limit and spans several reads;
  // the limit itself is a line of 65536 bytes, which is still read.
  const std::string at_limit(kMaxLineBytes, 'x');
  const std::string path = File("long", good_ + std::string(3 * 1024 * 1024, '{') + "\n" +
                                            good_ + at_limit + "\n" + at_limit + "y");
  const Outcome outcome = Explain({"--json", path});
  EXPECT_EQ(kExitMalformed, outcome.status);
  EXPECT_EQ(2u, Lines(outcome.out));
  EXPECT_NE(std::string::npos, outcome.err.find(":2: not a report: longer than 65536 bytes"))
      << outcome.err;
  EXPECT_NE(std::string::npos, outcome.err.find(":4: not a report: not a JSON object"))
      << outcome.err;
  EXPECT_NE(std::string::npos, outcome.err.find(":5: not a report: longer than 65536 bytes"))
      << outcome.err;
  EXPECT_EQ(3u, Lines(outcome.err));
}

TEST_F(ExplainTool, MalformedLinesNameTheLikelyCause) {
  std::string utf16;
  for (char c : good_.substr(0, 40)) utf16 += std::string(1, c) + '\0';
  const std::string pretty =
      "{\n  \"schema\": \"brisvane-ota-backup-readonly-diagnostic-v1\",\n  \"uid\": 0,\n}\n";
  const struct {
    const char* name;
    std::string input;
    std::string message;  // the start of the first message, after the program's name
    size_t messages;
  } kCases[] = {
      // The lines of one pretty-printed report give one message.
      {"pretty-printed", pretty,
       "-:1-4: not a report: pretty-printed? reports are one line each, as jq -c writes them",
       1},
      {"two pretty-printed reports with a report between them", pretty + good_ + pretty,
       "-:1-4: not a report: pretty-printed?", 2},
      {"UTF-8 with a byte-order mark", "\xef\xbb\xbf" + good_,
       "-:1: not a report: not a JSON object (starts with byte 0xef) (a UTF-8 byte-order mark "
       "before the report?",
       1},
      {"UTF-16 with a byte-order mark", "\xff\xfe" + utf16 + "\n", "-:1: not a report:", 1},
      {"UTF-16 without one", utf16 + "\n", "-:1: not a report:", 1},
      {"a tag", "device-1\t" + good_, "-:1: not a report:", 1},
  };
  const char* const kHints[] = {"pretty-printed?", "pretty-printed?", "byte-order mark",
                                "UTF-16 text?", "UTF-16 text?", "a tag before the report?"};
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const auto& c = kCases[i];
    SCOPED_TRACE(c.name);
    const Outcome outcome = Explain({"--json"}, c.input);
    EXPECT_EQ(kExitMalformed, outcome.status);
    EXPECT_EQ(0u, outcome.err.find(std::string("ota_backup_explain: ") + c.message))
        << outcome.err;
    EXPECT_NE(std::string::npos, outcome.err.find(kHints[i])) << outcome.err;
    EXPECT_EQ(c.messages, Lines(outcome.err)) << outcome.err;
  }
  // Each line is still counted.
  const Outcome summary = Explain({"--summary"}, pretty + good_ + pretty);
  EXPECT_EQ(0u, summary.out.find("reports: 1, malformed lines: 8\n")) << summary.out;
  // No hint where none is clear.
  EXPECT_EQ("ota_backup_explain: -:1: not a report: member 1 is missing, expected \"schema\"\n",
            Explain({"--json"}, "{}\n").err);
}

TEST_F(ExplainTool, FileNamesOfAnyBytesStayOneLineAndValidJson) {
  const std::string path = File(std::string("fleet\xff\n.json"), good_);
  Outcome outcome = Explain({"--json", path});
  EXPECT_EQ(0, outcome.status) << outcome.err;
  rapidjson::Document document;
  document.Parse<rapidjson::kParseValidateEncodingFlag>(outcome.out.c_str());
  ASSERT_FALSE(document.HasParseError()) << outcome.out;
  EXPECT_EQ(dir_.Join("fleet\xef\xbf\xbd\n.json"), document["file"].GetString());

  outcome = Explain({path});
  // Every byte that is not UTF-8 text is shown as messages show it.
  EXPECT_EQ(0u, outcome.out.find(dir_.Join("fleet\\xff\\x0a.json") + ":1: healthy\n"))
      << outcome.out;
  outcome = Explain({"--json", path + "-missing"});
  EXPECT_EQ(1u, Lines(outcome.err)) << outcome.err;
}

// A reader that went away ends the run at once: the input is left unread.
TEST_F(ExplainTool, ClosedOutputStopsTheReading) {
  signal(SIGPIPE, SIG_IGN);
  int input[2];
  int output[2];
  ASSERT_EQ(0, ::pipe(input)) << ErrnoText();
  ASSERT_EQ(0, ::pipe(output)) << ErrnoText();
  ::close(output[0]);
  constexpr size_t kLines = 200000;  // about 300 MB
  size_t written = 0;
  std::thread writer([&] {
    for (size_t i = 0; i < kLines; ++i) {
      if (::write(input[1], good_.data(), good_.size()) != static_cast<ssize_t>(good_.size())) {
        break;
      }
      written += good_.size();
    }
    ::close(input[1]);
  });
  FILE* out = fdopen(output[1], "w");
  FILE* err = tmpfile();
  ExplainIo io;
  io.stdin_fd = input[0];
  io.out = out;
  io.err = err;
  const int status = explain_main({}, io);
  ::close(input[0]);  // the writer now fails and stops
  writer.join();
  fclose(out);
  // A reader that went away on purpose (| head) is no news: status 74 alone.
  EXPECT_EQ("", ReadAll(err));
  EXPECT_EQ(kExitOutput, status);
  EXPECT_LT(written, kLines * good_.size() / 20) << "read on after the output failed";
}

}  // namespace
