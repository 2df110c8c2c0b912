// SPDX-License-Identifier: Apache-2.0
// Throughput of three ways to read report lines, to choose the explanation
// tool's reader by measurement: RapidJSON's SAX reader and simdjson's DOM
// parser (both parse only: neither checks member order, compact text or
// ranges), and the tool's own validating reader, which does all of it.
//   parser_compare rapidjson|simdjson|dedicated FILE
// The mode simdjson-file is simdjson's own way through a file of lines, to
// time as a whole process beside the tool: the file loaded at once, then
// every line parsed by parse_many; it prints nothing but a failure.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <rapidjson/reader.h>
#include <simdjson.h>

#include "report.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: parser_compare rapidjson|simdjson|dedicated|simdjson-file FILE\n");
    return 64;
  }
  const std::string mode = argv[1];
  if (mode == "simdjson-file") {
    simdjson::padded_string text;
    if (simdjson::padded_string::load(argv[2]).get(text)) {
      std::fprintf(stderr, "parser_compare: cannot read %s\n", argv[2]);
      return 66;
    }
    simdjson::dom::parser parser;
    simdjson::dom::document_stream documents;
    if (parser.parse_many(text).get(documents)) return 65;
    for (auto document : documents) {
      if (document.error()) return 65;
    }
    return 0;
  }
  std::ifstream in(argv[2]);
  std::vector<std::string> lines;
  std::string line;
  size_t bytes = 0;
  while (std::getline(in, line)) {
    bytes += line.size() + 1;
    lines.push_back(line);
  }
  auto start = std::chrono::steady_clock::now();
  size_t good = 0;
  if (mode == "rapidjson") {
    for (auto& l : lines) {
      rapidjson::Reader reader;
      rapidjson::StringStream stream(l.c_str());
      rapidjson::BaseReaderHandler<> handler;
      if (reader.Parse(stream, handler)) ++good;
    }
  } else if (mode == "simdjson") {
    simdjson::dom::parser parser;
    for (auto& l : lines) {
      simdjson::padded_string padded(l);
      if (!parser.parse(padded).error()) ++good;
    }
  } else {
    Report report;
    std::string error;
    for (auto& l : lines) {
      if (parse_report(l, &report, &error)) ++good;
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%-10s %zu/%zu lines, %.1f MB in %.3f s: %.0f MB/s\n", mode.c_str(), good,
              lines.size(), bytes / 1e6, seconds, bytes / 1e6 / seconds);
}
