// SPDX-License-Identifier: Apache-2.0
#ifndef OTA_TESTS_LEGACY_REPORT_PARSER_H
#define OTA_TESTS_LEGACY_REPORT_PARSER_H

#include <string>
#include <string_view>

#include "report.h"

// parse_report as it was before the word-at-a-time reader (see the .cpp).
// It leaves Digest::key untouched.
bool legacy_parse_report(std::string_view line, Report* report, std::string* error,
                         ReportFault* fault = nullptr);

#endif  // OTA_TESTS_LEGACY_REPORT_PARSER_H
