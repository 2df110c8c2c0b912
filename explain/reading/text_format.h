// SPDX-License-Identifier: Apache-2.0
#ifndef OTA_EXPLAIN_TEXT_FORMAT_H
#define OTA_EXPLAIN_TEXT_FORMAT_H

#include <string>
#include <string_view>

// printf into a string, for the short lines the explanations are made of;
// text beyond 511 bytes is cut.
std::string text_format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Text from outside (file names, tag fields, pieces of a line) as every
// output shows it: each byte of a character a terminal would act on rather
// than show is written \xNN, as are bytes that begin no valid UTF-8
// sequence, so that the text stays on its line and cannot move the cursor,
// start a control sequence or reorder what follows. Those characters are
// the C0 controls, DEL, the C1 controls (U+0080 to U+009F), the
// bidirectional marks (U+061C, U+200E, U+200F), embeddings, overrides and
// isolates (U+202A to U+202E, U+2066 to U+2069). A backslash stays itself.
std::string escape_control(std::string_view text);
// Valid UTF-8: each byte that begins no valid sequence becomes U+FFFD.
std::string valid_utf8(std::string_view text);

#endif  // OTA_EXPLAIN_TEXT_FORMAT_H
