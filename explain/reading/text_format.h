// SPDX-License-Identifier: Apache-2.0
#ifndef OTA_EXPLAIN_TEXT_FORMAT_H
#define OTA_EXPLAIN_TEXT_FORMAT_H

#include <string>

// printf into a string, for the short lines the explanations are made of;
// text beyond 511 bytes is cut.
std::string text_format(const char* format, ...) __attribute__((format(printf, 1, 2)));

#endif  // OTA_EXPLAIN_TEXT_FORMAT_H
