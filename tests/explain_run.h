// SPDX-License-Identifier: Apache-2.0
#ifndef OTA_TESTS_EXPLAIN_RUN_H
#define OTA_TESTS_EXPLAIN_RUN_H

// The explanation tool run in-process as a process would run it: arguments,
// standard input from a temporary file, both outputs caught; and a fixture
// whose files live in a fresh temporary directory.

#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "explain.h"
#include "file_helpers.h"
#include "temp_dir.h"

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string ReadAll(FILE* file) {
  std::string text;
  rewind(file);
  char buffer[65536];
  for (size_t n; (n = fread(buffer, 1, sizeof(buffer), file)) > 0;) text.append(buffer, n);
  fclose(file);
  return text;
}

// One run of the tool with the given arguments and standard input.
inline Outcome Explain(const std::vector<std::string>& args, const std::string& input = "") {
  Outcome outcome;
  FILE* in = tmpfile();
  FILE* out = tmpfile();
  FILE* err = tmpfile();
  if (in == nullptr || out == nullptr || err == nullptr) {
    ADD_FAILURE() << "streams: " << ErrnoText();
    return outcome;
  }
  fwrite(input.data(), 1, input.size(), in);
  fflush(in);
  rewind(in);
  ExplainIo io;
  io.stdin_fd = fileno(in);
  io.out = out;
  io.err = err;
  outcome.status = explain_main(args, io);
  fclose(in);
  outcome.out = ReadAll(out);
  outcome.err = ReadAll(err);
  return outcome;
}

class ExplainFiles : public ::testing::Test {
 protected:
  std::string File(const std::string& name, const std::string& content) {
    const std::string path = dir_.Join(name);
    EXPECT_TRUE(WriteFile(path, content)) << ErrnoText();
    return path;
  }
  TempDir dir_;
};

// A summary line without its identities (drawn at random for each pass):
// what one pass and a merge of its shards, or two runs over the same lines,
// have in common.
inline std::string Unidentified(std::string json) {
  const size_t begin = json.find(",\"identities\":[");
  if (begin == std::string::npos) return json;
  const size_t end = json.find(']', begin);
  return json.erase(begin, end + 1 - begin);
}

#endif  // OTA_TESTS_EXPLAIN_RUN_H
