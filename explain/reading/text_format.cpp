// SPDX-License-Identifier: Apache-2.0
#include "text_format.h"

#include <cstdarg>
#include <cstdio>

std::string text_format(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  return text;
}
