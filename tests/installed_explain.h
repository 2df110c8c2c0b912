// SPDX-License-Identifier: Apache-2.0
#ifndef OTA_TESTS_INSTALLED_EXPLAIN_H
#define OTA_TESTS_INSTALLED_EXPLAIN_H

// What the installed explanation tool says of a report, as the end-to-end
// tests on the host and in the ARM guest read it.

#include <stdio.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

// Standard output of a shell command; its wait status in *status (-1 when
// it could not be started).
inline std::string CommandOutput(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    *status = -1;
    return out;
  }
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  *status = ::pclose(pipe);
  return out;
}

// The findings of one --json line as "code(reason)<-cause", in its order;
// a failure is added when the line is not one such object.
inline std::vector<std::string> FindingCodes(const std::string& json) {
  rapidjson::Document document;
  document.Parse(json.c_str());
  if (document.HasParseError() || !document.IsObject() || !document.HasMember("findings")) {
    ADD_FAILURE() << "not one JSON object: " << json;
    return {};
  }
  std::vector<std::string> codes;
  for (const rapidjson::Value& finding : document["findings"].GetArray()) {
    std::string code = finding["code"].GetString();
    if (finding.HasMember("reason")) code += std::string("(") + finding["reason"].GetString() + ")";
    if (finding.HasMember("cause")) code += std::string("<-") + finding["cause"].GetString();
    codes.push_back(code);
  }
  return codes;
}

#endif  // OTA_TESTS_INSTALLED_EXPLAIN_H
