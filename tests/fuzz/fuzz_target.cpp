// SPDX-License-Identifier: Apache-2.0
// libFuzzer's entry for one check of fuzz_checks.h, chosen when it is built
// (OTA_FUZZ_CHECK): a broken rule is told and aborts, which libFuzzer keeps
// as a crash with its input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_checks.h"

#ifndef OTA_FUZZ_CHECK
#error "OTA_FUZZ_CHECK must name a check of fuzz_checks.h"
#endif
#ifndef OTA_UBSAN_SUPPRESSIONS
#error "OTA_UBSAN_SUPPRESSIONS must name tests/fuzz/ubsan.supp"
#endif

// Read by UndefinedBehaviorSanitizer at start-up: what it may excuse, and
// a stop at any report it does not.
extern "C" const char* __ubsan_default_options() {
  return "halt_on_error=1:print_stacktrace=1:suppressions=" OTA_UBSAN_SUPPRESSIONS;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string wrong =
      fuzz_checks::OTA_FUZZ_CHECK(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!wrong.empty()) {
    std::fprintf(stderr, "broken rule: %s\n", wrong.c_str());
    std::abort();
  }
  return 0;
}
